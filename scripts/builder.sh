#!/usr/bin/env bash
# The real build stack on this machine, for the tests, the demo and a person
# running republish by hand: a registry on 127.0.0.1, BuildKit daemons on
# unix sockets, a buildx builder of the remote driver over them in a private
# DOCKER_CONFIG, and seeded multi-platform source images.
#
# Usage (as root on Debian 12, with a Docker engine and Go):
#   eval "$(bash scripts/builder.sh up [--nodes 1|2] [--ttl SECONDS] [--tls IMPL:LOGIN]...)"
#   ... republish, docker buildx ..., republish-check --log ...
#   bash scripts/builder.sh down [STATE_DIR]
#   bash scripts/builder.sh unavailable   # why the stack cannot run here, or
#                                         # nothing when it can
#
# `up` installs the Debian packages it needs (docker-registry, runc, skopeo,
# jq, curl, apache2-utils), builds buildx and BuildKit from their pinned
# releases with Go into build-tools/ (REPUBLISH_TOOLS_DIR; a later `up`
# reuses them; versions.txt there records what they print), starts
# everything in a fresh temp dir, and prints on standard output nothing but
# `export` lines; its progress goes to standard error. Any way out of `up` short of success stops what it started and
# removes the temp dir. `down` stops, by process id, what `up` started and
# removes the temp dir; without STATE_DIR it takes REPUBLISH_BUILDER_DIR.
#
#   --nodes 2      a builder of two BuildKit nodes, each on its own socket:
#                  node 1 declares linux/amd64 and linux/arm/v7, node 2
#                  linux/arm64 and linux/ppc64le; buildx sends each platform
#                  to the node that declares it. One node declares all four.
#   --ttl SECONDS  after that long, everything is taken down as by `down`,
#                  and every daemon ends by itself (for tests, in case
#                  `down` is never reached); none by default.
#   --tls IMPL:LOGIN  also a registry over HTTPS of a private CA, started by
#                  scripts/registry.sh (IMPL docker-registry, distribution or
#                  olareg; LOGIN none, htpasswd or token), which BuildKit
#                  trusts through its configuration (`ca = [...]` for that
#                  registry and its token issuer), holding the same sources;
#                  its login is in DOCKER_CONFIG's config.json. May be given
#                  more than once.
#
# The exports:
#   DOCKER_CONFIG        private client config (never ~/.docker); the buildx
#                        plugin is DOCKER_CONFIG/cli-plugins/docker-buildx
#   BUILDX_BUILDER       the remote builder's name
#   PATH                 the tools' directory (buildctl, buildkitd) first
#   REPUBLISH_REGISTRY   host:port of the plain-HTTP registry, no login
#   REPUBLISH_SOURCES    the seeded sources, blank-separated REF=PLATFORMS:
#                          REG/base:1.0=linux/amd64,linux/arm64,linux/arm/v7,linux/ppc64le
#                          REG/base:2.0=linux/amd64,linux/arm64
#                          REG/plain:1.0=linux/amd64   (a plain image, no index)
#                        each platform's layer holds /hello.txt naming the
#                        image and platform, so no two share a layer
#   REPUBLISH_AUTH_REGISTRY        host:port of a second registry, which
#                                  asks for a login (htpasswd, bcrypt) and
#                                  holds the same sources
#   REPUBLISH_AUTH_USER            its user, and
#   REPUBLISH_AUTH_PASSWORD_FILE   the file (mode 0600) holding its password;
#                                  both are made afresh by every `up`. Log in
#                                  with: docker login -u "$REPUBLISH_AUTH_USER"
#                                  --password-stdin "$REPUBLISH_AUTH_REGISTRY"
#                                  <"$REPUBLISH_AUTH_PASSWORD_FILE"
#   REPUBLISH_BUILDKIT_ADDRS       the nodes' addresses (unix://...), in order
#   REPUBLISH_BUILDER_DIR          the temp dir, for `down`
#   REPUBLISH_TLS_REGISTRIES       with --tls: IMPL:LOGIN=HOST:PORT, blank-separated
#   REPUBLISH_CERTS_D              with --tls: the certs.d root with each one's CA
#                                  (as /etc/docker/certs.d; republish-check reads it)
#   SSL_CERT_DIR                   with --tls: the system's store and those CAs, for
#                                  buildx, which fetches a token service's tokens
#                                  itself and trusts only what Go's store holds
#   REPUBLISH_BUILDER_VERSIONS     what `docker buildx version` and
#                                  `buildkitd --version` print, one a line
#
# Only loopback is used: the registries listen on 127.0.0.1, the daemons on
# unix sockets, and every source is on the registry started here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/scripts/packages.sh"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

buildx_module=github.com/docker/buildx
buildx_version=v0.36.1
buildkit_module=github.com/moby/buildkit
buildkit_version=v0.32.2
builder_packages=(docker-registry runc skopeo jq curl apache2-utils)
marker=.republish-builder

say() { printf 'builder: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

# --- provisioning: packages and the pinned releases -------------------------

# The go command: on PATH or where Debian's golang or the upstream tarball put it.
find_go() {
  local g
  for g in "$(command -v go 2>/dev/null)" /usr/local/go/bin/go /usr/lib/go/bin/go; do
    [ -n "$g" ] && [ -x "$g" ] && { echo "$g"; return 0; }
  done
  return 1
}

# Why the stack cannot run here, or nothing when it can (as far as can be told
# before building): root, a Docker engine that answers, and Go.
builder_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "BuildKit's daemons run as root here; not root"; return; }
  command -v docker >/dev/null 2>&1 || { echo "no docker client on PATH"; return; }
  local cfg answered=yes
  cfg=$(mktemp -d)
  DOCKER_CONFIG=$cfg docker version --format '{{.Server.Version}}' >/dev/null 2>&1 || answered=''
  rm -rf "$cfg"
  [ -n "$answered" ] || { echo "no Docker engine answers to docker version"; return; }
  find_go >/dev/null || { echo "no Go toolchain: go is neither on PATH nor in /usr/local/go"; return; }
}

tools_dir=${REPUBLISH_TOOLS_DIR:-$here/build-tools}
buildx_bin=$tools_dir/buildx-$buildx_version/docker-buildx
buildkit_dir=$tools_dir/buildkit-$buildkit_version

# Builds the pinned releases once; a later call finds them and returns at
# once. Go's own caches (module and build) make a rebuild quick too.
build_tools() {
  local go mod_dir
  go=$(find_go) || die "no Go toolchain"
  # The toolchain at hand, and every module checked against Go's checksum
  # database as it is downloaded, whatever the caller's settings say.
  export GOTOOLCHAIN=local GOFLAGS="${GOFLAGS:+$GOFLAGS }-mod=mod" GOSUMDB=sum.golang.org
  unset GONOSUMDB GOPRIVATE GOINSECURE
  if ! [ -x "$buildx_bin" ]; then
    built=yes
    say "building buildx $buildx_version with $("$go" version | cut -d' ' -f3)"
    mkdir -p "${buildx_bin%/*}.tmp"
    GOBIN=${buildx_bin%/*}.tmp "$go" install \
      -ldflags "-X $buildx_module/version.Version=$buildx_version" \
      "$buildx_module/cmd/buildx@$buildx_version" >&2
    mv "${buildx_bin%/*}.tmp/buildx" "${buildx_bin%/*}.tmp/docker-buildx"
    rm -rf "${buildx_bin%/*}"
    mv "${buildx_bin%/*}.tmp" "${buildx_bin%/*}"
  fi
  if ! [ -x "$buildkit_dir/buildkitd" ] || ! [ -x "$buildkit_dir/buildctl" ]; then
    # `go install` refuses this module (its go.mod has exclude directives),
    # so it is built from its own directory in the module cache.
    built=yes
    say "building buildkitd and buildctl $buildkit_version"
    mod_dir=$("$go" mod download -json "$buildkit_module@$buildkit_version" | jq -r .Dir)
    [ -d "$mod_dir" ] || die "go mod download $buildkit_module@$buildkit_version gave no directory"
    rm -rf "$buildkit_dir.tmp"
    mkdir -p "$buildkit_dir.tmp"
    (cd "$mod_dir" && "$go" build -trimpath \
      -ldflags "-X $buildkit_module/version.Version=$buildkit_version" \
      -o "$buildkit_dir.tmp/" ./cmd/buildkitd ./cmd/buildctl) >&2
    rm -rf "$buildkit_dir"
    mv "$buildkit_dir.tmp" "$buildkit_dir"
  fi
}

# --- the state dir and the processes started in it --------------------------

dir=''
started_ok=''

# record NAME PID: keeps a started process for `down`.
record() { printf '%s %s\n' "$2" "$1" >>"$dir/pids"; }

# start NAME LOG CMD...: starts CMD in the background, detached from the
# caller's streams (a caller reading `up`'s output waits for no daemon).
start() {
  local name=$1 log=$2
  shift 2
  if [ "$ttl" -gt 0 ]; then
    timeout "$ttl" "$@" </dev/null >"$log" 2>&1 &
  else
    "$@" </dev/null >"$log" 2>&1 &
  fi
  record "$name" $!
}

# stop_processes DIR: stops every process recorded in DIR, by its id, when
# it is still the one started there (its command line names DIR): TERM, then
# KILL to one that has not ended within 10 s.
stop_processes() {
  local d=$1 pid name i live
  [ -f "$d/pids" ] || return 0
  while read -r pid name; do
    if owned "$pid" "$d"; then kill -TERM "$pid" 2>/dev/null || true; fi
  done <"$d/pids"
  for ((i = 0; i < 100; i++)); do
    live=''
    while read -r pid name; do
      owned "$pid" "$d" && live+=" $name"
    done <"$d/pids"
    [ -z "$live" ] && break
    sleep 0.1
  done
  while read -r pid name; do
    if owned "$pid" "$d"; then
      say "$name (pid $pid) did not stop; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <"$d/pids"
}

# stop_all DIR: stops every process recorded in DIR (stop_processes), then
# removes DIR.
stop_all() {
  local d=$1 i
  [ -f "$d/$marker" ] || die "$d was not made by builder.sh up"
  stop_processes "$d"
  if [ -f "$d/tls-dirs" ]; then
    while read -r i; do
      [ -d "$i" ] && bash "$here/scripts/registry.sh" down "$i" || true
    done <"$d/tls-dirs"
  fi
  # A daemon killed mid-build may leave mounts in its state dir.
  findmnt -rn -o TARGET 2>/dev/null | { grep -F "$d/" || true; } | LC_ALL=C sort -r |
    while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf "$d"
}

# owned PID DIR: PID is alive, is not this very process (a reaper that has
# become `down`), and its command line names DIR; or, in a failed `up`, it is
# a child of this shell, which may not have exec'd yet.
owned() {
  [ "$1" != "$$" ] || return 1
  if [ -z "$started_ok" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2)" = "$$" ]; then
    # An explicit status: a bare return in the EXIT trap would give the
    # status the shell was exiting with.
    running "$1"
    return $?
  fi
  { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF "$2/"
}

# running PID: a child of this shell that has not ended (a zombie has).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

cleanup_failed_up() {
  local status=$? log
  if [ -z "$started_ok" ] && [ -n "$dir" ] && [ -d "$dir" ]; then
    say "up failed; stopping what it started"
    # An interrupted `up` spares the reader the daemons' logs.
    [ "$status" -ge 128 ] || for log in "$dir"/*.log "$dir"/node*/buildkitd.log; do
      # Its errors, without the routine lines and stack frames around them.
      [ -s "$log" ] && { say "--- ${log#"$dir"/}"; grep -v -e 'level=info' -e 'level=warning' \
        -e $'^\t' -e '^[a-z0-9./_-]*\.[A-Za-z(*]' -e '^ *[0-9.:]* - - \[' "$log" | tail -n 8 >&2 || true; }
    done
    stop_all "$dir"
  fi
}

free_port() { echo $((20000 + RANDOM % 30000)); }

# start_registry NAME [HTPASSWD]: a registry on a free port of 127.0.0.1 with
# its storage in DIR/NAME; sets addr once /v2/ answers from our own process.
start_registry() {
  local name=$1 htpasswd=${2:-} port try i pid want=200
  mkdir -p "$dir/$name/data"
  [ -n "$htpasswd" ] && want=401
  for ((try = 0; try < 20; try++)); do
    port=$(free_port)
    {
      printf 'version: 0.1\nlog:\n  level: info\n  accesslog:\n    disabled: false\n'
      printf 'storage:\n  filesystem:\n    rootdirectory: %s\n  delete:\n    enabled: true\n' "$dir/$name/data"
      printf 'http:\n  addr: 127.0.0.1:%s\n' "$port"
      [ -n "$htpasswd" ] && printf 'auth:\n  htpasswd:\n    realm: republish\n    path: %s\n' "$htpasswd"
    } >"$dir/$name/config.yml"
    start "$name" "$dir/$name.log" docker-registry serve "$dir/$name/config.yml"
    pid=$(tail -n 1 "$dir/pids" | cut -d' ' -f1)
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      # A port taken by another program makes ours exit; the log line shows
      # that the answer comes from our own process.
      if [ "$(curl -s --max-time 1 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v2/")" = "$want" ] &&
        grep -q "listening on 127.0.0.1:$port" "$dir/$name.log"; then
        addr=127.0.0.1:$port
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    sed -i '$d' "$dir/pids"
  done
  die "the registry $name did not start"
}

# start_node N PLATFORMS: buildkitd as root on DIR/nodeN/buildkitd.sock, the
# OCI worker only, declaring PLATFORMS (a comma list), both registries plain
# HTTP.
start_node() {
  local n=$1 node=$dir/node$1 reg i
  mkdir -p "$node/state"
  {
    printf 'root = "%s"\n' "$node/state"
    printf '[grpc]\n  address = ["unix://%s/buildkitd.sock"]\n' "$node"
    # Its trace socket is its own too: daemons starting at once would take
    # the shared default from one another.
    printf '[otel]\n  socketPath = "%s/otel-grpc.sock"\n' "$node"
    printf '[cdi]\n  disabled = true\n'
    printf '[worker.oci]\n  enabled = true\n  gc = true\n'
    printf '  platforms = ["%s"]\n' "${2//,/\", \"}"
    # The engine's containerd socket is there, but this node has its own store.
    printf '[worker.containerd]\n  enabled = false\n'
    for reg in "${registries[@]}"; do
      printf '[registry."%s"]\n  http = true\n  insecure = true\n' "$reg"
    done
    # The registries over TLS, and their token issuers: verified against
    # their CA, never insecure. BuildKit speaks plain HTTP to a loopback
    # host unless told `http = false`.
    local host
    for host in "${tls_hosts[@]}"; do
      printf '[registry."%s"]\n  http = false\n  ca = ["%s"]\n' "$host" "$dir/certs.d/$host/ca.crt"
    done
  } >"$node/buildkitd.toml"
  start "node$n" "$node/buildkitd.log" "$buildkit_dir/buildkitd" --config "$node/buildkitd.toml"
  for ((i = 0; i < 300; i++)); do
    if "$buildkit_dir/buildctl" --addr "unix://$node/buildkitd.sock" debug workers >/dev/null 2>&1; then
      addrs+=("unix://$node/buildkitd.sock")
      return 0
    fi
    # Our own child, not yet reaped: only its death ends the wait. (Its
    # command line names DIR only once it has exec'd, which a loaded
    # machine can delay past the first try.)
    running "$(tail -n 1 "$dir/pids" | cut -d' ' -f1)" || break
    sleep 0.1
  done
  die "buildkitd node $n did not answer on $node/buildkitd.sock"
}

# seed REF PLATFORM...: pushes REF built FROM scratch with one small file per
# platform; one platform gives a plain image, several an index.
seed() {
  local ref=$1 p ctx=$dir/seed
  shift
  rm -rf "$ctx"
  mkdir -p "$ctx"
  for p in "$@"; do
    mkdir -p "$ctx/$p"
    printf 'hello from %s %s\n' "${ref#*/}" "$p" >"$ctx/$p/hello.txt"
  done
  printf 'FROM scratch\nARG TARGETPLATFORM\nCOPY $TARGETPLATFORM/hello.txt /hello.txt\n' >"$ctx/Dockerfile"
  docker buildx build --push --provenance=false --sbom=false \
    --platform "$(IFS=,; echo "$*")" -t "$ref" -f "$ctx/Dockerfile" "$ctx" >>"$dir/seed.log" 2>&1 ||
    die "seeding $ref failed (see the seed log)"
  rm -rf "$ctx"
}

accept='application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json'

# served_platforms HOST/REPO:TAG: the sorted platforms of an index, or
# "plain" for a single image.
served_platforms() {
  local host=${1%%/*} rest=${1#*/}
  # (scripts/hosts.sh sets served_scheme and served_ca for its registry.)
  curl -fsS --max-time 10 ${served_ca:+--cacert "$served_ca"} -H "Accept: $accept" \
    "${served_scheme:-http}://$host/v2/${rest%:*}/manifests/${rest##*:}" |
    jq -r 'if .manifests then [.manifests[].platform | "\(.os)/\(.architecture)" +
      (if (.variant // "") != "" then "/" + .variant else "" end)] | sort | join(",") else "plain" end'
}

up() {
  local nodes=1 p addr reg user i
  local tls=()
  tls_hosts=()
  ttl=0
  while [ $# -gt 0 ]; do
    case $1 in
    --nodes) nodes=${2:-}; shift 2 || die "--nodes needs a number" ;;
    --ttl) ttl=${2:-}; shift 2 || die "--ttl needs seconds" ;;
    --tls) tls+=("${2:-}"); shift 2 || die "--tls needs IMPL:LOGIN" ;;
    *) die "unknown argument: $1 (usage: builder.sh up [--nodes 1|2] [--ttl SECONDS] [--tls IMPL:LOGIN]...)" ;;
    esac
  done
  case $nodes in 1 | 2) ;; *) die "--nodes takes 1 or 2" ;; esac
  [[ $ttl =~ ^[0-9]+$ ]] || die "--ttl takes a number of seconds"
  local why
  why=$(builder_unavailable)
  [ -z "$why" ] || die "cannot run the real stack here: $why"
  SECONDS=0
  # Several `up`s at once (the tests run in parallel) install and build
  # once, one after the other; the lock is closed before any daemon starts.
  mkdir -p "$tools_dir"
  exec 9>"$tools_dir/.lock"
  flock 9
  ensure_packages "${builder_packages[@]}" || die "the stack's Debian packages are missing"
  local built=''
  build_tools
  if [ -n "$built" ]; then
    echo "$(date -u +%FT%TZ): packages and builds took ${SECONDS}s" >"$tools_dir/provisioned.txt"
  fi
  exec 9>&-
  local tools_secs=$SECONDS

  dir=$(mktemp -d "${TMPDIR:-/tmp}/republish-builder.XXXXXX")
  trap cleanup_failed_up EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '%s\n' "$dir" >"$dir/$marker"
  : >"$dir/pids"
  if [ "$ttl" -gt 0 ]; then
    # When the time is up, the reaper takes it all down, the temp dir too,
    # should the caller never get to `down`.
    sh -c 'trap '\''kill "$s"; exit 0'\'' TERM; sleep "$1" & s=$!; wait "$s"; exec bash "$2" down "$3"' \
      reaper "$ttl" "$here/scripts/builder.sh" "$dir/" </dev/null >/dev/null 2>&1 &
    record reaper $!
  fi

  start_registry registry
  local registry=$addr
  # The second registry's login is made here, for this stack alone.
  user=republish-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$dir/auth-password")
  mkdir -p "$dir/auth-registry"
  htpasswd -B -i -c "$dir/auth-registry/htpasswd" "$user" <"$dir/auth-password" 2>/dev/null ||
    die "htpasswd failed"
  start_registry auth-registry "$dir/auth-registry/htpasswd"
  local auth_registry=$addr
  registries=("$registry" "$auth_registry")
  say "registries on $registry and $auth_registry (login $user)"

  # The registries over TLS, each with its own CA, in a certs.d of this stack.
  local spec env tls_list='' tls_auths='{}'
  mkdir -p "$dir/certs.d"
  for spec in "${tls[@]}"; do
    [[ $spec == *:* ]] || die "--tls takes IMPL:LOGIN, not $spec"
    env=$(REPUBLISH_TOOLS_DIR=$tools_dir bash "$here/scripts/registry.sh" up "${spec%%:*}" "${spec#*:}"       --ttl "$ttl") || die "the registry $spec did not start"
    (
      eval "$env"
      printf '%s\n' "$REPUBLISH_TLS_DIR" >>"$dir/tls-dirs"
      cp -r "$REPUBLISH_CERTS_D/." "$dir/certs.d/"
      printf '%s %s %s\n' "$REPUBLISH_TLS_REGISTRY" "$REPUBLISH_TLS_USER" "$REPUBLISH_TLS_PASSWORD_FILE" \
        >>"$dir/tls-logins"
    ) || die "the registry $spec did not start"
    tls_list+=" $spec=$(tail -n 1 "$dir/tls-logins" | cut -d' ' -f1)"
  done
  tls_list=${tls_list# }
  for host in "$dir"/certs.d/*/; do
    [ -d "$host" ] && tls_hosts+=("$(basename "$host")")
  done
  # buildx fetches tokens itself, trusting only the system's store, which Go
  # extends by SSL_CERT_DIR: the token issuers' CAs go there for the client.
  if [ ${#tls_hosts[@]} -gt 0 ]; then
    mkdir -p "$dir/client-cas"
    for host in "${tls_hosts[@]}"; do cp "$dir/certs.d/$host/ca.crt" "$dir/client-cas/$host.crt"; done
  fi

  addrs=()
  local node_platforms=(linux/amd64,linux/arm64,linux/arm/v7,linux/ppc64le)
  [ "$nodes" = 2 ] && node_platforms=(linux/amd64,linux/arm/v7 linux/arm64,linux/ppc64le)
  for ((i = 0; i < nodes; i++)); do
    start_node $((i + 1)) "${node_platforms[i]}"
  done

  export DOCKER_CONFIG=$dir/docker-config
  mkdir -p "$DOCKER_CONFIG/cli-plugins"
  ln -s "$buildx_bin" "$DOCKER_CONFIG/cli-plugins/docker-buildx"
  local name=republish-${dir##*.}
  name=${name,,}
  # Each node is declared with what it builds.
  for ((i = 0; i < nodes; i++)); do
    docker buildx create --name "$name" --node "$name-node$((i + 1))" \
      $([ "$i" -gt 0 ] && echo --append) --driver remote \
      --platform "${node_platforms[i]}" "${addrs[i]}" >/dev/null 2>>"$dir/buildx.log" ||
      die "docker buildx create failed: $(cat "$dir/buildx.log")"
  done
  export BUILDX_BUILDER=$name
  # Each login of the registries over TLS, as `docker login` would keep it.
  local host login_user login_file
  if [ -s "$dir/tls-logins" ]; then
    [ -f "$DOCKER_CONFIG/config.json" ] || echo '{}' >"$DOCKER_CONFIG/config.json"
    while read -r host login_user login_file; do
      jq --arg h "$host" --arg a "$(printf '%s:%s' "$login_user" "$(cat "$login_file")" | base64 -w0)" \
        '.auths[$h].auth = $a' "$DOCKER_CONFIG/config.json" >"$DOCKER_CONFIG/config.json.new"
      mv "$DOCKER_CONFIG/config.json.new" "$DOCKER_CONFIG/config.json"
    done <"$dir/tls-logins"
  fi
  docker buildx inspect --bootstrap >"$dir/inspect.txt" 2>&1 ||
    die "the builder does not start: $(cat "$dir/inspect.txt")"

  say "seeding the sources"
  seed "$registry/base:1.0" linux/amd64 linux/arm64 linux/arm/v7 linux/ppc64le
  seed "$registry/base:2.0" linux/amd64 linux/arm64
  seed "$registry/plain:1.0" linux/amd64
  local sources='' want got ref
  for want in base:1.0=linux/amd64,linux/arm/v7,linux/arm64,linux/ppc64le \
    base:2.0=linux/amd64,linux/arm64 plain:1.0=plain; do
    ref=$registry/${want%%=*}
    got=$(served_platforms "$ref") || got='(not served)'
    [ "$got" = "${want#*=}" ] || die "$ref: the registry serves $got, not ${want#*=}"
  done
  sources="$registry/base:1.0=linux/amd64,linux/arm64,linux/arm/v7,linux/ppc64le"
  sources+=" $registry/base:2.0=linux/amd64,linux/arm64 $registry/plain:1.0=linux/amd64"

  # The same sources behind the login, copied with a credentials file that
  # only this stack's temp dir holds.
  (umask 077 && printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$auth_registry" \
    "$(printf '%s:%s' "$user" "$(cat "$dir/auth-password")" | base64 -w0)" >"$dir/auth.json")
  for ref in base:1.0 base:2.0 plain:1.0; do
    skopeo copy --all --src-tls-verify=false --dest-tls-verify=false \
      --dest-authfile "$dir/auth.json" "docker://$registry/$ref" "docker://$auth_registry/$ref" \
      >>"$dir/seed.log" 2>&1 || die "copying $ref to the login registry failed"
  done
  rm -f "$dir/auth.json"
  if [ -s "$dir/tls-logins" ]; then
    while read -r host login_user login_file; do
      for ref in base:1.0 base:2.0 plain:1.0; do
        skopeo copy --all --src-tls-verify=false --dest-cert-dir "$dir/certs.d/$host" \
          --dest-creds "$login_user:$(cat "$login_file")" \
          "docker://$registry/$ref" "docker://$host/$ref" >>"$dir/seed.log" 2>&1 ||
          die "copying $ref to $host failed (see the seed log)"
      done
    done <"$dir/tls-logins"
  fi

  local versions
  # Built without a commit id, both end in a blank where it would go.
  versions="$(docker buildx version | sed 's/ *$//')"$'\n'"$("$buildkit_dir/buildkitd" --version | sed 's/ *$//')"
  printf '%s\n' "$versions" >"$tools_dir/versions.txt"
  say "$(tr '\n' ';' <<<"$versions" | sed 's/;$//; s/;/; /g')"
  say "ready in ${SECONDS}s (${tools_secs}s of it packages and tools); stop with: bash scripts/builder.sh down"

  {
    printf 'export DOCKER_CONFIG=%q\n' "$DOCKER_CONFIG"
    printf 'export BUILDX_BUILDER=%q\n' "$BUILDX_BUILDER"
    case :$PATH: in
    *":$buildkit_dir:"*) printf 'export PATH=%q\n' "$PATH" ;;
    *) printf 'export PATH=%q\n' "$buildkit_dir:$PATH" ;;
    esac
    printf 'export REPUBLISH_REGISTRY=%q\n' "$registry"
    printf 'export REPUBLISH_SOURCES=%q\n' "$sources"
    printf 'export REPUBLISH_AUTH_REGISTRY=%q\n' "$auth_registry"
    printf 'export REPUBLISH_AUTH_USER=%q\n' "$user"
    printf 'export REPUBLISH_AUTH_PASSWORD_FILE=%q\n' "$dir/auth-password"
    printf 'export REPUBLISH_BUILDKIT_ADDRS=%q\n' "${addrs[*]}"
    printf 'export REPUBLISH_BUILDER_DIR=%q\n' "$dir"
    printf 'export REPUBLISH_BUILDER_VERSIONS=%q\n' "$versions"
    if [ -n "$tls_list" ]; then
      printf 'export REPUBLISH_TLS_REGISTRIES=%q\n' "$tls_list"
      printf 'export REPUBLISH_CERTS_D=%q\n' "$dir/certs.d"
      printf 'export SSL_CERT_DIR=%q\n' "${SSL_CERT_DIR:-/etc/ssl/certs}:$dir/client-cas"
    fi
  } >"$dir/env"
  started_ok=1
  cat "$dir/env"
}

down() {
  local d=${1:-${REPUBLISH_BUILDER_DIR:-}}
  [ -n "$d" ] || die "down: no state dir given and REPUBLISH_BUILDER_DIR is not set"
  [ -d "$d" ] || die "down: $d does not exist"
  [ -f "$d/$marker" ] || die "$d was not made by builder.sh up"
  # The processes name the dir as `up` spelled it.
  d=$(cat "$d/$marker")
  stop_all "$d"
  say "stopped and removed $d"
}

# Sourced (scripts/hosts.sh does), it only defines the functions above.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0
case ${1:-} in
up) shift; up "$@" ;;
down) shift; down "$@" ;;
unavailable) builder_unavailable ;;
*) die "usage: builder.sh up [--nodes 1|2] [--ttl SECONDS] | down [STATE_DIR]" ;;
esac
