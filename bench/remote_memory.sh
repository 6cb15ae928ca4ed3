#!/usr/bin/env bash
# The checker's memory against the length of its list: the peak resident
# size (GNU time's maximum RSS) of republish-check --remote and of --remote
# --stale on a list of BENCH_TAGS tags (default 50000, one image), against
# a registry stand-in (bench/index_server.py) that serves every tag as one
# index of two platforms (every target too, so that --stale judges each one
# current). Each answer is judged as it arrives, so the peak
# is the list's own share (about 22 MiB of the 50000 tags' decoded list)
# and the libraries', not a batch of answers. Budget: 48 MiB each at 50000
# tags (when a batch's answers were all held to its end, --remote took
# 188 MiB there and --stale 206 MiB). Prints a Markdown table and exits 1
# when a budget is missed or a check did not do its job.
#
#   bash bench/remote_memory.sh     (Debian 12: python3 and GNU time)
#
# BENCH_CHECKER names the checker to measure (default: a Release build in
# build-bench-remote/); BENCH_TAGS the number of tags; BENCH_BUDGET_MIB the
# budget.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
tags=${BENCH_TAGS:-50000}
budget=${BENCH_BUDGET_MIB:-48}
checker=${BENCH_CHECKER:-}
if [ -z "$checker" ]; then
  cmake -S "$root" -B "$root/build-bench-remote" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF >/dev/null
  cmake --build "$root/build-bench-remote" --target republish-check >/dev/null
  checker=$root/build-bench-remote/republish-check
fi
[ -x /usr/bin/time ] || {
  echo "GNU time (/usr/bin/time, Debian's package time) is needed" >&2
  exit 1
}
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
python3 "$here/index_server.py" "$work/port" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(cat "$work/port")
{
  echo "target: 127.0.0.1:$port/mirror"
  echo "images:"
  echo "  - name: app"
  echo "    from: 127.0.0.1:$port/src/app"
  echo "    tags:"
  seq 1 "$tags" | awk '{ printf "      - tag: \"t%s\"\n        platforms: [linux/amd64, linux/arm64]\n", $1 }'
} >"$work/images.yaml"

# measure OPTION...: the row of one check; its peak RSS in KiB in $kib.
met=1
rows=()
measure() {
  local start end ms
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$checker" "$@" "$work/images.yaml" >"$work/out" 2>&1 || true
  end=$(date +%s%N)
  ms=$(((end - start) / 1000000))
  kib=$(tail -n1 "$work/rss")
  [ "$(tail -n1 "$work/out")" = "manifest GETs by registry: 127.0.0.1:$port $tags" ] || {
    echo "republish-check $* did not get every manifest:" >&2
    tail -n 5 "$work/out" >&2
    exit 1
  }
  rows+=("| republish-check $* | $tags | $(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }') | $budget | $ms |")
  ((kib <= budget * 1024)) || met=0
}
measure --remote
measure --remote --stale
current=$(grep -c 'is current \[current\]$' "$work/out" || true)
[ "$current" = "$tags" ] || {
  echo "republish-check --remote --stale did not judge every target current ($current):" >&2
  tail -n 5 "$work/out" >&2
  exit 1
}
echo "| check | tags | peak RSS (MiB) | budget (MiB) | wall (ms) |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
((met == 1))
