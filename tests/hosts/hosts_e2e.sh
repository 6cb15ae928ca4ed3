#!/usr/bin/env bash
# Runs over builder hosts in network namespaces (scripts/hosts.sh): BuildKit
# on TCP with mutual TLS, a list spread over the nodes of one builder or cut
# into parts run on their own hosts at once, and the faults between hosts,
# made with nftables rules inside the namespaces. What was pushed is read
# back from the registry host.
# Usage: hosts_e2e.sh REPUBLISH REPUBLISH_CHECK CASE
# Exits 77 (skipped) where the stack cannot run, except in CI (CI set).
set -u
umask 022
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/cases.sh"

tool=$(realpath "$1")
checker=$(realpath "$2")
case_name=$3
hosts=$here/../../scripts/hosts.sh

. "$here/../../scripts/packages.sh"
# nft for the cuts, as scripts/hosts.sh installs it: a fresh machine may
# not have it yet.
why=$(bash "$here/../../scripts/builder.sh" unavailable)
[ -n "$why" ] || ensure_packages iproute2 nftables openssl >&2 ||
  why="iproute2, nftables and openssl cannot be installed"
cannot_run_unless_ci "the hosts" "$why"

work=$(mktemp -d "${TMPDIR:-/tmp}/republish-hosts-e2e.XXXXXX")
stack=''
runs=()
# shellcheck disable=SC2317 # run by the EXIT trap
finish_case() {
  local pid
  cd /
  for pid in "${runs[@]}"; do stop_unit "$pid"; done
  [ -n "$stack" ] && [ -d "$stack" ] && bash "$hosts" down "$stack" 2>/dev/null
  rm -rf "$work"
}
trap finish_case EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export TZ=UTC
cacert=()

# up ARGS...: a stack of hosts for this case, its exports in this shell.
# One stack runs on a machine at a time: while another suite's is up, this
# one waits its turn, up to 15 minutes.
up() {
  local env try
  for ((try = 0; try < 900; try++)); do
    env=$(bash "$hosts" up "$@" --ttl 600 2>"$work/up.err") && break
    grep -q 'another stack of hosts is up' "$work/up.err" || break
    sleep 1
  done
  [ -n "$env" ] || {
    cat "$work/up.err" >&2
    echo "FAIL: scripts/hosts.sh up $* failed" >&2
    exit 1
  }
  eval "$env"
  stack=$REPUBLISH_HOSTS_DIR
  R=$REPUBLISH_REGISTRY
  read -r -a host_ns <<<"$REPUBLISH_HOSTS"
  read -r -a host_addr <<<"$REPUBLISH_HOST_ADDRS"
  scheme=http
  cacert=()
  if [ "${SSL_CERT_FILE:-}" = "$REPUBLISH_HOSTS_TLS/roots.pem" ]; then scheme=https cacert=(--cacert "$REPUBLISH_HOSTS_TLS/ca.pem"); fi
}

accept='application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json'

# platforms REF: the platforms of REF's index, sorted, attestations left
# out; "(none)" when the registry does not serve it.
platforms() {
  local rest=${1#*/}
  curl -fsS --max-time 10 "${cacert[@]}" -H "Accept: $accept" \
    "$scheme://${1%%/*}/v2/${rest%:*}/manifests/${rest##*:}" 2>/dev/null |
    jq -r '.manifests[] | select(.annotations["vnd.docker.reference.type"] != "attestation-manifest")
      | .platform | "\(.os)/\(.architecture)" + (if (.variant // "") != "" then "/" + .variant else "" end)' \
      2>/dev/null | LC_ALL=C sort | paste -sd' ' | grep . || echo '(none)'
}

# list TARGET COUNT: an images.yaml of COUNT images img01... from base:1.0,
# one tag each, for three platforms.
list() {
  local i
  printf 'target: %s\nimages:\n' "$1"
  for ((i = 1; i <= $2; i++)); do
    printf '  - name: img%02d\n    from: %s/base\n    tags:\n      - tag: "1.0"\n' "$i" "$R"
    printf '        platforms: [linux/amd64, linux/arm64, linux/arm/v7]\n'
  done
}

three='linux/amd64 linux/arm/v7 linux/arm64'

# pushed TARGET: the images of TARGET the registry holds with all three
# platforms, one a line.
pushed() {
  local i ref
  for ((i = 1; i <= 20; i++)); do
    ref=$(printf '%s/img%02d:1.0' "$1" "$i")
    [ "$(platforms "$ref")" = "$three" ] && echo "img$(printf %02d "$i")"
  done
}

# whole LOG: every line of LOG ends in a newline and is a line of a run.
whole() {
  local log=$1
  [ -s "$log" ] || { echo "empty"; return; }
  [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] || { echo "torn last line"; return; }
  grep -Ev '^(Process started at: |[0-9T:Z-]+ \| |Build completed at: |Total (images built|tags processed|execution time): )' "$log" |
    head -n 3 | sed 's/^/stray: /'
}

judged() { (cd "$1" && "$checker" --log >/dev/null 2>&1); echo $?; }

# stop_unit PID: what systemd does to a unit at TimeoutStartSec: TERM to
# every process of it (here: of the session PID leads; republish runs in a
# process group of its own), then, after TimeoutStopSec (here 10 s), KILL
# to whatever is left. Sets survivors to the commands the TERM left.
stop_unit() {
  local pid i left
  for pid in $(ps -o pid= -s "$1"); do kill -TERM "$pid" 2>/dev/null; done
  survivors=''
  for ((i = 0; i < 100; i++)); do
    left=$(ps -o pid= -s "$1" | paste -sd' ')
    [ -z "$left" ] && return
    sleep 0.1
  done
  survivors=$(ps -o args= -s "$1" | cut -c1-40 | sort -u | paste -sd';')
  for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
}

# histories ADDRESS: the platforms each build on that host was for, one
# build a line: "img01 linux/amd64".
histories() {
  buildctl --addr "tcp://$1:1234" --tlscacert "$REPUBLISH_HOSTS_TLS/ca.pem" \
    --tlscert "$REPUBLISH_HOSTS_TLS/client.pem" --tlskey "$REPUBLISH_HOSTS_TLS/client-key.pem" \
    debug histories --format '{{json .}}' 2>/dev/null |
    jq -r 'select(.record.FrontendAttrs.filename // "" | startswith("Dockerfile.img"))
      | "\(.record.FrontendAttrs.filename | sub("Dockerfile\\."; "") | sub(":.*"; "")) \(.record.FrontendAttrs.platform)"' |
    LC_ALL=C sort
}

# in_host I CMD...: CMD inside host I's namespace with host I's own client
# configuration, in a process group of its own whose id is this (sub)shell's:
# call it in a subshell, which it replaces.
in_host() {
  local i=$1
  shift
  . "$stack/host$i/env" && exec setsid ip netns exec "${host_ns[i - 1]}" "$@"
}

# parts N DIR: DIR/part1 ... DIR/partN, the list cut in N with --shard.
parts() {
  local k
  for ((k = 1; k <= $1; k++)); do
    mkdir -p "$2/part$k"
    "$checker" --shard "$k/$1" "$2/images.yaml" >"$2/part$k/images.yaml" || fail "--shard $k/$1"
  done
}

# tags_of LIST: the image names of a list, sorted, blank-separated.
tags_of() { sed -n 's/^  - name: //p' "$1" | tr -d '"' | LC_ALL=C sort | paste -sd' '; }

# Mutual TLS: every node answers a client with the stack's certificate and
# refuses one without it, one with a certificate of another CA, and one
# without TLS; nothing listens but on the namespaces' addresses. A second
# stack is refused while this one is up; `down`, and a TERM in the middle
# of `up`, leave nothing behind.
case_tls_and_cleanup() {
  up 2
  local i a out tls=$REPUBLISH_HOSTS_TLS stranger=$work/stranger
  mkdir -p "$stranger"
  (cd "$stranger" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -keyout ca-key.pem \
      -out ca.pem -subj /CN=stranger && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout key.pem -out c.csr -subj /CN=stranger &&
    printf 'extendedKeyUsage=clientAuth\n' >c.ext &&
    openssl x509 -req -in c.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 1 -extfile c.ext \
      -out cert.pem) >/dev/null 2>&1 || fail "the stranger's certificate is made"
  for ((i = 0; i < ${#host_addr[@]}; i++)); do
    a=tcp://${host_addr[i]}:1234
    buildctl --addr "$a" --tlscacert "$tls/ca.pem" --tlscert "$tls/client.pem" --tlskey "$tls/client-key.pem" \
      debug workers >/dev/null 2>&1 || fail "host $((i + 1)) answers the stack's client"
    for out in "--tlscacert $tls/ca.pem" \
      "--tlscacert $tls/ca.pem --tlscert $stranger/cert.pem --tlskey $stranger/key.pem" ""; do
      # shellcheck disable=SC2086 # the words of the client's options
      if timeout 20 buildctl --addr "$a" $out debug workers >"$work/refused" 2>&1; then
        fail "host $((i + 1)) answers a client with ${out:-no TLS}"
      fi
      grep -qE 'Unavailable|certificate|EOF|broken pipe|handshake|reset' "$work/refused" ||
        fail "host $((i + 1)) refused ${out:-no TLS} for the TLS: $(tail -n 1 "$work/refused")"
    done
    expect_eq "host $((i + 1)) listens on its address alone" "${host_addr[i]}:1234" \
      "$(ip netns exec "${host_ns[i]}" ss -Hltn | awk '{print $4}' | paste -sd' ')"
  done
  expect_eq "the registry host listens on its address alone" "$R" \
    "$(ip netns exec "$REPUBLISH_REGISTRY_NS" ss -Hltn | awk '{print $4}' | paste -sd' ')"
  local pids
  pids=$(cut -d' ' -f1 "$stack/pids" | paste -sd'|')
  expect_eq "no process of the stack listens in this namespace" "" \
    "$(ss -Hltnp | grep -E "pid=($pids)," || true)"

  bash "$hosts" up 1 >"$work/second.out" 2>"$work/second.err"
  expect_eq "a second stack beside it is refused" 1 "$?"
  grep -qF "another stack of hosts is up: $stack" "$work/second.err" ||
    fail "and it says which: $(cat "$work/second.err")"
  expect_eq "and prints no exports" "" "$(cat "$work/second.out")"
  [ -d "$stack" ] || fail "the first stack is left alone"

  local prefix=${host_ns[0]%-h1}
  bash "$hosts" down "$stack" 2>/dev/null || fail "down"
  sleep 1
  expect_eq "down leaves no namespace" "" "$(ip netns list | grep -F "$prefix" || true)"
  expect_eq "down leaves no link" "" "$(ip -o link show | grep -F "rph${prefix#rphosts-}" || true)"
  [ ! -e "$stack" ] || fail "down removes the temp dir"
  # (An ended process whose parent has not reaped it yet is a zombie: gone.)
  for i in ${pids//|/ }; do
    case $(ps -o stat= -p "$i") in '' | Z*) ;; *) fail "process $i outlives down" ;; esac
  done
  stack=''

  # A TERM as soon as the first host's namespace is there.
  local before
  before=$(ls -d "${TMPDIR:-/tmp}"/republish-hosts.* 2>/dev/null | paste -sd' ')
  setsid bash "$hosts" up 3 >/dev/null 2>"$work/killed.err" &
  local upid=$!
  for ((i = 0; i < 300; i++)); do
    ip netns list | grep -q 'rphosts-.*-h1' && break
    sleep 0.05
  done
  kill -TERM "$upid"
  wait "$upid"
  expect_eq "an up stopped by TERM" 143 "$?"
  sleep 1
  expect_eq "leaves no namespace" "" "$(ip netns list | grep -F rphosts- || true)"
  expect_eq "and no temp dir" "$before" "$(ls -d "${TMPDIR:-/tmp}"/republish-hosts.* 2>/dev/null | paste -sd' ')"
  [ ! -e /run/republish-hosts.stack ] || fail "and no claim on the machine"
}

# One builder over three hosts, the platforms of each tag spread over them
# (host i declares the i-th platform): 20 tags x 3 platforms in one run.
case_spread() {
  up 3 --registry-tls
  local run=$work/run i
  mkdir -p "$run"
  list "$R/spread" 20 >"$run/images.yaml"
  # Without attestations: with them every node pushes the same empty config
  # blob to the repository at once, which docker-registry 2.8 now and then
  # refuses ("provided digest did not match uploaded content"), failing
  # that tag (1 to 2 tags of 60 with four nodes here); see operating.md.
  (cd "$run" && BUILDX_NO_DEFAULT_ATTESTATIONS=1 "$checker" --run >"$run.out" 2>&1)
  expect_eq "the judged run's status" 0 "$?"
  expect_eq "the log is whole" "" "$(whole "$run"/build_*.log)"
  expect_eq "every tag pushed with its three platforms" 20 "$(pushed "$R/spread" | wc -l)"
  # Each host built each tag for the platform it declares, and no other.
  local want=(linux/amd64 linux/arm64 linux/arm/v7)
  for ((i = 0; i < 3; i++)); do
    expect_eq "host $((i + 1)) built ${want[i]} of every tag" \
      "$(for n in $(seq -w 1 20); do echo "img$n ${want[i]}"; done)" "$(histories "${host_addr[i]}")"
  done
}

# The list cut in three parts, each run with republish-check --run on its
# own host at once, then the logs judged together.
case_shards() {
  up 3
  local run=$work/run k pids=() st
  mkdir -p "$run"
  list "$R/shards" 20 >"$run/images.yaml"
  parts 3 "$run"
  for ((k = 1; k <= 3; k++)); do
    (cd "$run/part$k" && in_host "$k" "$checker" --run >"$run/part$k.out" 2>&1) &
    pids+=($!)
  done
  for k in 1 2 3; do
    wait "${pids[k - 1]}"
    st=$?
    expect_eq "part $k's run" 0 "$st"
    [ "$st" = 0 ] || cat "$run/part$k.out" >&2
  done
  (cd "$run" && "$checker" --log part*/build_*.log >"$run/judge.out" 2>&1)
  expect_eq "the logs judged together" 0 "$?"
  # And what each part's run says it pushed, read back from the registry.
  (cd "$run" && "$checker" log --verify --insecure-registry "$R" part*/build_*.log \
    >"$run/verify.out" 2>&1)
  st=$?
  expect_eq "the logs judged together with --verify" 0 "$st"
  [ "$st" = 0 ] || tail -n 5 "$run/verify.out" >&2
  expect_eq "every tag of every part proven" 20 "$(grep -c ': proven; .*\[verified\]$' "$run/verify.out")"
  expect_eq "every tag pushed with its three platforms" 20 "$(pushed "$R/shards" | wc -l)"
  # Each host built its part, all three platforms of each tag, and no more.
  for ((k = 1; k <= 3; k++)); do
    expect_eq "host $k built part $k" \
      "$(for n in $(tags_of "$run/part$k/images.yaml"); do printf '%s linux/amd64,linux/arm64,linux/arm/v7\n' "$n"; done)" \
      "$(histories "${host_addr[k - 1]}")"
  done
}

# cut_off NS HOW: cuts namespace NS off, every packet in and out dropped from a
# moment on. HOW "request": from its first request (a packet with data) to
# the registry's port, which falls in the middle of a build; "put": from
# the first PUT it receives on that port, an upload in the middle of a push.
cut_off() {
  local ns=$1 trigger
  case $2 in
  request) trigger='chain trigger { type filter hook output priority 0; oifname "eth0" tcp dport 5000 ip length > 100 add @off { ip saddr } drop; }' ;;
  put) trigger='chain trigger { type filter hook input priority 0; tcp dport 5000 @ih,0,32 0x50555420 add @off { ip daddr } drop; }' ;;
  esac
  ip netns exec "$ns" nft -f - <<EOF
table inet cut {
  set off { type ipv4_addr; flags dynamic; }
  chain in { type filter hook input priority -10; ip daddr @off drop; }
  chain out { type filter hook output priority -10; ip saddr @off drop; }
  $trigger
}
EOF
}
mend() { ip netns exec "$1" nft delete table inet cut; }
# cut_yet NS: the rule of "at-request" has fired.
cut_yet() { ip netns exec "$1" nft list set inet cut off 2>/dev/null | grep -q 'elements = '; }

# start_run_and_cut REPOSITORY BUILT NAMESPACE KIND WHY: a run of 20 tags
# into REPOSITORY in the background (its pid in rpid), and once BUILT of
# them are in its log, NAMESPACE cut off at KIND (cut_off); WHY fails when
# the cut never took.
start_run_and_cut() {
  mkdir -p "$run"
  list "$1" 20 >"$run/images.yaml"
  (cd "$run" && in_host 1 "$checker" --run >"$run.out" 2>&1) &
  rpid=$!
  runs+=("$rpid")
  for ((i = 0; i < 600; i++)); do
    [ "$(grep -c '| Image: ' "$run"/build_*.log 2>/dev/null)" -ge "$2" ] 2>/dev/null && break
    sleep 0.05
  done
  cut_off "$3" "$4"
  for ((i = 0; i < 200; i++)); do cut_yet "$3" && break; sleep 0.05; done
  cut_yet "$3" || fail "$5"
}

# rebuild_missing REPOSITORY: after a cut is mended, `--run --only-stale`
# in $run builds exactly the tags that REPOSITORY is missing, and then it
# holds all 20.
rebuild_missing() {
  local missing st
  missing=$(comm -23 <(seq -f 'img%02g' 1 20) <(pushed "$1") | paste -sd' ')
  [ -n "$missing" ] || fail "some tags are missing after the cut"
  (cd "$run" && in_host 1 "$checker" --run --only-stale --insecure-registry "$R" >"$run.stale.out" 2>&1)
  st=$?
  expect_eq "the run of what is stale" 0 "$st"
  [ "$st" = 0 ] || tail -n 5 "$run.stale.out" >&2
  expect_eq "it ran exactly the missing tags" "$missing" "$(tags_of "$run/stale/images.yaml")"
  expect_eq "now every tag is there" 20 "$(pushed "$1" | wc -l)"
}

# A host cut off in the middle of a tag's build: the client waits on it,
# the run does not end by itself, and what ends it is what ends the unit at
# TimeoutStartSec, a TERM to every process of the run. The log keeps whole
# lines, the judgement fails the run, and when the host is back the next
# --run --only-stale builds exactly the tags that are not there.
case_builder_cut() {
  up 1
  local run=$work/run i rpid
  # Cut from the 8th tag's first request on: the host then answers neither
  # the registry nor its client.
  start_run_and_cut "$R/cut" 7 "${host_ns[0]}" request "the cut fell in a build"
  local built_then
  built_then=$(grep -c '| Image: ' "$run"/build_*.log)
  sleep 20
  kill -0 "$rpid" 2>/dev/null || fail "the run waits on the host that is cut off"
  expect_eq "no tag built while the host is cut off" "$built_then" "$(grep -c '| Image: ' "$run"/build_*.log)"
  stop_unit "$rpid"
  echo "left by the TERM: ${survivors:-nothing}"
  wait "$rpid"
  local st=$?
  [ "$st" -ne 0 ] || fail "the stopped run's status is not 0"
  runs=()
  expect_eq "the log is whole" "" "$(whole "$run"/build_*.log)"
  grep -q '^Build completed at: ' "$run"/build_*.log && fail "a stopped run has no completion block"
  expect_eq "the stopped run is judged bad" 1 "$(judged "$run")"
  "$checker" --log "$run"/build_*.log >"$work/verdict" 2>&1
  sed 's/^/verdict: /' "$work/verdict"
  grep -qi 'no completion\|did not complete\|incomplete\|not complete' "$work/verdict" ||
    fail "the verdict says the run did not complete: $(cat "$work/verdict")"

  mend "${host_ns[0]}"
  rebuild_missing "$R/cut"
}

# The registry cut off in the middle of a push (at its first upload, after
# the build): the same as a host cut off, seen from the other side.
case_registry_cut() {
  up 1
  local run=$work/run i rpid
  start_run_and_cut "$R/regcut" 5 "$REPUBLISH_REGISTRY_NS" put "the cut fell in the run"
  sleep 20
  if kill -0 "$rpid" 2>/dev/null; then
    echo "the run still waits 20 s after the cut"
    stop_unit "$rpid"
    echo "left by the TERM: ${survivors:-nothing}"
  else
    echo "the run ended by itself after the cut"
  fi
  wait "$rpid"
  runs=()
  expect_eq "the log is whole" "" "$(whole "$run"/build_*.log)"
  expect_eq "the run is judged bad" 1 "$(judged "$run")"
  mend "$REPUBLISH_REGISTRY_NS"
  rebuild_missing "$R/regcut"
}

# A host that comes back: cut off mid-build for a few seconds, then
# mended; the build under way goes on, the run completes and is good, and
# nothing is stale after it.
case_host_returns() {
  up 1
  local run=$work/run i rpid
  start_run_and_cut "$R/back" 7 "${host_ns[0]}" request "the cut fell in a build"
  sleep 5
  mend "${host_ns[0]}"
  local st
  for ((i = 0; i < 1200; i++)); do kill -0 "$rpid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$rpid" 2>/dev/null; then
    fail "the run did not end within 120 s of the host's return"
    stop_unit "$rpid"
  fi
  wait "$rpid"
  st=$?
  runs=()
  expect_eq "the run's status" 0 "$st"
  [ "$st" = 0 ] || tail -n 5 "$run.out" >&2
  expect_eq "the log is whole" "" "$(whole "$run"/build_*.log)"
  expect_eq "every tag pushed" 20 "$(pushed "$R/back" | wc -l)"
  (cd "$run" && in_host 1 "$checker" --run --only-stale --insecure-registry "$R" >"$run.stale.out" 2>&1)
  st=$?
  expect_eq "the run of what is stale" 0 "$st"
  [ "$st" = 0 ] || tail -n 5 "$run.stale.out" >&2
  grep -q 'all 20 tags are current; nothing to run' "$run.stale.out" ||
    fail "nothing is stale: $(tail -n 2 "$run.stale.out")"
}

run_case hosts "$case_name"
