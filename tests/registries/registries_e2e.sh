#!/usr/bin/env bash
# The registries operators run, over HTTPS with a private CA: each
# implementation (Debian's docker-registry 2.8.2, distribution v3.1.5,
# olareg v0.3.0) in each login form it has (none, htpasswd, token), on a
# real builder stack (scripts/builder.sh up --tls IMPL:LOGIN). The same
# list goes through remote, stale, run --only-stale --verify (a real run
# through buildx and BuildKit, read back), log --verify, stale again and
# new-tags --diff, then the read-back of an honest run, of a target
# overwritten and of a client that did not push, on that registry and on
# the stack's plain docker-registry 2.8.2; every verdict must be the same,
# the hosts aside.
# Then the hostile certificates: each refused with one finding, no request
# reaching the registry.
# Usage: registries_e2e.sh REPUBLISH REPUBLISH_CHECK CASE
# Exits 77 where the stack cannot run, except in CI.
set -u
umask 022
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/cases.sh"

tool=$(realpath "$1")
checker=$(realpath "$2")
case_name=$3
builder=$here/../../scripts/builder.sh
registry_sh=$here/../../scripts/registry.sh

cannot_run_unless_ci "the real build stack" "$(bash "$builder" unavailable)"

work=$(mktemp -d "${TMPDIR:-/tmp}/republish-registries-e2e.XXXXXX")
stack=''
tls_dirs=()
# shellcheck disable=SC2317 # run by the EXIT trap
finish_case() {
  cd /
  [ -n "$stack" ] && bash "$builder" down "$stack" 2>/dev/null
  local d
  for d in "${tls_dirs[@]}"; do bash "$registry_sh" down "$d" 2>/dev/null; done
  rm -rf "$work"
}
trap finish_case EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TZ=UTC
mkdir -p "$work/bin"
ln -s "$tool" "$work/bin/republish"
REAL_DOCKER=$(command -v docker)
export REAL_DOCKER
export PATH=$work/bin:$PATH

# up IMPL:LOGIN: a stack with that registry over TLS; R0 its plain registry,
# T the TLS one.
up() {
  local env
  env=$(bash "$builder" up --ttl 900 --tls "$1" 2>"$work/up.err") || {
    cat "$work/up.err" >&2
    echo "FAIL: scripts/builder.sh up --tls $1 failed" >&2
    exit 1
  }
  eval "$env"
  stack=$REPUBLISH_BUILDER_DIR
  R0=$REPUBLISH_REGISTRY
  T=${REPUBLISH_TLS_REGISTRIES#*=}
}

# copy_tag REGISTRY FROM TO: another tag of a source, copied within REGISTRY.
copy_tag() {
  local reg=$1 tls=(--src-tls-verify=false --dest-tls-verify=false)
  [ "$reg" != "$R0" ] && tls=(--src-cert-dir "$REPUBLISH_CERTS_D/$reg" --dest-cert-dir "$REPUBLISH_CERTS_D/$reg")
  skopeo copy -q --all "${tls[@]}" --authfile "$DOCKER_CONFIG/config.json" \
    "docker://$reg/$2" "docker://$reg/$3" >/dev/null 2>>"$work/copy.err"
}

# transcript REGISTRY: every mode of the checker over one list on REGISTRY,
# in a directory of its own; the transcript, hosts as <R>, on stdout.
transcript() {
  local reg=$1 run=$work/run-${1//[:.]/-} t
  mkdir -p "$run"
  for t in 2.2.0 2.3.0 2.3.1; do copy_tag "$reg" base:2.0 "base:$t" || fail "$reg: base:$t is seeded"; done
  cat >"$run/images.yaml" <<YAML
target: $reg/mirror
images:
  - name: base
    from: $reg/base
    track:
      semver: '^2'
      latest: 3
      platforms: [linux/amd64, linux/arm64]
    tags:
      - tag: "1.0"
        platforms: [linux/arm64, linux/arm/v7]
      - tag: "2.0"
        platforms: [linux/amd64, linux/arm64]
  - name: broken
    from: $reg/base
    tags:
      - tag: "3.0"
        platforms: [linux/amd64]
  - name: single
    from: $reg/plain
    tags:
      - tag: "1.0"
        platforms: [linux/amd64]
YAML
  # step WHAT VERB...: the verb's output and status, run in $at (RUN where
  # unset).
  step() {
    local what=$1
    shift
    printf '== %s\n' "$what"
    (cd "${at:-$run}" && "$checker" "$@" 2>&1 </dev/null)
    printf '(status %s)\n' "$?"
  }
  {
    step "remote" remote
    step "stale, before a run" stale
    # Of the run, what the checker says, not the client's progress; with
    # the read-back of every pushed tag.
    step "run --only-stale --verify" run --only-stale --verify |
      grep -E '^(== |Run |Total |Tags |Error lines|manifest GETs|Read back|[0-9]+ of [0-9]+ tags|[0-9]{4}-|stale/build_[0-9]+\.log:|\(status)'
    printf '== what the run logged\n'
    cat "$run"/stale/build_*.log
    step "log --verify of the run" log --verify "$(ls "$run"/stale/build_*.log)"
    step "stale, after it" stale
    step "new-tags --diff" new-tags --diff
    read_back "$reg" "$run"
  } | sed -E -e "s#$reg#<R>#g" -e "s#$run#<RUN>#g" \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/<T>/g' \
    -e 's/(Duration|Total execution time): [0-9.]+(h|m|s|ms|µs|ns)[0-9.hms]*$/\1: <D>/' \
    -e 's/build_[0-9]+\.log/build_<DATE>.log/g' \
    -e 's/new digest sha256:[0-9a-f]{64} \(the source/new digest <DIGEST> (the source/'
}

# read_back REGISTRY RUN: the read-back of a run on REGISTRY. An honest
# run proves its tags (status 0); a target overwritten after it by another
# image of its platforms is other content, and a client that exits 0
# without pushing leaves its tag missing (status 1 both).
read_back() {
  local reg=$1 run=$2 log
  mkdir -p "$run/honest" "$run/liar"
  cat >"$run/honest/images.yaml" <<YAML
target: $reg/verified
images:
  - name: base
    from: $reg/base
    tags:
      - tag: "2.0"
        platforms: [linux/amd64]
  - name: single
    from: $reg/plain
    tags:
      - tag: "1.0"
        platforms: [linux/amd64]
YAML
  sed "s#$reg/verified#$reg/unpushed#" "$run/honest/images.yaml" >"$run/liar/images.yaml"
  at=$run/honest step "run --verify, honest" run --verify |
    grep -E '^(== |Error lines|manifest GETs|Read back|Tags verified|build_[0-9]+\.log:|\(status)'
  log=$(ls "$run"/honest/build_*.log)
  # The tokens this step was given, on a token login (its process has
  # none of its own yet).
  local tokens before=0
  tokens=$(head -n1 "$stack/tls-dirs")/tokens.log
  [ -f "$tokens" ] && before=$(wc -l <"$tokens")
  at=$run/honest step "log --verify, honest" log --verify "$log"
  [ -f "$tokens" ] && tail -n "+$((before + 1))" "$tokens" >"$run/tokens-log"
  copy_tag "$reg" plain:1.0 verified/base:2.0 || fail "$reg: verified/base:2.0 is overwritten"
  at=$run/honest step "log --verify, a target overwritten" log --verify "$log"
  # The client says it pushed single:1.0 and pushes nothing.
  mkdir -p "$work/liar"
  cat >"$work/liar/docker" <<'WRAPPER'
#!/usr/bin/env bash
for arg in "$@"; do
  case $arg in */unpushed/single:1.0) exit 0 ;; esac
done
exec "$REAL_DOCKER" "$@"
WRAPPER
  chmod 0755 "$work/liar/docker"
  at=$run/liar PATH=$work/liar:$PATH step "run --verify, a client that pushes nothing for a tag" run --verify |
    grep -E '^(== |Error lines|manifest GETs|Read back|Tags verified|build_[0-9]+\.log:|\(status)'
}

# same_verdicts IMPL:LOGIN
same_verdicts() {
  up "$1"
  local want got start=$SECONDS
  want=$(transcript "$R0")
  got=$(transcript "$T")
  # olareg makes a repository of any name it is asked about (its tag list
  # answers 200, empty, for one never pushed), so it never tells of a
  # missing target repository; the others answer NAME_UNKNOWN.
  local missing=4
  [[ $1 == olareg:* ]] && missing=0
  expect_eq "$1: the warnings of missing target repositories" \
    "4 $missing" "$(grep -c 'target-repository-missing' <<<"$want") $(grep -c 'target-repository-missing' <<<"$got")"
  want=$(grep -v 'target-repository-missing' <<<"$want")
  got=$(grep -v 'target-repository-missing' <<<"$got")
  expect_eq "$1 gives the verdicts docker-registry 2.8.2 gives" "$want" "$got"
  # And those verdicts of the read-back are the right ones: every tag
  # pushed is proven, the one overwritten is other content, the one the
  # client did not push is missing.
  expect_eq "$1: the read-back" "== run --only-stale --verify
mirror/base:1.0 verified
mirror/base:2.0 verified
mirror/single:1.0 verified
Tags verified: 3 of 3 pushed
(status 1)
== log --verify of the run
mirror/base:1.0 verified
mirror/base:2.0 verified
mirror/single:1.0 verified
Tags verified: 3 of 3 pushed
(status 1)
== run --verify, honest
verified/base:2.0 verified
verified/single:1.0 verified
Tags verified: 2 of 2 pushed
(status 0)
== log --verify, honest
verified/base:2.0 verified
verified/single:1.0 verified
Tags verified: 2 of 2 pushed
(status 0)
== log --verify, a target overwritten
verified/base:2.0 target-content
verified/single:1.0 verified
Tags verified: 1 of 2 pushed
(status 1)
== run --verify, a client that pushes nothing for a tag
unpushed/base:2.0 verified
unpushed/single:1.0 target-missing
Tags verified: 1 of 2 pushed
(status 1)" "$(awk '/^== /{on = /--verify/} on' <<<"$got" |
    sed -En -e '/^(== |Tags verified|\(status)/p' \
      -e 's#^.*build_<DATE>\.log:[0-9]+:1: (note|error): <R>/([^ ]+): .*\[([a-z-]+)\]$#\2 \3#p')"
  printf '%s\n' "--- $1: the transcript (both in $((SECONDS - start))s)" "$got" >&2
  [ -s "$work/copy.err" ] && cat "$work/copy.err" >&2
  # Every login form was used for real: the token issuer handed out tokens,
  # the htpasswd registry asked for a login.
  case $1 in
  *:token)
    local tokens
    tokens=$(grep -c 'token [0-9]* for' "$(head -n1 "$stack/tls-dirs")/tokens.log")
    [ "$tokens" -gt 0 ] || fail "$1: the token issuer handed out no token"
    # The read-back asked for its own, pull alone, on sources and targets.
    expect_eq "$1: the tokens of log --verify" "repository:base:pull
repository:plain:pull
repository:verified/base:pull
repository:verified/single:pull" "$(grep -o 'repository:[^"]*' "$work/run-${T//[:.]/-}/tokens-log" | sort -u)"
    ;;
  esac
}

case_docker_registry_none() { same_verdicts docker-registry:none; }
case_docker_registry_htpasswd() { same_verdicts docker-registry:htpasswd; }
case_docker_registry_token() { same_verdicts docker-registry:token; }
case_distribution_none() { same_verdicts distribution:none; }
case_distribution_htpasswd() { same_verdicts distribution:htpasswd; }
case_distribution_token() { same_verdicts distribution:token; }
case_olareg_none() { same_verdicts olareg:none; }
case_olareg_htpasswd() { same_verdicts olareg:htpasswd; }

# A registry with a hostile certificate and a login: one registry-tls
# finding naming the host and the reason, and no request reaches it (its
# access log holds none), so no credential is sent.
case_hostile_certificates() {
  local kind env out status want
  local -A reason=(
    [other-name]="SSL: no alternative certificate subject name matches target host name '127.0.0.1'"
    [expired]="SSL certificate problem: certificate has expired"
    [self-signed]="SSL certificate problem: self-signed certificate"
    [other-ca]="SSL certificate problem: unable to get local issuer certificate"
  )
  for kind in other-name expired self-signed other-ca; do
    env=$(bash "$registry_sh" up docker-registry htpasswd --cert "$kind" --ttl 300 2>"$work/up.err") || {
      cat "$work/up.err" >&2
      fail "registry.sh up --cert $kind"
      continue
    }
    eval "$env"
    tls_dirs+=("$REPUBLISH_TLS_DIR")
    mkdir -p "$work/$kind/docker"
    printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$REPUBLISH_TLS_REGISTRY" \
      "$(printf '%s:%s' "$REPUBLISH_TLS_USER" "$(cat "$REPUBLISH_TLS_PASSWORD_FILE")" | base64 -w0)" \
      >"$work/$kind/docker/config.json"
    printf 'target: %s/mirror\nimages:\n  - name: a\n    from: %s/base\n    tags:\n      - tag: "1.0"\n        platforms: [linux/amd64]\n' \
      "$REPUBLISH_TLS_REGISTRY" "$REPUBLISH_TLS_REGISTRY" >"$work/$kind/images.yaml"
    # The registry's log, up to now: the script's own probe of TLS alone.
    local before
    before=$(grep -c '"GET /v2/' "$REPUBLISH_TLS_ACCESS_LOG")
    # The script's own probe is in it: the log does record requests.
    [ "$before" -gt 0 ] || fail "the registry's access log records requests"
    out=$(cd "$work/$kind" && DOCKER_CONFIG=$work/$kind/docker REPUBLISH_CERTS_D=$REPUBLISH_CERTS_D \
      "$checker" --remote --stale 2>&1)
    status=$?
    want="images.yaml: error: $REPUBLISH_TLS_REGISTRY is refused over TLS: ${reason[$kind]} [registry-tls]"
    expect_eq "$kind: the finding" "1 $want" "$status $(head -n1 <<<"$out")"
    expect_eq "$kind: one finding" 1 "$(grep -c '\[registry-' <<<"$out")"
    expect_eq "$kind: no request reached the registry" "$before" \
      "$(grep -c '"GET /v2/' "$REPUBLISH_TLS_ACCESS_LOG")"
    # Over plain HTTP only where TLS is not spoken: none here, even with
    # the host named insecure.
    out=$(cd "$work/$kind" && DOCKER_CONFIG=$work/$kind/docker REPUBLISH_CERTS_D=$REPUBLISH_CERTS_D \
      "$checker" --remote --insecure-registry "$REPUBLISH_TLS_REGISTRY" 2>&1)
    expect_eq "$kind, named insecure: the same finding" "$want" "$(head -n1 <<<"$out")"
  done
}

# The good certificate: its CA in certs.d/<host:port>/ verifies it; without
# that directory it is refused; a client certificate without its key is a
# problem of the directory, found before anything is sent.
case_certs_dir() {
  local env out
  env=$(bash "$registry_sh" up docker-registry none --ttl 300 2>"$work/up.err") || {
    cat "$work/up.err" >&2
    fail "registry.sh up"
    return
  }
  eval "$env"
  tls_dirs+=("$REPUBLISH_TLS_DIR")
  local H=$REPUBLISH_TLS_REGISTRY
  mkdir -p "$work/c/docker"
  echo '{}' >"$work/c/docker/config.json"
  printf 'target: %s/mirror\nimages:\n  - name: a\n    from: %s/base\n    tags:\n      - tag: "1.0"\n        platforms: [linux/amd64]\n' \
    "$H" "$H" >"$work/c/images.yaml"
  check_with() {
    (cd "$work/c" && DOCKER_CONFIG=$work/c/docker REPUBLISH_CERTS_D=$1 "$checker" --remote 2>&1)
  }
  out=$(check_with "$REPUBLISH_CERTS_D")
  expect_eq "with the CA in certs.d: the source is asked over TLS" \
    "images.yaml:6:14: error: $H/base:1.0 is not in $H: HTTP 404 MANIFEST_UNKNOWN [source-missing]" \
    "$(head -n1 <<<"$out")"
  mkdir -p "$work/empty"
  out=$(check_with "$work/empty")
  expect_eq "without it" \
    "images.yaml: error: $H is refused over TLS: SSL certificate problem: unable to get local issuer certificate [registry-tls]" \
    "$(head -n1 <<<"$out")"
  cp -r "$REPUBLISH_CERTS_D" "$work/lone"
  : >"$work/lone/$H/client.cert"
  out=$(check_with "$work/lone")
  expect_eq "a client certificate without its key" \
    "images.yaml: error: $H is refused over TLS: $work/lone/$H: client certificate client.cert has no key client.key (a CA certificate's name ends in .crt) [registry-tls]" \
    "$(head -n1 <<<"$out")"
  # A token service whose CA is in no directory: refused, no credential
  # sent to it (its log holds no token).
  env=$(bash "$registry_sh" up distribution token --ttl 300 2>"$work/up.err") || {
    cat "$work/up.err" >&2
    fail "registry.sh up distribution token"
    return
  }
  eval "$env"
  tls_dirs+=("$REPUBLISH_TLS_DIR")
  local T=$REPUBLISH_TLS_REGISTRY
  mkdir -p "$work/t/docker" "$work/t/certs.d/$T"
  cp "$REPUBLISH_CERTS_D/$T/ca.crt" "$work/t/certs.d/$T/"
  printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$T" \
    "$(printf '%s:%s' "$REPUBLISH_TLS_USER" "$(cat "$REPUBLISH_TLS_PASSWORD_FILE")" | base64 -w0)" \
    >"$work/t/docker/config.json"
  printf 'target: %s/mirror\nimages:\n  - name: a\n    from: %s/base\n    tags:\n      - tag: "1.0"\n        platforms: [linux/amd64]\n' \
    "$T" "$T" >"$work/t/images.yaml"
  out=$(cd "$work/t" && DOCKER_CONFIG=$work/t/docker REPUBLISH_CERTS_D=$work/t/certs.d "$checker" --remote 2>&1)
  expect_eq "a token service of a CA in no store" \
    "images.yaml: error: $T's token server is refused over TLS: SSL certificate problem: unable to get local issuer certificate [registry-tls]" \
    "$(head -n1 <<<"$out")"
  expect_eq "no token was asked for" 0 "$(grep -c 'token [0-9]* for' "$REPUBLISH_TOKEN_LOG")"
  out=$(cd "$work/t" && DOCKER_CONFIG=$work/t/docker REPUBLISH_CERTS_D=$REPUBLISH_CERTS_D "$checker" --remote 2>&1)
  expect_eq "with its CA in its own directory" \
    "images.yaml:6:14: error: $T/base:1.0 is not in $T: HTTP 404 MANIFEST_UNKNOWN [source-missing]" \
    "$(head -n1 <<<"$out")"
  [ "$(grep -c 'token [0-9]* for' "$REPUBLISH_TOKEN_LOG")" -gt 0 ] || fail "the token service logs its tokens"
}

# A registry that asks for a client certificate: the one in certs.d
# (client.cert, client.key) is sent; without it the handshake ends in the
# registry's alert, one finding, and no request reaches it.
case_client_certificates() {
  local impl env out
  for impl in docker-registry distribution; do
    env=$(bash "$registry_sh" up "$impl" none --client-certs --ttl 300 2>"$work/up.err") || {
      cat "$work/up.err" >&2
      fail "registry.sh up $impl --client-certs"
      continue
    }
    eval "$env"
    tls_dirs+=("$REPUBLISH_TLS_DIR")
    local H=$REPUBLISH_TLS_REGISTRY
    mkdir -p "$work/$impl/docker" "$work/$impl/bare/$H"
    echo '{}' >"$work/$impl/docker/config.json"
    cp "$REPUBLISH_CERTS_D/$H/ca.crt" "$work/$impl/bare/$H/"
    printf 'target: %s/mirror\nimages:\n  - name: a\n    from: %s/base\n    tags:\n      - tag: "1.0"\n        platforms: [linux/amd64]\n' \
      "$H" "$H" >"$work/$impl/images.yaml"
    out=$(cd "$work/$impl" && DOCKER_CONFIG=$work/$impl/docker REPUBLISH_CERTS_D=$REPUBLISH_CERTS_D "$checker" --remote 2>&1)
    expect_eq "$impl: with the client certificate" \
      "images.yaml:6:14: error: $H/base:1.0 is not in $H: HTTP 404 MANIFEST_UNKNOWN [source-missing]" \
      "$(head -n1 <<<"$out")"
    local before
    before=$(grep -c '"GET /v2/' "$REPUBLISH_TLS_ACCESS_LOG")
    # The script's own probe is in it: the log does record requests.
    [ "$before" -gt 0 ] || fail "the registry's access log records requests"
    out=$(cd "$work/$impl" && DOCKER_CONFIG=$work/$impl/docker REPUBLISH_CERTS_D=$work/$impl/bare "$checker" --remote 2>&1)
    # libcurl reports the registry's alert as a failed read, not as TLS's.
    expect_eq "$impl: without it, one finding" "1" "$(grep -c "^images.yaml: error: $H cannot be reached: .*\[registry-unreachable\]$" <<<"$out")"
    expect_eq "$impl: without it, no request reached the registry" "$before" \
      "$(grep -c '"GET /v2/' "$REPUBLISH_TLS_ACCESS_LOG")"
  done
}

# HTTPS_PROXY and NO_PROXY as libcurl reads them: through the proxy (a
# CONNECT tunnel: TLS stays with the registry, verified), or around it for
# a host NO_PROXY names.
case_proxy() {
  local env out
  env=$(bash "$registry_sh" up distribution htpasswd --ttl 300 2>"$work/up.err") || {
    cat "$work/up.err" >&2
    fail "registry.sh up"
    return
  }
  eval "$env"
  tls_dirs+=("$REPUBLISH_TLS_DIR")
  local H=$REPUBLISH_TLS_REGISTRY
  python3 "$here/connect_proxy.py" "$work/proxy-port" &
  local proxy_pid=$! i
  for i in $(seq 100); do
    [ -s "$work/proxy-port" ] && break
    sleep 0.1
  done
  mkdir -p "$work/p/docker"
  printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$H" \
    "$(printf '%s:%s' "$REPUBLISH_TLS_USER" "$(cat "$REPUBLISH_TLS_PASSWORD_FILE")" | base64 -w0)" \
    >"$work/p/docker/config.json"
  printf 'target: %s/mirror\nimages:\n  - name: a\n    from: %s/base\n    tags:\n      - tag: "1.0"\n        platforms: [linux/amd64]\n' \
    "$H" "$H" >"$work/p/images.yaml"
  local want="images.yaml:6:14: error: $H/base:1.0 is not in $H: HTTP 404 MANIFEST_UNKNOWN [source-missing]"
  through() {
    (cd "$work/p" && env -u NO_PROXY -u no_proxy DOCKER_CONFIG=$work/p/docker REPUBLISH_CERTS_D=$REPUBLISH_CERTS_D \
      HTTPS_PROXY="http://127.0.0.1:$(cat "$work/proxy-port")" "$@" "$checker" --remote 2>&1)
  }
  out=$(through)
  expect_eq "through the proxy" "$want" "$(head -n1 <<<"$out")"
  expect_eq "the proxy tunnelled to the registry" "CONNECT $H" "$(sort -u "$work/proxy-port.log")"
  : >"$work/proxy-port.log"
  out=$(through NO_PROXY=127.0.0.1)
  expect_eq "around it, for a host NO_PROXY names" "$want" "$(head -n1 <<<"$out")"
  expect_eq "the proxy was not asked" "" "$(cat "$work/proxy-port.log")"
  kill "$proxy_pid" 2>/dev/null
}

run_case registries "$case_name"
