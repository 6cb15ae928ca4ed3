#!/usr/bin/env bash
# 60 tags x 3 platforms over 1, 2 and 4 builder hosts of scripts/hosts.sh,
# each way of spreading the work:
#   spread   one builder of N nodes (one a host), the platforms of each tag
#            spread over them, one republish-check --run;
#   sharded  --shard K/N parts, each run with republish-check --run on its
#            own host at once, then republish-check --log over all of them.
# Each figure is the median wall time of REPS runs (default 3), each to a
# target of its own, after one warm-up run on the stack; the ratio is to
# one host the same way. Prints a Markdown table. Budgets (sharded): 2
# hosts <= 0.6x one, 4 hosts <= 0.35x one; exits 1 when a run did not push
# all 60 tags or did not judge good, never for a missed budget, which the
# table shows.
#
#   bash bench/hosts.sh        (as root, with a Docker engine and Go)
#
# BENCH_CHECKER names the checker, with republish beside it (default: a
# Release build in build-bench-hosts/). The stacks serve the registry over
# HTTPS (--registry-tls), which the spread way needs, and the runs push no
# attestations (BUILDX_NO_DEFAULT_ATTESTATIONS=1): with them, each node of
# the spread way pushes the same empty config blob at once, which
# docker-registry 2.8 now and then refuses ("provided digest did not match
# uploaded content"), failing the tag. Both ways run alike.
set -euo pipefail
export BUILDX_NO_DEFAULT_ATTESTATIONS=1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
hosts=$root/scripts/hosts.sh
reps=${REPS:-3}
tags=60

checker=${BENCH_CHECKER:-}
if [ -z "$checker" ]; then
  cmake -S "$root" -B "$root/build-bench-hosts" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF >/dev/null
  cmake --build "$root/build-bench-hosts" --target republish republish-check >/dev/null
  checker=$root/build-bench-hosts/republish-check
fi
# republish-check --run starts the republish beside it.
[ -x "$(dirname "$checker")/republish" ] || { echo "no republish beside $checker" >&2; exit 1; }

work=$(mktemp -d)
stack=''
trap '[ -z "$stack" ] || bash "$hosts" down "$stack" 2>/dev/null; rm -rf "$work"' EXIT

# list TARGET: the 60 tags, one image each, from base:1.0, three platforms.
list() {
  local i
  printf 'target: %s\nimages:\n' "$1"
  for ((i = 1; i <= tags; i++)); do
    printf '  - name: img%02d\n    from: %s/base\n    tags:\n      - tag: "1.0"\n' "$i" "$R"
    printf '        platforms: [linux/amd64, linux/arm64, linux/arm/v7]\n'
  done
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# pushed TARGET: how many of the 60 the registry serves.
pushed() {
  local i n=0 code
  for ((i = 1; i <= tags; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$REPUBLISH_HOSTS_TLS/ca.pem" \
      -H 'Accept: application/vnd.oci.image.index.v1+json' \
      "https://$R/v2/${1#*/}/img$(printf %02d "$i")/manifests/1.0")
    [ "$code" = 200 ] && n=$((n + 1))
  done
  echo "$n"
}

# spread DIR: one run over the builder of all hosts; prints its seconds.
spread() {
  local d=$1 t0 t1
  mkdir -p "$d"
  list "$R/${d##*/}" >"$d/images.yaml"
  t0=$(now)
  (cd "$d" && "$checker" --run >"$d.out" 2>&1) || {
    echo "spread run in $d failed" >&2
    grep -m 5 -e ERROR -e '| Error' "$d.out" >&2
    exit 1
  }
  t1=$(now)
  [ "$(pushed "$R/${d##*/}")" = $tags ] || { echo "spread run in $d pushed too few" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

# sharded DIR N: the parts at once, each on its host, then judged; prints
# the seconds from the first part's start to the judgement's end.
sharded() {
  local d=$1 n=$2 k t0 t1 pids=() ns
  read -r -a ns <<<"$REPUBLISH_HOSTS"
  mkdir -p "$d"
  list "$R/${d##*/}" >"$d/images.yaml"
  t0=$(now)
  for ((k = 1; k <= n; k++)); do
    mkdir -p "$d/part$k"
    "$checker" --shard "$k/$n" "$d/images.yaml" >"$d/part$k/images.yaml"
    (cd "$d/part$k" && . "$stack/host$k/env" && ip netns exec "${ns[k - 1]}" "$checker" --run \
      >"$d/part$k.out" 2>&1) &
    pids+=($!)
  done
  for k in "${pids[@]}"; do
    wait "$k" || { echo "a part in $d failed" >&2; cat "$d"/part*.out | grep -m 5 -e ERROR -e '| Error' >&2; exit 1; }
  done
  (cd "$d" && "$checker" --log part*/build_*.log >/dev/null) || { echo "$d judged bad" >&2; exit 1; }
  t1=$(now)
  [ "$(pushed "$R/${d##*/}")" = $tags ] || { echo "sharded run in $d pushed too few" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

median() { printf '%s\n' "$@" | LC_ALL=C sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A result
for n in 1 2 4; do
  env=$(bash "$hosts" up "$n" --registry-tls --ttl 1800 2>"$work/up.err") || { cat "$work/up.err" >&2; exit 1; }
  eval "$env"
  stack=$REPUBLISH_HOSTS_DIR
  R=$REPUBLISH_REGISTRY
  spread "$work/warm$n" >/dev/null
  for way in spread sharded; do
    times=()
    for ((r = 1; r <= reps; r++)); do
      if [ "$way" = spread ]; then
        times+=("$(spread "$work/s${n}r$r")")
      else
        times+=("$(sharded "$work/p${n}r$r" "$n")")
      fi
    done
    result[$way,$n]=$(median "${times[@]}")
    echo "$way on $n host(s): ${times[*]} s, median ${result[$way,$n]} s" >&2
  done
  bash "$hosts" down "$stack" 2>/dev/null
  stack=''
done

printf '| way | hosts | wall (s, median of %s) | ratio to one host | budget |\n|---|---|---|---|---|\n' "$reps"
for way in spread sharded; do
  for n in 1 2 4; do
    ratio=$(awk -v a="${result[$way,$n]}" -v b="${result[$way,1]}" 'BEGIN { printf "%.2f", a / b }')
    budget=-
    if [ "$way" = sharded ] && [ "$n" -gt 1 ]; then
      limit=0.6
      [ "$n" = 4 ] && limit=0.35
      budget=$(awk -v r="$ratio" -v l="$limit" 'BEGIN { print (r <= l ? "<= " l " met" : "<= " l " MISSED") }')
    fi
    printf '| %s | %s | %s | %sx | %s |\n' "$way" "$n" "${result[$way,$n]}" "$ratio" "$budget"
  done
done
