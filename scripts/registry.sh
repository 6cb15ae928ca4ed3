#!/usr/bin/env bash
# One registry on 127.0.0.1 over HTTPS with a certificate of a private CA
# made here (openssl), for the tests and for a person trying the checker
# against the registries operators run.
#
# Usage (as root or not; Go for the built ones):
#   bash scripts/registry.sh build       # the pinned registries, into build-tools/
#   eval "$(bash scripts/registry.sh up IMPL LOGIN [--cert KIND] [--ttl SECONDS])"
#   bash scripts/registry.sh down [STATE_DIR]
#   bash scripts/registry.sh conformance  # the OCI conformance suite against
#                                         # the registry of the environment
#
# IMPL:
#   docker-registry  Debian's docker-registry 2.8.2 (installed when missing)
#   distribution     distribution v3.1.5, built from its release with Go
#   olareg           olareg v0.3.0, built from its release with Go
# LOGIN:
#   none       no login
#   htpasswd   Basic authentication (htpasswd with bcrypt; olareg's own
#              user file with the same bcrypt hash)
#   token      distribution's token authentication, through the tests' own
#              token issuer (scripts/token-issuer): ES256 tokens granting
#              pull and push, each living REPUBLISH_TOKEN_TTL (default 30 s);
#              not for olareg, which has no such login
# --cert KIND (for the hostile cases; good by default):
#   good         for IP 127.0.0.1 and localhost, from the CA
#   other-name   from the CA, for other.example only
#   expired      from the CA, valid only on 2020-01-01
#   self-signed  its own, from no CA
#   other-ca     from a second CA, which is in the certs.d directory of
#                another registry (127.0.0.1:1) and nowhere else
# --client-certs: the registry asks for a client certificate of a client CA
#   made here (docker-registry and distribution: http.tls.clientcas); one is
#   in certs.d as client.cert and client.key
#
# `up` prints `export` lines and nothing else on standard output:
#   REPUBLISH_TLS_REGISTRY       host:port (127.0.0.1:PORT)
#   REPUBLISH_TLS_CA             the CA's certificate (PEM)
#   REPUBLISH_CERTS_D            a certs.d root holding HOST:PORT/ca.crt for
#                                the registry and its token issuer (read by
#                                republish-check as /etc/docker/certs.d)
#   REPUBLISH_TLS_USER           the login's user and
#   REPUBLISH_TLS_PASSWORD_FILE  the file (0600) with its password, made
#                                afresh by every `up` (with LOGIN none too)
#   REPUBLISH_TLS_DIR            the state dir, for `down`
#   REPUBLISH_TLS_IMPL, REPUBLISH_TLS_LOGIN   what was asked for
#   REPUBLISH_TLS_ACCESS_LOG     the registry's log (its requests)
#   REPUBLISH_TOKEN_LOG          the token issuer's log, one line a token
# The registry keeps its storage in the state dir; `down` stops it (and the
# issuer) by process id and removes the dir. With --ttl they end by
# themselves after that long.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/scripts/packages.sh"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

distribution_module=github.com/distribution/distribution/v3
distribution_version=v3.1.5
olareg_module=github.com/olareg/olareg
olareg_version=v0.3.0
conformance_module=github.com/opencontainers/distribution-spec/conformance
conformance_version=v0.0.0-20260831232431-97274622c111
marker=.republish-registry

say() { printf 'registry: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

tools_dir=${REPUBLISH_TOOLS_DIR:-$here/build-tools}
distribution_bin=$tools_dir/distribution-$distribution_version/registry
olareg_bin=$tools_dir/olareg-$olareg_version/olareg
conformance_bin=$tools_dir/conformance-$conformance_version/conformance.test
issuer_src=$here/scripts/token-issuer/main.go

find_go() {
  local g
  for g in "$(command -v go 2>/dev/null)" /usr/local/go/bin/go /usr/lib/go/bin/go; do
    [ -n "$g" ] && [ -x "$g" ] && { echo "$g"; return 0; }
  done
  return 1
}

go_env() {
  # The toolchain at hand, every module checked against Go's checksum
  # database, whatever the caller's settings say.
  export GOTOOLCHAIN=local GOFLAGS="${GOFLAGS:+$GOFLAGS }-mod=mod" GOSUMDB=sum.golang.org
  unset GONOSUMDB GOPRIVATE GOINSECURE
}

# go_install BIN MODULE/CMD@VERSION: builds into BIN's directory once.
go_install() {
  local bin=$1 what=$2 go
  [ -x "$bin" ] && return 0
  go=$(find_go) || die "no Go toolchain"
  go_env
  say "building ${what##*/} with $("$go" version | cut -d' ' -f3)"
  rm -rf "${bin%/*}.tmp"
  mkdir -p "${bin%/*}.tmp"
  GOBIN=${bin%/*}.tmp "$go" install -trimpath "$what" >&2
  rm -rf "${bin%/*}"
  mv "${bin%/*}.tmp" "${bin%/*}"
}

# The token issuer, kept by the hash of its source.
issuer_bin() {
  local sum
  sum=$(sha256sum "$issuer_src" | cut -c1-16)
  echo "$tools_dir/token-issuer-$sum/token-issuer"
}

build_issuer() {
  local bin go
  bin=$(issuer_bin)
  [ -x "$bin" ] && return 0
  go=$(find_go) || die "no Go toolchain"
  go_env
  rm -rf "${bin%/*}.tmp"
  mkdir -p "${bin%/*}.tmp"
  (cd "${bin%/*}.tmp" && GOFLAGS= "$go" build -trimpath -o token-issuer "$issuer_src") >&2
  rm -rf "${bin%/*}"
  mv "${bin%/*}.tmp" "${bin%/*}"
}

build_conformance() {
  local go mod_dir
  [ -x "$conformance_bin" ] && return 0
  go=$(find_go) || die "no Go toolchain"
  go_env
  say "building the OCI conformance suite $conformance_version"
  mod_dir=$("$go" mod download -json "$conformance_module@$conformance_version" | jq -r .Dir)
  [ -d "$mod_dir" ] || die "go mod download $conformance_module gave no directory"
  rm -rf "${conformance_bin%/*}.tmp"
  mkdir -p "${conformance_bin%/*}.tmp"
  (cd "$mod_dir" && "$go" test -c -trimpath -o "${conformance_bin%/*}.tmp/conformance.test" .) >&2
  rm -rf "${conformance_bin%/*}"
  mv "${conformance_bin%/*}.tmp" "${conformance_bin%/*}"
}

build() {
  mkdir -p "$tools_dir"
  exec 8>"$tools_dir/.registry-lock"
  flock 8
  go_install "$distribution_bin" "$distribution_module/cmd/registry@$distribution_version"
  go_install "$olareg_bin" "$olareg_module/cmd/olareg@$olareg_version"
  build_issuer
  exec 8>&-
}

# --- the private CA and the certificates -----------------------------------

# ca NAME: a CA of its own in DIR/NAME.{crt,key}.
ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$1.key" -out "$dir/$1.crt" -days 3 -subj "/CN=republish test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}

# leaf CA NAME SAN [START END]: DIR/NAME.{crt,key} signed by CA for SAN.
leaf() {
  local ca=$1 name=$2 san=$3 start=${4:-} end=${5:-} db=$dir/ca-$1
  mkdir -p "$db"
  [ -f "$db/index.txt" ] || { : >"$db/index.txt"; od -An -N8 -tx1 /dev/urandom | tr -d ' \n' >"$db/serial"; }
  printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s/index.txt\nnew_certs_dir=%s\nserial=%s/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n' \
    "$db" "$db" "$db" >"$db/ca.cnf"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n' \
    "$san" >"$db/ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/$name.key" \
    -out "$db/$name.csr" -subj "/CN=${san#*:}" 2>/dev/null
  local dates=(-days 3)
  [ -n "$start" ] && dates=(-startdate "$start" -enddate "$end")
  openssl ca -batch -notext -config "$db/ca.cnf" -cert "$dir/$ca.crt" -keyfile "$dir/$ca.key" \
    -in "$db/$name.csr" -out "$dir/$name.crt" "${dates[@]}" -extfile "$db/ext" 2>/dev/null
}

# server_cert KIND: DIR/server.{crt,key} of that kind.
server_cert() {
  local san='IP:127.0.0.1,DNS:localhost'
  case $1 in
  good) leaf ca server "$san" ;;
  other-name) leaf ca server 'DNS:other.example' ;;
  expired) leaf ca server "$san" 20200101000000Z 20200102000000Z ;;
  self-signed)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/server.key" -out "$dir/server.crt" -days 3 -subj /CN=127.0.0.1 \
      -addext "subjectAltName=$san" 2>/dev/null
    ;;
  other-ca)
    ca other-ca
    leaf other-ca server "$san"
    mkdir -p "$dir/certs.d/127.0.0.1:1"
    cp "$dir/other-ca.crt" "$dir/certs.d/127.0.0.1:1/ca.crt"
    ;;
  *) die "--cert takes good, other-name, expired, self-signed or other-ca" ;;
  esac
}

# --- processes --------------------------------------------------------------

dir=''
started_ok=''
ttl=0

record() { printf '%s %s\n' "$2" "$1" >>"$dir/pids"; }

start() {
  local name=$1 log=$2
  shift 2
  if [ "$ttl" -gt 0 ]; then
    timeout "$ttl" "$@" </dev/null >>"$log" 2>&1 &
  else
    "$@" </dev/null >>"$log" 2>&1 &
  fi
  record "$name" $!
}

# owned PID DIR: PID is alive and its command line names DIR.
owned() {
  [ "$1" != "$$" ] || return 1
  { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF "$2/"
}

stop_all() {
  local d=$1 pid name i live
  [ -f "$d/$marker" ] || die "$d was not made by registry.sh up"
  if [ -f "$d/pids" ]; then
    while read -r pid name; do
      if owned "$pid" "$d"; then kill -TERM "$pid" 2>/dev/null || true; fi
    done <"$d/pids"
    for ((i = 0; i < 50; i++)); do
      live=''
      while read -r pid name; do owned "$pid" "$d" && live+=" $name"; done <"$d/pids"
      [ -z "$live" ] && break
      sleep 0.1
    done
    while read -r pid name; do
      if owned "$pid" "$d"; then kill -KILL "$pid" 2>/dev/null || true; fi
    done <"$d/pids"
  fi
  rm -rf "$d"
}

cleanup_failed_up() {
  if [ -z "$started_ok" ] && [ -n "$dir" ] && [ -d "$dir" ]; then
    say "up failed; stopping what it started"
    local log
    for log in "$dir"/*.log; do
      [ -s "$log" ] && { say "--- ${log##*/}"; tail -n 5 "$log" >&2; }
    done
    stop_all "$dir"
  fi
}

free_port() { echo $((20000 + RANDOM % 30000)); }

# wait_tls PORT PID LOG: the server on PORT (our PID) completes a TLS
# handshake and has logged that it listens.
wait_tls() {
  local port=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    # Only whether TLS answers on the port: the certificate is judged by the
    # checker, whichever kind it is.
    local mine=()
    [ -n "${client_certs:-}" ] && mine=(--cert "$dir/client.cert" --key "$dir/client.key")
    if curl -sk "${mine[@]}" --max-time 1 -o /dev/null "https://127.0.0.1:$port/v2/" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

registry_config() {
  local port=$1 issuer_port=${2:-}
  printf 'version: 0.1\nlog:\n  level: info\n  accesslog:\n    disabled: false\n'
  printf 'storage:\n  filesystem:\n    rootdirectory: %s\n  delete:\n    enabled: true\n' "$dir/data"
  printf 'http:\n  addr: 127.0.0.1:%s\n  secret: %s\n' "$port" "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  printf '  tls:\n    certificate: %s\n    key: %s\n' "$dir/server.crt" "$dir/server.key"
  [ -n "$client_certs" ] && printf '    clientcas:\n      - %s\n' "$dir/client-ca.crt"
  case $login in
  htpasswd) printf 'auth:\n  htpasswd:\n    realm: republish\n    path: %s\n' "$dir/htpasswd" ;;
  token)
    printf 'auth:\n  token:\n    realm: https://127.0.0.1:%s/token\n' "$issuer_port"
    printf '    service: republish-registry\n    issuer: republish-token-issuer\n'
    printf '    rootcertbundle: %s\n' "$dir/signer.crt"
    ;;
  esac
}

up() {
  [ $# -ge 2 ] || die "usage: registry.sh up IMPL LOGIN [--cert KIND] [--ttl SECONDS]"
  impl=$1 login=$2
  shift 2
  local cert=good
  client_certs=''
  while [ $# -gt 0 ]; do
    case $1 in
    --cert) cert=${2:-}; shift 2 || die "--cert needs a kind" ;;
    --client-certs) client_certs=yes; shift ;;
    --ttl) ttl=${2:-}; shift 2 || die "--ttl needs seconds" ;;
    *) die "unknown argument: $1" ;;
    esac
  done
  [[ $ttl =~ ^[0-9]+$ ]] || die "--ttl takes a number of seconds"
  case $impl:$login in
  docker-registry:none | docker-registry:htpasswd | docker-registry:token) ;;
  distribution:none | distribution:htpasswd | distribution:token) ;;
  olareg:none | olareg:htpasswd) ;;
  olareg:token) die "olareg has no token authentication of distribution's kind" ;;
  *) die "IMPL is docker-registry, distribution or olareg; LOGIN none, htpasswd or token" ;;
  esac
  local bin
  case $impl in
  docker-registry)
    ensure_packages docker-registry apache2-utils curl openssl >&2 || die "docker-registry cannot be installed"
    bin=$(command -v docker-registry)
    ;;
  distribution) build; bin=$distribution_bin ;;
  olareg) build; bin=$olareg_bin ;;
  esac
  [ "$login" = token ] && build
  command -v htpasswd >/dev/null || ensure_packages apache2-utils >&2 || die "htpasswd is missing"

  dir=$(mktemp -d "${TMPDIR:-/tmp}/republish-registry.XXXXXX")
  trap cleanup_failed_up EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '%s\n' "$dir" >"$dir/$marker"
  : >"$dir/pids"
  mkdir -p "$dir/data" "$dir/certs.d"
  ca ca
  server_cert "$cert"
  if [ -n "$client_certs" ]; then
    [ "$impl" != olareg ] || die "olareg asks for no client certificates"
    ca client-ca
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/client.key" \
      -out "$dir/client.csr" -subj /CN=republish-client 2>/dev/null
    printf 'extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n' >"$dir/client.ext"
    openssl x509 -req -in "$dir/client.csr" -CA "$dir/client-ca.crt" -CAkey "$dir/client-ca.key" \
      -CAcreateserial -out "$dir/client.cert" -days 3 -extfile "$dir/client.ext" 2>/dev/null
  fi

  local user password
  user=republish-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$dir/password")
  password=$(cat "$dir/password")
  htpasswd -B -i -c "$dir/htpasswd" "$user" <"$dir/password" 2>/dev/null || die "htpasswd failed"

  local issuer_port=''
  if [ "$login" = token ]; then
    # The signing key has a certificate of its own, which the registry
    # trusts (rootcertbundle) and each token carries (x5c).
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/signer.key" -out "$dir/signer.crt" -days 3 -subj "/CN=republish token signer" \
      2>/dev/null
    leaf ca issuer 'IP:127.0.0.1,DNS:localhost'
    local try pid
    for ((try = 0; try < 20; try++)); do
      issuer_port=$(free_port)
      start token-issuer "$dir/token-issuer.log" "$(issuer_bin)" -addr "127.0.0.1:$issuer_port" \
        -cert "$dir/issuer.crt" -key "$dir/issuer.key" -signing-cert "$dir/signer.crt" \
        -signing-key "$dir/signer.key" -user "$user" -password-file "$dir/password" \
        -service republish-registry -issuer republish-token-issuer \
        -ttl "${REPUBLISH_TOKEN_TTL:-30}s" -log "$dir/tokens.log"
      pid=$(tail -n 1 "$dir/pids" | cut -d' ' -f1)
      wait_tls "$issuer_port" "$pid" && break
      kill "$pid" 2>/dev/null || true
      sed -i '$d' "$dir/pids"
      issuer_port=''
    done
    [ -n "$issuer_port" ] || die "the token issuer did not start"
    mkdir -p "$dir/certs.d/127.0.0.1:$issuer_port"
    cp "$dir/ca.crt" "$dir/certs.d/127.0.0.1:$issuer_port/ca.crt"
  fi
  : >"$dir/tokens.log"

  local port try pid addr=''
  for ((try = 0; try < 20; try++)); do
    port=$(free_port)
    case $impl in
    docker-registry | distribution)
      registry_config "$port" "$issuer_port" >"$dir/config.yml"
      start registry "$dir/registry.log" "$bin" serve "$dir/config.yml"
      ;;
    olareg)
      local auth=()
      if [ "$login" = htpasswd ]; then
        {
          printf 'users:\n  %s:\n    cred: "%s"\n' "$user" "$(cut -d: -f2- "$dir/htpasswd")"
          printf 'acls:\n  - repo: "*"\n    access: [read, write, delete]\n    members: [%s]\n' "$user"
        } >"$dir/olareg-auth.yaml"
        auth=(--auth-basic "$dir/olareg-auth.yaml")
      fi
      start registry "$dir/registry.log" "$bin" serve --addr 127.0.0.1 --port "$port" \
        --dir "$dir/data" --tls-cert "$dir/server.crt" --tls-key "$dir/server.key" \
        --api-delete --api-blob-delete -v info "${auth[@]}"
      ;;
    esac
    pid=$(tail -n 1 "$dir/pids" | cut -d' ' -f1)
    if wait_tls "$port" "$pid"; then
      addr=127.0.0.1:$port
      break
    fi
    kill "$pid" 2>/dev/null || true
    sed -i '$d' "$dir/pids"
  done
  [ -n "$addr" ] || die "$impl did not start"
  # The CA is the registry's in certs.d whatever its certificate, so that a
  # hostile one fails for its own fault alone.
  mkdir -p "$dir/certs.d/$addr"
  cp "$dir/ca.crt" "$dir/certs.d/$addr/ca.crt"
  if [ -n "$client_certs" ]; then
    cp "$dir/client.cert" "$dir/client.key" "$dir/certs.d/$addr/"
  fi
  if [ "$ttl" -gt 0 ]; then
    sh -c 'sleep "$1"; exec bash "$2" down "$3"' reaper "$ttl" "$here/scripts/registry.sh" "$dir/" \
      </dev/null >/dev/null 2>&1 &
    record reaper $!
  fi
  say "$impl ($login, $cert certificate) on https://$addr"
  started_ok=yes
  printf 'export REPUBLISH_TLS_REGISTRY=%q\n' "$addr"
  printf 'export REPUBLISH_TLS_CA=%q\n' "$dir/ca.crt"
  printf 'export REPUBLISH_CERTS_D=%q\n' "$dir/certs.d"
  printf 'export REPUBLISH_TLS_USER=%q\n' "$user"
  printf 'export REPUBLISH_TLS_PASSWORD_FILE=%q\n' "$dir/password"
  printf 'export REPUBLISH_TLS_DIR=%q\n' "$dir"
  printf 'export REPUBLISH_TLS_IMPL=%q REPUBLISH_TLS_LOGIN=%q\n' "$impl" "$login"
  printf 'export REPUBLISH_TLS_ACCESS_LOG=%q\n' "$dir/registry.log"
  printf 'export REPUBLISH_TOKEN_LOG=%q\n' "$dir/tokens.log"
}

# conformance: the suite against REPUBLISH_TLS_REGISTRY, its results in
# REPUBLISH_TLS_DIR/conformance; prints its summary: of each of pull, push,
# content discovery and content management, the suite's API checks passed
# and failed (results.yaml), then the data kinds that failed. The token
# issuer grants pull and push, no delete: with the token login the delete
# checks are turned off.
conformance() {
  [ -n "${REPUBLISH_TLS_REGISTRY:-}" ] || die "no registry: eval \"\$(registry.sh up ...)\" first"
  mkdir -p "$tools_dir"
  exec 8>"$tools_dir/.registry-lock"
  flock 8
  build_conformance
  exec 8>&-
  local out=$REPUBLISH_TLS_DIR/conformance user='' password='' deletes=true
  if [ "$REPUBLISH_TLS_LOGIN" != none ]; then
    user=$REPUBLISH_TLS_USER
    password=$(cat "$REPUBLISH_TLS_PASSWORD_FILE")
  fi
  [ "$REPUBLISH_TLS_LOGIN" = token ] && deletes=false
  mkdir -p "$out"
  # Go's TLS reads the CA from SSL_CERT_FILE: verified, as everywhere here.
  (cd "$out" && SSL_CERT_FILE=$REPUBLISH_TLS_CA OCI_REGISTRY=$REPUBLISH_TLS_REGISTRY OCI_TLS=enabled \
    OCI_USERNAME=$user OCI_PASSWORD=$password OCI_RESULTS_DIR=$out/results OCI_CONFIGURATION=/dev/null \
    OCI_API_BLOBS_DELETE=$deletes OCI_API_MANIFESTS_DELETE=$deletes OCI_API_TAGS_DELETE=$deletes \
    "$conformance_bin" >"$out/conformance.log" 2>&1) || true
  [ -f "$out/results/results.yaml" ] || die "the suite wrote no results (see $out/conformance.log)"
  awk '
    /^apis:/ { in_apis = 1; next }
    /^data:/ { in_apis = 0; in_data = 1; next }
    /^[^ ]/ { in_apis = 0; in_data = 0 }
    in_apis || in_data {
      line = $0; sub(/^  /, "", line)
      name = line; sub(/: [A-Za-z]+$/, "", name)
      result = line; sub(/.*: /, "", result)
      if (in_data) { if (result == "FAIL") failed_data = failed_data (failed_data ? ", " : "") name; next }
      group = "push"
      if (name ~ /^Ping$|get|head/) group = "pull"
      if (name ~ /Tag listing|Referrers/) group = "content discovery"
      if (name ~ /delete/) group = "content management"
      if (result == "Pass") pass[group]++
      else if (result == "FAIL") fail[group]++
      else other[group]++
    }
    END {
      n = split("pull,push,content discovery,content management", groups, ",")
      for (i = 1; i <= n; i++) {
        g = groups[i]
        printf "%s: %d passed, %d failed, %d skipped or off\n", g, pass[g], fail[g], other[g]
      }
      printf "data kinds failed: %s\n", failed_data ? failed_data : "none"
    }' "$out/results/results.yaml"
}

case ${1:-} in
build) build; mkdir -p "$tools_dir"; exec 8>"$tools_dir/.registry-lock"; flock 8; build_conformance ;;
up) shift; up "$@" ;;
down)
  d=${2:-${REPUBLISH_TLS_DIR:-}}
  [ -n "$d" ] || die "down needs the state dir (or REPUBLISH_TLS_DIR)"
  stop_all "${d%/}"
  ;;
conformance) conformance ;;
*) die "usage: registry.sh build | up IMPL LOGIN [--cert KIND] [--ttl S] | down [DIR] | conformance" ;;
esac
