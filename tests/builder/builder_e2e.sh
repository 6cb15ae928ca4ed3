#!/usr/bin/env bash
# Runs of the built tool through real buildx and BuildKit against real
# registries, each case on a stack of its own from scripts/builder.sh, and
# checks from the registry what was pushed, platform by platform.
# Usage: builder_e2e.sh REPUBLISH REPUBLISH_CHECK CASE
# Exits 77 (skipped) where the stack cannot run (not root, no Docker engine,
# no Go), except in CI (CI set), where that is a failure.
set -u
umask 022
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/cases.sh"
. "$here/../registry/lib.sh"

tool=$(realpath "$1")
checker=$(realpath "$2")
case_name=$3
builder=$here/../../scripts/builder.sh

cannot_run_unless_ci "the real build stack" "$(bash "$builder" unavailable)"

work=$(mktemp -d "${TMPDIR:-/tmp}/republish-builder-e2e.XXXXXX")
stack=''
# shellcheck disable=SC2317 # run by the EXIT trap
finish_case() {
  cd /
  [ -n "$stack" ] && bash "$builder" down "$stack" 2>/dev/null
  rm -rf "$work"
}
trap finish_case EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
REG_DIR=$work/reg
mkdir -p "$REG_DIR" "$work/run" "$work/bin"
export TZ=UTC

# up [ARGS...]: a stack of its own for this case, its exports in this shell.
up() {
  local env
  env=$(bash "$builder" up --ttl 900 "$@" 2>"$work/up.err") || {
    cat "$work/up.err" >&2
    echo "FAIL: scripts/builder.sh up $* failed" >&2
    exit 1
  }
  eval "$env"
  stack=$REPUBLISH_BUILDER_DIR
  R=$REPUBLISH_REGISTRY
  real_docker=$(command -v docker)
}

# A `docker` first on PATH that writes each call's arguments, shell-quoted,
# to $work/calls, runs STOP_BEFORE (a command) before the call numbered
# STOP_AT, and then hands the call to the real client (to none when
# REAL_DOCKER is empty).
recording_client() {
  cat >"$work/bin/docker" <<'EOF'
#!/usr/bin/env bash
printf '%q ' "$@" >>"$CALLS"
printf '\n' >>"$CALLS"
if [ -n "${STOP_AT:-}" ] && [ "$(wc -l <"$CALLS")" -eq "$STOP_AT" ]; then
  eval "$STOP_BEFORE"
fi
[ -n "${REAL_DOCKER:-}" ] || exit 0
exec "$REAL_DOCKER" "$@"
EOF
  chmod 0755 "$work/bin/docker"
  export CALLS=$work/calls REAL_DOCKER=$real_docker
}

# run_tool DIR [ENV...]: runs republish in DIR (its images.yaml written
# before), the client's output in DIR.out; the status must be 0.
run_tool() {
  local dir=$1
  shift
  (cd "$dir" && env "$@" "$tool" >"$dir.out" 2>&1 </dev/null)
  expect_eq "republish's exit status in ${dir##*/}" 0 "$?"
}

# image_list TARGET NAME|FROM|TAG|PLATFORMS...: an images.yaml on stdout, one
# tag an argument; consecutive tags of one name make one image.
image_list() {
  local entry name from tag plats last=''
  printf 'target: %s\nimages:\n' "$1"
  shift
  for entry in "$@"; do
    IFS='|' read -r name from tag plats <<<"$entry"
    [ "$name" = "$last" ] || printf '  - name: %s\n    from: %s\n    tags:\n' "$name" "$from"
    last=$name
    printf '      - tag: %s\n        platforms: [%s]\n' "$tag" "${plats//,/, }"
  done
}

# The run's log with timestamps as <T> and durations as <D>.
normalized_log() {
  local logs=("$1"/build_*.log)
  [ -f "${logs[0]}" ] || { fail "no build log in $1"; return; }
  sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/<T>/g' \
    -e 's/(Duration|Total execution time): [0-9.]+(h|m|s|ms|µs|ns)[0-9.hms]*$/\1: <D>/' "${logs[0]}"
}

# judged DIR: republish-check --log's status on DIR's log.
judged() {
  (cd "$1" && "$checker" --log >/dev/null 2>&1)
  echo $?
}

# left DIR: the files a run left in DIR besides images.yaml and its log.
left() {
  (cd "$1" && LC_ALL=C ls -A | grep -v -e '^images\.yaml$' -e '^build_.*\.log$' | paste -sd' ')
}

# index REF: fetches REF's manifest into $work/index.json; fails unless it is
# an index.
index() {
  local refHost refRepo refTag httpStatus
  regSplit "$1"
  regGetManifest "$refHost" "$refRepo" "$refTag" "$work/index.json" &&
    [ "$(jq -r '.manifests | type' "$work/index.json")" = array ]
}

attestation='.annotations["vnd.docker.reference.type"] == "attestation-manifest"'

# platforms REF: the platforms of REF's index, sorted, blank-separated,
# leaving out the attestation manifests.
platforms() {
  index "$1" || { echo "(no index at $1)"; return; }
  jq -r ".manifests[] | select(($attestation) | not) | .platform | $regPlatformJq" \
    "$work/index.json" | LC_ALL=C sort | paste -sd' '
}

# attestations REF: how many attestation manifests REF's index holds, and
# whether each names an image of the index ("ok") or not.
attestations() {
  index "$1" || { echo "(no index at $1)"; return; }
  jq -r "[.manifests[] | select(($attestation) | not) | .digest] as \$images |
    [.manifests[] | select($attestation)] |
    \"\(length) \(if all(.annotations[\"vnd.docker.reference.digest\"] as \$d |
      \$images | index(\$d)) then \"ok\" else \"unowned\" end)\"" "$work/index.json"
}

# layers REF PLATFORM: the layers (diff ids) of REF's image for PLATFORM.
layers() {
  regPlatformConfig "$1" "$2" "$work/config.json" &&
    jq -c .rootfs.diff_ids "$work/config.json" || echo "(no $2 image at $1)"
}

# same_layers TARGET SOURCE PLATFORMS: each platform's image at TARGET has
# the layers of SOURCE's image for that platform.
same_layers() {
  local p
  for p in $3; do
    expect_eq "$1 $p has the layers of $2 $p" "$(layers "$2" "$p")" "$(layers "$1" "$p")"
  done
}

sorted() { tr ', ' '\n\n' <<<"$1" | LC_ALL=C sort | paste -sd' '; }

# Images from index sources, for one to four platforms: each target is an
# index of exactly the requested platforms plus one attestation per image,
# and each image has its source's layers. The checker's plan, run by sh,
# makes the very calls the run made.
case_platforms() {
  up
  local run=$work/run tags='1.0|linux/arm64,linux/amd64,linux/arm/v7,linux/ppc64le
2.0|linux/arm64'
  image_list "$R/mirror" \
    "base|$R/base|1.0|linux/arm64,linux/amd64,linux/arm/v7,linux/ppc64le" \
    "base|$R/base|2.0|linux/arm64" >"$run/images.yaml"
  recording_client
  run_tool "$run" PATH="$work/bin:$PATH"
  expect_eq "the log" "Process started at: <T>
<T> | Image: base | Tag: 1.0 | Platforms: linux/arm64,linux/amd64,linux/arm/v7,linux/ppc64le | Pushed to: $R/mirror/base:1.0 | Duration: <D>
<T> | Image: base | Tag: 2.0 | Platforms: linux/arm64 | Pushed to: $R/mirror/base:2.0 | Duration: <D>
Build completed at: <T>
Total images built: 1
Total tags processed: 2
Total execution time: <D>" "$(normalized_log "$run")"
  expect_eq "nothing is left behind" "" "$(left "$run")"
  expect_eq "republish-check --log on a clean run" 0 "$(judged "$run")"
  local tag plats
  while IFS='|' read -r tag plats; do
    expect_eq "mirror/base:$tag platforms" "$(sorted "$plats")" "$(platforms "$R/mirror/base:$tag")"
    expect_eq "mirror/base:$tag attestations, one per image" \
      "$(wc -w <<<"${plats//,/ }") ok" "$(attestations "$R/mirror/base:$tag")"
    same_layers "$R/mirror/base:$tag" "$R/base:$tag" "${plats//,/ }"
  done <<<"$tags"

  mv "$work/calls" "$work/run.calls"
  REAL_DOCKER='' PATH="$work/bin:$PATH" sh -c "cd '$run' && '$checker' --plan images.yaml | sh"
  expect_eq "the plan, run by sh, makes the run's calls" "$(cat "$work/run.calls")" \
    "$(cat "$work/calls" 2>/dev/null)"
}

# With BUILDX_NO_DEFAULT_ATTESTATIONS=1 in the run's environment an index
# holds the images alone; one platform gives a plain image.
case_no_attestations() {
  up
  local run=$work/run
  image_list "$R/mirror" \
    "base|$R/base|1.0|linux/amd64,linux/arm/v7" \
    "base|$R/base|2.0|linux/amd64" >"$run/images.yaml"
  run_tool "$run" BUILDX_NO_DEFAULT_ATTESTATIONS=1
  expect_eq "republish-check --log" 0 "$(judged "$run")"
  expect_eq "mirror/base:1.0 platforms" "linux/amd64 linux/arm/v7" "$(platforms "$R/mirror/base:1.0")"
  expect_eq "mirror/base:1.0 attestations" "0 ok" "$(attestations "$R/mirror/base:1.0")"
  same_layers "$R/mirror/base:1.0" "$R/base:1.0" "linux/amd64 linux/arm/v7"
  local refHost refRepo refTag httpStatus
  regSplit "$R/mirror/base:2.0"
  regGetManifest "$refHost" "$refRepo" "$refTag" "$work/m.json"
  expect_eq "mirror/base:2.0 is one image" "200 null" \
    "$httpStatus $(jq -c .manifests "$work/m.json" 2>/dev/null)"
  same_layers "$R/mirror/base:2.0" "$R/base:2.0" linux/amd64
}

# A missing source tag and a platform the source lacks fail their tags with
# the client's exit status, leave their Dockerfiles, and the run goes on. A
# single-platform source asked for two platforms is pushed for both: BuildKit
# relabels the one image, so the arm64 entry holds the amd64 layers.
case_failures() {
  up
  local run=$work/run
  # No base:3.0; base:2.0 lacks linux/arm/v7; plain:1.0 is one linux/amd64
  # image.
  image_list "$R/mirror" \
    "base|$R/base|3.0|linux/amd64" \
    "base|$R/base|2.0|linux/amd64,linux/arm/v7" \
    "base|$R/base|1.0|linux/arm/v7" \
    "plain|$R/plain|1.0|linux/amd64,linux/arm64" >"$run/images.yaml"
  run_tool "$run"
  expect_eq "the log" "Process started at: <T>
<T> | Error building image base:3.0 for platforms linux/amd64: exit status 1
<T> | Error building image base:2.0 for platforms linux/amd64,linux/arm/v7: exit status 1
<T> | Image: base | Tag: 1.0 | Platforms: linux/arm/v7 | Pushed to: $R/mirror/base:1.0 | Duration: <D>
<T> | Image: plain | Tag: 1.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: $R/mirror/plain:1.0 | Duration: <D>
Build completed at: <T>
Total images built: 2
Total tags processed: 4
Total execution time: <D>" "$(normalized_log "$run")"
  expect_eq "the failed tags' Dockerfiles stay" "Dockerfile.base:2.0 Dockerfile.base:3.0" "$(left "$run")"
  expect_eq "Dockerfile.base:3.0" "FROM $R/base:3.0" "$(cat "$run/Dockerfile.base:3.0")"
  expect_eq "republish-check --log on a run with failures" 1 "$(judged "$run")"
  grep -q "$R/base:3.0: not found" "$run.out" || fail "the client names the missing tag"
  grep -q 'no match for platform in manifest' "$run.out" || fail "the client names the missing platform"
  local refHost refRepo refTag httpStatus
  for ref in mirror/base:3.0 mirror/base:2.0; do
    regSplit "$R/$ref"
    regGetManifest "$refHost" "$refRepo" "$refTag" "$work/m.json"
    expect_eq "$ref is not pushed" 404 "$httpStatus"
  done
  same_layers "$R/mirror/base:1.0" "$R/base:1.0" linux/arm/v7
  expect_eq "plain:1.0 pushed for both platforms" "linux/amd64 linux/arm64" \
    "$(platforms "$R/mirror/plain:1.0")"
  local source
  source=$(layers "$R/plain:1.0" linux/amd64)
  expect_eq "its amd64 image has the source's layers" "$source" "$(layers "$R/mirror/plain:1.0" linux/amd64)"
  expect_eq "its arm64 image has the same amd64 layers" "$source" "$(layers "$R/mirror/plain:1.0" linux/arm64)"
}

# The registry behind a login: without `docker login` in the private
# DOCKER_CONFIG the push fails with the client's status; with it, the same
# list (its source behind the login too) is pushed.
case_login() {
  up
  local A=$REPUBLISH_AUTH_REGISTRY run
  for run in "$work/before" "$work/after"; do
    mkdir -p "$run"
    image_list "$A/mirror" "base|$A/base|1.0|linux/amd64,linux/arm64" >"$run/images.yaml"
  done
  run_tool "$work/before"
  expect_eq "without a login" "<T> | Error building image base:1.0 for platforms linux/amd64,linux/arm64: exit status 1" \
    "$(normalized_log "$work/before" | sed -n 2p)"
  expect_eq "republish-check --log without a login" 1 "$(judged "$work/before")"
  grep -q '401 Unauthorized' "$work/before.out" || fail "the client reports the registry's refusal"

  docker login -u "$REPUBLISH_AUTH_USER" --password-stdin "$A" \
    <"$REPUBLISH_AUTH_PASSWORD_FILE" >"$work/login.out" 2>&1 ||
    fail "docker login: $(cat "$work/login.out")"
  run_tool "$work/after"
  expect_eq "after docker login" "<T> | Image: base | Tag: 1.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: $A/mirror/base:1.0 | Duration: <D>" \
    "$(normalized_log "$work/after" | sed -n 2p)"
  expect_eq "republish-check --log after the login" 0 "$(judged "$work/after")"
  # Read back with the same login, through skopeo rather than buildx.
  skopeo inspect --raw --tls-verify=false --authfile "$DOCKER_CONFIG/config.json" \
    "docker://$A/mirror/base:1.0" >"$work/index.json" 2>"$work/skopeo.err" ||
    fail "skopeo inspect: $(cat "$work/skopeo.err")"
  expect_eq "the registry behind the login holds both platforms" "linux/amd64 linux/arm64" \
    "$(jq -r ".manifests[] | select(($attestation) | not) | .platform | $regPlatformJq" \
      "$work/index.json" 2>/dev/null | LC_ALL=C sort | paste -sd' ')"
}

# The registry stops after the first tag: every later tag fails with its own
# line, and the completion block counts them all.
case_registry_stopped() {
  up
  local run=$work/run pid
  pid=$(awk '$2 == "registry" { print $1 }' "$REPUBLISH_BUILDER_DIR/pids")
  image_list "$R/mirror" \
    "base|$R/base|1.0|linux/amd64,linux/arm64" \
    "base|$R/base|2.0|linux/amd64,linux/arm64" \
    "plain|$R/plain|1.0|linux/amd64" >"$run/images.yaml"
  recording_client
  run_tool "$run" PATH="$work/bin:$PATH" STOP_AT=2 \
    STOP_BEFORE="kill $pid; while curl -s -o /dev/null --max-time 1 http://$R/v2/; do sleep 0.1; done"
  expect_eq "the log" "Process started at: <T>
<T> | Image: base | Tag: 1.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: $R/mirror/base:1.0 | Duration: <D>
<T> | Error building image base:2.0 for platforms linux/amd64,linux/arm64: exit status 1
<T> | Error building image plain:1.0 for platforms linux/amd64: exit status 1
Build completed at: <T>
Total images built: 1
Total tags processed: 3
Total execution time: <D>" "$(normalized_log "$run")"
  expect_eq "republish-check --log" 1 "$(judged "$run")"
  grep -q 'connection refused' "$run.out" || fail "the client reports the refused connection"
}

# Two nodes: each platform of a tag is built on the node that declares it,
# as each node's own build records show; a tag of node 2's platforms alone
# is built there only.
case_nodes() {
  up --nodes 2
  local run=$work/run
  image_list "$R/mirror" \
    "base|$R/base|1.0|linux/amd64,linux/arm64,linux/arm/v7,linux/ppc64le" \
    "base|$R/base|2.0|linux/arm64" >"$run/images.yaml"
  run_tool "$run"
  expect_eq "republish-check --log" 0 "$(judged "$run")"
  expect_eq "mirror/base:1.0 platforms" "linux/amd64 linux/arm/v7 linux/arm64 linux/ppc64le" \
    "$(platforms "$R/mirror/base:1.0")"
  same_layers "$R/mirror/base:1.0" "$R/base:1.0" "linux/amd64 linux/arm64 linux/arm/v7 linux/ppc64le"
  same_layers "$R/mirror/base:2.0" "$R/base:2.0" linux/arm64
  local addrs node=0 addr tag built want
  read -r -a addrs <<<"$REPUBLISH_BUILDKIT_ADDRS"
  expect_eq "two nodes" 2 "${#addrs[@]}"
  for addr in "${addrs[@]}"; do
    node=$((node + 1))
    for tag in 1.0 2.0; do
      case $node:$tag in
      1:1.0) want=linux/amd64,linux/arm/v7 ;;
      2:1.0) want=linux/arm64,linux/ppc64le ;;
      1:2.0) want='' ;;
      2:2.0) want=linux/arm64 ;;
      esac
      # The platforms of each build of this tag's Dockerfile on this node.
      # A node may file a build's record a moment after the build: its
      # records are read again until they hold what is wanted, at most 100
      # times.
      local try
      for ((try = 0; try < 100; try++)); do
        built=$(buildctl --addr "$addr" debug histories --format '{{json .}}' 2>"$work/buildctl.err" |
          jq -r --arg f "Dockerfile.base:$tag" \
            'select(.record.FrontendAttrs.filename == $f) | .record.FrontendAttrs.platform' | paste -sd' ')
        [ "$built" = "$want" ] && break
        sleep 0.1
      done
      expect_eq "node $node built base:$tag for" "$want" "$built"
    done
  done
}

# The engine's own builder (the docker driver): one platform is pushed
# through the engine; several are refused by buildx.
case_engine() {
  up
  local run=$work/run
  image_list "$R/engine" \
    "base|$R/base|1.0|linux/arm64" \
    "base|$R/base|2.0|linux/amd64,linux/arm64" >"$run/images.yaml"
  run_tool "$run" BUILDX_BUILDER=default
  # What the engine pulled and tagged is removed again.
  docker image ls --format '{{.Repository}}:{{.Tag}}' | grep -F "$R/" | xargs -r docker image rm >/dev/null 2>&1
  expect_eq "the log" "Process started at: <T>
<T> | Image: base | Tag: 1.0 | Platforms: linux/arm64 | Pushed to: $R/engine/base:1.0 | Duration: <D>
<T> | Error building image base:2.0 for platforms linux/amd64,linux/arm64: exit status 1
Build completed at: <T>
Total images built: 1
Total tags processed: 2
Total execution time: <D>" "$(normalized_log "$run")"
  expect_eq "republish-check --log" 1 "$(judged "$run")"
  local refHost refRepo refTag httpStatus
  regSplit "$R/engine/base:1.0"
  regGetManifest "$refHost" "$refRepo" "$refTag" "$work/m.json"
  expect_eq "the engine pushes one image, no index" \
    "200 application/vnd.docker.distribution.manifest.v2+json" \
    "$httpStatus $(jq -r .mediaType "$work/m.json" 2>/dev/null)"
  same_layers "$R/engine/base:1.0" "$R/base:1.0" linux/arm64
  grep -q 'Multi-platform build is not supported for the docker driver' "$run.out" ||
    fail "buildx refuses several platforms on the docker driver: $(grep ERROR "$run.out")"
}

# republish-check --remote --stale around a real run: what buildx pushed
# (attestations included) is current; a re-pushed source makes it stale.
case_remote_after_real_run() {
  up
  local run=$work/run
  image_list "$R/mirror" \
    "base|$R/base|1.0|linux/amd64,linux/arm64" \
    "base|$R/base|2.0|linux/amd64,linux/arm64,linux/s390x" \
    "single|$R/plain|1.0|linux/amd64,linux/arm64" >"$run/images.yaml"
  (cd "$run" && "$checker" --remote images.yaml >"$work/remote.out" 2>&1)
  expect_eq "--remote's status" 1 "$?"
  expect_eq "--remote's findings" \
"images.yaml:6:14: note: $R/mirror/base:1.0 will get a new digest (the source's is $(digest_of "$R/base:1.0")): subset, attestations added, as BUILDX_NO_DEFAULT_ATTESTATIONS is not set [digest]
images.yaml:9:47: error: $R/base:2.0 has no linux/s390x (it has linux/amd64, linux/arm64) [platform-missing]
images.yaml:13:14: warning: $R/plain:1.0 is a single linux/amd64 image, not an index: buildx labels its linux/amd64 layers as linux/arm64 too, which may not run there [single-platform]
manifest GETs by registry: $R 3" "$(cat "$work/remote.out")"
  run_tool "$run"
  # From the single-platform source, buildx pushed both platforms, each with
  # the source's linux/amd64 layers, and its attestations.
  index "$R/mirror/single:1.0"
  expect_eq "what buildx made of a single-platform source" \
    '["linux/amd64","linux/arm64","unknown/unknown","unknown/unknown"]' \
    "$(jq -c '[.manifests[] | .platform | "\(.os)/\(.architecture)"]' "$work/index.json" 2>/dev/null)"
  stale_of() { (cd "$run" && "$checker" --remote --stale images.yaml 2>&1 | grep -E '\[(current|stale)\]$' | sed 's/^[^ ]* note: //'); }
  expect_eq "after the run" \
"$R/mirror/base:1.0 is current [current]
$R/mirror/base:2.0 is stale: missing [stale]
$R/mirror/single:1.0 is current [current]" "$(stale_of)"
  skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
    "docker://$R/base:2.0" "docker://$R/base:1.0" >/dev/null 2>&1 || fail "base:1.0 is re-pushed"
  expect_eq "after the source is re-pushed" \
    "$R/mirror/base:1.0 is stale: layers differ (linux/amd64, linux/arm64) [stale]" \
    "$(stale_of | grep /base:1.0)"
}

# republish-check --run --only-stale over nightly runs: the first runs every
# tag (no target is there), the next runs nothing, and after one source is
# re-pushed with new layers the next builds that tag alone, which the
# registry then holds current.
case_only_stale_runs() {
  up
  local run=$work/run
  image_list "$R/mirror" \
    "base|$R/base|1.0|linux/amd64,linux/arm64" \
    "base|$R/base|2.0|linux/amd64,linux/arm64" \
    "other|$R/base|1.0|linux/arm/v7" \
    "single|$R/plain|1.0|linux/amd64" >"$run/images.yaml"
  recording_client
  only_stale() {
    (cd "$run" && PATH="$work/bin:$PATH" "$checker" --run --only-stale "$@" \
      >"$work/only.out" 2>"$work/only.err" </dev/null)
  }
  # stale_of: the checker's verdict on every target, one a line.
  stale_of() {
    (cd "$run" && "$checker" --remote --stale images.yaml 2>&1 |
      grep -E '\[(current|stale)\]$' | sed 's/^[^ ]* note: //')
  }
  only_stale
  expect_eq "the first run's status" 0 "$?"
  expect_eq "the first run, of every tag, each named with why" "4 of 4 tags are not current; running them in stale/
  $R/mirror/base:1.0: stale: missing
  $R/mirror/base:2.0: stale: missing" \
    "$(head -n3 "$work/only.out")"
  expect_eq "the first run's builds" "4" "$(wc -l <"$work/calls")"
  expect_eq "its log in stale/" "Process started at: <T>
<T> | Image: base | Tag: 1.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: $R/mirror/base:1.0 | Duration: <D>
<T> | Image: base | Tag: 2.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: $R/mirror/base:2.0 | Duration: <D>
<T> | Image: other | Tag: 1.0 | Platforms: linux/arm/v7 | Pushed to: $R/mirror/other:1.0 | Duration: <D>
<T> | Image: single | Tag: 1.0 | Platforms: linux/amd64 | Pushed to: $R/mirror/single:1.0 | Duration: <D>
Build completed at: <T>
Total images built: 3
Total tags processed: 4
Total execution time: <D>" "$(normalized_log "$run/stale")"
  expect_eq "no log in the working directory" "" "$(cd "$run" && ls build_*.log 2>/dev/null)"

  expect_eq "after the first run" "$R/mirror/base:1.0 is current [current]
$R/mirror/base:2.0 is current [current]
$R/mirror/other:1.0 is current [current]
$R/mirror/single:1.0 is current [current]" "$(stale_of)"
  local before
  before=$(cat "$run"/stale/build_*.log)
  local asked
  asked=$(date +%s)
  only_stale --format prometheus
  expect_eq "with every tag current, the status" 0 "$?"
  local run_dir kind
  run_dir=$(cd "$run" && pwd -P)
  # A run of no tag, with its start, labelled by the service's directory.
  expect_eq "the metrics of a run of nothing" "republish_last_run_log_info{run=\"$run_dir\",log=\"stale/$(date -u +build_%Y%m%d.log)\"} 1
republish_last_run_start_timestamp_seconds{run=\"$run_dir\"} <S>
republish_last_run_completed{run=\"$run_dir\"} 1
republish_last_run_tags_processed{run=\"$run_dir\"} 0
republish_last_run_tags_built{run=\"$run_dir\"} 0
republish_last_run_tags_current{run=\"$run_dir\"} 4
republish_last_run_tags_failed{run=\"$run_dir\"} 0
$(for kind in generate build delete list other; do echo "republish_last_run_error_lines{run=\"$run_dir\",kind=\"$kind\"} 0"; done)
republish_last_run_verdict{run=\"$run_dir\"} 0
republish_check_status 0" "$(grep -v '^#' "$work/only.out" | sed 's/^\(republish_last_run_start_timestamp_seconds{[^}]*}\) .*/\1 <S>/')"
  local start
  start=$(sed -n 's/^republish_last_run_start_timestamp_seconds{[^}]*} \([0-9]*\).*/\1/p' "$work/only.out")
  [[ -n $start ]] && ((start >= asked && start <= $(date +%s))) ||
    fail "the start of the run of nothing is when it asked: $start, asked at $asked"
  expect_eq "stale/images.yaml lists no tag now" "0 0" \
    "$(grep -c 'tag:' "$run/stale/images.yaml") $(cd "$run/stale" && "$checker" images.yaml >/dev/null 2>&1; echo $?)"
  expect_eq "and the record says nothing ran" "none" "$(cat "$run/.republish-last-run")"
  expect_eq "nothing ran" "4 $before" "$(wc -l <"$work/calls") $(cat "$run"/stale/build_*.log)"
  only_stale --format json
  expect_eq "the JSON verdict of a run of nothing" "0 0 4 None" "$? $(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["status"], d["logs"][0]["tagsCurrent"], d["logs"][0]["run"])' "$work/only.out")"
  python3 "$here/../check/verdict_valid.py" "$here/../../schema/verdict.schema.json" "$work/only.out" >&2 ||
    fail "the schema refuses it"

  # base:2.0 re-pushed: an image of new layers for both its platforms.
  local ctx=$work/ctx
  mkdir -p "$ctx"
  printf 'rebuilt upstream\n' >"$ctx/new.txt"
  printf 'FROM scratch\nCOPY new.txt /new.txt\n' >"$ctx/Dockerfile"
  docker buildx build --push --provenance=false --sbom=false --platform linux/amd64,linux/arm64 \
    -t "$R/base:2.0" -f "$ctx/Dockerfile" "$ctx" >"$work/repush.out" 2>&1 ||
    fail "base:2.0 is re-pushed: $(tail -n3 "$work/repush.out")"
  expect_eq "after the re-push" "$R/mirror/base:2.0 is stale: layers differ (linux/amd64, linux/arm64) [stale]" \
    "$(stale_of | grep -v 'is current')"
  : >"$work/calls"
  only_stale
  expect_eq "the second run's status" 0 "$?"
  expect_eq "the second run" "1 of 4 tags are not current; running them in stale/" \
    "$(head -n1 "$work/only.out")"
  expect_eq "its one build" "buildx build --push --platform linux/amd64\\,linux/arm64 -t $R/mirror/base:2.0 -f Dockerfile.base:2.0 . " \
    "$(cat "$work/calls")"
  expect_eq "its list, the one tag" "docker buildx build --push --platform linux/amd64,linux/arm64 -t $R/mirror/base:2.0 -f Dockerfile.base:2.0 ." \
    "$(cd "$run/stale" && "$checker" --plan images.yaml | grep -v '^#')"
  expect_eq "the second run's lines in the log" "Process started at: <T>
<T> | Image: base | Tag: 2.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: $R/mirror/base:2.0 | Duration: <D>
Build completed at: <T>
Total images built: 1
Total tags processed: 1
Total execution time: <D>" "$(normalized_log "$run/stale" | sed -n '/^Process started at/h; /^Process started at/!H; ${x;p}')"
  same_layers "$R/mirror/base:2.0" "$R/base:2.0" "linux/amd64 linux/arm64"
  expect_eq "the registry then holds every target current" "$R/mirror/base:1.0 is current [current]
$R/mirror/base:2.0 is current [current]
$R/mirror/other:1.0 is current [current]
$R/mirror/single:1.0 is current [current]" "$(stale_of)"
  only_stale
  expect_eq "and the next run" "0 all 4 tags are current; nothing to run" "$? $(cat "$work/only.out")"
}

# The registry behind a login: one finding without the client's login, none
# after `docker login`, and the password never shown.
case_remote_login() {
  up
  local A=$REPUBLISH_AUTH_REGISTRY run=$work/run password
  password=$(cat "$REPUBLISH_AUTH_PASSWORD_FILE")
  image_list "$A/mirror" "base|$A/base|1.0|linux/amd64,linux/arm64" \
    "base|$A/base|2.0|linux/amd64" "plain|$A/plain|9.9|linux/amd64" >"$run/images.yaml"
  (cd "$run" && "$checker" --remote --stale images.yaml >"$work/out" 2>&1)
  expect_eq "without a login" "1 images.yaml: error: $A asks for a login and the Docker client has none for it (docker login $A) [registry-auth]" \
    "$? $(head -n1 "$work/out")"
  expect_eq "one finding for the registry" 0 "$(grep -c '\[source-missing\]' "$work/out")"
  docker login -u "$REPUBLISH_AUTH_USER" --password-stdin "$A" \
    <"$REPUBLISH_AUTH_PASSWORD_FILE" >"$work/login.out" 2>&1 ||
    fail "docker login: $(cat "$work/login.out")"
  (cd "$run" && "$checker" --remote --stale images.yaml >"$work/out" 2>&1)
  expect_eq "after docker login" "1 images.yaml:13:14: error: $A/plain:9.9 is not in $A: HTTP 404 MANIFEST_UNKNOWN [source-missing]" \
    "$? $(grep -F '[source-missing]' "$work/out")"
  expect_eq "the target repositories are not there yet" 2 "$(grep -c '\[target-repository-missing\]$' "$work/out")"
  expect_eq "a note on the digest of each tag whose source is there" 2 "$(grep -c ' \[digest\]$' "$work/out")"
  expect_eq "the targets are read too" 3 "$(grep -c 'is stale: missing \[stale\]$' "$work/out")"
  grep -qF -- "$password" "$work/out" && fail "the password shows"
  # The JSON is looked at only once it is known to be the checker's whole
  # verdict: one that crashed or printed nothing would hide no password.
  (cd "$run" && "$checker" --remote --insecure-registry "$A" --format json images.yaml \
    >"$work/verdict.json" 2>"$work/verdict.err")
  expect_eq "the JSON's status" 1 "$?"
  expect_eq "the JSON's finding" "source-missing" \
    "$(jq -r '[.findings[] | select(.severity == "error") | .name] | join(",")' "$work/verdict.json")"
  grep -qF -- "$password" "$work/verdict.json" "$work/verdict.err" && fail "the password shows in JSON"
  docker logout "$A" >/dev/null 2>&1
  printf '{"auths": {"%s": {"auth": "%s"}}}\n' "$A" "$(printf '%s:wrong' "$REPUBLISH_AUTH_USER" | base64 -w0)" \
    >"$DOCKER_CONFIG/config.json"
  (cd "$run" && "$checker" --remote images.yaml >"$work/out" 2>&1)
  expect_eq "a wrong password" "images.yaml: error: $A refused the Docker client's login (HTTP 401 UNAUTHORIZED) [registry-auth]" \
    "$(head -n1 "$work/out")"
}

# --new-tags on the real registry, seeded with more tags of base: the diff
# applied with patch -p1, the patched list run for real, and nothing new
# after it.
case_new_tags() {
  up
  local run=$work/run t
  for t in 2.1.0 2.2.0 2.3.0 2.3.1 2.4.0-rc.1 2.4.0-alpine 3.0.0; do
    skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
      "docker://$R/base:2.0" "docker://$R/base:$t" >/dev/null 2>&1 || fail "base:$t is seeded"
  done
  cat >"$run/images.yaml" <<YAML
target: $R/mirror
images:
  - name: base
    from: $R/base
    # The 2.x releases, the three highest.
    track:
      semver: '^2'
      exclude: '-'
      latest: 3
      platforms: [linux/amd64, linux/arm64]
    tags:
      - tag: "2.0"
        platforms: [linux/amd64, linux/arm64]
YAML
  cp "$run/images.yaml" "$work/before.yaml"
  (cd "$run" && "$checker" --remote --new-tags --diff >"$work/new.patch" 2>"$work/new.err")
  expect_eq "--diff's status" 0 "$?"
  expect_eq "its note" "images.yaml:6:5: note: base: 3 new tags: 2.2.0, 2.3.0, 2.3.1 [new-tags]" \
    "$(cat "$work/new.err")"
  printf '%s\n' "--- the diff on the real registry" >&2
  cat "$work/new.patch" >&2
  (cd "$run" && patch -p1 -s <"$work/new.patch") || fail "patch -p1 takes the diff"
  run_tool "$run"
  for t in 2.0 2.2.0 2.3.0 2.3.1; do
    expect_eq "mirror/base:$t is pushed" "linux/amd64 linux/arm64" "$(platforms "$R/mirror/base:$t")"
  done
  expect_eq "the run's totals" "1 images, 4 tags" \
    "$(grep -o 'Total images built: [0-9]*\|Total tags processed: [0-9]*' "$run"/build_*.log |
      sed 's/.*: //' | paste -sd' ' | awk '{print $1 " images, " $2 " tags"}')"
  (cd "$run" && "$checker" --remote --new-tags --diff >"$work/again.patch" 2>"$work/again.err")
  expect_eq "a second diff" "0 " "$? $(cat "$work/again.patch")"
  expect_eq "its note" "images.yaml:6:5: note: base: no new tags [new-tags]" "$(cat "$work/again.err")"
}


# digest_of REF: the Docker-Content-Digest the registry serves for REF.
digest_of() {
  local refHost refRepo refTag
  regSplit "$1"
  curl -fsSI -H "Accept: $REG_ACCEPT" "http://$refHost/v2/$refRepo/manifests/$refTag" |
    sed -n 's/^[Dd]ocker-[Cc]ontent-[Dd]igest: *\([^\r]*\).*/\1/p'
}

# verify_json FILE: each read-back tag of a --format json document, one a
# line: target, verified, reason, digestKept, digestChanges, and whether
# every platform's digest is the source's.
verify_json() {
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
for t in d["logs"][0]["verify"]["tags"]:
    same = all(p["source"] == p["target"] for p in t["platforms"])
    print(t["target"].split("/", 1)[1], t["verified"], t["reason"], t["digestKept"],
          ",".join(t["digestChanges"]) or "-", "same" if same else "differ")' "$1"
}

# An honest run with the default attestations off verifies (0), with the
# digests in JSON. A tag for all of its source's platforms, in the order of
# the source's index, keeps the source's very digest, as the note before the
# run said; a subset is a single image of the source's. After the run, a
# source re-pushed is "source moved", and a target overwritten by another
# image of the same platforms is other content.
case_verify_honest() {
  up
  local run=$work/run order
  index "$R/base:1.0"
  order=$(jq -r ".manifests[] | select(($attestation) | not) | .platform | $regPlatformJq" \
    "$work/index.json" | paste -sd,)
  image_list "$R/mirror" "base|$R/base|1.0|$order" "base|$R/base|2.0|linux/arm64" \
    >"$run/images.yaml"
  local kept
  kept=$(digest_of "$R/base:1.0")
  (cd "$run" && BUILDX_NO_DEFAULT_ATTESTATIONS=1 "$checker" --remote >"$work/remote.out" 2>&1)
  expect_eq "--remote's status" 0 "$?"
  expect_eq "the notes before the run" \
"$R/mirror/base:1.0 will keep the source's digest $kept [digest]
$R/mirror/base:2.0 will get a new digest (the source's is $(digest_of "$R/base:2.0")): one image for an index, subset [digest]" \
    "$(grep -F '[digest]' "$work/remote.out" | sed 's/^[^ ]* note: //')"
  (cd "$run" && "$checker" --remote images.yaml 2>&1 | grep -F "$R/mirror/base:1.0 will" |
    sed 's/^[^ ]* note: //') >"$work/remote-default.out"
  expect_eq "the note with the attestations on" \
    "$R/mirror/base:1.0 will get a new digest (the source's is $kept): attestations added, as BUILDX_NO_DEFAULT_ATTESTATIONS is not set [digest]" \
    "$(cat "$work/remote-default.out")"

  (cd "$run" && BUILDX_NO_DEFAULT_ATTESTATIONS=1 "$checker" --run --verify --format json \
    >"$work/run.json" 2>"$work/run.err" </dev/null)
  expect_eq "--run --verify's status on an honest run" 0 "$?"
  python3 "$here/../check/verdict_valid.py" "$here/../../schema/verdict.schema.json" \
    "$work/run.json" >&2 || fail "a document the schema refuses"
  expect_eq "the read-back" "mirror/base:1.0 True None True - same
mirror/base:2.0 True None False one image for an index,subset same" "$(verify_json "$work/run.json")"
  expect_eq "the target keeps the source's digest" "$kept $kept" \
    "$(digest_of "$R/mirror/base:1.0") $(python3 -c '
import json, sys
print(json.load(open(sys.argv[1]))["logs"][0]["verify"]["tags"][0]["targetDigest"])' "$work/run.json")"

  # The source re-pushed after the run; the target overwritten by an image
  # of other content for the same platforms.
  skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
    "docker://$R/base:1.0" "docker://$R/base:2.0" >/dev/null 2>&1 || fail "base:2.0 is re-pushed"
  mkdir -p "$work/other"
  printf 'other\n' >"$work/other/f"
  printf 'FROM scratch\nCOPY f /f\n' >"$work/other/Dockerfile"
  BUILDX_NO_DEFAULT_ATTESTATIONS=1 docker buildx build -q --push --platform "$order" \
    -t "$R/mirror/base:1.0" "$work/other" >/dev/null 2>&1 || fail "mirror/base:1.0 is overwritten"
  (cd "$run" && "$checker" --log --verify >"$work/log.out" 2>&1)
  expect_eq "--log --verify's status" 1 "$?"
  local log
  log=$(cd "$run" && ls build_*.log)
  expect_eq "the findings" "$log:2:1: error: target-content
$log:3:1: error: source-moved" \
    "$(sed -En 's/^([^ ]+) (error): .* \[([a-z-]+)\]$/\1 \2: \3/p' "$work/log.out")"
  grep -q "^$log:3:1: error: $R/mirror/base:2.0: not proven: source moved since the run ($R/base:2.0 now names other images" \
    "$work/log.out" || fail "the moved source's line: $(cat "$work/log.out")"
  expect_eq "the count" "Tags verified: 0 of 2 pushed" "$(grep '^Tags verified' "$work/log.out")"
}

# A client that exits 0 without pushing (mirror/base:2.0), and one that
# pushes to another tag (mirror/plain:1.0 to mirror/plain:elsewhere): plain
# --run judges the run good; --run --verify gives 1 and names those two tags
# alone.
case_verify_lying_client() {
  up
  local run=$work/run
  image_list "$R/mirror" "base|$R/base|1.0|linux/amd64,linux/arm64" \
    "base|$R/base|2.0|linux/amd64" "plain|$R/plain|1.0|linux/amd64" >"$run/images.yaml"
  cat >"$work/bin/docker" <<'WRAPPER'
#!/usr/bin/env bash
args=()
for arg in "$@"; do
  case $arg in
    */mirror/base:2.0) exit 0 ;;
    */mirror/plain:1.0) arg=${arg%:1.0}:elsewhere ;;
  esac
  args+=("$arg")
done
exec "$REAL_DOCKER" "${args[@]}"
WRAPPER
  chmod 0755 "$work/bin/docker"
  export REAL_DOCKER=$real_docker
  (cd "$run" && PATH="$work/bin:$PATH" "$checker" --run >"$work/plain.out" 2>&1 </dev/null)
  expect_eq "plain --run's status" 0 "$?"
  (cd "$run" && PATH="$work/bin:$PATH" "$checker" --run --verify >"$work/verify.out" 2>"$work/verify.err" </dev/null)
  expect_eq "--run --verify's status" 1 "$?"
  local log
  log=$(cd "$run" && ls build_*.log)
  # The log holds the plain run (lines 1-8) and then this one.
  expect_eq "the tags not proven" "$log:11:1: error: $R/mirror/base:2.0: not proven: missing (HTTP 404) [target-missing]
$log:12:1: error: $R/mirror/plain:1.0: not proven: missing (HTTP 404) [target-missing]" \
    "$(grep ' error: ' "$work/verify.out")"
  expect_eq "the proven one" "$log:10:1: $R/mirror/base:1.0: proven" \
    "$(grep ' note: ' "$work/verify.out" | sed -E 's/ note: / /; s/;.*//')"
  expect_eq "the count" "Tags verified: 1 of 3 pushed" "$(grep '^Tags verified' "$work/verify.out")"
  expect_eq "the run's judgement is still good" "Error lines: 0" "$(grep '^Error lines' "$work/verify.out")"
}

# A night whose client exits 0 without pushing mirror/base:2.0: run --verify
# gives 1; run --retry --verify reads the night's pushes back, builds that
# tag alone again with the real client and ends 0 with the retry read back;
# a second retry finds everything proven and builds nothing. With the
# registry gone, the pushed tag cannot be proven: nothing is built blind
# and the status is 1.
case_verify_retry() {
  up
  local run=$work/run log
  image_list "$R/mirror" "base|$R/base|1.0|linux/amd64" "base|$R/base|2.0|linux/amd64" \
    >"$run/images.yaml"
  cat >"$work/bin/docker" <<'WRAPPER'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$CALLS"
for arg in "$@"; do
  [ -n "${SKIP:-}" ] && [ "$arg" = "$SKIP" ] && exit 0
done
exec "$REAL_DOCKER" "$@"
WRAPPER
  chmod 0755 "$work/bin/docker"
  export REAL_DOCKER=$real_docker CALLS=$work/calls
  (cd "$run" && PATH="$work/bin:$PATH" SKIP="$R/mirror/base:2.0" "$checker" run --verify \
    >"$work/night.out" 2>&1 </dev/null)
  expect_eq "the night's status" 1 "$?"
  log=$(cd "$run" && ls build_*.log)
  grep -q "error: $R/mirror/base:2.0: not proven: missing" "$work/night.out" ||
    fail "the night names the missing tag: $(cat "$work/night.out")"

  : >"$CALLS"
  (cd "$run" && PATH="$work/bin:$PATH" "$checker" run --retry --verify \
    >"$work/retry.out" 2>"$work/retry.err" </dev/null)
  expect_eq "the retry's status" 0 "$?"
  expect_eq "what it runs and why" "0 tags failed in $log and 1 pushed are not proven; running them again in retry/
  $R/mirror/base:2.0: not proven: missing (HTTP 404)" "$(head -n2 "$work/retry.out")"
  expect_eq "retry/images.yaml holds that tag alone" '- tag: "2.0"' \
    "$(grep -o -- '- tag: .*' "$run/retry/images.yaml")"
  expect_eq "the client built that tag alone" "1 0" \
    "$(grep -c "mirror/base:2.0" "$CALLS") $(grep -c "mirror/base:1.0" "$CALLS")"
  expect_eq "the retry is read back" "Tags verified: 1 of 1 pushed" \
    "$(grep '^Tags verified' "$work/retry.out")"
  expect_eq "the target is there now" "linux/amd64" "$(layers "$R/mirror/base:2.0" linux/amd64 >/dev/null && echo linux/amd64)"
  expect_eq "the record names the retry" "log retry/$log" "$(cat "$run/.republish-last-run")"

  : >"$CALLS"
  (cd "$run" && PATH="$work/bin:$PATH" "$checker" run --retry --verify \
    >"$work/again.out" 2>"$work/again.err" </dev/null)
  expect_eq "again" "0 the last run, in retry/$log, was good, and the 1 tags it pushed are proven; nothing to retry" \
    "$? $(cat "$work/again.out")"
  expect_eq "again, nothing is built" 0 "$(wc -l <"$CALLS")"

  local pid
  pid=$(awk '$2 == "registry" { print $1 }' "$REPUBLISH_BUILDER_DIR/pids")
  kill "$pid"
  while curl -s -o /dev/null --max-time 1 "http://$R/v2/"; do sleep 0.1; done
  (cd "$run" && PATH="$work/bin:$PATH" "$checker" run --retry --verify \
    >"$work/gone.out" 2>"$work/gone.err" </dev/null)
  expect_eq "with the registry gone" "1 republish-check: the last run, in retry/$log, was good but not proven, and nothing of it can be retried: 1 pushed tags of it cannot be proven, and none is built blind" \
    "$? $(tail -n1 "$work/gone.err")"
  grep -qF "republish-check: retry/$log:2: $R/mirror/base:2.0: not known: not readable" "$work/gone.err" ||
    fail "the tag not known is named: $(cat "$work/gone.err")"
  expect_eq "with the registry gone, nothing is built" 0 "$(wc -l <"$CALLS")"
}

run_case builder "$case_name"
