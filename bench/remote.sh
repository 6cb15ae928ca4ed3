#!/usr/bin/env bash
# republish-check --remote on a list of 500 tags against a local registry
# (Debian's docker-registry on 127.0.0.1, as the registry suite starts it),
# next to a sequential client (bench/remote_seq.c) that makes the same
# requests one at a time over one kept-alive connection. Alternates the two
# for BENCH_RUNS rounds (default 7) after a warm-up, prints the medians, the
# requests each made, and the ratio with its budget (0.25); then the wide
# index shape (below); then counts, from the registry's own access log, the
# manifest GETs of one --remote --stale over the same tags, half of their
# targets current and half missing (budget: 2 a tag), and --log --verify of a
# run that claims them all pushed beside --stale (budget: no slower, 2 GETs
# a tag). Exits 1 when a budget
# is missed or a run did not get
# every manifest.
#
#   bash bench/remote.sh              (as root on Debian 12)
#
# BENCH_CHECKER names the checker to measure (default: a Release build in
# build-bench-remote/); BENCH_TAGS the number of tags (default 500).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
runs=${BENCH_RUNS:-7}
tags=${BENCH_TAGS:-500}
. "$root/tests/registry/lib.sh"
ensure_packages "${build_packages[@]}" gcc libc6-dev docker-registry buildah skopeo jq curl

checker=${BENCH_CHECKER:-}
if [ -z "$checker" ]; then
  cmake -S "$root" -B "$root/build-bench-remote" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF >/dev/null
  cmake --build "$root/build-bench-remote" --target republish-check >/dev/null
  checker=$root/build-bench-remote/republish-check
fi
# The registry ends by the signal regStop sends it, and wait says so: that
# status is not the bench's.
trap 'regStop || true' EXIT
# Debian's registry compiles its routes' regular expressions for every
# request (a CPU profile puts half its time there and in allocating), so
# at Go's default collector pace it is bound by its garbage collection: 8
# clients at once then get only about 3x one client's answers. With the
# collector paced by memory instead (off until the heap nears 512 MiB),
# they get 4x to 5x. A real registry is a fleet of
# servers; the bench is about the client, so the registry is given that
# headroom. BENCH_REGISTRY_GOGC=100 measures it at the default pace.
export GOGC=${BENCH_REGISTRY_GOGC:-off} GOMEMLIMIT=${BENCH_REGISTRY_GOMEMLIMIT:-512MiB}
regStart
regSeed
work=$REG_DIR/bench
mkdir -p "$work"
gcc -O2 -o "$work/remote_seq" "$here/remote_seq.c" -lcurl

# The tags: base:1.0's index put under 500 names, as a registry holds tags.
curl -fsS -H "Accept: $REG_ACCEPT" -o "$work/index.json" -D "$work/index.headers" \
  "http://$REG_ADDR/v2/base/manifests/1.0"
type=$(sed -n 's/^[Cc]ontent-[Tt]ype: *\([^;\r]*\).*/\1/p' "$work/index.headers")
{
  echo "target: $REG_ADDR/mirror"
  echo "images:"
  echo "  - name: base"
  echo "    from: $REG_ADDR/base"
  echo "    tags:"
} >"$work/images.yaml"
: >"$work/tags"
for i in $(seq 1 "$tags"); do
  curl -fsS -X PUT -H "Content-Type: $type" --data-binary "@$work/index.json" \
    "http://$REG_ADDR/v2/base/manifests/t$i" -o /dev/null
  printf '      - tag: "t%s"\n        platforms: [linux/amd64, linux/arm64]\n' "$i" >>"$work/images.yaml"
  echo "base:t$i" >>"$work/tags"
done

# wall COMMAND...: the command's wall time in milliseconds, its standard
# output in $work/out.
wall() {
  local start end
  start=$(date +%s%N)
  "$@" >"$work/out" 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

checked=() sequential=()
for ((round = 0; round <= runs; round++)); do
  ms=$(wall "$checker" --remote "$work/images.yaml")
  gets=$(tail -n1 "$work/out")
  [ "$gets" = "manifest GETs by registry: $REG_ADDR $tags" ] || {
    echo "republish-check did not do its job:" >&2
    cat "$work/out" >&2
    exit 1
  }
  ((round == 0)) || checked+=("$ms")
  ms=$(wall "$work/remote_seq" "http://$REG_ADDR" <"$work/tags")
  [ "$(cat "$work/out")" = "$tags" ] || {
    echo "the sequential client did not get every manifest" >&2
    exit 1
  }
  ((round == 0)) || sequential+=("$ms")
done
# The large-index shape: 8 tags of an index as wide as a 4 MiB body holds
# (31000 distinct platforms, more than one index may hold) and 8 of one at
# that bound (4096), served by the stand-in of tests/remote. Each check's
# median wall must stay under its budget (4 s; before the bookkeeping of an
# index's platforms was made linear, the wider one took 9.5 s).
wide_check() { # PLATFORMS: the median wall of BENCH_RUNS checks, in ms
  local wide_pid wide_port i ms=()
  rm -f "$work/wide.port"
  PLATFORMS=$1 python3 "$root/tests/remote/fault_server.py" wide "$work/wide.port" &
  wide_pid=$!
  for i in $(seq 100); do
    [ -s "$work/wide.port" ] && break
    sleep 0.1
  done
  wide_port=$(cat "$work/wide.port")
  {
    echo "target: 127.0.0.1:$wide_port/mirror"
    echo "images:"
    echo "  - name: app"
    echo "    from: 127.0.0.1:$wide_port/src/app"
    echo "    tags:"
    for i in $(seq 8); do
      printf '      - tag: "t%s"\n        platforms: [l/p1, l/p2]\n' "$i"
    done
  } >"$work/wide.yaml"
  for ((round = 0; round <= runs; round++)); do
    local t
    t=$(wall "$checker" --remote "$work/wide.yaml")
    [ "$(tail -n1 "$work/out")" = "manifest GETs by registry: 127.0.0.1:$wide_port 8" ] || {
      echo "republish-check did not ask for the wide index:" >&2
      cat "$work/out" >&2
      kill "$wide_pid"
      exit 1
    }
    ((round == 0)) || ms+=("$t")
  done
  kill "$wide_pid"
  wait "$wide_pid" 2>/dev/null || true
  median <<<"${ms[*]}"
}
wide_refused=$(wide_check 31000)
wide_bound=$(wide_check 4096)

a=$(median <<<"${checked[*]}")
b=$(median <<<"${sequential[*]}")
ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
echo "| client | requests | median wall (ms) | min-max (ms) |"
echo "|---|---|---|---|"
echo "| republish-check --remote | 1 + $tags manifest GETs, 8 at once | $a | $(printf '%s\n' "${checked[@]}" | sort -n | sed -n '1p;$p' | paste -sd-) |"
echo "| sequential client | 1 + $tags manifest GETs, one at a time | $b | $(printf '%s\n' "${sequential[@]}" | sort -n | sed -n '1p;$p' | paste -sd-) |"
echo "ratio $ratio (budget 0.25) over $runs rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| 8 tags of an index of 31000 platforms (refused: more than 4096 entries) | $wide_refused ms median | budget 4000 ms |"
echo "| 8 tags of an index of 4096 platforms | $wide_bound ms median | budget 4000 ms |"
met=1
awk -v r="$ratio" -v w="$wide_refused" -v b="$wide_bound" 'BEGIN { exit !(r <= 0.25 && w <= 4000 && b <= 4000) }' || met=0

# --stale's pulls, counted by the registry itself in its access log: the
# odd tags' targets hold what a run pushes for [linux/amd64, linux/arm64]
# (the source's two platform images in an index of their own, as a one-line
# FROM build keeps them), the even tags' are missing. Budget: at most 2
# manifest GETs a tag, for a current target and for a missing one.
jq -c '.manifests |= map(select(.platform.architecture == "amd64" or .platform.architecture == "arm64"))' \
  "$work/index.json" >"$work/pushed.json"
# The platform images and their blobs in the target's repository first: a
# registry refuses an index whose images it does not hold.
skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
  "docker://$REG_ADDR/base:1.0" "docker://$REG_ADDR/mirror/base:images" >/dev/null
# Each target an index of its own (an annotation names its tag), as every
# run's index is.
for i in $(seq 1 2 "$tags"); do
  jq -c --arg t "t$i" '.annotations = {"org.example.tag": $t}' "$work/pushed.json" |
    curl -fsS -X PUT -H "Content-Type: $type" --data-binary @- \
      "http://$REG_ADDR/v2/mirror/base/manifests/t$i" -o /dev/null
done
mark=$(wc -l <"$REG_DIR/registry.log")
ms=$(wall "$checker" --remote --stale "$work/images.yaml")
sleep 0.2
counted=$(tail -n +"$((mark + 1))" "$REG_DIR/registry.log" | grep -c '"GET /v2/[^ ]*/manifests/')
heads=$(tail -n +"$((mark + 1))" "$REG_DIR/registry.log" | grep -c '"HEAD /v2/[^ ]*/manifests/')
current=$(grep -c 'is current \[current\]$' "$work/out")
missing=$(grep -c 'is stale: missing \[stale\]$' "$work/out")
[ "$current" = $(((tags + 1) / 2)) ] && [ "$missing" = $((tags / 2)) ] || {
  echo "republish-check --remote --stale did not judge the targets:" >&2
  tail -n 5 "$work/out" >&2
  exit 1
}
echo
echo "| republish-check --remote --stale, $tags tags | current | missing | manifest GETs (registry's log) | HEADs | the checker's count | per tag | budget | wall (ms) |"
echo "|---|---|---|---|---|---|---|---|---|"
echo "| | $current | $missing | $counted | $heads | $(tail -n1 "$work/out" | sed 's/.* //') | $(awk -v g="$counted" -v t="$tags" 'BEGIN { printf "%.2f", g / t }') | 2 | $ms |"
((counted <= 2 * tags)) || met=0

# --log --verify over a log whose run claims all the tags pushed, beside
# --stale on the same list and targets (the odd ones there, the even ones
# missing), alternated for BENCH_RUNS rounds; the requests counted from the
# registry's log for one of each. Budget: no slower than --stale (the median
# within 10 %), at most 2 manifest GETs a tag.
stamp=2027-01-04T03:00:00Z
{
  echo "Process started at: $stamp"
  for i in $(seq 1 "$tags"); do
    echo "$stamp | Image: base | Tag: t$i | Platforms: linux/amd64,linux/arm64 | Pushed to: $REG_ADDR/mirror/base:t$i | Duration: 1s"
  done
  printf 'Build completed at: %s\nTotal images built: 1\nTotal tags processed: %s\nTotal execution time: 1s\n' \
    "$stamp" "$tags"
} >"$work/build_20270104.log"
stale_ms=() verify_ms=()
for ((round = 0; round <= runs; round++)); do
  ms=$(wall "$checker" --remote --stale "$work/images.yaml")
  ((round == 0)) || stale_ms+=("$ms")
  mark=$(wc -l <"$REG_DIR/registry.log")
  ms=$(wall "$checker" --log --verify "$work/build_20270104.log")
  ((round == 0)) || verify_ms+=("$ms")
done
sleep 0.2
verify_gets=$(tail -n +"$((mark + 1))" "$REG_DIR/registry.log" | grep -c '"GET /v2/[^ ]*/manifests/')
verify_heads=$(tail -n +"$((mark + 1))" "$REG_DIR/registry.log" | grep -c '"HEAD /v2/[^ ]*/manifests/')
proven=$(grep -c ': proven' "$work/out")
unproven=$(grep -c 'not proven: missing' "$work/out")
[ "$proven" = $(((tags + 1) / 2)) ] && [ "$unproven" = $((tags / 2)) ] || {
  echo "republish-check --log --verify did not read the targets back:" >&2
  tail -n 5 "$work/out" >&2
  exit 1
}
vs=$(median <<<"${stale_ms[*]}")
vv=$(median <<<"${verify_ms[*]}")
echo
echo "| $tags tags, half there | median wall (ms) | min-max (ms) | manifest GETs | HEADs | verdicts |"
echo "|---|---|---|---|---|---|"
echo "| republish-check --remote --stale | $vs | $(printf '%s\n' "${stale_ms[@]}" | sort -n | sed -n '1p;$p' | paste -sd-) | $counted | $heads | $current current, $missing missing |"
echo "| republish-check --log --verify | $vv | $(printf '%s\n' "${verify_ms[@]}" | sort -n | sed -n '1p;$p' | paste -sd-) | $verify_gets | $verify_heads | $proven proven, $unproven missing |"
echo "verify/stale $(awk -v a="$vv" -v b="$vs" 'BEGIN { printf "%.3f", a / b }') (budget 1.1) over $runs rounds"
awk -v a="$vv" -v b="$vs" 'BEGIN { exit !(a <= 1.1 * b) }' || met=0
((verify_gets <= 2 * tags)) || met=0
((met == 1))
