#!/usr/bin/env bash
# Builder hosts on this machine as separate machines would be: each host a
# network namespace with its own address on a bridge, running its own
# buildkitd on TCP with mutual TLS, and one registry host; a buildx builder
# of the remote driver over all of them, and each host's own client
# configuration, for a part of the list run on that host.
#
# Usage (as root on Debian 12, with a Docker engine and Go):
#   eval "$(bash scripts/hosts.sh up N [--registry-tls] [--ttl SECONDS])"
#   ... republish, republish-check --run, in a host: ip netns exec ...
#   bash scripts/hosts.sh down [STATE_DIR]
#
# `up` provisions as scripts/builder.sh does (Debian packages, buildx and
# BuildKit from their pinned releases in build-tools/, REPUBLISH_TOOLS_DIR),
# then makes, all named rphosts-ID-* (ID fresh for each stack):
#   - a switch namespace holding the bridge (so that traffic between hosts
#     never passes the machine's own firewall), a veth from it into every
#     host, and one into this namespace (rphID, the address .254) so that a
#     client here reaches the hosts too;
#   - the registry host (.253): a registry on its address, port 5000,
#     seeded with the sources builder.sh seeds; plain HTTP (which the
#     hosts' buildkitd are told), or with --registry-tls HTTPS with a
#     certificate of the stack's CA (which they are given), and
#     SSL_CERT_FILE exported: the system's roots and that CA, for the
#     Docker client and buildx;
#   - hosts 1..N (.1 ...): buildkitd on tcp://ADDRESS:1234, its certificate
#     signed by a private CA made here (openssl, P-256); it asks every client
#     for a certificate of that CA. The CA's key is removed once the
#     certificates are signed.
# Nothing listens anywhere but on those addresses: no daemon has a socket
# on the machine's other interfaces or on loopback.
#
# It prints nothing but `export` lines on standard output:
#   DOCKER_CONFIG, BUILDX_BUILDER   the builder of all N hosts (remote
#                          driver, one node a host, --append): host i
#                          declares the platforms i, i+N, ... of linux/amd64,
#                          linux/arm64, linux/arm/v7, linux/ppc64le, so buildx
#                          spreads each tag's platforms over the hosts. It
#                          needs --registry-tls: buildx merges the platforms
#                          built on several nodes into the tag's index in
#                          the client, which speaks plain HTTP to loopback
#                          only, and the remote driver takes no buildkitd
#                          config that could say otherwise ("http: server
#                          gave HTTP response to HTTPS client").
#   PATH                   buildctl and buildkitd first
#   REPUBLISH_REGISTRY     ADDRESS:5000 of the registry host
#   REPUBLISH_SOURCES      as builder.sh's (base:1.0, base:2.0, plain:1.0)
#   REPUBLISH_HOSTS        the hosts' namespaces, in order
#   REPUBLISH_HOST_ADDRS   their addresses, in order
#   REPUBLISH_REGISTRY_NS  the registry host's namespace
#   REPUBLISH_HOSTS_TLS    the CA (ca.pem) and the client's certificate
#                          (client.pem, client-key.pem)
#   REPUBLISH_HOSTS_DIR    the temp dir, for `down`
# and each host i has STATE_DIR/host<i>/env, the exports of its own client
# configuration (DOCKER_CONFIG, BUILDX_BUILDER: a builder of that host
# alone, all four platforms), to run a part of the list on that host:
#   (. "$REPUBLISH_HOSTS_DIR/host1/env" && ip netns exec rphosts-ID-h1 republish-check --run)
#
# N is at most 200: with the switch and the registry host that is N + 2
# namespaces, well inside what the kernel here holds (about 250), and the
# hosts' addresses stay below the registry's (.253) and this side's (.254).
# Only one stack of these runs on a machine: `up` refuses while another is
# up (/run/republish-hosts.stack names it). Any way out of `up` short of
# success takes down what it made; `down` stops the processes by their ids,
# deletes the namespaces and the veth it made and removes the temp dir;
# --ttl SECONDS does that by itself after so long.
set -euo pipefail
hosts_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# builder.sh's provisioning and process keeping, without its commands.
. "$hosts_here/scripts/builder.sh"
marker=.republish-hosts
stack_file=/run/republish-hosts.stack
stack_lock=/run/republish-hosts.lock
all_platforms=(linux/amd64 linux/arm64 linux/arm/v7 linux/ppc64le)
buildkit_port=1234
registry_port=5000

say() { printf 'hosts: %s\n' "$*" >&2; }

# The teardown of what the stack made, before builder.sh's stop_all (the
# processes by id, then the temp dir): the namespaces and the veth listed
# in DIR/made, then the stack's claim when it is this one's.
take_down() {
  local d=$1 kind name
  [ -f "$d/$marker" ] || die "$d was not made by hosts.sh up"
  stop_processes "$d"
  if [ -f "$d/made" ]; then
    # Hosts first, the switch last; each name was made by this stack.
    tac "$d/made" | while read -r kind name; do
      case $kind in
      netns) ip netns delete "$name" 2>/dev/null || true ;;
      link) ip link delete "$name" 2>/dev/null || true ;;
      esac
    done
  fi
  if [ -f "$stack_file" ] && [ "$(cat "$stack_file")" = "$d" ]; then rm -f "$stack_file"; fi
  stop_all "$d"
}

cleanup_failed_hosts_up() {
  local status=$? log
  if [ -z "$started_ok" ] && [ -n "$dir" ] && [ -d "$dir" ]; then
    say "up failed; taking down what it made"
    [ "$status" -ge 128 ] || for log in "$dir"/*.log "$dir"/host*/buildkitd.log; do
      [ -s "$log" ] && { say "--- ${log#"$dir"/}"; grep -v -e 'level=info' -e 'level=warning' \
        -e $'^\t' -e '^[a-z0-9./_-]*\.[A-Za-z(*]' -e '^ *[0-9.:]* - - \[' "$log" | tail -n 8 >&2 || true; }
    done
    take_down "$dir"
  fi
}

made() { printf '%s %s\n' "$1" "$2" >>"$dir/made"; }

# A /24 of 10.0.0.0/8 that no address or route of the machine touches.
pick_subnet() {
  local try net used
  used=$({ ip -4 -o addr show; ip -4 route show table all; } 2>/dev/null)
  for ((try = 0; try < 50; try++)); do
    net=10.$((200 + RANDOM % 50)).$((RANDOM % 256))
    grep -qF " $net." <<<" $used" || grep -qF "$net.0/" <<<"$used" || { echo "$net"; return; }
  done
  die "no free 10.x.y.0/24 found"
}

# host_link NAME ADDRESS: namespace NAME on the switch, its eth0 at ADDRESS.
host_link() {
  local ns=$1 address=$2 port=p${3}
  ip netns add "$ns"
  made netns "$ns"
  ip -n "$switch" link add name "$port" type veth peer name eth0 netns "$ns"
  ip -n "$switch" link set "$port" master br0 up
  ip -n "$ns" addr add "$address/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
}

# make_certs: the CA, a server certificate a host (its address as the only
# subject name), and the one client certificate.
make_certs() {
  local tls=$dir/tls i
  mkdir -p "$tls"
  (
    umask 077
    cd "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -keyout ca-key.pem -out ca.pem -subj "/CN=republish hosts CA $id" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    sign() { # NAME SUBJECT EXTENSIONS
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$1-key.pem" -out "$1.csr" -subj "/CN=$2"
      printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n%s\n' "$3" >"$1.ext"
      openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.pem"
      rm -f "$1.csr" "$1.ext"
    }
    for ((i = 1; i <= nhosts; i++)); do
      sign "host$i" "host$i" "extendedKeyUsage=serverAuth
subjectAltName=IP:$net.$i"
    done
    sign client "republish client" "extendedKeyUsage=clientAuth"
    sign registry registry "extendedKeyUsage=serverAuth
subjectAltName=IP:$net.253"
    rm -f ca-key.pem ca.srl
    chmod 0644 ca.pem ./*[!y].pem
  ) >"$dir/openssl.log" 2>&1 || die "openssl failed: $(tail -n 3 "$dir/openssl.log")"
}

# start_host I: buildkitd in host I's namespace on its address alone.
start_host() {
  local i=$1 h=$dir/host$1 ns=$prefix-h$1 tls=$dir/tls j
  mkdir -p "$h/state"
  {
    printf 'root = "%s"\n' "$h/state"
    printf '[grpc]\n  address = ["tcp://%s:%s"]\n' "$net.$i" "$buildkit_port"
    printf '  [grpc.tls]\n    cert = "%s"\n    key = "%s"\n    ca = "%s"\n' \
      "$tls/host$i.pem" "$tls/host$i-key.pem" "$tls/ca.pem"
    printf '[otel]\n  socketPath = "%s/otel-grpc.sock"\n' "$h"
    printf '[cdi]\n  disabled = true\n'
    printf '[worker.oci]\n  enabled = true\n  gc = true\n'
    printf '  platforms = ["%s"]\n' "$(IFS=,; echo "${all_platforms[*]}" | sed 's/,/", "/g')"
    printf '[worker.containerd]\n  enabled = false\n'
    if [ -n "$registry_tls" ]; then
      printf '[registry."%s"]\n  ca = ["%s"]\n' "$registry" "$tls/ca.pem"
    else
      printf '[registry."%s"]\n  http = true\n  insecure = true\n' "$registry"
    fi
  } >"$h/buildkitd.toml"
  start "host$i" "$h/buildkitd.log" ip netns exec "$ns" "$buildkit_dir/buildkitd" --config "$h/buildkitd.toml"
  host_pids+=("$(tail -n 1 "$dir/pids" | cut -d' ' -f1)")
}

# wait_hosts: every buildkitd answers a client with the certificate.
wait_hosts() {
  local i j
  for ((i = 1; i <= nhosts; i++)); do
    for ((j = 0; j < 300; j++)); do
      tls_buildctl "$net.$i" debug workers >/dev/null 2>&1 && continue 2
      running "${host_pids[i - 1]}" || break
      sleep 0.1
    done
    die "buildkitd on host $i ($net.$i) did not answer"
  done
}

tls_buildctl() {
  local address=$1
  shift
  "$buildkit_dir/buildctl" --addr "tcp://$address:$buildkit_port" --tlscacert "$dir/tls/ca.pem" \
    --tlscert "$dir/tls/client.pem" --tlskey "$dir/tls/client-key.pem" "$@"
}

start_registry_host() {
  local i pid
  mkdir -p "$dir/registry/data"
  printf 'version: 0.1\nlog:\n  level: info\n  accesslog:\n    disabled: false\n' >"$dir/registry/config.yml"
  printf 'storage:\n  filesystem:\n    rootdirectory: %s\n  delete:\n    enabled: true\n' \
    "$dir/registry/data" >>"$dir/registry/config.yml"
  printf 'http:\n  addr: %s\n' "$registry" >>"$dir/registry/config.yml"
  [ -z "$registry_tls" ] || printf '  tls:\n    certificate: %s\n    key: %s\n' \
    "$dir/tls/registry.pem" "$dir/tls/registry-key.pem" >>"$dir/registry/config.yml"
  start registry "$dir/registry.log" ip netns exec "$registry_ns" docker-registry serve "$dir/registry/config.yml"
  pid=$(tail -n 1 "$dir/pids" | cut -d' ' -f1)
  for ((i = 0; i < 100; i++)); do
    running "$pid" || break
    [ "$(curl -s --max-time 1 --cacert "$dir/tls/ca.pem" -o /dev/null -w '%{http_code}' \
      "$scheme://$registry/v2/")" = 200 ] && return 0
    sleep 0.1
  done
  die "the registry host did not answer at $registry"
}

# client_config DIR BUILDER: a private client config with the buildx plugin.
client_config() {
  mkdir -p "$1/cli-plugins"
  ln -s "$buildx_bin" "$1/cli-plugins/docker-buildx"
}

# remote_node BUILDER NODE ADDRESS PLATFORMS [--append]: one node of a
# builder of the remote driver, with the client's certificate.
remote_node() {
  local tls=$dir/tls
  docker buildx create --name "$1" --node "$2" $5 --driver remote \
    --driver-opt "cacert=$tls/ca.pem,cert=$tls/client.pem,key=$tls/client-key.pem" \
    --platform "$4" "tcp://$3:$buildkit_port" >/dev/null 2>>"$dir/buildx.log" ||
    die "docker buildx create failed: $(cat "$dir/buildx.log")"
}

claim_stack() {
  local other
  exec 8>"$stack_lock"
  flock 8
  if [ -f "$stack_file" ]; then
    other=$(cat "$stack_file")
    if [ -f "$other/$marker" ]; then
      exec 8>&-
      die "another stack of hosts is up: $other (take it down with: bash scripts/hosts.sh down $other)"
    fi
  fi
  printf '%s\n' "$dir" >"$stack_file"
  exec 8>&-
}

hosts_up() {
  nhosts=${1:-}
  shift || true
  ttl=0
  registry_tls=''
  [[ $nhosts =~ ^[1-9][0-9]*$ ]] && [ "$nhosts" -le 200 ] ||
    die "usage: hosts.sh up N [--registry-tls] [--ttl SECONDS], 1 <= N <= 200"
  while [ $# -gt 0 ]; do
    case $1 in
    --ttl) ttl=${2:-}; shift 2 || die "--ttl needs seconds" ;;
    --registry-tls) registry_tls=1; shift ;;
    *) die "unknown argument: $1 (usage: hosts.sh up N [--registry-tls] [--ttl SECONDS])" ;;
    esac
  done
  [[ $ttl =~ ^[0-9]+$ ]] || die "--ttl takes a number of seconds"
  local why
  why=$(builder_unavailable)
  [ -z "$why" ] || die "cannot run the hosts here: $why"
  command -v ip >/dev/null && command -v nft >/dev/null && command -v openssl >/dev/null ||
    ensure_packages iproute2 nftables openssl || die "iproute2, nftables and openssl are needed"
  SECONDS=0
  mkdir -p "$tools_dir"
  exec 9>"$tools_dir/.lock"
  flock 9
  ensure_packages "${builder_packages[@]}" || die "the stack's Debian packages are missing"
  local built=''
  build_tools
  exec 9>&-
  local tools_secs=$SECONDS

  dir=$(mktemp -d "${TMPDIR:-/tmp}/republish-hosts.XXXXXX")
  trap cleanup_failed_hosts_up EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '%s\n' "$dir" >"$dir/$marker"
  : >"$dir/pids"
  : >"$dir/made"
  claim_stack
  if [ "$ttl" -gt 0 ]; then
    sh -c 'trap '\''kill "$s"; exit 0'\'' TERM; sleep "$1" & s=$!; wait "$s"; exec bash "$2" down "$3"' \
      reaper "$ttl" "$hosts_here/scripts/hosts.sh" "$dir/" </dev/null >/dev/null 2>&1 &
    record reaper $!
  fi

  id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
  prefix=rphosts-$id
  net=$(pick_subnet)
  switch=$prefix-sw
  ip netns add "$switch"
  made netns "$switch"
  ip -n "$switch" link add br0 type bridge
  ip -n "$switch" link set br0 up
  ip -n "$switch" link set lo up
  # This namespace's own way onto the bridge.
  ip link add name "rph$id" type veth peer name here netns "$switch"
  made link "rph$id"
  ip -n "$switch" link set here master br0 up
  ip addr add "$net.254/24" dev "rph$id"
  ip link set "rph$id" up
  registry_ns=$prefix-reg
  host_link "$registry_ns" "$net.253" reg
  local i
  for ((i = 1; i <= nhosts; i++)); do host_link "$prefix-h$i" "$net.$i" "$i"; done
  registry=$net.253:$registry_port
  export NO_PROXY=$NO_PROXY,$net.0/24 no_proxy=$no_proxy,$net.0/24

  make_certs
  scheme=http
  if [ -n "$registry_tls" ]; then
    # Go's clients (docker, buildx) read their roots from SSL_CERT_FILE.
    scheme=https
    cat /etc/ssl/certs/ca-certificates.crt "$dir/tls/ca.pem" >"$dir/tls/roots.pem"
    export SSL_CERT_FILE=$dir/tls/roots.pem
  fi
  start_registry_host
  host_pids=()
  for ((i = 1; i <= nhosts; i++)); do start_host "$i"; done
  wait_hosts
  say "$nhosts hosts on $net.1-$net.$nhosts:$buildkit_port (mutual TLS), the registry on $registry"

  # The builder of all hosts: host i declares platforms i, i+N, ... (1-based).
  export DOCKER_CONFIG=$dir/docker-config
  client_config "$DOCKER_CONFIG"
  local name=rphosts-$id plats j
  for ((i = 1; i <= nhosts; i++)); do
    plats=()
    for ((j = i - 1; j < ${#all_platforms[@]}; j += nhosts)); do plats+=("${all_platforms[j]}"); done
    # Past four hosts a host repeats one platform: the first node to
    # declare it gets that platform's builds.
    [ ${#plats[@]} -gt 0 ] || plats=("${all_platforms[(i - 1) % ${#all_platforms[@]}]}")
    remote_node "$name" "$name-h$i" "$net.$i" "$(IFS=,; echo "${plats[*]}")" "$([ "$i" -gt 1 ] && echo --append)"
    printf '%s %s\n' "$i" "$(IFS=,; echo "${plats[*]}")" >>"$dir/spread"
  done
  export BUILDX_BUILDER=$name
  docker buildx inspect --bootstrap >"$dir/inspect.txt" 2>&1 ||
    die "the builder does not start: $(cat "$dir/inspect.txt")"

  # Each host's own client configuration: a builder of that host alone.
  for ((i = 1; i <= nhosts; i++)); do
    client_config "$dir/host$i/docker-config"
    DOCKER_CONFIG=$dir/host$i/docker-config remote_node "$name-h$i" "$name-h$i" "$net.$i" \
      "$(IFS=,; echo "${all_platforms[*]}")" ""
    printf 'export DOCKER_CONFIG=%q\nexport BUILDX_BUILDER=%q\n' \
      "$dir/host$i/docker-config" "$name-h$i" >"$dir/host$i/env"
    [ -z "$registry_tls" ] || printf 'export SSL_CERT_FILE=%q\n' "$SSL_CERT_FILE" >>"$dir/host$i/env"
  done

  served_scheme=$scheme served_ca=$dir/tls/ca.pem
  # Seeded through host 1 alone: a builder of several nodes merges a tag's
  # platforms in the client, which buildx does over HTTPS only (see above).
  say "seeding the sources"
  (
    export DOCKER_CONFIG=$dir/host1/docker-config BUILDX_BUILDER=$name-h1
    seed "$registry/base:1.0" linux/amd64 linux/arm64 linux/arm/v7 linux/ppc64le
    seed "$registry/base:2.0" linux/amd64 linux/arm64
    seed "$registry/plain:1.0" linux/amd64
  )
  local want got ref
  for want in base:1.0=linux/amd64,linux/arm/v7,linux/arm64,linux/ppc64le \
    base:2.0=linux/amd64,linux/arm64 plain:1.0=plain; do
    ref=$registry/${want%%=*}
    got=$(served_platforms "$ref") || got='(not served)'
    [ "$got" = "${want#*=}" ] || die "$ref: the registry serves $got, not ${want#*=}"
  done
  local sources="$registry/base:1.0=linux/amd64,linux/arm64,linux/arm/v7,linux/ppc64le"
  sources+=" $registry/base:2.0=linux/amd64,linux/arm64 $registry/plain:1.0=linux/amd64"
  local names='' addrs=''
  for ((i = 1; i <= nhosts; i++)); do
    names+="${names:+ }$prefix-h$i"
    addrs+="${addrs:+ }$net.$i"
  done
  say "ready in ${SECONDS}s (${tools_secs}s of it packages and tools); stop with: bash scripts/hosts.sh down"
  {
    printf 'export DOCKER_CONFIG=%q\n' "$DOCKER_CONFIG"
    printf 'export BUILDX_BUILDER=%q\n' "$BUILDX_BUILDER"
    case :$PATH: in
    *":$buildkit_dir:"*) printf 'export PATH=%q\n' "$PATH" ;;
    *) printf 'export PATH=%q\n' "$buildkit_dir:$PATH" ;;
    esac
    printf 'export REPUBLISH_REGISTRY=%q\n' "$registry"
    printf 'export REPUBLISH_SOURCES=%q\n' "$sources"
    printf 'export REPUBLISH_HOSTS=%q\n' "$names"
    printf 'export REPUBLISH_HOST_ADDRS=%q\n' "$addrs"
    printf 'export REPUBLISH_REGISTRY_NS=%q\n' "$registry_ns"
    printf 'export REPUBLISH_HOSTS_TLS=%q\n' "$dir/tls"
    printf 'export REPUBLISH_HOSTS_DIR=%q\n' "$dir"
    printf 'export NO_PROXY=%q no_proxy=%q\n' "$NO_PROXY" "$no_proxy"
    [ -z "$registry_tls" ] || printf 'export SSL_CERT_FILE=%q\n' "$SSL_CERT_FILE"
  } >"$dir/env"
  started_ok=1
  cat "$dir/env"
}

hosts_down() {
  local d=${1:-${REPUBLISH_HOSTS_DIR:-}}
  [ -n "$d" ] || die "down: no state dir given and REPUBLISH_HOSTS_DIR is not set"
  [ -d "$d" ] || die "down: $d does not exist"
  [ -f "$d/$marker" ] || die "$d was not made by hosts.sh up"
  d=$(cat "$d/$marker")
  take_down "$d"
  say "took down and removed $d"
}

case ${1:-} in
up) shift; hosts_up "$@" ;;
down) shift; hosts_down "$@" ;;
*) die "usage: hosts.sh up N [--registry-tls] [--ttl SECONDS] | down [STATE_DIR]" ;;
esac
