#!/usr/bin/env bash
# End-to-end runs of the built tool in a temp dir with a fake docker client.
# Usage: e2e.sh REPUBLISH FAKE_DOCKER CASE
set -u
umask 022
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cases.sh"

tool=$(realpath "$1")
fake=$(realpath "$2")
case_name=$3

# Cases that mount a small tmpfs run in a mount namespace of their own, so
# that no mount outlives them.
case $case_name in
write_failure | torn_log_full_disk)
  if [ -z "${E2E_MOUNT_NS:-}" ]; then
    exec env E2E_MOUNT_NS=1 unshare --mount --propagation private bash "$0" "$@"
  fi
  ;;
esac

work=$(mktemp -d)
mounts=()
trap 'cd /; for m in "${mounts[@]}"; do umount "$m"; done; rm -rf "$work"' EXIT
run_dir=$work/run
bin=$work/bin
mkdir -p "$run_dir" "$bin" "$work/calls"
cp "$fake" "$bin/docker"
cd "$run_dir" || exit 1

export TZ=UTC
export FAKE_CALLS=$work/calls
export FAKE_PLAN=$work/plan
: >"$FAKE_PLAN"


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

# small_tmpfs DIR SIZE: mounts a tmpfs of SIZE on DIR (made if missing).
small_tmpfs() {
  mkdir -p "$1" || return 1
  mount -t tmpfs -o "size=$2" tmpfs "$1" || { fail "cannot mount a tmpfs on $1"; return 1; }
  mounts+=("$1")
}

# Waits for the next day when fewer than 30 seconds are left of this one,
# so that a case that names the day's log cannot see the day change.
away_from_midnight() {
  local left=$((86400 - $(date -u +%s) % 86400))
  if [ "$left" -le 30 ]; then
    echo "waiting ${left}s for the day to change"
    sleep "$((left + 1))"
  fi
}

# The tool's address space cannot be limited when it carries the address
# sanitizer's shadow memory.
sanitized() { grep -q __asan_init "$tool"; }

# NUL bytes shown as <NUL>, for texts that a shell variable cannot hold.
show_nul() { sed 's/\x00/<NUL>/g'; }

# N bytes of x.
big_text() { head -c "$1" /dev/zero | tr '\0' x; }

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

# A "track" key changes nothing a run does, whatever it holds: the same
# calls, Dockerfiles and log as the list without it.
case_track_is_skipped() {
  local plain='target: reg.example/mirror
images:
  - name: app
    tags:
      - tag: "1.0"
        platforms: [linux/amd64, linux/arm64]
  - name: tool
    tags:
      - tag: 1.20
        platforms: [linux/arm/v7]'
  printf '%s\n' "$plain" >images.yaml
  run_tool
  local want_log want_calls
  want_log=$(normalized_log)
  want_calls=$(for n in 1 2; do call_file "$n" argv; call_file "$n" dockerfile; done)
  rm -rf build_*.log "$work/calls" && mkdir "$work/calls"
  printf '%s\n' "$plain" | sed -e '/- name: app/a\    track: {match: "(", semver: nonsense, latest: -1}' \
    -e '/- name: tool/a\    track: !!binary "***"\n    track: [&t {tags: [x]}, *t]' >images.yaml
  grep -q 'track: !!binary' images.yaml || fail "the list holds the track keys"
  run_tool
  expect_eq "the log with track" "$want_log" "$(normalized_log)"
  expect_eq "the calls with track" "$want_calls" \
    "$(for n in 1 2; do call_file "$n" argv; call_file "$n" dockerfile; done)"
  expect_eq "no more calls" 2 "$(calls)"
  expect_eq "nothing on the standard streams but the client's" "$(cat "$work/stdout")" \
    "$(printf 'out reg.example/mirror/app:1.0\nout reg.example/mirror/tool:1.20')"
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
  - name: disk/app
    tags: [{tag: full}]
  - name: app
    tags: [{tag: fine}]
EOF
  # A Dockerfile.* directory on a full disk: the file is created, its write
  # fails.
  small_tmpfs "$run_dir/Dockerfile.disk" 16k || return
  head -c 16384 /dev/zero >Dockerfile.disk/fill 2>/dev/null
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error generating Dockerfile for disk/app:full: write Dockerfile.disk/app:full: no space left on device
<T> | Image: app | Tag: fine | Platforms:  | Pushed to: t/app:fine | Duration: <D>
$(completion 1 2)" "$(normalized_log)"
  expect_eq "calls" 1 "$(calls)"
  expect_eq "the build that ran" "t/app:fine" "$(sed -n 8p "$work/calls/1/argv")"
  [ ! -e Dockerfile.disk/app:full ] || fail "the Dockerfile whose write failed was left"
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
  # of the same parent gets: nothing reset, nothing added. The tool itself
  # ignores broken pipes and the file size limit.
  local sibling
  sibling=$(grep -E '^Sig(Ign|Blk):' /proc/self/status)
  run_tool
  expect_eq "signal state" "$sibling" "$(call_file 1 status)"
  expect_eq "the tool ignores broken pipe and file size limit" "1 1" \
    "$(ignores "$(call_file 1 parent_status)" 13) $(ignores "$(call_file 1 parent_status)" 25)"
  expect_eq "the child does not" "0 0" \
    "$(ignores "$(call_file 1 status)" 13) $(ignores "$(call_file 1 status)" 25)"
  rm -f build_*.log
  (
    trap '' HUP INT PIPE XFSZ
    run_tool
    exit "$failures"
  ) || failures=$((failures + 1))
  sibling=$(trap '' HUP INT PIPE XFSZ; grep -E '^Sig(Ign|Blk):' /proc/self/status)
  expect_eq "signal state with hang-up, interrupt, broken pipe and file size limit ignored" \
    "$sibling" "$(call_file 2 status)"
  expect_eq "the child ignores what the tool was started ignoring" "1 1" \
    "$(ignores "$(call_file 2 status)" 13) $(ignores "$(call_file 2 status)" 25)"
}

# ignores STATUS_LINES N: 1 when the SigIgn mask holds signal N, else 0.
ignores() {
  local mask
  mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' <<<"$1")
  echo $(((16#$mask >> ($2 - 1)) & 1))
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
  away_from_midnight
  day=$(date -u +%Y%m%d)
  mkdir "build_$day.log"
  run_tool
  [ "$day" = "$(date -u +%Y%m%d)" ] || fail "the day changed during the run"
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
<T> | Error generating Dockerfile for /../inside:1: open inside:1: path does not start with Dockerfile.
$(completion 0 2)" "$(normalized_log)"
  expect_eq "file outside the working directory" "" "$(ls "$work" | grep escaped)"
  expect_eq "file of a name that stays inside" "" "$(ls | grep inside)"
  expect_eq "calls" 0 "$(calls)"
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
<T> | Error generating Dockerfile for a/../b:1: open b:1: path does not start with Dockerfile.
<T> | Error generating Dockerfile for :/..: open .: is a directory
<T> | Image: present/app | Tag: 2 | Platforms:  | Pushed to: t/present/app:2 | Duration: <D>
$(completion 1 4)" "$(normalized_log)"
  expect_eq "calls" 1 "$(calls)"
  expect_eq "Dockerfile in a subdirectory" "Dockerfile.present/app:2" "$(sed -n 10p "$work/calls/1/argv")"
  expect_eq "files left" "./Dockerfile.present" "$(left_dockerfiles)"
}

case_dockerfile_only() {
  # Tags and names that clean to the day's log or to images.yaml, and links
  # at a Dockerfile's path: nothing but Dockerfiles is written or removed.
  local day log
  away_from_midnight
  day=$(date -u +%Y%m%d)
  log=build_$day.log
  printf 'an earlier run\n' >"$log"
  images <<EOF
target: t
images:
  - name: a
    tags:
      - tag: /../$log
      - tag: /../images.yaml
      - tag: linked
      - tag: dangling
  - name: a/../b
    tags: [{tag: "1.0"}]
  - name: lib/x
    tags:
      - tag: /../images.yaml
      - tag: /../$log
  - name: elsewhere/app
    tags: [{tag: "1"}]
EOF
  cp images.yaml "$work/images.before"
  printf 'precious\n' >"$work/target"
  ln -s "$work/target" Dockerfile.a:linked
  ln -s "$work/nowhere" Dockerfile.a:dangling
  mkdir "$work/elsewhere"
  ln -s "$work/elsewhere" Dockerfile.elsewhere
  # A link to the working directory itself, which a ".." after it would
  # lead back out of.
  ln -s . Dockerfile.lib
  run_tool
  [ "$day" = "$(date -u +%Y%m%d)" ] || fail "the day changed during the run"
  expect_eq "log" "an earlier run
Process started at: <T>
<T> | Error generating Dockerfile for a:/../$log: open $log: path does not start with Dockerfile.
<T> | Error generating Dockerfile for a:/../images.yaml: open images.yaml: path does not start with Dockerfile.
<T> | Error generating Dockerfile for a:linked: open Dockerfile.a:linked: too many levels of symbolic links
<T> | Error generating Dockerfile for a:dangling: open Dockerfile.a:dangling: too many levels of symbolic links
<T> | Error generating Dockerfile for a/../b:1.0: open b:1.0: path does not start with Dockerfile.
<T> | Error generating Dockerfile for lib/x:/../images.yaml: open Dockerfile.lib/images.yaml: the name or tag holds a .. element
<T> | Error generating Dockerfile for lib/x:/../$log: open Dockerfile.lib/$log: the name or tag holds a .. element
<T> | Error generating Dockerfile for elsewhere/app:1: open Dockerfile.elsewhere/app:1: too many levels of symbolic links
$(completion 0 8)" "$(normalized_log)"
  cmp -s images.yaml "$work/images.before" || fail "images.yaml changed"
  expect_eq "a linked Dockerfile's target" "precious" "$(cat "$work/target")"
  [ ! -e "$work/nowhere" ] || fail "a dangling link's target was made"
  [ ! -e b:1.0 ] || fail "b:1.0 was written"
  expect_eq "calls" 0 "$(calls)"
  expect_eq "files made in the linked directory" "" "$(ls "$work/elsewhere")"
}

case_link_in_the_way() {
  # What one pull request to a repository the run works in can carry: a
  # link to "." beside the list, which makes Dockerfile.lib:/images.yaml
  # the list itself and Dockerfile.lib:/<log> the day's log, and a link out
  # of the working directory, which makes Dockerfile.x:/victim a file
  # outside. Each such tag fails, and every build that runs succeeds, so
  # that a Dockerfile written through a link would also be removed.
  away_from_midnight
  local day log
  day=$(date -u +%Y%m%d)
  log=build_$day.log
  printf 'an earlier run\n' >"$log"
  mkdir "$work/outside"
  printf 'outside\n' >"$work/outside/victim"
  images <<EOF
target: t
images:
  - name: lib
    tags: [{tag: /images.yaml}, {tag: /$log}]
  - name: x
    tags: [{tag: /victim}, {tag: /new}]
  - name: real/app
    tags: [{tag: "1"}]
EOF
  ln -s . 'Dockerfile.lib:'
  ln -s ../outside 'Dockerfile.x:'
  mkdir Dockerfile.real
  cp images.yaml "$work/images.before"
  cp "$log" "$work/log.before"
  run_tool
  [ "$day" = "$(date -u +%Y%m%d)" ] || fail "the day changed during the run"
  expect_eq "log" "an earlier run
Process started at: <T>
<T> | Error generating Dockerfile for lib:/images.yaml: open Dockerfile.lib:/images.yaml: too many levels of symbolic links
<T> | Error generating Dockerfile for lib:/$log: open Dockerfile.lib:/$log: too many levels of symbolic links
<T> | Error generating Dockerfile for x:/victim: open Dockerfile.x:/victim: too many levels of symbolic links
<T> | Error generating Dockerfile for x:/new: open Dockerfile.x:/new: too many levels of symbolic links
<T> | Image: real/app | Tag: 1 | Platforms:  | Pushed to: t/real/app:1 | Duration: <D>
$(completion 1 5)" "$(normalized_log)"
  cmp -s images.yaml "$work/images.before" || fail "images.yaml changed"
  expect_eq "the log's earlier bytes" "$(od -c <"$work/log.before")" \
    "$(head -c "$(stat -c %s "$work/log.before")" "$log" | od -c)"
  expect_eq "the file outside" "outside" "$(cat "$work/outside/victim")"
  expect_eq "files made outside" "victim" "$(ls "$work/outside")"
  expect_eq "calls" 1 "$(calls)"
  expect_eq "the Dockerfile in a real directory" "FROM real/app:1" "$(call_file 1 dockerfile)"
  expect_eq "files left" "./Dockerfile.lib:
./Dockerfile.real
./Dockerfile.x:" "$(left_dockerfiles)"
}

case_out_of_memory() {
  if sanitized; then
    echo "skipped: the address sanitizer's shadow memory does not fit an address space limit" >&2
    exit 77
  fi
  # An image list that never ends.
  ln -s /dev/zero images.yaml
  run_tool prlimit --as=$((512 << 20))
  expect_eq "log of an endless list" "Process started at: <T>
<T> | Error reading YAML file: read images.yaml: cannot allocate memory" "$(normalized_log)"
  rm -f images.yaml build_*.log

  # The first build leaves the tool 2 MiB of address space: a 10 MiB text
  # can no longer be built, while short ones still can. A fixed mmap
  # threshold has the C library hand large blocks back when freed, so that
  # none is left over for reuse.
  {
    printf 'target: t\nimages:\n'
    printf '  - name: a\n    tags: [{tag: "1"}]\n'
    printf '  - name: big\n    from: %s\n    tags: [{tag: "1"}]\n' "$(big_text 10485760)"
    printf '  - name: wide\n    tags: [{tag: "1", platforms: [%s]}]\n' "$(big_text 10485760)"
    printf '  - name: d\n    tags: [{tag: "1", platforms: [p]}]\n'
  } >images.yaml
  printf 't/a:1 squeeze-parent 2097152\n' >"$FAKE_PLAN"
  run_tool GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072
  # The platform list of wide cannot be formed, so neither can its line:
  # a fixed line stands in for it.
  expect_eq "log of builds after memory ran short" "Process started at: <T>
<T> | Image: a | Tag: 1 | Platforms:  | Pushed to: t/a:1 | Duration: <D>
<T> | Error generating Dockerfile for big:1: cannot allocate memory
<T> | Error: a log line could not be formed: cannot allocate memory
<T> | Image: d | Tag: 1 | Platforms: p | Pushed to: t/d:1 | Duration: <D>
$(completion 2 4)" "$(normalized_log)"
  expect_eq "calls" 2 "$(calls)"
  expect_eq "files left" "./Dockerfile.wide:1" "$(left_dockerfiles)"
  expect_eq "the Dockerfile of the tag without a command" "FROM wide:1" "$(cat Dockerfile.wide:1)"
}

case_list_past_its_bound() {
  # A sparse file one byte past the bound of 1 GiB: refused by its size,
  # without a read.
  truncate -s $(((1 << 30) + 1)) images.yaml
  run_tool
  expect_eq "log of a list past the bound" "Process started at: <T>
<T> | Error reading YAML file: read images.yaml: file too large" "$(normalized_log)"
  rm -f images.yaml build_*.log

  # The programs built with a bound of 64 KiB: a list of exactly that size
  # is read, one byte more is not, nor a pipe or a device that goes on.
  local tool=$SMALL_BOUND_TOOL
  { printf 'images: []\n'; head -c $((65536 - 12)) /dev/zero | tr '\0' '#'; printf '\n'; } >images.yaml
  run_tool
  expect_eq "log of a list at the bound" "Process started at: <T>
$(completion 0 0)" "$(normalized_log)"
  rm -f build_*.log
  printf '\n' >>images.yaml
  run_tool
  expect_eq "log of a list a byte past the bound" "Process started at: <T>
<T> | Error reading YAML file: read images.yaml: file too large" "$(normalized_log)"
  rm -f images.yaml build_*.log
  mkfifo images.yaml
  timeout 20 yes 'a: b' >images.yaml 2>/dev/null &
  local writer=$!
  run_tool
  wait "$writer"
  expect_eq "log of a pipe that goes on" "Process started at: <T>
<T> | Error reading YAML file: read images.yaml: file too large" "$(normalized_log)"
  rm -f images.yaml build_*.log
  ln -s /dev/zero images.yaml
  run_tool
  expect_eq "log of a device that goes on" "Process started at: <T>
<T> | Error reading YAML file: read images.yaml: file too large" "$(normalized_log)"
}

case_decode_out_of_memory() {
  if sanitized; then
    echo "skipped: the address sanitizer's shadow memory does not fit an address space limit" >&2
    exit 77
  fi
  { printf 'target: '; big_text 100000000; printf '\nimages: []\n'; } >images.yaml
  run_tool prlimit --as=$((250 << 20))
  expect_eq "log" "Process started at: <T>
<T> | Error parsing YAML: yaml: out of memory" "$(normalized_log)"
}

case_torn_log() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: "1"}, {tag: "2"}, {tag: "3"}]
EOF
  # Room for the start line (41 bytes) and ten more: the first build line
  # is cut after its date. The fake docker lifts the limit for itself.
  run_tool prlimit --fsize=51:unlimited
  local log
  log=$(log_file) || return
  expect_eq "log size under the limit" 51 "$(stat -c %s "$log")"
  expect_eq "calls under the limit" 3 "$(calls)"
  expect_eq "files left under the limit" "" "$(left_dockerfiles)"
  local date
  date=$(sed -n '1s/^Process started at: \(.\{10\}\).*/\1/p' "$log")
  run_tool
  expect_eq "log after the limit is gone" "Process started at: <T>
$date
Process started at: <T>
<T> | Image: app | Tag: 1 | Platforms:  | Pushed to: t/app:1 | Duration: <D>
<T> | Image: app | Tag: 2 | Platforms:  | Pushed to: t/app:2 | Duration: <D>
<T> | Image: app | Tag: 3 | Platforms:  | Pushed to: t/app:3 | Duration: <D>
$(completion 1 3)" "$(normalized_log)"
}

case_torn_log_full_disk() {
  # The whole working directory on an 8 KiB disk: images.yaml takes one
  # page and the log the other, so every Dockerfile write fails until the
  # log's page is full and its last line is cut.
  local disk=$work/disk
  small_tmpfs "$disk" 8k || return
  cd "$disk" || return
  {
    printf 'target: t\nimages:\n  - name: app\n    tags:\n'
    for i in $(seq 10 99); do printf '      - tag: "%s"\n' "$i"; done
  } >images.yaml
  run_tool
  local log
  log=$(log_file) || return
  expect_eq "log size on the full disk" 4096 "$(stat -c %s "$log")"
  expect_eq "calls on the full disk" 0 "$(calls)"
  local first
  first=$(normalized_log)
  [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" != '\n' ] || fail "the log's last line was not cut"
  mount -o remount,size=1m "$disk" || { fail "cannot grow the disk"; return; }
  run_tool
  expect_eq "log after space was freed" "$first
Process started at: <T>" "$(normalized_log | head -n "$(($(printf '%s\n' "$first" | wc -l) + 1))")"
  expect_eq "calls after space was freed" 90 "$(calls)"
  expect_eq "the last lines" "<T> | Image: app | Tag: 99 | Platforms:  | Pushed to: t/app:99 | Duration: <D>
$(completion 1 90)" "$(normalized_log | tail -n 5)"
  expect_eq "files left" "" "$(left_dockerfiles)"
}

case_log_reader_leaves() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: "1"}, {tag: "2"}, {tag: "3"}]
EOF
  # The log is a FIFO whose one reader takes the start line and goes.
  local day
  away_from_midnight
  day=$(date -u +%Y%m%d)
  mkfifo "build_$day.log"
  (IFS= read -r line <"build_$day.log" && printf '%s\n' "$line" >"$work/first_line") &
  local reader=$!
  run_tool
  wait "$reader"
  [ "$day" = "$(date -u +%Y%m%d)" ] || fail "the day changed during the run"
  expect_eq "the line read" "Process started at: <T>" \
    "$(sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$/<T>/' "$work/first_line")"
  expect_eq "calls" 3 "$(calls)"
  expect_eq "files left" "" "$(left_dockerfiles)"
}

case_nul_bytes() {
  images <<'EOF'
target: reg
images:
  - name: x
    tags: [{tag: "a\0b"}]
  - name: y
    from: "src\0evil"
    tags: [{tag: "1"}]
  - name: z
    tags: [{tag: t, platforms: ["p\0q"]}]
EOF
  run_tool
  expect_eq "log" "Process started at: <T>
<T> | Error generating Dockerfile for x:a<NUL>b: open Dockerfile.x:a<NUL>b: invalid argument
<T> | Image: y | Tag: 1 | Platforms:  | Pushed to: reg/y:1 | Duration: <D>
<T> | Error building image z:t for platforms p<NUL>q: fork/exec $bin/docker: invalid argument
$(completion 1 3)" "$(normalized_log | show_nul)"
  expect_eq "a Dockerfile from a source holding a NUL" "FROM src<NUL>evil:1" \
    "$(show_nul <"$work/calls/1/dockerfile")"
  expect_eq "files left" "./Dockerfile.z:t" "$(left_dockerfiles)"
  expect_eq "calls" 1 "$(calls)"

  rm -f build_*.log Dockerfile.*
  images <<'EOF'
target: "reg\0evil"
images:
  - name: w
    tags: [{tag: "1"}]
EOF
  run_tool
  expect_eq "log of a target holding a NUL" "Process started at: <T>
<T> | Error building image w:1 for platforms : fork/exec $bin/docker: invalid argument
$(completion 0 1)" "$(normalized_log | show_nul)"
  expect_eq "the Dockerfile of the build that never started" "FROM w:1" "$(cat Dockerfile.w:1)"
  expect_eq "calls after a target holding a NUL" 1 "$(calls)"
}

# A name, source or tag holding a line break is refused: the Dockerfile
# would be more than its one line, and the tag's error line stays one line,
# so a tag cannot write a build line of its own into the log.
case_line_breaks() {
  images <<'EOF'
target: reg
images:
  - name: app
    from: "alpine\nRUN echo pwned\nLABEL x="
    tags: [{tag: "1.0", platforms: [linux/amd64]}]
  - name: ok
    tags:
      - tag: "1\n2026-01-01T00:00:00Z | Image: ok | Tag: 9 | Platforms:  | Pushed to: reg/ok:9 | Duration: 1s"
      - tag: "2\r"
      - tag: "3\u2028"
      - tag: "4"
  - name: "n\x85m"
    from: src
    tags: [{tag: "1"}]
EOF
  run_tool
  # Only the one build's client says anything.
  expect_eq "standard streams" "out reg/ok:4 err reg/ok:4" \
    "$(cat "$work/stdout") $(cat "$work/stderr")"
  expect_eq "log" "Process started at: <T>
<T> | Error generating Dockerfile for app:1.0: the source holds a line break
<T> | Error generating Dockerfile for ok:1\\n2026-01-01T00:00:00Z | Image: ok | Tag: 9 | Platforms:  | Pushed to: reg/ok:9 | Duration: 1s: the tag holds a line break
<T> | Error generating Dockerfile for ok:2\\r: the tag holds a line break
<T> | Error generating Dockerfile for ok:3\\u2028: the tag holds a line break
<T> | Image: ok | Tag: 4 | Platforms:  | Pushed to: reg/ok:4 | Duration: <D>
<T> | Error generating Dockerfile for n\\u0085m:1: the name holds a line break
$(completion 1 6)" "$(normalized_log)"
  expect_eq "calls" 1 "$(calls)"
  expect_eq "the one Dockerfile" "FROM ok:4" "$(cat "$work/calls/1/dockerfile")"
  expect_eq "files left" "" "$(left_dockerfiles)"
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

# wait_for FILE: up to five seconds for FILE to appear; fails when it does not.
wait_for() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

case_termination_of_the_tool_alone_or_its_group() {
  images <<'EOF'
target: t
images:
  - name: app
    tags: [{tag: "1"}]
EOF
  # A client that goes on for a while after it started and then says it
  # finished; the first one signals the tool alone, as kill does.
  local slow=$work/slow-bin
  mkdir -p "$slow"
  cat >"$slow/docker" <<EOF
#!/bin/sh
[ -n "\$TERM_PARENT" ] && kill -TERM \$PPID
sleep 1
echo finished >"$work/finished"
EOF
  chmod +x "$slow/docker"
  env PATH="$slow:/usr/bin:/bin" TERM_PARENT=1 "$tool" >/dev/null 2>&1 </dev/null
  expect_eq "the tool ends by the signal" 143 "$?"
  wait_for "$work/finished" || fail "the client did not go on after the tool alone was signalled"
  expect_eq "the log of the signalled tool" "Process started at: <T>" "$(normalized_log)"

  # timeout signals its whole process group: the client ends with the tool.
  rm -f "$work/finished" build_*.log
  env PATH="$slow:/usr/bin:/bin" timeout 0.3 "$tool" >/dev/null 2>&1 </dev/null
  expect_eq "timeout's status" 124 "$?"
  sleep 1.5
  [ -e "$work/finished" ] && fail "the client went on after timeout signalled the group"
  expect_eq "the log after timeout" "Process started at: <T>" "$(normalized_log)"
}

run_case e2e "$case_name"
