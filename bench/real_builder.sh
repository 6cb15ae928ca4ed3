#!/usr/bin/env bash
# One run of 20 tags x 3 platforms through the real stack of
# scripts/builder.sh (real buildx and BuildKit, a local registry), on a
# builder of one node and then of two. For each it prints the run's wall
# time, the CPU time of republish itself (from /proc/PID/schedstat, read
# until the process ends), of the Docker clients it started, and of the
# BuildKit daemons, as a Markdown table. These are figures to record, not
# budgets. Exits 1 when a run did not push all 20 tags.
#
#   bash bench/real_builder.sh        (as root, with a Docker engine and Go)
#
# BENCH_TOOL names the binary to measure (default: a Release build in
# build-bench-real/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
builder=$root/scripts/builder.sh

tool=${BENCH_TOOL:-}
if [ -z "$tool" ]; then
  cmake -S "$root" -B "$root/build-bench-real" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF >/dev/null
  cmake --build "$root/build-bench-real" --target republish >/dev/null
  tool=$root/build-bench-real/republish
fi
why=$(bash "$builder" unavailable)
[ -z "$why" ] || { echo "the real stack cannot run here: $why" >&2; exit 1; }

work=$(mktemp -d)
stack=''
trap '[ -z "$stack" ] || bash "$builder" down "$stack" 2>/dev/null; rm -rf "$work"' EXIT

# cpu_ns PID: the CPU time that PID's main thread has used, in nanoseconds
# (republish has no other); proc_ns PID: that of all its threads, from
# clock ticks.
cpu_ns() { cut -d' ' -f1 "/proc/$1/schedstat" 2>/dev/null; }
proc_ns() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1e9 / hz }' "/proc/$1/stat"; }
# secs NS, msecs NS: nanoseconds as seconds or milliseconds, 3 decimals.
secs() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }
msecs() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e6 }'; }

echo "| builder | wall (s) | republish CPU (ms) | its share of the wall | docker clients CPU (s) | buildkitd CPU (s) |"
echo "|---|---|---|---|---|---|"
failed=0
for nodes in 1 2; do
  env=$(bash "$builder" up --nodes "$nodes" --ttl 1200 2>"$work/up.err") || {
    cat "$work/up.err" >&2
    exit 1
  }
  eval "$env"
  stack=$REPUBLISH_BUILDER_DIR
  run=$work/run$nodes
  mkdir -p "$run"
  {
    echo "target: $REPUBLISH_REGISTRY/bench"
    echo "images:"
    for i in $(seq -w 1 20); do
      printf '  - name: img%s\n    from: %s/base\n    tags:\n' "$i" "$REPUBLISH_REGISTRY"
      printf '      - tag: 1.0\n        platforms: [linux/amd64, linux/arm64, linux/arm/v7]\n'
    done
  } >"$run/images.yaml"
  daemons=$(awk '$2 ~ /^node/ { print $1 }' "$stack/pids")
  # With --ttl each daemon runs under timeout(1): its child is the daemon.
  kids=$(for p in $daemons; do cat "/proc/$p/task/$p/children"; done)
  before=0
  for p in $kids; do before=$((before + $(proc_ns "$p"))); done

  start=$(date +%s%N)
  # The subshell's `times` gives what republish and the clients it waited
  # for used; /proc gives republish's own share while it runs.
  (cd "$run" && "$tool" >"$run.out" 2>&1 </dev/null; times >"$run.times") &
  sub=$!
  pid=''
  while [ -z "$pid" ] && kill -0 "$sub" 2>/dev/null; do
    pid=$(cat "/proc/$sub/task/$sub/children" 2>/dev/null | tr -d ' ')
  done
  self=0
  while c=$(cpu_ns "$pid") && [ -n "$c" ]; do
    self=$c
    sleep 0.02
  done
  wait "$sub"
  end=$(date +%s%N)
  after=0
  for p in $kids; do after=$((after + $(proc_ns "$p"))); done
  # The second line: user and system time of the waited-for processes.
  children=$(sed -n 2p "$run.times" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] }
    printf "%.0f", t * 1e9 }')
  clients=$((children - self))

  pushed=$(grep -c '| Pushed to: ' "$run"/build_*.log || true)
  [ "$pushed" = 20 ] || { echo "the run on $nodes node(s) pushed $pushed of 20 tags" >&2; failed=1; }
  wall=$((end - start))
  echo "| $nodes node(s) | $(secs "$wall") | $(msecs "$self") | $(awk -v s="$self" -v w="$wall" 'BEGIN { printf "%.4f%%", 100 * s / w }') | $(secs "$clients") | $(secs $((after - before))) |"
  bash "$builder" down "$stack" 2>/dev/null
  stack=''
done
exit "$failed"
