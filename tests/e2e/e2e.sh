#!/usr/bin/env bash
# End-to-end runs of the built tool in a temp dir with a fake docker client.
# Usage: e2e.sh REPUBLISH FAKE_DOCKER CASE
set -u
umask 022

tool=$(realpath "$1")
fake=$(realpath "$2")
case_name=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_dir=$work/run
bin=$work/bin
mkdir -p "$run_dir" "$bin" "$work/calls"
cp "$fake" "$bin/docker"
cd "$run_dir" || exit 1

export TZ=UTC
export FAKE_CALLS=$work/calls
export FAKE_PLAN=$work/plan
: >"$FAKE_PLAN"

failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# expect_eq WHAT WANT GOT
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf -- '--- want\n%s\n--- got\n%s\n---\n' "$2" "$3" >&2
  fi
}

# run_tool [ENV...]: runs the tool in the run dir with bin first on PATH
# (unless PATH is given), saving its standard streams; its status must be 0.
run_tool() {
  env PATH="$bin:/usr/bin:/bin" /usr/bin/env "$@" "$tool" >"$work/stdout" 2>"$work/stderr" </dev/null
  local status=$?
  expect_eq "exit status" 0 "$status"
}

log_file() {
  local logs=(build_*.log)
  [ -f "${logs[0]}" ] || { fail "no build log in the working directory"; return; }
  [ "${#logs[@]}" -eq 1 ] || fail "more than one build log: ${logs[*]}"
  printf '%s\n' "${logs[0]}"
}

# The log with every timestamp replaced by <T> and every duration by <D>;
# the raw shapes are checked on the way.
normalized_log() {
  local log
  log=$(log_file) || return
  [ "$log" = "build_$(date -u +%Y%m%d).log" ] || fail "log name $log is not today's"
  sed -E \
    -e 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z /<T> /' \
    -e 's/(Process started at: |Build completed at: )[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/\1<T>/' \
    -e 's/(\| Duration: |^Total execution time: )([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ns|µs|ms|s)$/\1<D>/' \
    "$log"
}

calls() { cat "$work/calls/count" 2>/dev/null || echo 0; }
call_file() { cat "$work/calls/$1/$2"; }
left_dockerfiles() { find . -name 'Dockerfile*' -o -name '*:*' | grep -v '^./build_' | sort; }

images() { cat >images.yaml; }

completion() {
  printf 'Build completed at: <T>\nTotal images built: %s\nTotal tags processed: %s\nTotal execution time: <D>' "$1" "$2"
}

case_success() {
  images <<'EOF'
target: reg.example/mirror
images:
  - name: app
    tags:
      - tag: "1.0"
        platforms: [linux/amd64, linux/arm64]
      - tag: latest
        platforms:
          - linux/amd64
  - name: tool
    from: docker.io/library/busybox
    tags:
      - tag: 1.20
        platforms: [linux/arm/v7]
EOF
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Image: app | Tag: 1.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: reg.example/mirror/app:1.0 | Duration: <D>
<T> | Image: app | Tag: latest | Platforms: linux/amd64 | Pushed to: reg.example/mirror/app:latest | Duration: <D>
<T> | Image: tool | Tag: 1.20 | Platforms: linux/arm/v7 | Pushed to: reg.example/mirror/tool:1.20 | Duration: <D>
$(completion 2 3)" "$(normalized_log)"
  expect_eq "calls" 3 "$(calls)"
  expect_eq "argv of the first call" "docker
buildx
build
--push
--platform
linux/amd64,linux/arm64
-t
reg.example/mirror/app:1.0
-f
Dockerfile.app:1.0
." "$(call_file 1 argv)"
  expect_eq "first Dockerfile" "FROM app:1.0" "$(call_file 1 dockerfile)"
  expect_eq "Dockerfile from a source" "FROM docker.io/library/busybox:1.20" "$(call_file 3 dockerfile)"
  expect_eq "Dockerfile bytes" "$(printf 'FROM app:latest\n' | od -c)" "$(od -c <"$work/calls/2/dockerfile")"
  expect_eq "files left" "" "$(left_dockerfiles)"
  expect_eq "log mode" "644" "$(stat -c %a "$(log_file)")"
}

case_edge_values() {
  # An empty target, missing and empty platform lists, a name and tag given
  # twice, an image without tags.
  images <<'EOF'
images:
  - name: app
    from: src/app
    tags:
      - tag: v1
      - tag: v1
        platforms: []
  - name: empty
    tags: []
  - name: single
    tags:
      - {tag: x, platforms: [linux/s390x]}
EOF
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Image: app | Tag: v1 | Platforms:  | Pushed to: /app:v1 | Duration: <D>
<T> | Image: app | Tag: v1 | Platforms:  | Pushed to: /app:v1 | Duration: <D>
<T> | Image: single | Tag: x | Platforms: linux/s390x | Pushed to: /single:x | Duration: <D>
$(completion 2 3)" "$(normalized_log)"
  expect_eq "empty platform argument" "--platform

-t
/app:v1" "$(sed -n '5,8p' "$work/calls/1/argv")"
  expect_eq "second build of the same tag" "FROM src/app:v1" "$(call_file 2 dockerfile)"
}

case_not_found() {
  images <<'EOF'
target: t
images:
  - name: app
    tags:
      - {tag: "1", platforms: [linux/amd64]}
      - {tag: "2", platforms: [linux/amd64, linux/arm64]}
EOF
  local want="Process started at: <T>
<T> | Error building image app:1 for platforms linux/amd64: exec: \"docker\": executable file not found in \$PATH
<T> | Error building image app:2 for platforms linux/amd64,linux/arm64: exec: \"docker\": executable file not found in \$PATH
$(completion 0 2)"
  run_tool PATH=/nonexistent:/usr/bin/nothing-here
  expect_eq "log with docker missing from PATH" "$want" "$(normalized_log)"
  expect_eq "Dockerfile left behind" "FROM app:2" "$(cat Dockerfile.app:2)"
  rm -f build_*.log Dockerfile.*
  run_tool -u PATH
  expect_eq "log with PATH unset" "$want" "$(normalized_log)"
  rm -f build_*.log
  run_tool PATH=
  expect_eq "log with PATH empty" "$want" "$(normalized_log)"
  expect_eq "files left" "./Dockerfile.app:1
./Dockerfile.app:2" "$(left_dockerfiles)"
  expect_eq "calls" 0 "$(calls)"
}

case_relative_refused() {
  images <<'EOF'
images:
  - name: app
    tags: [{tag: "1"}]
EOF
  cp "$fake" ./docker
  mkdir sub && cp "$fake" sub/docker
  local want="Process started at: <T>
<T> | Error building image app:1 for platforms : exec: \"docker\": cannot run executable found relative to current directory
$(completion 0 1)"
  local path
  for path in ".:$bin" ":$bin" "sub:$bin" "$bin/../run:$bin"; do
    rm -f build_*.log
    run_tool PATH="$path"
    if [ "$path" = "$bin/../run:$bin" ]; then
      # An absolute directory is fine, even one that holds "..".
      expect_eq "log for PATH=$path" "Process started at: <T>
<T> | Image: app | Tag: 1 | Platforms:  | Pushed to: /app:1 | Duration: <D>
$(completion 1 1)" "$(normalized_log)"
    else
      expect_eq "log for PATH=$path" "$want" "$(normalized_log)"
    fi
  done
  expect_eq "calls" 1 "$(calls)"
}

case_exec_format() {
  images <<'EOF'
images:
  - name: app
    tags: [{tag: "1", platforms: [a]}]
EOF
  printf 'this is not a program\n' >"$bin/docker"
  chmod 755 "$bin/docker"
  run_tool PATH="$work//bin/"
  expect_eq "log" "Process started at: <T>
<T> | Error building image app:1 for platforms a: fork/exec $bin/docker: exec format error
$(completion 0 1)" "$(normalized_log)"
  expect_eq "Dockerfile left behind" "FROM app:1" "$(cat Dockerfile.app:1)"
}

case_exit_status() {
  # The first image fails once and then succeeds; the second fails every time.
  images <<'EOF'
target: t
images:
  - name: app
    tags:
      - {tag: bad, platforms: [p1]}
      - {tag: good, platforms: [p1]}
  - name: broken
    tags:
      - {tag: a, platforms: [p2]}
      - {tag: b, platforms: [p2]}
EOF
  printf 't/app:bad exit 3\nt/broken:a exit 1\nt/broken:b exit 255\n' >"$FAKE_PLAN"
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error building image app:bad for platforms p1: exit status 3
<T> | Image: app | Tag: good | Platforms: p1 | Pushed to: t/app:good | Duration: <D>
<T> | Error building image broken:a for platforms p2: exit status 1
<T> | Error building image broken:b for platforms p2: exit status 255
$(completion 1 4)" "$(normalized_log)"
  expect_eq "files left" "./Dockerfile.app:bad
./Dockerfile.broken:a
./Dockerfile.broken:b" "$(left_dockerfiles)"
  expect_eq "a failed tag's Dockerfile" "FROM broken:b" "$(cat Dockerfile.broken:b)"
}

case_signals() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: term}, {tag: kill}, {tag: int}, {tag: hup}, {tag: rt}]
EOF
  printf 't/app:term signal 15\nt/app:kill signal 9\nt/app:int signal 2\nt/app:hup signal 1\nt/app:rt signal 40\n' >"$FAKE_PLAN"
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error building image app:term for platforms : signal: terminated
<T> | Error building image app:kill for platforms : signal: killed
<T> | Error building image app:int for platforms : signal: interrupt
<T> | Error building image app:hup for platforms : signal: hangup
<T> | Error building image app:rt for platforms : signal: signal 40
$(completion 0 5)" "$(normalized_log)"
}

case_write_failure() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: full}, {tag: fine}]
EOF
  ln -s /dev/full Dockerfile.app:full
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error generating Dockerfile for app:full: write Dockerfile.app:full: no space left on device
<T> | Image: app | Tag: fine | Platforms:  | Pushed to: t/app:fine | Duration: <D>
$(completion 1 2)" "$(normalized_log)"
  expect_eq "calls" 1 "$(calls)"
  expect_eq "the build that ran" "t/app:fine" "$(sed -n 8p "$work/calls/1/argv")"
}

case_remove_failure() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: "1"}]
EOF
  printf 't/app:1 dir-dockerfile\n' >"$FAKE_PLAN"
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Image: app | Tag: 1 | Platforms:  | Pushed to: t/app:1 | Duration: <D>
<T> | Error deleting Dockerfile Dockerfile.app:1: remove Dockerfile.app:1: directory not empty
$(completion 1 1)" "$(normalized_log)"
}

case_descriptors() {
  images <<'EOF'
images:
  - name: app
    tags: [{tag: "1"}]
EOF
  # A descriptor the tool inherits passes on; none of its own files does.
  run_tool bash -c 'exec 7>"$0"; exec "$@"' "$work/inherited"
  local fds
  fds=$(call_file 1 fds)
  expect_eq "standard input" "0 /dev/null" "$(grep '^0 ' <<<"$fds")"
  expect_eq "inherited descriptor" "7 $work/inherited" "$(grep '^7 ' <<<"$fds")"
  expect_eq "standard output" "1 $work/stdout" "$(grep '^1 ' <<<"$fds")"
  expect_eq "standard error" "2 $work/stderr" "$(grep '^2 ' <<<"$fds")"
  expect_eq "the tool's own files in the child" "" \
    "$(grep -E "build_|images\.yaml|Dockerfile|zoneinfo|localtime|^[3-6] /dev/null" <<<"$fds")"
}

case_signal_dispositions() {
  images <<'EOF'
images:
  - name: app
    tags: [{tag: "1"}]
EOF
  # The child's ignored set and mask must be exactly what a direct child
  # of the same parent gets: nothing reset, nothing added.
  local sibling
  sibling=$(grep -E '^Sig(Ign|Blk):' /proc/self/status)
  run_tool
  expect_eq "signal state" "$sibling" "$(call_file 1 status)"
  rm -f build_*.log
  (
    trap '' HUP INT
    run_tool
    exit "$failures"
  ) || failures=$((failures + 1))
  sibling=$(trap '' HUP INT; grep -E '^Sig(Ign|Blk):' /proc/self/status)
  expect_eq "signal state with hang-up and interrupt ignored" "$sibling" "$(call_file 2 status)"
}

case_standard_streams() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: "1"}, {tag: "2"}]
EOF
  printf 't/app:2 exit 1\n' >"$FAKE_PLAN"
  run_tool
  expect_eq "standard output" "out t/app:1
out t/app:2" "$(cat "$work/stdout")"
  expect_eq "standard error" "err t/app:1
err t/app:2" "$(cat "$work/stderr")"
  : >images.yaml
  rm -f build_*.log
  run_tool
  expect_eq "standard output without builds" "" "$(cat "$work/stdout")"
  expect_eq "standard error without builds" "" "$(cat "$work/stderr")"
}

case_missing_list() {
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error reading YAML file: open images.yaml: no such file or directory" "$(normalized_log)"
}

case_list_is_directory() {
  mkdir images.yaml
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error reading YAML file: read images.yaml: is a directory" "$(normalized_log)"
}

case_parse_error() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: latest
EOF
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error parsing YAML: yaml: unmarshal errors:
  line 4: cannot unmarshal !!str \`latest\` into []main.Tag" "$(normalized_log)"
  printf 'target: [\n' >images.yaml
  rm -f build_*.log
  run_tool
  expect_eq "log of a syntax error" "Process started at: <T>
<T> | Error parsing YAML: yaml: line 2: did not find expected node content" "$(normalized_log)"
  expect_eq "calls" 0 "$(calls)"
}

case_log_not_writable() {
  images <<'EOF'
images:
  - name: app
    tags: [{tag: "1"}]
EOF
  local day
  day=$(date -u +%Y%m%d)
  mkdir "build_$day.log"
  run_tool
  [ "$day" = "$(date -u +%Y%m%d)" ] || { echo "the day changed during the run; not judged"; exit 0; }
  expect_eq "standard error" "Error opening log file: open build_$day.log: is a directory" \
    "$(cat "$work/stderr")"
  expect_eq "standard output" "" "$(cat "$work/stdout")"
  expect_eq "calls" 0 "$(calls)"
  expect_eq "files left" "" "$(left_dockerfiles)"
}

case_path_escape() {
  images <<'EOF'
target: t
images:
  - name: /../../escaped
    tags: [{tag: "1"}]
  - name: /../inside
    tags: [{tag: "1"}]
EOF
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error generating Dockerfile for /../../escaped:1: open ../escaped:1: path escapes the working directory
<T> | Image: /../inside | Tag: 1 | Platforms:  | Pushed to: t//../inside:1 | Duration: <D>
$(completion 1 2)" "$(normalized_log)"
  expect_eq "file outside the working directory" "" "$(ls "$work" | grep escaped)"
  expect_eq "calls" 1 "$(calls)"
  expect_eq "Dockerfile of a name that stays inside" "inside:1" "$(sed -n 10p "$work/calls/1/argv")"
}

case_paths_in_subdirectories() {
  images <<'EOF'
target: t
images:
  - name: library/app
    tags: [{tag: "1"}]
  - name: a/../b
    tags: [{tag: "1"}]
  - name: ""
    tags: [{tag: /..}]
  - name: present/app
    tags: [{tag: "2"}]
EOF
  mkdir Dockerfile.present
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error generating Dockerfile for library/app:1: open Dockerfile.library/app:1: no such file or directory
<T> | Image: a/../b | Tag: 1 | Platforms:  | Pushed to: t/a/../b:1 | Duration: <D>
<T> | Error generating Dockerfile for :/..: open .: is a directory
<T> | Image: present/app | Tag: 2 | Platforms:  | Pushed to: t/present/app:2 | Duration: <D>
$(completion 2 4)" "$(normalized_log)"
  expect_eq "cleaned Dockerfile path" "b:1" "$(sed -n 10p "$work/calls/1/argv")"
  expect_eq "Dockerfile in a subdirectory" "Dockerfile.present/app:2" "$(sed -n 10p "$work/calls/2/argv")"
  expect_eq "files left" "./Dockerfile.present" "$(left_dockerfiles)"
}

case_two_runs_one_day() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: "1"}]
EOF
  run_tool
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Image: app | Tag: 1 | Platforms:  | Pushed to: t/app:1 | Duration: <D>
$(completion 1 1)
Process started at: <T>
<T> | Image: app | Tag: 1 | Platforms:  | Pushed to: t/app:1 | Duration: <D>
$(completion 1 1)" "$(normalized_log)"
}

case_empty_list() {
  local list
  for list in "" "# only a comment" "images: []" "---"; do
    printf '%s\n' "$list" >images.yaml
    rm -f build_*.log
    run_tool
    expect_eq "log for images.yaml '$list'" "Process started at: <T>
$(completion 0 0)" "$(normalized_log)"
  done
}

if ! declare -F "case_$case_name" >/dev/null; then
  echo "unknown case: $case_name" >&2
  exit 2
fi
"case_$case_name"
if [ "$failures" -ne 0 ]; then
  echo "e2e $case_name: $failures check(s) failed" >&2
  exit 1
fi
echo "e2e $case_name: ok"
