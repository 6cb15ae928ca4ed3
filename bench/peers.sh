#!/usr/bin/env bash
# republish-check and republish next to the peer tools of their kind, on one
# registry of the real stack (scripts/builder.sh: Debian's docker-registry
# on 127.0.0.1, buildx and BuildKit): crane and regctl/regsync (pinned
# releases, built with Go into build-tools/), and Debian's skopeo. Rounds
# are interleaved: in each, every contender runs once, in turn; the figures
# are the medians of BENCH_RUNS rounds (default 5) after a warm-up round.
#
#   bash bench/peers.sh              (as root on Debian 12, with a Docker
#                                     engine and Go)
#
# 1. "Does every source tag exist with its platforms", 500 tags:
#    republish-check --remote against each peer's per-tag read of the
#    source under `xargs -P 8`. Budget: at most 0.5x the fastest peer.
# 2. "Which targets are stale", 500 tags, half of them current: --remote
#    --stale against `regsync check` and digest loops (`xargs -P 8` of two
#    digest reads a tag), once with exact copies as the current half and
#    once with what republish itself pushed; each tool's answer (how many
#    it calls stale) is recorded beside its time. Budget: at most 0.5x
#    regsync check.
# 3. The run: 20 tags x 3 platforms through the real buildx and BuildKit,
#    against `crane index filter`, `regctl index create` and `docker buildx
#    imagetools create` for the same subsets, one tag after another, and
#    `republish-check --run --only-stale` with 1 tag of the 20 changed
#    upstream. Budget: --only-stale at most 0.15x the full run.
#
# Prints Markdown tables and exits 1 when a budget is missed or a tool did
# not do its job. BENCH_TAGS (500) and BENCH_RUN_TAGS (20) set the sizes,
# REPUBLISH_TOOLS_DIR where the tools are built (default build-tools/).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
runs=${BENCH_RUNS:-5}
tags=${BENCH_TAGS:-500}
run_tags=${BENCH_RUN_TAGS:-20}
. "$root/scripts/packages.sh"
ensure_packages "${build_packages[@]}" skopeo jq curl
skopeo_version=$(skopeo --version | sed 's/^skopeo version //')

# --- the peers, pinned ------------------------------------------------------
tools_dir=${REPUBLISH_TOOLS_DIR:-$root/build-tools}
crane_version=v0.22.1
regclient_version=v0.12.0
crane_dir=$tools_dir/crane-$crane_version
regclient_dir=$tools_dir/regclient-$regclient_version
go=$(command -v go || echo /usr/local/go/bin/go)
# go_install DIR PACKAGE@VERSION...: builds them into DIR once.
go_install() {
  local dir=$1
  shift
  local pkg missing=''
  for pkg in "$@"; do
    pkg=${pkg%@*}
    [ -x "$dir/${pkg##*/}" ] || missing=yes
  done
  [ -n "$missing" ] || return 0
  echo "peers: building $* with $("$go" version | cut -d' ' -f3)" >&2
  rm -rf "$dir.tmp"
  mkdir -p "$dir.tmp"
  # The toolchain at hand, every module checked against Go's checksum
  # database as it is downloaded.
  (cd "$dir.tmp" && GOTOOLCHAIN=local GOFLAGS=-mod=mod GOSUMDB=sum.golang.org GOBIN="$dir.tmp" \
    "$go" install "$@") >&2
  rm -rf "$dir"
  mv "$dir.tmp" "$dir"
}
go_install "$crane_dir" "github.com/google/go-containerregistry/cmd/crane@$crane_version"
go_install "$regclient_dir" "github.com/regclient/regclient/cmd/regctl@$regclient_version" \
  "github.com/regclient/regclient/cmd/regsync@$regclient_version"
crane=$crane_dir/crane
regctl=$regclient_dir/regctl
regsync=$regclient_dir/regsync

# --- the checker and the tool, Release --------------------------------------
build=$root/build-bench-peers
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPUBLISH_TESTS=OFF \
  -DREPUBLISH_BENCH=OFF >/dev/null
cmake --build "$build" --target republish republish-check >/dev/null
checker=$build/republish-check
tool=$build/republish
built_at=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)

# --- the stack ----------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/republish-peers.XXXXXX")
stack=''
finish() {
  cd /
  [ -n "$stack" ] && bash "$root/scripts/builder.sh" down "$stack" >/dev/null 2>&1
  rm -rf "$work"
}
trap finish EXIT
env_lines=$(bash "$root/scripts/builder.sh" up --ttl 3600 2>"$work/up.err") || {
  cat "$work/up.err" >&2
  exit 1
}
eval "$env_lines"
stack=$REPUBLISH_BUILDER_DIR
R=$REPUBLISH_REGISTRY
export HOME=$work/home NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
mkdir -p "$HOME"
"$regctl" registry set --tls disabled "$R" >/dev/null 2>&1
accept='application/vnd.oci.image.index.v1+json'
failures=0
fail() {
  echo "peers: $*" >&2
  failures=$((failures + 1))
}

# wall NAME COMMAND...: runs it, its output in $work/NAME.out, and adds its
# wall time in milliseconds to the samples of NAME.
declare -A samples
wall() {
  local name=$1 start end
  shift
  start=$(date +%s%N)
  "$@" >"$work/$name.out" 2>&1 || true
  end=$(date +%s%N)
  samples[$name]+=" $(((end - start) / 1000000))"
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
range() { tr ' ' '\n' | sed '/^$/d' | sort -n | sed -n '1p;$p' | paste -sd-; }
# rounds NAME...: a warm-up round, then $runs rounds of each in turn; the
# samples of the warm-up are dropped.
rounds() {
  local round name
  for ((round = 0; round <= runs; round++)); do
    for name in "$@"; do "run_$name"; done
    if ((round == 0)); then
      for name in "$@"; do samples[$name]=''; done
    fi
  done
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

# put_index REPO TAG FILE: puts the index in FILE under REPO:TAG.
put_index() {
  curl -fsS -X PUT -H "Content-Type: $accept" --data-binary "@$3" \
    "http://$R/v2/$1/manifests/$2" -o /dev/null
}
# copy_images FROM REPO: FROM's index with its images and blobs into REPO
# (as REPO:seed), so that indexes of those images can be put there.
copy_images() {
  skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
    "docker://$R/$1" "docker://$R/$2:seed" >/dev/null
}
# index_of REF FILE: REF's index, as served.
index_of() {
  curl -fsS -H "Accept: $accept" -o "$2" "http://$R/v2/${1%:*}/manifests/${1##*:}"
}
# annotated FILE NAME: the index with an annotation naming NAME, so that
# every tag's index is one of its own (as every tag's is upstream).
annotated() { jq -c --arg t "$2" '.annotations = {"org.example.tag": $t}' "$1"; }

# --- 1. sources ---------------------------------------------------------------
# Every tag asks for all the platforms of its source (base:1.0's four), so
# that an exact copy of the source is what a run would push, bar the
# attestations.
all_platforms='linux/amd64, linux/arm64, linux/arm/v7, linux/ppc64le'
echo "== 1. does every source tag exist with its platforms ($tags tags)" >&2
index_of base:1.0 "$work/base.json"
copy_images base:1.0 src/app
: >"$work/refs"
{
  echo "target: $R/mirror"
  echo "images:"
  echo "  - name: app"
  echo "    from: $R/src/app"
  echo "    tags:"
} >"$work/images.yaml"
for i in $(seq 1 "$tags"); do
  annotated "$work/base.json" "t$i" >"$work/t.json"
  put_index src/app "t$i" "$work/t.json"
  printf '      - tag: "t%s"\n        platforms: [%s]\n' "$i" "$all_platforms" >>"$work/images.yaml"
  echo "$R/src/app:t$i" >>"$work/refs"
done
run_remote() { wall remote "$checker" --remote "$work/images.yaml"; }
run_crane_manifest() { wall crane_manifest xargs -P 8 -n 1 "$crane" manifest --insecure <"$work/refs"; }
run_skopeo_inspect() {
  wall skopeo_inspect sh -c "sed 's|^|docker://|' '$work/refs' | xargs -P 8 -n 1 skopeo inspect --raw --tls-verify=false"
}
run_regctl_manifest() {
  wall regctl_manifest xargs -P 8 -n 1 "$regctl" manifest get --format raw-body <"$work/refs"
}
rounds remote crane_manifest skopeo_inspect regctl_manifest
[ "$(tail -n1 "$work/remote.out")" = "manifest GETs by registry: $R $tags" ] ||
  fail "--remote did not read every source: $(tail -n3 "$work/remote.out")"
[ "$(grep -c '"schemaVersion"' "$work/crane_manifest.out")" = "$tags" ] || fail "crane did not read every source"
[ "$(grep -c '"schemaVersion"' "$work/skopeo_inspect.out")" = "$tags" ] || fail "skopeo did not read every source"
[ "$(grep -c '"schemaVersion"' "$work/regctl_manifest.out")" = "$tags" ] || fail "regctl did not read every source"
sources_load=$(load)
fastest=''
for name in crane_manifest skopeo_inspect regctl_manifest; do
  m=$(median <<<"${samples[$name]}")
  if [ -z "$fastest" ] || ((m < fastest)); then fastest=$m fastest_name=$name; fi
done
remote_median=$(median <<<"${samples[remote]}")
remote_ratio=$(awk -v a="$remote_median" -v b="$fastest" 'BEGIN { printf "%.3f", a / b }')
awk -v r="$remote_ratio" 'BEGIN { exit !(r <= 0.5) }' || fail "--remote at ${remote_ratio}x the fastest peer (budget 0.5x)"

# --- 2. stale targets ---------------------------------------------------------
echo "== 2. which targets are stale ($tags tags, half current)" >&2
# The current half as exact copies of their sources.
copy_images base:1.0 copies/app
for i in $(seq 1 2 "$tags"); do
  annotated "$work/base.json" "t$i" >"$work/t.json"
  put_index copies/app "t$i" "$work/t.json"
done
# The current half as republish pushes it: a real run of those tags.
mkdir -p "$work/pushed"
{
  echo "target: $R/pushed"
  echo "images:"
  echo "  - name: app"
  echo "    from: $R/src/app"
  echo "    tags:"
  for i in $(seq 1 2 "$tags"); do
    printf '      - tag: "t%s"\n        platforms: [%s]\n' "$i" "$all_platforms"
  done
} >"$work/pushed/images.yaml"
echo "peers: republish pushes $(((tags + 1) / 2)) tags for real" >&2
(cd "$work/pushed" && "$tool" >"$work/pushed.out" 2>&1)
grep -q "^Total images built: 1$" "$work/pushed"/build_*.log &&
  ! grep -q ' | Error' "$work/pushed"/build_*.log || fail "the real run of the current half failed"

for target in copies pushed; do
  sed "s|^target: .*|target: $R/$target|" "$work/images.yaml" >"$work/stale-$target.yaml"
  {
    echo "version: 1"
    echo "creds:"
    echo "  - registry: $R"
    echo "    tls: disabled"
    echo "defaults:"
    echo "  parallel: 8"
    echo "sync:"
    for i in $(seq 1 "$tags"); do
      echo "  - source: $R/src/app:t$i"
      echo "    target: $R/$target/app:t$i"
      echo "    type: image"
      echo "    platforms: [$all_platforms]"
    done
  } >"$work/regsync-$target.yaml"
  sed "s|\(.*\)/src/app:\(.*\)|\1/src/app:\2 \1/$target/app:\2|" "$work/refs" >"$work/pairs-$target"
done
# A digest loop: two digest reads a tag, 8 tags at once; prints "stale"
# for each pair whose digests differ.
digest_loop() {
  xargs -P 8 -n 2 sh -c '
    a=$("$0" digest --insecure "$1" 2>/dev/null) || a=none
    b=$("$0" digest --insecure "$2" 2>/dev/null) || b=missing
    [ "$a" = "$b" ] || echo stale' "$crane" <"$1"
}
regctl_loop() {
  xargs -P 8 -n 2 sh -c '
    a=$("$0" image digest "$1" 2>/dev/null) || a=none
    b=$("$0" image digest "$2" 2>/dev/null) || b=missing
    [ "$a" = "$b" ] || echo stale' "$regctl" <"$1"
}
declare -A answers gets
for target in copies pushed; do
  eval "run_stale_$target() { wall stale_$target '$checker' --remote --stale '$work/stale-$target.yaml'; }"
  eval "run_regsync_$target() { wall regsync_$target '$regsync' check -c '$work/regsync-$target.yaml'; }"
  eval "run_crane_loop_$target() { wall crane_loop_$target digest_loop '$work/pairs-$target'; }"
  eval "run_regctl_loop_$target() { wall regctl_loop_$target regctl_loop '$work/pairs-$target'; }"
  rounds "stale_$target" "regsync_$target" "crane_loop_$target" "regctl_loop_$target"
  answers[stale_$target]=$(grep -c '\[stale\]$' "$work/stale_$target.out" || true)
  answers[regsync_$target]=$(grep -c 'Image sync needed' "$work/regsync_$target.out" || true)
  answers[crane_loop_$target]=$(grep -c '^stale$' "$work/crane_loop_$target.out" || true)
  answers[regctl_loop_$target]=$(grep -c '^stale$' "$work/regctl_loop_$target.out" || true)
  [ "${answers[stale_$target]}" = $((tags / 2)) ] ||
    fail "--stale calls ${answers[stale_$target]} of the $target targets stale, not $((tags / 2))"
  gets[$target]=$(tail -n1 "$work/stale_$target.out" | sed 's/.* //')
done
stale_load=$(load)
declare -A stale_ratio
for target in copies pushed; do
  stale_ratio[$target]=$(awk -v a="$(median <<<"${samples[stale_$target]}")" \
    -v b="$(median <<<"${samples[regsync_$target]}")" 'BEGIN { printf "%.3f", a / b }')
  awk -v r="${stale_ratio[$target]}" 'BEGIN { exit !(r <= 0.5) }' ||
    fail "--stale at ${stale_ratio[$target]}x regsync check with $target (budget 0.5x)"
done

# --- 3. the run ---------------------------------------------------------------
echo "== 3. the run: $run_tags tags x 3 platforms on the real stack" >&2
platforms='linux/amd64 linux/arm64 linux/arm/v7'
# Two upstream states of one tag, of other layers each: base:1.0's images,
# and a build of other files for the same four platforms.
ctx=$work/ctx
mkdir -p "$ctx"
for p in linux/amd64 linux/arm64 linux/arm/v7 linux/ppc64le; do
  mkdir -p "$ctx/$p"
  echo "moved upstream $p" >"$ctx/$p/moved.txt"
done
printf 'FROM scratch\nARG TARGETPLATFORM\nCOPY $TARGETPLATFORM/moved.txt /moved.txt\n' >"$ctx/Dockerfile"
docker buildx build --push --provenance=false --sbom=false \
  --platform linux/amd64,linux/arm64,linux/arm/v7,linux/ppc64le -t "$R/moved:1.0" \
  -f "$ctx/Dockerfile" "$ctx" >"$work/moved.out" 2>&1 || fail "the moved source cannot be built"
index_of moved:1.0 "$work/moved.json"
copy_images base:1.0 run/app
copy_images moved:1.0 run/app
image_list() {
  echo "target: $R/$1"
  echo "images:"
  echo "  - name: app"
  echo "    from: $R/run/app"
  echo "    tags:"
  for i in $(seq 1 "$run_tags"); do
    printf '      - tag: "r%s"\n        platforms: [%s]\n' "$i" "$(sed 's/ /, /g' <<<"$platforms")"
  done
}
for i in $(seq 1 "$run_tags"); do
  annotated "$work/base.json" "r$i" >"$work/t.json"
  put_index run/app "r$i" "$work/t.json"
done
mkdir -p "$work/full" "$work/only"
image_list full >"$work/full/images.yaml"
image_list only >"$work/only/images.yaml"
(cd "$work/only" && "$checker" --run --only-stale >"$work/only-first.out" 2>&1) ||
  fail "the first --only-stale run failed: $(tail -n3 "$work/only-first.out")"
platform_flags() {
  local p
  for p in $platforms; do printf -- '%s %s ' "$1" "$p"; done
}
changed=$(((run_tags + 1) / 2))
flip=0
run_full() {
  rm -f "$work/full"/build_*.log
  wall full sh -c "cd '$work/full' && '$tool'"
  grep -q "^Total images built: 1$" "$work/full"/build_*.log && ! grep -q ' | Error' "$work/full"/build_*.log ||
    fail "the full run failed"
}
run_only_stale() {
  # One tag moves upstream, by turns to the other state.
  flip=$((1 - flip))
  if ((flip)); then annotated "$work/moved.json" "r$changed"; else annotated "$work/base.json" "r$changed"; fi >"$work/t.json"
  put_index run/app "r$changed" "$work/t.json"
  wall only_stale sh -c "cd '$work/only' && '$checker' --run --only-stale"
  grep -q "^1 of $run_tags tags are not current" "$work/only_stale.out" ||
    fail "--only-stale did not run the one changed tag: $(head -n1 "$work/only_stale.out")"
}
run_crane_filter() {
  wall crane_filter sh -c "for i in \$(seq 1 $run_tags); do '$crane' index filter --insecure '$R/run/app:r'\$i $(platform_flags --platform) -t '$R/crane/app:r'\$i || exit 1; done"
}
run_regctl_create() {
  wall regctl_create sh -c "for i in \$(seq 1 $run_tags); do '$regctl' index create '$R/regctl/app:r'\$i --ref '$R/run/app:r'\$i $(platform_flags --platform) || exit 1; done"
}
run_imagetools() {
  wall imagetools sh -c "for i in \$(seq 1 $run_tags); do docker buildx imagetools create --progress plain $(platform_flags --platform) -t '$R/imagetools/app:r'\$i '$R/run/app:r'\$i || exit 1; done"
}
rounds full only_stale crane_filter regctl_create imagetools
run_load=$(load)
for peer in crane regctl imagetools; do
  got=$(curl -fsS -H "Accept: $accept" "http://$R/v2/$peer/app/manifests/r1" |
    jq -r '[.manifests[] | select(.platform.os != "unknown") | "\(.platform.os)/\(.platform.architecture)\(if .platform.variant then "/" + .platform.variant else "" end)"] | sort | join(" ")' 2>/dev/null || true)
  [ "$got" = "linux/amd64 linux/arm/v7 linux/arm64" ] || fail "$peer pushed $got for r1"
done
only_ratio=$(awk -v a="$(median <<<"${samples[only_stale]}")" -v b="$(median <<<"${samples[full]}")" \
  'BEGIN { printf "%.3f", a / b }')
awk -v r="$only_ratio" 'BEGIN { exit !(r <= 0.15) }' || fail "--only-stale at ${only_ratio}x the full run (budget 0.15x)"

# --- the tables -----------------------------------------------------------------
row() { echo "| $1 | $(median <<<"${samples[$2]}") | $(range <<<"${samples[$2]}") | $3 |"; }
echo
echo "Versions: republish-check at $built_at, crane $("$crane" version),"
echo "regctl/regsync $regclient_version, skopeo $skopeo_version; ${REPUBLISH_BUILDER_VERSIONS//$'\n'/; }."
echo "$runs rounds after a warm-up, interleaved; $(nproc) cores."
echo
echo "1. Does every source tag exist with its platforms, $tags tags (load after: $sources_load)"
echo
echo "| tool | median (ms) | min-max (ms) | note |"
echo "|---|---|---|---|"
row "republish-check --remote" remote "${remote_ratio}x the fastest peer ($fastest_name; budget 0.5x)"
row "crane manifest, xargs -P 8" crane_manifest ""
row "skopeo inspect --raw, xargs -P 8" skopeo_inspect ""
row "regctl manifest get, xargs -P 8" regctl_manifest ""
for target in copies pushed; do
  echo
  case $target in
  copies) echo "2a. Which targets are stale, $tags tags, the current half exact copies (load after: $stale_load)" ;;
  pushed) echo "2b. Which targets are stale, $tags tags, the current half as republish pushed it (load after: $stale_load)" ;;
  esac
  echo
  echo "| tool | median (ms) | min-max (ms) | calls stale (truth: $((tags / 2))) | note |"
  echo "|---|---|---|---|---|"
  echo "| republish-check --remote --stale | $(median <<<"${samples[stale_$target]}") | $(range <<<"${samples[stale_$target]}") | ${answers[stale_$target]} | ${stale_ratio[$target]}x regsync check (budget 0.5x); ${gets[$target]} manifest GETs |"
  echo "| regsync check | $(median <<<"${samples[regsync_$target]}") | $(range <<<"${samples[regsync_$target]}") | ${answers[regsync_$target]} | |"
  echo "| crane digest loop, xargs -P 8 | $(median <<<"${samples[crane_loop_$target]}") | $(range <<<"${samples[crane_loop_$target]}") | ${answers[crane_loop_$target]} | |"
  echo "| regctl image digest loop, xargs -P 8 | $(median <<<"${samples[regctl_loop_$target]}") | $(range <<<"${samples[regctl_loop_$target]}") | ${answers[regctl_loop_$target]} | |"
done
echo
echo "3. The run, $run_tags tags x 3 platforms, one tag after another (load after: $run_load)"
echo
echo "| tool | median (ms) | min-max (ms) | note |"
echo "|---|---|---|---|"
row "republish (real buildx and BuildKit)" full ""
row "republish-check --run --only-stale, 1 of $run_tags changed" only_stale "${only_ratio}x the full run (budget 0.15x)"
row "crane index filter" crane_filter ""
row "regctl index create" regctl_create ""
row "docker buildx imagetools create --platform" imagetools ""
echo
if ((failures > 0)); then
  echo "$failures check(s) failed or budget(s) missed"
  exit 1
fi
echo "all budgets met"
