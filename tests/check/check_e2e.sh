#!/usr/bin/env bash
# End-to-end runs of the checker in a temp dir, next to real runs of the tool
# with a recording fake docker client.
# Usage: check_e2e.sh REPUBLISH_CHECK REPUBLISH FAKE_DOCKER CASE
set -u
umask 022
. "$(dirname "${BASH_SOURCE[0]}")/../lib/cases.sh"

check=$(realpath "$1")
tool=$(realpath "$2")
fake=$(realpath "$3")
case_name=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_dir=$work/run
bin=$work/bin
mkdir -p "$run_dir" "$bin"
cp "$fake" "$bin/docker"
cd "$run_dir" || exit 1

export TZ=UTC
export FAKE_PLAN=$work/plan
: >"$FAKE_PLAN"


# run_check ARG...: the checker's standard streams land in $out and $err,
# its status in $status.
run_check() {
  "$check" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# run_tool CALLS [COMMAND...]: a real run with the fake client recording
# into CALLS, started through COMMAND when given.
run_tool() {
  mkdir -p "$1"
  local calls=$1
  shift
  env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$calls" "$@" "$tool" >/dev/null 2>&1 </dev/null
}

# Timestamps and durations replaced by <T> and <D>.
normalized() {
  sed -E \
    -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/<T>/g' \
    -e 's/(\| Duration: |^Total execution time: )([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ns|µs|ms|s)$/\1<D>/'
}

today_log() { printf 'build_%s.log' "$(date -u +%Y%m%d)"; }

images() { cat >images.yaml; }

two_tags() {
  images <<'YAML'
target: reg/m
images:
  - name: app
    tags:
      - tag: "1.0"
        platforms: [linux/amd64, linux/arm64]
      - tag: "2.0"
        platforms: [linux/amd64]
  - name: tool
    tags:
      - tag: v1
        platforms: [linux/arm64]
YAML
}

usage_text='usage: republish-check [--strict] [FILE]    check an image list (default ./images.yaml)
       republish-check --plan [FILE]        check it, then print what a run would do
       republish-check --remote [--stale] [--plan] [FILE]
                                            check it and ask the registries too
       republish-check --remote --new-tags [--diff] [FILE]
                                            the tags its track rules would add
       republish-check --log [LOGFILE]      judge the last run in a build log
                                            (default: today'"'"'s build_YYYYMMDD.log here)
       republish-check --log --emit-failed [--list FILE] [LOGFILE]
                                            the tags that run failed, as a list
       republish-check --run                run republish here, then judge that run
       republish-check --run --only-stale   run only the tags whose targets are not
                                            current, in stale/, and judge that run
       republish-check --run|--log --verify [--list FILE] [LOGFILE...]
                                            judge, then read back what the run pushed
       republish-check --help | -h | --version'

case_command_line() {
  run_check --version
  expect_eq "--version" "0 republish-check 1.0.0" "$status $out"
  run_check --help
  expect_eq "--help status" 0 "$status"
  expect_eq "--help starts with the usage" "$usage_text" "$(printf '%s\n' "$out" | head -n "$(wc -l <<<"$usage_text")")"
  local help=$out
  run_check -h
  expect_eq "-h is --help" "0 $help" "$status $out"
  local args
  for args in "--bogus" "-x" "a.yaml b.yaml" "--log --strict" "--plan --log" "--log --remote" \
    "--run images.yaml" "--run --log" "--strict --run" "--plan --run" "--version x" \
    "--help --plan" "-h images.yaml" "--stale --log" "--remote --timeout 0" "--remote --timeout x" \
    "--remote --insecure-registry" "--shard 1" "--shard 0/2" "--shard 1/2 --emit --plan" \
    "--format xml" "--format prometheus" "--output o.json" "--format json --shard 1/2" \
    "--run --remote" "--log --shard 1/2" \
    "--format=xml" "--form=prometheus" "--output=o.json" "--format=json --shard=1/2" \
    "--remote --timeout=0" "--remote --time" "--shard=0/2" "--sh=1/2 --emit --plan" \
    "--s" "--st=1" "--strict=yes" "--plan=x" "--bogus=1" "--=x" "-hx" "--he x" "--vers --" \
    "--log --label=x" "--log --format=prometheus --label=x a.log b.log" "--run --stale" \
    "--only-stale" "--remote --stale --only-stale" "--run --only-stale images.yaml" \
    "--run --only-stale --plan" "--only-stale=x" "--retry" "--run --retry --only-stale" \
    "--run --retry images.yaml" "--run --retry=x" "--log --retry" "--verify" "--remote --verify" \
    "--log --emit-failed --verify" "--run --verify --list x.yaml" "--verify=x" "--matrix" \
    "--matrix 0" "--matrix=x" "--matrix 3 --shard 1/3" "--matrix 3 --plan" \
    "--matrix 3 --format json" "--log --matrix 2"; do
    # shellcheck disable=SC2086
    run_check $args
    expect_eq "status for '$args'" 2 "$status"
    expect_eq "nothing on standard output for '$args'" "" "$out"
    expect_eq "usage after the message for '$args'" "$usage_text" "$(printf '%s\n' "$err" | tail -n +2)"
  done
  run_check --bogus
  expect_eq "unknown option" 'republish-check: unknown option "--bogus"' "$(printf '%s\n' "$err" | head -1)"
  run_check a b
  expect_eq "two files" 'republish-check: more than one file given' "$(printf '%s\n' "$err" | head -1)"
  run_check --version --strict
  expect_eq "a word after --version" 'republish-check: --version takes nothing after it' "$(printf '%s\n' "$err" | head -1)"
  # The first lines of the forms getopt_long reads: the same as without
  # "=" or a prefix for the same mistake, and our own words, not getopt's.
  local form want
  while IFS='|' read -r form want; do
    # shellcheck disable=SC2086
    run_check $form
    expect_eq "first line for '$form'" "republish-check: $want" "$(printf '%s\n' "$err" | head -1)"
  done <<'FORMS'
--format=xml|--format takes text, json or prometheus, not "xml"
--form xml|--format takes text, json or prometheus, not "xml"
--remote --timeout=0|--timeout takes a number of seconds, not "0"
--remote --time|--timeout needs a value
--shard=0/2|--shard takes K/N, the K-th of N parts, 1 <= K <= N
--sh|--shard takes K/N, the K-th of N parts, 1 <= K <= N
--bogus=1|unknown option "--bogus=1"
-hx|unknown option "-hx"
--s|option "--s" is ambiguous (--strict, --stale, --shard)
--strict=yes|--strict takes no value
--matrix=1000001|--matrix takes a number of parts, 1 to 1000000, not "1000001"
--mat|--matrix takes a number of parts, 1 to 1000000
--he x|--help takes nothing after it
--log --label=x|--label needs --format prometheus
--remote --verify|--verify needs --log or --run, and takes no --emit-failed
--log --emit-failed --verify|--verify needs --log or --run, and takes no --emit-failed
--run --verify --list x.yaml|--list is for --log, not --run
--log --list x.yaml|--emit-failed needs --log and one log at most; --list needs --emit-failed
FORMS
  # "--" ends the options.
  two_tags
  cp images.yaml ./--strict
  run_check -- --strict
  expect_eq "a file named --strict" "0 " "$status $out"
}

# The verbs: each prints what its older spelling prints, with the same
# status; a verb's usage error ends with that verb's usage; a verb is the
# first word only, and any other word, or a word that names no verb, is a
# file as before.
case_verbs() {
  two_tags
  printf 'reg/m/app:2.0 exit 1\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  cp images.yaml plan
  local verb older got want
  while IFS='|' read -r verb older; do
    # shellcheck disable=SC2086
    run_check $verb
    got="$status $out $err"
    # shellcheck disable=SC2086
    run_check $older
    want="$status $out $err"
    expect_eq "'$verb' is '$older'" "$want" "$got"
    [[ $want == "2 "* ]] && fail "'$older' is a usage error: $want"
  done <<'FORMS'
check|
check --strict images.yaml|--strict images.yaml
check --format json|--format json
plan|--plan
plan --format=json images.yaml|--plan --format=json images.yaml
plan --shard 2/2|--plan --shard 2/2
shard 1/2|--shard 1/2
shard --strict 2/2 images.yaml|--shard=2/2 --strict images.yaml
log|--log
log --format prometheus --label x|--log --format prometheus --label x
failed|--log --emit-failed
failed --list plan|--log --emit-failed --list plan
check plan|./plan
help check|check --help
help|--help
help help|-h
FORMS
  run_check shard 1/2
  local parts=$out
  run_check shard 2/2
  expect_eq "the two parts hold each tag once" '"1.0" "2.0" "v1"' \
    "$(printf '%s\n%s\n' "$parts" "$out" | sed -n 's/^ *- tag: //p' | sort | paste -sd' ')"
  run_check failed
  [[ $status == 0 && $out == *'tag: "2.0"'* && $out != *'"1.0"'* ]] || fail "failed: $status $out"
  # A verb after the options, after "--", or twice, is a file.
  run_check --strict plan
  expect_eq "a list named plan, after an option" "0 " "$status $out"
  run_check -- plan
  expect_eq "a list named plan, after --" "0 " "$status $out"
  run_check plan plan
  [[ $status == 0 && $out == *"docker buildx build"* ]] || fail "the plan of a list named plan: $status $out"
  run_check chek
  expect_eq "a word that names no verb is a list" "1 chek: error: open chek: no such file or directory" \
    "$status $out"
  local args verb_usage
  for args in "check --plan" "plan --log" "run --run" "check --remote" "remote --stale" \
    "stale --new-tags" "log --emit-failed" "log --strict" "check --timeout 5" "check --version" \
    "shard" "shard 0/2" "shard x.yaml 1/2" "shard 1/2 --format json" "failed a.log b.log" \
    "run images.yaml" "run --only-stale x" "check --format prometheus" "new-tags --diff --format json" \
    "stale --emit --format json" "check a b" "help bogus" "help plan log" "help --strict" \
    "plan --help x" "check --bogus" "plan --timeout 0" "log --label x" "failed --format=json"; do
    # shellcheck disable=SC2086
    run_check $args
    verb=${args%% *}
    [[ $verb == help ]] && verb_usage=$usage_text ||
      verb_usage="usage: republish-check $verb [OPTIONS]$("$check" help "$verb" | sed -n "1s/^usage: republish-check $verb \[OPTIONS\]//p")
       (republish-check help $verb for its options)"
    expect_eq "status for '$args'" 2 "$status"
    expect_eq "nothing on standard output for '$args'" "" "$out"
    expect_eq "the verb's usage after the message for '$args'" "$verb_usage" "$(printf '%s\n' "$err" | tail -n +2)"
  done
  while IFS='|' read -r args want; do
    # shellcheck disable=SC2086
    run_check $args
    expect_eq "first line for '$args'" "republish-check: $want" "$(printf '%s\n' "$err" | head -1)"
  done <<'FORMS'
check --plan|check takes no --plan (the older spelling of plan; give one verb)
run --only-stale --remote|run takes no --remote (the older spelling of remote; give one verb)
shard|shard takes K/N first, the K-th of N parts, 1 <= K <= N
help bogus|no verb "bogus" (the verbs are check, plan, remote, stale, new-tags, shard, log, failed, run and help)
run x|run takes no file
FORMS
  # Each verb's help, as help VERB gives it, starts with its usage and names
  # its older spelling.
  for verb in check plan remote stale new-tags shard log failed run; do
    run_check "$verb" --help
    expect_eq "$verb --help is help $verb" "0 $("$check" help "$verb")" "$status $out"
    [[ $out == "usage: republish-check $verb "* && $out == *"The older spelling: republish-check "* ]] ||
      fail "$verb --help: $out"
  done
}

# Lists and logs that are not regular files: a FIFO without a writer and a
# device that never ends are refused at once; standard input and pipes given
# as - or /dev/fd/N are read.
case_non_regular_files() {
  two_tags
  mkfifo fifo
  local args
  for args in "fifo" "--plan fifo" "--log fifo" "/dev/zero" "--plan /dev/zero" "--log /dev/zero"; do
    # shellcheck disable=SC2086
    timeout 10 "$check" $args >"$work/out" 2>"$work/err" </dev/null
    status=$?
    expect_eq "status for '$args'" 2 "$status"
    expect_eq "nothing on standard output for '$args'" "" "$(cat "$work/out")"
  done
  timeout 10 "$check" fifo >/dev/null 2>"$work/err"
  expect_eq "the refusal" "republish-check: fifo: not a regular file (a pipe is read as - or /dev/fd/N)" "$(cat "$work/err")"
  timeout 10 "$check" - </dev/zero >/dev/null 2>"$work/err"
  expect_eq "a device as standard input" "2 republish-check: -: standard input is neither a regular file nor a pipe" "$? $(cat "$work/err")"

  printf 'target: t\nimages:\n  - name: Bad\n    tags: [{tag: "1", platforms: [linux/amd64]}]\n' >bad.yaml
  local want='-:3:11: warning: name "Bad" is not a repository path: lower-case letters and digits, with ".", "_", "__" or "-" inside and "/" between parts [bad-name]'
  local got
  got=$(timeout 10 "$check" - <bad.yaml 2>&1)
  expect_eq "a file as standard input, status" 0 "$?"
  expect_eq "a file as standard input" "$want" "$got"
  got=$(cat bad.yaml | timeout 10 "$check" - 2>&1)
  expect_eq "a pipe as standard input" "$want" "$got"
  got=$(timeout 10 "$check" --plan <(cat images.yaml) 2>&1)
  expect_eq "a pipe as /dev/fd/N, status" 0 "$?"
  expect_eq "a pipe as /dev/fd/N, plan" "$("$check" --plan images.yaml)" "$got"
}

case_list_past_its_bound() {
  # A sparse file one byte past the bound of 1 GiB, by name and as standard
  # input: refused by its size, with status 2.
  truncate -s $(((1 << 30) + 1)) big.yaml
  run_check big.yaml
  expect_eq "a sparse list past the bound" "2 republish-check: read big.yaml: file too large" \
    "$status $err"
  expect_eq "nothing on standard output" "" "$out"
  "$check" - <big.yaml >"$work/out" 2>"$work/err"
  expect_eq "the same as standard input" "2 republish-check: read -: file too large" \
    "$? $(cat "$work/err")"
  rm -f big.yaml

  # Built with a bound of 64 KiB: a pipe that goes on is read no further
  # than that, as "-" and as /dev/fd/N.
  local small=$SMALL_BOUND_CHECK
  yes 'a: b' | timeout 20 "$small" - >"$work/out" 2>"$work/err"
  expect_eq "a pipe that goes on" "2 republish-check: read -: file too large" \
    "${PIPESTATUS[1]} $(cat "$work/err")"
  timeout 20 "$small" <(yes 'a: b') >"$work/out" 2>"$work/err"
  local got=$?
  expect_eq "the same as /dev/fd/N" "2 file too large" "$got $(sed 's/.*: //' "$work/err")"
  { printf 'images: []\n'; head -c $((65536 - 12)) /dev/zero | tr '\0' '#'; printf '\n'; } >at.yaml
  expect_eq "a list at the bound, through a pipe" 0 "$(cat at.yaml | "$small" - >/dev/null 2>&1; echo $?)"
}

case_link_in_the_way() {
  # Links beside the list that would lead a Dockerfile onto the list, the
  # day's log or a file outside: each such tag is an error, and the plan
  # gives no command for it. The links are looked up beside the list, not
  # in the checker's working directory.
  mkdir -p "$work/outside" repo
  local log
  log=$(today_log)
  cat >repo/images.yaml <<YAML
target: t
images:
  - name: lib
    tags: [{tag: /images.yaml, platforms: [linux/amd64]}, {tag: /$log, platforms: [linux/amd64]}]
  - name: x
    tags: [{tag: /victim, platforms: [linux/amd64]}]
  - name: out/app
    tags: [{tag: "1", platforms: [linux/amd64]}]
  - name: real/app
    tags: [{tag: "1", platforms: [linux/amd64]}]
YAML
  ln -s . 'repo/Dockerfile.lib:'
  ln -s ../../outside 'repo/Dockerfile.x:'
  ln -s "$work/outside" repo/Dockerfile.out
  mkdir repo/Dockerfile.real
  run_check repo/images.yaml
  expect_eq "status" 1 "$status"
  local loop='too many levels of symbolic links" [refused-path]'
  expect_eq "the refusals" "repo/images.yaml:4:18: error: the run refuses this tag: \"Error generating Dockerfile for lib:/images.yaml: open Dockerfile.lib:/images.yaml: $loop
repo/images.yaml:4:65: error: the run refuses this tag: \"Error generating Dockerfile for lib:/$log: open Dockerfile.lib:/$log: $loop
repo/images.yaml:6:18: error: the run refuses this tag: \"Error generating Dockerfile for x:/victim: open Dockerfile.x:/victim: $loop
repo/images.yaml:8:18: error: the run refuses this tag: \"Error generating Dockerfile for out/app:1: open Dockerfile.out/app:1: $loop" \
    "$(printf '%s\n' "$out" | grep -v '\[bad-tag\]')"
  run_check --plan repo/images.yaml
  expect_eq "plan status" 1 "$status"
  expect_eq "the plan's commands" "docker buildx build --push --platform linux/amd64 -t t/real/app:1 -f Dockerfile.real/app:1 ." \
    "$(printf '%s\n' "$out" | grep -v '^#')"
  expect_eq "the plan's comments for the refused tags" 4 \
    "$(printf '%s\n' "$out" | grep -c '^# Error generating Dockerfile for .*: too many levels of symbolic links$')"
  # The run refuses the very same tags.
  (cd repo && run_tool "$work/calls")
  expect_eq "the run's errors" 4 "$(grep -c 'too many levels of symbolic links$' "repo/$log")"
  expect_eq "nothing outside" "" "$(ls "$work/outside")"
}

case_reads_only() {
  two_tags
  mkdir -p "$work/calls"
  run_tool "$work/calls"
  local before
  before=$(find . -printf '%p %s %T@\n' | sort)
  run_check
  run_check --strict
  run_check --plan
  run_check --log
  run_check --log missing.log
  run_check missing.yaml
  expect_eq "the working directory is untouched" "$before" "$(find . -printf '%p %s %T@\n' | sort)"
  # No program is started: a docker that records its calls stays uncalled.
  mkdir -p "$work/check-calls"
  env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$work/check-calls" "$check" --plan >/dev/null
  expect_eq "calls made by the checker" "" "$(ls "$work/check-calls")"
}

case_check_findings() {
  two_tags
  run_check
  expect_eq "a clean list" "0 " "$status $out"
  run_check --plan
  expect_eq "plan status of a clean list" 0 "$status"

  images <<'YAML'
target: reg/mirror/
images:
  - name: redis
    from: docker.io/library/redis:7.2
    tags:
      - tag: "7.2"
        platforms: [linux/amd64]
YAML
  run_check
  expect_eq "warnings alone" 0 "$status"
  expect_eq "the warnings' names" "[target-trailing-slash]
[from-has-tag]" "$(printf '%s\n' "$out" | grep -o '\[[a-z-]*\]$')"
  expect_eq "findings start with the file" "2" "$(printf '%s\n' "$out" | grep -c '^images.yaml:[0-9]*:[0-9]*: warning: ')"
  run_check --strict
  expect_eq "--strict fails on warnings" 1 "$status"
  run_check --strict --plan
  expect_eq "--strict --plan fails on warnings" 1 "$status"

  printf 'images:\n  - name: a\n    tags:\n\t- tag: x\n' >tab.yaml
  run_check tab.yaml
  expect_eq "tab status" 1 "$status"
  expect_eq "tab error" "tab.yaml:4:1: error: yaml: line 4: found character that cannot start any token
tab.yaml:4:1: note: a tab indents this line, and YAML indents with spaces only" "$out"
  run_check --plan tab.yaml
  expect_eq "a plan of a broken list is its findings as comments" "1 # tab.yaml:4:1: error: yaml: line 4: found character that cannot start any token
# tab.yaml:4:1: note: a tab indents this line, and YAML indents with spaces only" "$status $out"

  # A finding's text that holds a line feed stays one comment in a plan.
  printf 'target: t\n"x\\ntouch pwned": 1\nimages: [{name: a, tags: [{tag: b, platforms: [linux/amd64]}]}]\n' >nl.yaml
  run_check --plan nl.yaml
  expect_eq "plan with a line feed in a finding" '0 # nl.yaml:2:1: warning: unknown key "x\ntouch pwned" in the top level is ignored by the run [unknown-key]
# a:b  Dockerfile.a:b: FROM a:b
docker buildx build --push --platform linux/amd64 -t t/a:b -f Dockerfile.a:b .' "$status $out"

  run_check missing.yaml
  expect_eq "missing list" "1 missing.yaml: error: open missing.yaml: no such file or directory" "$status $out"
  mkdir dir.yaml
  run_check dir.yaml
  expect_eq "list that is a directory" "1 dir.yaml: error: read dir.yaml: is a directory" "$status $out"

  # The directory of a name with "/" is looked up beside the list.
  mkdir -p sub/Dockerfile.lib
  printf 'target: t\nimages:\n  - name: lib/a\n    tags: [{tag: x, platforms: [linux/amd64]}]\n' >sub/l.yaml
  run_check sub/l.yaml
  expect_eq "directory beside the list" "0 " "$status $out"
  cp sub/l.yaml l.yaml
  run_check --strict l.yaml
  expect_eq "directory missing beside the list" "1 [missing-dockerfile-dir]" "$status $(printf '%s\n' "$out" | grep -o '\[[a-z-]*\]$')"
}

# The plan's commands, run by a shell with the fake client, give exactly the
# argument vectors of a real run on the same list; refused tags show the
# run's error line.
case_plan_matches_run() {
  local lists=()
  lists+=("$(cat <<'YAML'
target: reg.example:5000/mirror
images:
  - name: app
    from: docker.io/library/app
    tags:
      - tag: "1.0"
        platforms: [linux/amd64, linux/arm64, linux/arm/v7]
      - tag: latest
  - name: lib/tool
    tags:
      - tag: v1
        platforms: []
YAML
)")
  lists+=("$(cat <<'YAML'
target: "reg/it's here $HOME `id`"
images:
  - name: "a b"
    tags:
      - tag: "x'y"
        platforms: ["linux/amd64", "with space", "", "q\"uote", "back\\slash", "ünï", "*", "~x"]
      - tag: "semi;colon&amp|pipe"
        platforms: ["$(echo hi)"]
  - name: ok
    tags:
      - tag: "1"
        platforms: [linux/amd64]
      - tag: "1"
        platforms: [linux/amd64]
YAML
)")
  lists+=("$(cat <<'YAML'
target: t
images:
  - name: a/../../escape
    tags:
      - {tag: x, platforms: [linux/amd64]}
  - name: a/../plain
    tags:
      - {tag: x, platforms: [linux/amd64]}
  - name: lib/x
    tags:
      - {tag: /../images.yaml, platforms: [linux/amd64]}
  - name: fine
    tags:
      - {tag: y, platforms: [linux/amd64]}
YAML
)")
  # A NUL cuts a C string short: the run writes no such Dockerfile and
  # starts no such command, and neither does the plan.
  lists+=("$(cat <<'YAML'
target: t
images:
  - name: "n\0l"
    tags:
      - {tag: x, platforms: [linux/amd64]}
  - name: p
    tags:
      - {tag: x, platforms: ["linux\0x"]}
      - {tag: y, platforms: [linux/amd64]}
YAML
)")
  local i=0 list
  for list in "${lists[@]}"; do
    i=$((i + 1))
    local dir=$work/plan$i
    mkdir -p "$dir/run/Dockerfile.lib" "$dir/plan"
    printf '%s\n' "$list" >"$dir/run/images.yaml"
    (cd "$dir/run" && run_tool "$dir/run-calls")
    "$check" --plan "$dir/run/images.yaml" >"$dir/plan.sh"
    local plan_status=$?
    expect_eq "plan $i status" 0 "$plan_status"
    mkdir -p "$dir/plan-calls"
    (cd "$dir/plan" && env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$dir/plan-calls" sh "$dir/plan.sh" >/dev/null 2>&1)
    mkdir -p "$dir/run-calls" "$dir/plan-calls"
    local runs plans
    runs=$(cat "$dir/run-calls/count" 2>/dev/null || echo 0)
    plans=$(cat "$dir/plan-calls/count" 2>/dev/null || echo 0)
    expect_eq "list $i: calls of the plan and of the run" "$runs" "$plans"
    [ "$runs" -gt 0 ] || fail "list $i: the run made no call"
    local n
    for ((n = 1; n <= runs; n++)); do
      if ! cmp -s "$dir/run-calls/$n/argv" "$dir/plan-calls/$n/argv"; then
        fail "list $i, call $n: argument vectors differ"
        diff "$dir/run-calls/$n/argv" "$dir/plan-calls/$n/argv" >&2
      fi
    done
    # The run's error lines for refused tags, as the plan's comments (where
    # a NUL is written \0).
    local logged planned
    logged=$(sed -n -e 's/^[^|]* | \(Error generating Dockerfile .*: \(path .*\|invalid argument\|the name or tag holds a .. element\)\)$/# \1/' \
      -e 's/\x00/\\0/g' -e '/^# /p' "$dir/run"/build_*.log)
    planned=$(grep '^# Error generating' "$dir/plan.sh")
    expect_eq "list $i: refused tags" "$logged" "$planned"
  done
  expect_eq "list 3: the refused tags in the plan" "# Error generating Dockerfile for a/../../escape:x: open ../escape:x: path escapes the working directory
# Error generating Dockerfile for a/../plain:x: open plain:x: path does not start with Dockerfile.
# Error generating Dockerfile for lib/x:/../images.yaml: open Dockerfile.lib/images.yaml: the name or tag holds a .. element" "$(grep '^# Error' "$work/plan3/plan.sh")"

  # A control character in a command: the run passes it, the plan shows no
  # command for it, and nothing printed holds the character itself. (A line
  # break the run refuses, as the plan shows.)
  mkdir -p "$work/controls"
  cat >"$work/controls/images.yaml" <<'YAML'
target: t
images:
  - name: "a\tb"
    tags:
      - {tag: "x\by", platforms: ["esc\e[2Jhere"]}
      - {tag: ok, platforms: [linux/amd64]}
YAML
  "$check" --plan "$work/controls/images.yaml" >"$work/controls/plan.sh"
  expect_eq "plan of control characters" '# '"$work"'/controls/images.yaml:3:11: warning: name "a\tb" is not a repository path: lower-case letters and digits, with ".", "_", "__" or "-" inside and "/" between parts [bad-name]
# '"$work"'/controls/images.yaml:5:15: warning: tag "x\x08y" is not an image tag: up to 128 letters, digits, "_", "." and "-", not starting with "." or "-" [bad-tag]
# '"$work"'/controls/images.yaml:5:35: warning: platform "esc\e[2Jhere" is not os/arch or os/arch/variant [bad-platform]
# a\tb:x\x08y  Dockerfile.a\tb:x\x08y: FROM a\tb:x\x08y
# no command: an argument holds a control character, which a terminal can show as other text; the run passes it as it is
# a\tb:ok  Dockerfile.a\tb:ok: FROM a\tb:ok
# no command: an argument holds a control character, which a terminal can show as other text; the run passes it as it is' "$(cat "$work/controls/plan.sh")"
  LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$work/controls/plan.sh" &&
    fail "the plan holds a control character"
}

log_report() { printf '%s\n' "$out" | normalized; }

# Parts of a list, each run in a directory of its own, do what the whole
# list does, and their logs are judged together.
case_shards_run_apart() {
  images <<'YAML'
target: reg/m
images:
  - name: app
    from: docker.io/library/app
    tags:
      - tag: 1.20
        platforms: [linux/amd64, linux/arm64]
      - tag: "010"
        platforms: [linux/amd64]
      - tag: yes
        platforms: [linux/arm64]
  - name: tool
    tags:
      - tag: v1
        platforms: [linux/arm64]
      - tag: v2
        platforms: [linux/amd64]
YAML
  # call_lines DIR: each call the fake client recorded in DIR, its
  # arguments on one line.
  call_lines() {
    local call
    for call in "$1"/*/; do
      [ -f "$call/argv" ] && paste -sd' ' "$call/argv"
    done
  }
  run_tool "$work/whole"
  local k logs=() calls=
  for k in 1 2 3; do
    run_check --shard "$k/3" images.yaml
    expect_eq "part $k status" 0 "$status"
    expect_eq "part $k keeps the target" 'target: "reg/m"' "$(head -n1 <<<"$out")"
    mkdir -p "$work/part$k"
    printf '%s\n' "$out" >"$work/part$k/images.yaml"
    (cd "$work/part$k" && run_tool "$work/part$k/calls")
    calls+=$(call_lines "$work/part$k/calls")$'\n'
    logs+=("$work/part$k/$(today_log)")
  done
  # The fake client records one line per call; the parts' calls together
  # are the whole run's.
  expect_eq "five calls" 5 "$(call_lines "$work/whole" | wc -l)"
  expect_eq "the parts' calls are the whole list's" "$(call_lines "$work/whole" | sort)" \
    "$(grep . <<<"$calls" | sort)"
  run_check --log "${logs[@]}"
  expect_eq "every part's log is good" 0 "$status"
  expect_eq "one report a log" 3 "$(grep -c '^Log: ' <<<"$out")"
  run_check --log "${logs[@]}" "$work/none.log"
  expect_eq "a missing log among them" 2 "$status"
  # --matrix: one line of JSON, an object a part, its count that of the
  # part --shard writes; GitHub's and Argo's fan-outs read it as it is.
  run_check --matrix 3 images.yaml
  expect_eq "--matrix status" 0 "$status"
  expect_eq "--matrix is one line" 1 "$(printf '%s\n' "$out" | wc -l)"
  local doc=$out want='['
  for k in 1 2 3; do
    run_check --shard "$k/3" images.yaml
    want+="$([ "$k" = 1 ] || echo ,){\"part\":$k,\"parts\":3,\"shard\":\"$k/3\",\"tags\":$(grep -c -- '- tag: ' <<<"$out")}"
  done
  expect_eq "--matrix counts each part's tags" "$want]" "$doc"
  expect_eq "and is an array of objects" "3 part,parts,shard,tags" \
    "$(jq -r '"\(length) \(.[0] | keys | join(","))"' <<<"$doc")"
  # A warning goes to standard error beside the document; a list that
  # does not decode gets none, with status 1.
  sed -i 's/platforms: \[linux\/amd64\]$/platforms: []/' images.yaml
  run_check --matrix 2 images.yaml
  expect_eq "--matrix of a list with a warning" 0 "$status"
  expect_eq "the document alone on standard output" 2 "$(jq length <<<"$out")"
  grep -q 'no-platforms' <<<"$err" || fail "the warning is on standard error: $err"
  printf 'target: reg/m\nimages: 5\n' >images.yaml
  run_check --matrix 2 images.yaml
  expect_eq "--matrix of a list that does not decode" "1 " "$status $out"
  [ -n "$err" ] || fail "its error is on standard error"
  run_check --shard 4/3 images.yaml
  expect_eq "a part beyond the parts" 2 "$status"
  run_check --emit images.yaml
  expect_eq "--emit alone" 2 "$status"
}

case_log_all_built() {
  two_tags
  run_tool "$work/calls"
  run_check --log "$(today_log)"
  expect_eq "status" 0 "$status"
  expect_eq "report" "Run started at: <T>
Run completed at: <T>
Total images built: 2
Total tags processed: 3
Total execution time: <D>
Tags built: 3
Error lines: 0" "$(log_report)"
}

case_log_some_failed() {
  two_tags
  printf 'reg/m/app:2.0 exit 1\nreg/m/tool:v1 signal 9\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  run_check --log "$(today_log)"
  expect_eq "status" 1 "$status"
  expect_eq "report" "Run started at: <T>
<T> | Error building image app:2.0 for platforms linux/amd64: exit status 1
<T> | Error building image tool:v1 for platforms linux/arm64: signal: killed
Run completed at: <T>
Total images built: 1
Total tags processed: 3
Total execution time: <D>
Tags built: 1
Error lines: 2" "$(log_report)"

  # A list the run cannot decode: the error line whole, with its type errors.
  printf 'images:\n  - name: a\n    tags: [1, 2]\n' >images.yaml
  run_tool "$work/calls"
  run_check --log "$(today_log)"
  expect_eq "status after a decode failure" 1 "$status"
  expect_eq "report after a decode failure" "Run started at: <T>
<T> | Error parsing YAML: yaml: unmarshal errors:
  line 3: cannot unmarshal !!int \`1\` into main.Tag
  line 3: cannot unmarshal !!int \`2\` into main.Tag
Run stopped: Error parsing YAML: yaml: unmarshal errors:
Tags built: 0
Error lines: 1" "$(log_report)"
}

# The failed tags of a run as a list of their own, run again in a
# directory of its own; a tag the list no longer holds is named on
# standard error; a run that could not decode its list gives nothing.
case_log_emit_failed() {
  two_tags
  printf 'reg/m/app:2.0 exit 1\nreg/m/tool:v1 signal 9\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  run_check --log --emit-failed
  expect_eq "status" 0 "$status"
  expect_eq "the failed tags" 'target: "reg/m"
images:
  - name: "app"
    tags:
      - tag: "2.0"
        platforms: ["linux/amd64"]
  - name: "tool"
    tags:
      - tag: "v1"
        platforms: ["linux/arm64"]' "$out"
  expect_eq "nothing on standard error" "" "$err"
  mkdir -p "$work/retry"
  printf '%s\n' "$out" >"$work/retry/images.yaml"
  : >"$FAKE_PLAN"
  cd "$work/retry" || return
  run_tool "$work/retry-calls"
  run_check --log
  cd "$run_dir" || return
  expect_eq "the retry builds the two" "0 1" "$status $(grep -c '^Tags built: 2$' <<<"$out")"
  # The list has lost tool since, and has another list beside it.
  sed -i '/name: tool/,$d' images.yaml
  run_check --log --emit-failed "$(today_log)"
  expect_eq "status without tool" 0 "$status"
  expect_eq "tool is named" "republish-check: not in images.yaml, left out: Error building image tool:v1 for platforms linux/arm64: signal: killed" "$err"
  [[ $out == *'tag: "2.0"'* && $out != *tool* ]] || fail "app:2.0 only: $out"
  cp "$work/retry/images.yaml" "$work/other.yaml"
  run_check --log --emit-failed --list "$work/other.yaml"
  [[ $status == 0 && $out == *'name: "tool"'* && -z $err ]] || fail "--list: $status $out $err"
  # "a:b" with "c" and "a" with "b:c" give one line: both are kept, and
  # the line is named; a tag refused for its line break is found by its
  # line, which stays one line.
  cat >images.yaml <<'EOF'
target: reg/m
images:
  - {name: "a:b", tags: [{tag: c, platforms: [linux/amd64]}]}
  - {name: a, tags: [{tag: "b:c", platforms: [linux/amd64]}]}
  - {name: d, tags: [{tag: "1\nRUN x", platforms: [linux/amd64]}, {tag: "2", platforms: [linux/amd64]}]}
EOF
  printf 'reg/m/a:b:c exit 1\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  run_check --log --emit-failed
  # Both push to one target, which fails for each.
  local both="republish-check: names more than one tag of images.yaml, each kept: Error building image a:b:c for platforms linux/amd64: exit status 1"
  expect_eq "two tags of one line" "0 $both
$both" "$status $err"
  expect_eq "the tags kept" 'target: "reg/m"
images:
  - name: "a:b"
    tags:
      - tag: "c"
        platforms: ["linux/amd64"]
  - name: "a"
    tags:
      - tag: "b:c"
        platforms: ["linux/amd64"]
  - name: "d"
    tags:
      - tag: "1\nRUN x"
        platforms: ["linux/amd64"]' "$out"
  : >"$FAKE_PLAN"
  # A run that cannot decode its list.
  printf 'images:\n  - name: a\n    tags: [1, 2]\n' >images.yaml
  run_tool "$work/calls"
  run_check --log --emit-failed
  expect_eq "after a decode failure" "1 " "$status $out"
  expect_eq "its message" "republish-check: images.yaml: yaml: unmarshal errors:
  line 3: cannot unmarshal !!int \`1\` into main.Tag
  line 3: cannot unmarshal !!int \`2\` into main.Tag" "$err"
  run_check --emit-failed
  expect_eq "--emit-failed needs --log" 2 "$status"
  run_check --log --emit-failed --format json
  expect_eq "--emit-failed writes no --format" 2 "$status"
}

case_log_killed() {
  two_tags
  printf 'reg/m/app:2.0 kill-parent 15\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  run_check --log "$(today_log)"
  expect_eq "status" 1 "$status"
  expect_eq "report" "Run started at: <T>
Run not completed: no completion block (cut short by a signal or a crash, or still running)
Tags built: 1
Error lines: 0" "$(log_report)"
}

case_log_two_runs() {
  two_tags
  printf 'reg/m/app:1.0 exit 2\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  : >"$FAKE_PLAN"
  run_tool "$work/calls"
  expect_eq "two start lines in the log" 2 "$(grep -c '^Process started at: ' "$(today_log)")"
  run_check --log "$(today_log)"
  expect_eq "the second run alone counts" "0" "$status"
  expect_eq "report of the second run" "Run started at: <T>
Run completed at: <T>
Total images built: 2
Total tags processed: 3
Total execution time: <D>
Tags built: 3
Error lines: 0" "$(log_report)"

  # A run cut short, then one that completes: the two cannot be told apart.
  rm -f build_*.log
  printf 'reg/m/app:2.0 kill-parent 9\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  : >"$FAKE_PLAN"
  run_tool "$work/calls"
  run_check --log "$(today_log)"
  expect_eq "status after a run without completion" 1 "$status"
  expect_eq "overlap said" "Overlapping runs: the run started at <T> had no completion block when this run started, and the lines of runs that overlap cannot be told apart
Completion not certain: the one completion block may be the earlier run's" "$(log_report | tail -2)"
}

case_log_torn() {
  two_tags
  run_tool "$work/calls"
  local log
  log=$(today_log)
  # A short write: line 3 loses its end and line 4 follows it directly, so
  # two build lines become one line of no known shape, and two of the tags
  # the summary counts have no line.
  { sed -n 1,2p "$log"; sed -n 3p "$log" | head -c 40; sed -n '4,$p' "$log"; } >torn.log
  run_check --log torn.log
  expect_eq "status" 1 "$status"
  expect_eq "report" "Run started at: <T>
Run completed at: <T>
Total images built: 2
Total tags processed: 3
Total execution time: <D>
Tags built: 1
Error lines: 0
Tags without a line: 2
Lines not understood: 1 (torn or foreign)" "$(log_report)"
  # A build line lost whole: the summary counts a tag no line stands for.
  sed 3d "$log" >lost.log
  run_check --log lost.log
  expect_eq "status of a run with a lost line" 1 "$status"
  expect_eq "the tag without a line" "Tags without a line: 1" "$(grep '^Tags without' <<<"$out")"
  # A line torn inside the completion block leaves the run unconfirmed.
  { sed -n 1,4p "$log"; sed -n 5p "$log" | head -c 25; sed -n '6,$p' "$log"; } >torn2.log
  run_check --log torn2.log
  expect_eq "torn completion status" 1 "$status"

  # A real run whose log hits a file size limit: its first build line is cut
  # after the date and the rest is lost.
  rm -f build_*.log
  run_tool "$work/calls" prlimit --fsize=51:unlimited
  expect_eq "log size under the limit" 51 "$(stat -c %s "$log")"
  run_check --log "$log"
  expect_eq "status of the cut run" 1 "$status"
  expect_eq "report of the cut run" "Run started at: <T>
Run not completed: no completion block (cut short by a signal or a crash, or still running)
Tags built: 0
Error lines: 0
Lines not understood: 1 (torn or foreign)" "$(log_report)"
}

case_log_default_name() {
  run_check --log
  expect_eq "no log yet" "2 republish-check: open $(today_log): no such file or directory" "$status $err"
  printf 'not a log\n' >"$(today_log)"
  run_check --log
  expect_eq "a log without a run" "2 republish-check: $(today_log): holds no run" "$status $err"
  rm -f build_*.log
  two_tags
  run_tool "$work/calls"
  run_check --log
  expect_eq "today's log by default" 0 "$status"
  # The zone decides the date, as for the run.
  TZ=/nonexistent run_check --log
  expect_eq "an unknown zone is UTC" 0 "$status"
}

# checker_beside NAME BODY: a copy of the checker in $work/NAME beside a
# shell script "republish" with BODY; prints the copy's path.
checker_beside() {
  mkdir -p "$work/$1"
  cp "$check" "$work/$1/republish-check"
  printf '#!/bin/sh\n%s\n' "$2" >"$work/$1/republish"
  chmod +x "$work/$1/republish"
  printf '%s' "$work/$1/republish-check"
}

# run_judged CHECKER: CHECKER --run with the fake client on PATH, its
# streams in $out and $err, its status in $status.
run_judged() {
  mkdir -p "$work/calls"
  env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$1" --run "${@:2}" \
    >"$work/out" 2>"$work/err" <"${judged_input:-/dev/null}"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

case_run_judges_its_own_run() {
  two_tags
  # An earlier run of the day that failed is not this run's.
  printf 'reg/m/app:2.0 exit 1\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  : >"$FAKE_PLAN"
  run_judged "$check"
  expect_eq "status of a good run after a failed one" 0 "$status"
  expect_eq "the client's standard output passes through, then the report" "out reg/m/app:1.0
out reg/m/app:2.0
out reg/m/tool:v1
Run started at: <T>
Run completed at: <T>
Total images built: 2
Total tags processed: 3
Total execution time: <D>
Tags built: 3
Error lines: 0" "$(printf '%s\n' "$out" | normalized)"
  expect_eq "the client's standard error passes through" "err reg/m/app:1.0
err reg/m/app:2.0
err reg/m/tool:v1" "$err"
  expect_eq "the client got the environment" 6 "$(cat "$work/calls/count")"
  local report=$out
  run_check --log
  expect_eq "the same report as --log" "$(printf '%s\n' "$report" | grep -v '^out ')" "$out"

  # A failed tag, and a run killed by a signal.
  printf 'reg/m/tool:v1 exit 2\n' >"$FAKE_PLAN"
  run_judged "$check"
  expect_eq "status with an error line" 1 "$status"
  expect_eq "the error line in the report" 1 "$(printf '%s\n' "$out" | grep -c '^.* | Error building image tool:v1 for platforms linux/arm64: exit status 2$')"
  printf 'reg/m/app:2.0 kill-parent 15\n' >"$FAKE_PLAN"
  run_judged "$check"
  expect_eq "status of a run ended by a signal" 1 "$status"
  expect_eq "the end of a killed run" "Run not completed: no completion block (cut short by a signal or a crash, or still running)
Tags built: 1
Error lines: 0
Process ended: signal: terminated" "$(printf '%s\n' "$out" | sed -n '/^Run not completed/,$p')"
}

case_run_that_could_not_open_its_log() {
  two_tags
  run_tool "$work/calls"
  run_check --log
  expect_eq "an earlier good run" 0 "$status"
  # This run cannot open the day's log, which holds the earlier run all the
  # while: a directory stands in its place during the run.
  local log checker
  log=$(today_log)
  checker=$(checker_beside blocked "mv $log $log.away && mkdir $log && '$tool'; rmdir $log && mv $log.away $log")
  run_judged "$checker"
  expect_eq "status" 2 "$status"
  expect_eq "nothing on standard output" "" "$out"
  local line="Error opening log file: open $log: is a directory"
  expect_eq "the run's line passed on, then quoted" "$line
republish-check: the run could not open its log: \"$line\"" "$err"
  run_check --log
  expect_eq "what --log says instead" 0 "$status"

  # A run that adds nothing and says nothing.
  checker=$(checker_beside silent "exit 0")
  run_judged "$checker"
  expect_eq "a run that adds nothing" "2 republish-check: the run added no run to $(today_log)" "$status $err"
  checker=$(checker_beside killed 'kill -KILL $$')
  run_judged "$checker"
  expect_eq "a run killed before its start line" "2 republish-check: the run added no run to $(today_log) (it ended with signal: killed)" "$status $err"
}

case_run_finds_republish() {
  two_tags
  mkdir -p "$work/path-bin" "$work/alone"
  printf '#!/bin/sh\necho path >"%s/which"\nexec "%s"\n' "$work" "$tool" >"$work/path-bin/republish"
  chmod +x "$work/path-bin/republish"
  local checker
  checker=$(checker_beside beside "echo beside >'$work/which'; readlink /proc/\$\$/fd/0 >'$work/input'; exec '$tool'")
  printf 'typed\n' >"$work/typed"
  judged_input=$work/typed
  bin="$work/path-bin:$bin" run_judged "$checker"
  judged_input=
  expect_eq "the one beside it first" "0 beside" "$status $(cat "$work/which")"
  expect_eq "standard input passed on" "$work/typed" "$(cat "$work/input")"
  cp "$check" "$work/alone/republish-check"
  bin="$work/path-bin:$bin" run_judged "$work/alone/republish-check"
  expect_eq "else the one on PATH" "0 path" "$status $(cat "$work/which")"
  # Nothing on PATH but the client (a republish may be installed in /usr/bin).
  env PATH="$bin" "$work/alone/republish-check" --run >/dev/null 2>"$work/err" </dev/null
  expect_eq "none" '2 republish-check: exec: "republish": executable file not found in $PATH' "$? $(cat "$work/err")"
}

# client_doing NAME BODY: a bin directory NAME whose docker runs BODY, then
# the fake client; prints its path.
client_doing() {
  mkdir -p "$work/$1"
  printf '#!/bin/sh\n%s\nexec "%s" "$@"\n' "$2" "$fake" >"$work/$1/docker"
  chmod +x "$work/$1/docker"
  printf '%s' "$work/$1"
}

# The checker's own lines on standard error, without what the run said.
own_lines() { grep '^republish-check: ' <<<"$err"; }

case_run_log_replaced_during_the_run() {
  two_tags
  run_tool "$work/calls"
  local log good
  log=$(today_log)
  good=$work/good.log
  cp "$log" "$good"
  # During the run the client moves the day's log away and puts an old good
  # log, or a link to one, in its place, while a tag fails.
  printf 'reg/m/tool:v1 exit 2\n' >"$FAKE_PLAN"
  local client
  client=$(client_doing swap-copy "[ -e '$work/moved.log' ] || { mv $log '$work/moved.log' && cp '$good' $log; }")
  bin=$client run_judged "$check"
  expect_eq "a copy in its place" "2 republish-check: $log was replaced during the run by another file" \
    "$status $(own_lines)"
  expect_eq "nothing judged on standard output" "" "$(grep -v '^out ' <<<"$out")"
  expect_eq "the run's lines went to the file moved away" 1 \
    "$(grep -c '| Error building image tool:v1' "$work/moved.log")"

  rm -f "$log" "$work/moved.log"
  cp "$good" "$log"
  client=$(client_doing swap-link "[ -e '$work/moved.log' ] || { mv $log '$work/moved.log' && ln -s '$good' $log; }")
  bin=$client run_judged "$check"
  expect_eq "a link in its place" \
    "2 republish-check: $log was replaced during the run by a symbolic link to another file" \
    "$status $(own_lines)"

  rm -f "$log" "$work/moved.log"
  client=$(client_doing remove "rm -f $log")
  bin=$client run_judged "$check"
  expect_eq "removed" "2 republish-check: $log was removed or renamed during the run" \
    "$status $(own_lines)"

  # Cut short: the run's start line is no longer where it was.
  cp "$good" "$log"
  client=$(client_doing cut ": >$log")
  : >"$FAKE_PLAN"
  bin=$client run_judged "$check"
  expect_eq "cut short" \
    "2 republish-check: $log was cut short during the run, from $(stat -c %s "$good") to $(stat -c %s "$log") bytes" \
    "$status $(own_lines)"

  # The first run of the day: the log is made before the run, as the run
  # makes it, and held; a copy of an old good log in its place is told.
  rm -f "$log"
  printf 'reg/m/tool:v1 exit 2\n' >"$FAKE_PLAN"
  client=$(client_doing swap-first "[ -e '$work/moved2.log' ] || { mv $log '$work/moved2.log' && cp '$good' $log; }")
  bin=$client run_judged "$check"
  expect_eq "the day's first run" "2 republish-check: $log was replaced during the run by another file" \
    "$status $(own_lines)"
  expect_eq "the log made as the run makes it" "644" "$(stat -c %a "$work/moved2.log")"
  # And a log left alone is judged as before.
  rm -f "$log"
  run_judged "$check"
  expect_eq "a log left alone" 1 "$status"
}

case_run_lock() {
  two_tags
  local lock=.republish-run.lock busy
  busy="republish-check: another run holds .republish-run.lock in this directory (a --run, or what its run left running); this one was not started"
  run_judged "$check"
  expect_eq "a first run" 0 "$status"
  expect_eq "the lock, a file of the checker's" "600 regular file" "$(stat -c '%a %F' "$lock")"
  # Held elsewhere: one line, status 2, and no run.
  local lines_before
  lines_before=$(wc -l <"$(today_log)")
  flock "$lock" -c "$(printf '%q ' env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$check" --run) >'$work/out' 2>'$work/err' </dev/null"
  expect_eq "held elsewhere" "2 $busy" "$? $(cat "$work/err")"
  expect_eq "no run" "$lines_before" "$(wc -l <"$(today_log)")"
  # The run inherits the lock: a --run started while it goes on, here by
  # the client, is refused.
  local client
  client=$(client_doing nested "[ -e '$work/nested.out' ] || { '$check' --run >/dev/null 2>'$work/nested.out'; echo \$? >>'$work/nested.out'; }")
  bin=$client run_judged "$check"
  expect_eq "a run beside the run" 0 "$status"
  expect_eq "is refused" "$busy
2" "$(cat "$work/nested.out")"
  # Never through a link, never anything but a file.
  lines_before=$(wc -l <"$(today_log)")
  rm -f "$lock"
  ln -s "$work/elsewhere" "$lock"
  run_judged "$check"
  expect_eq "a link in its place" "2 republish-check: open $lock: too many levels of symbolic links" "$status $err"
  [ -e "$work/elsewhere" ] && fail "the link was followed"
  rm -f "$lock"
  mkfifo "$lock"
  run_judged "$check"
  expect_eq "a FIFO in its place" "2 republish-check: $lock: not a regular file" "$status $err"
  expect_eq "still no run" "$lines_before" "$(wc -l <"$(today_log)")"
}

# The earlier run of the day ended without a completion block: killed, or
# stopped before its tags, while --run waited for it. The run after it is
# judged on its own lines.
case_run_after_a_run_that_ended() {
  two_tags
  printf 'reg/m/app:2.0 kill-parent 15\n' >"$FAKE_PLAN"
  run_judged "$check"
  expect_eq "the killed run" 1 "$status"
  local killed_at
  killed_at=$(sed -n 's/^Process started at: //p' "$(today_log)" | tail -n1)
  : >"$FAKE_PLAN"
  run_judged "$check"
  expect_eq "the good run after it" 0 "$status"
  expect_eq "the killed run named" "Earlier run: the run started at $killed_at ended without a completion block" \
    "$(grep '^Earlier run' <<<"$out")"
  grep -q '^Overlapping\|^Completion not certain' <<<"$out" && fail "judged as overlapping: $out"
  # Stopped before its tags, then a good run.
  mv images.yaml images.good
  printf 'images: [\n' >images.yaml
  run_judged "$check"
  expect_eq "a run stopped by its list" 1 "$status"
  mv images.good images.yaml
  run_judged "$check"
  expect_eq "the good run after that" 0 "$status"
  expect_eq "only the run stopped by its list named, not one before a completion block" 1 "$(grep -c '^Earlier run' <<<"$out")"
  # Several in a row are each named.
  printf 'reg/m/app:2.0 kill-parent 9\n' >"$FAKE_PLAN"
  run_judged "$check"
  run_judged "$check"
  : >"$FAKE_PLAN"
  run_judged "$check"
  expect_eq "after two killed runs" "0 2" "$status $(grep -c '^Earlier run' <<<"$out")"
  # In a document, beside the runs that may still be going.
  printf 'reg/m/app:2.0 kill-parent 15\n' >"$FAKE_PLAN"
  run_judged "$check"
  : >"$FAKE_PLAN"
  run_judged "$check" --format json
  expect_eq "the document" "0 0 1" "$status $(sed -n '/^{/,$p' <<<"$out" | python3 -c '
import json, sys
run = json.load(sys.stdin)["logs"][0]["run"]
print(run["earlierRuns"], len(run["endedRuns"]))')"
}

# A republish started by hand beside --run takes no lock and leaves no
# record: its lines cannot be told from the judged run's, and no success is
# claimed that cannot be seen.
case_run_beside_a_run_by_hand() {
  two_tags
  local slow
  slow=$(client_doing slow "sleep 2")
  # Started first, still going when --run starts and after it ends.
  env PATH="$slow:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$tool" >/dev/null 2>&1 </dev/null &
  local hand=$!
  local i
  for i in $(seq 100); do
    grep -q '^Process started at' "$(today_log)" 2>/dev/null && break
    sleep 0.05
  done
  run_judged "$check"
  expect_eq "beside a run started earlier" 1 "$status"
  expect_eq "what cannot be told" "Overlapping runs: the run started at <T> had no completion block when this run started, and the lines of runs that overlap cannot be told apart
Completion not certain: the one completion block may be the earlier run's" \
    "$(grep '^Overlapping\|^Completion not' <<<"$out" | normalized)"
  wait "$hand"
  # Started while --run goes on.
  local beside
  # The client starts it, and goes on once its start line is in the log.
  local log
  log=$(today_log)
  beside=$(client_doing beside "[ -e '$work/hand-started' ] || {
  touch '$work/hand-started'; n=\$(grep -c '^Process started' $log)
  env PATH='$slow:/usr/bin:/bin' '$tool' >/dev/null 2>&1 </dev/null &
  for i in \$(seq 200); do [ \$(grep -c '^Process started' $log) -gt \$n ] && break; sleep 0.05; done; }")
  bin=$beside run_judged "$check"
  expect_eq "beside a run started during it" 1 "$status"
  expect_eq "a start line inside the run" "Lines not understood: 1 (torn or foreign)" \
    "$(grep '^Lines not understood' <<<"$out")"
  # The run started by the client inherited the lock from it: until it has
  # ended, no --run starts. Then the run after it is good.
  run_judged "$check"
  expect_eq "while what the run left goes on" 2 "$status"
  flock -w 30 .republish-run.lock true || fail "the lock stays held"
  expect_eq "the run left behind completed" 4 "$(grep -c '^Build completed' "$(today_log)")"
  run_judged "$check"
  expect_eq "once both have ended" 0 "$status"
}

# gone PID: whether the process has ended (or is a zombie) within some
# seconds.
gone() {
  local i stat
  for i in $(seq 100); do
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # The state follows the command's closing parenthesis.
    case ${stat##*) } in Z*) return 0 ;; esac
    sleep 0.05
  done
  return 1
}

# SIGTERM, SIGINT and SIGHUP sent to the checker alone reach the run's
# process group; the run is waited for and judged.
case_run_passes_signals_on() {
  two_tags
  local client sig name
  client=$(client_doing sleepy "echo \$\$ >'$work/client.pid'; sleep 30")
  for sig in TERM INT HUP; do
    case $sig in TERM) name=terminated ;; INT) name=interrupt ;; HUP) name=hangup ;; esac
    rm -f "$work/client.pid"
    # A shell without job control starts a command in the background with
    # SIGINT ignored: the default is put back for it.
    env --default-signal=INT PATH="$client:/usr/bin:/bin" FAKE_CALLS="$work/calls" \
      "$check" --run >"$work/out" 2>"$work/err" </dev/null &
    local checker=$!
    local i
    for i in $(seq 200); do
      [ -s "$work/client.pid" ] && break
      sleep 0.05
    done
    kill -s "$sig" "$checker"
    wait "$checker"
    status=$?
    out=$(cat "$work/out")
    expect_eq "SIG$sig: the run judged" "1 Process ended: signal: $name" "$status $(tail -n1 <<<"$out")"
    gone "$(cat "$work/client.pid")" || fail "SIG$sig: the client still runs"
    expect_eq "SIG$sig: the report" "Run not completed: no completion block (cut short by a signal or a crash, or still running)" \
      "$(grep '^Run not' <<<"$out")"
  done
  run_judged "$check"
  expect_eq "the run after them" "0 3" "$status $(grep -c '^Earlier run' <<<"$out")"
  # An ignored SIGHUP stays ignored, and the run goes on.
  printf 'trap "" HUP; exec "$@"\n' >"$work/nohup.sh"
  rm -f "$work/client.pid"
  client=$(client_doing brief "echo \$\$ >'$work/client.pid'; sleep 1")
  env PATH="$client:/usr/bin:/bin" FAKE_CALLS="$work/calls" sh "$work/nohup.sh" \
    "$check" --run >"$work/out" 2>"$work/err" </dev/null &
  local checker=$!
  for i in $(seq 200); do
    [ -s "$work/client.pid" ] && break
    sleep 0.05
  done
  kill -s HUP "$checker"
  wait "$checker"
  expect_eq "an ignored SIGHUP" 0 "$?"
}

# N bytes of x.
big_text() { head -c "$1" /dev/zero | tr '\0' x; }

# Under a limit on its address space, --run either refuses to start the
# run, in one line, or judges it: it never aborts, and never leaves a run
# unjudged. The limit is swept upwards from where nothing starts to where
# runs are judged.
case_run_out_of_memory() {
  if grep -q __asan_init "$check"; then
    echo "skipped: the address sanitizer's shadow memory does not fit an address space limit" >&2
    exit 77
  fi
  two_tags
  local kb judged=0 refused=0 loader=0 after=0
  mkdir -p "$work/calls"
  # In steps of 64 KiB while the loader fails, then of 16 KiB.
  for ((kb = 4096; kb <= 32768 && after < 32; kb += refused + judged > 0 ? 16 : 64)); do
    rm -f build_*.log
    env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$work/calls" prlimit --as=$((kb << 10)) \
      "$check" --run >"$work/out" 2>"$work/err" </dev/null
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    ((judged > 0)) && after=$((after + 1))
    case $status in
      0)
        judged=$((judged + 1))
        expect_eq "$kb KiB: the judged run" "Tags built: 3" "$(grep '^Tags built' <<<"$out")"
        ;;
      2)
        refused=$((refused + 1))
        # Before the options are read, or after.
        case $err in
          "republish-check: cannot allocate memory" | \
            "republish-check: cannot allocate memory; the run was not started") ;;
          *) fail "$kb KiB: $err" ;;
        esac
        cat build_*.log 2>/dev/null | grep -q '^Process started' && fail "$kb KiB: a run started"
        ;;
      127)
        # The dynamic loader, before the checker's first instruction.
        loader=$((loader + 1))
        ((refused + judged == 0)) || fail "$kb KiB: the loader failed above a limit it passed"
        grep -q 'error while loading shared libraries\|cannot allocate TLS' <<<"$err" ||
          fail "$kb KiB: $err"
        ;;
      *) fail "$kb KiB: status $status: $err" ;;
    esac
  done
  ((refused > 0 && judged > 0)) || fail "the sweep missed the limits that matter: $refused refused, $judged judged"
  echo "loader failed $loader, refused $refused, judged $judged times, up to $kb KiB"

  # The run leaves the checker only as much address space as it uses: what
  # the judgement needs was taken before the start.
  local checker
  checker=$(checker_beside squeezed "vm=\$(awk '/^VmSize:/ {print \$2}' /proc/\$PPID/status)
prlimit --pid \$PPID --as=\$((vm * 1024 + SQUEEZE)) || exit 97
exec '$tool'")
  local more
  for more in 0 4096 65536 1048576; do
    export SQUEEZE=$more
    run_judged "$checker"
    expect_eq "squeezed, $more bytes to spare" "0 Tags built: 3" "$status $(grep '^Tags built' <<<"$out")"
  done
  # A judgement that outgrows what was kept for it: many long error lines
  # kept for a JSON document.
  {
    printf 'target: t\nimages:\n  - name: app\n    tags:\n'
    for kb in $(seq 40); do printf '      - {tag: "%s", platforms: [%s]}\n' "$kb" "$(big_text 60000)"; done
  } >images.yaml
  printf 't/app:%s exit 1\n' $(seq 40) >"$FAKE_PLAN"
  export SQUEEZE=0
  run_judged "$checker" --format json
  expect_eq "a judgement past its memory" "2 republish-check: cannot allocate memory to judge the run" \
    "$status $(own_lines)"
  run_judged "$checker"
  expect_eq "the same run as text" "1 Error lines: 40" "$status $(grep '^Error lines' <<<"$out")"
}

# zone_with_midnight_in K: a zone file, in $zone, in which local midnight
# falls K seconds after the next whole second; $before_midnight and
# $after_midnight are the log names of the days on either side.
zone_with_midnight_in() {
  local midnight offset sign=
  midnight=$(($(date +%s) + 1 + $1))
  offset=$(((86400 - midnight % 86400) % 86400))
  ((offset > 43200)) && offset=$((offset - 86400))
  ((offset < 0)) && { sign=-; offset=$((-offset)); }
  mkdir -p "$work/zone"
  printf 'Zone Test/Midnight %s%d:%02d:%02d - TST\n' "$sign" $((offset / 3600)) \
    $((offset % 3600 / 60)) $((offset % 60)) >"$work/zone/src"
  zic -d "$work/zone" "$work/zone/src" || fail "zic"
  zone=$work/zone/Test/Midnight
  before_midnight=build_$(TZ="$zone" date -d "@$((midnight - 1))" +%Y%m%d).log
  after_midnight=build_$(TZ="$zone" date -d "@$midnight" +%Y%m%d).log
}

case_run_across_midnight() {
  two_tags
  # Midnight falls during the run: all of it is in the log of the day it
  # started, which the checker found by its own reading before the start.
  mkdir -p "$work/slow-bin"
  printf '#!/bin/sh\nsleep 1.5\nexec "%s" "$@"\n' "$fake" >"$work/slow-bin/docker"
  chmod +x "$work/slow-bin/docker"
  local zone before_midnight after_midnight
  zone_with_midnight_in 2
  TZ=$zone bin="$work/slow-bin" run_judged "$check"
  expect_eq "status of a run across midnight" 0 "$status"
  expect_eq "it started before midnight and ended after it" "1 1" \
    "$(grep -c "^Process started at: ${before_midnight:6:4}-${before_midnight:10:2}-${before_midnight:12:2}T23:59" "$before_midnight") $(grep -c "^Build completed at: ${after_midnight:6:4}-${after_midnight:10:2}-${after_midnight:12:2}T00:00" "$before_midnight")"
  # Held from before the run, as the run might have logged there, the next
  # day's log was made then, and stays empty.
  expect_eq "the next day's log" "0" "$(stat -c %s "$after_midnight")"
  TZ=$zone run_check --log
  expect_eq "what --log says of it after midnight" "2 republish-check: $after_midnight: holds no run" "$status $err"

  # Midnight falls between the checker's reading and the run's own: the run
  # logs to the next day's file.
  rm -f build_*.log
  local checker
  checker=$(checker_beside late "sleep 3; exec '$tool'")
  zone_with_midnight_in 1
  TZ=$zone run_judged "$checker"
  expect_eq "status of a run that started after the checker's midnight" 0 "$status"
  expect_eq "lines only in the next day's log" "$before_midnight 0 $after_midnight 8" \
    "$(for f in build_*.log; do printf '%s %s ' "$f" "$(wc -l <"$f")"; done | sed 's/ $//')"
  expect_eq "its report" "Run started at: <T>" "$(printf '%s\n' "$out" | sed -n 4p | sed -E 's/[0-9T:-]{19}[+-][0-9:]{5}|[0-9T:-]{19}Z/<T>/')"
}

# Every kind of verdict as JSON, each a document the schema accepts.
case_verdicts_as_json() {
  local schema
  schema=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/schema/verdict.schema.json
  two_tags
  printf 'reg/m/app:2.0 exit 1\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  : >"$FAKE_PLAN"
  run_check --format json --plan
  expect_eq "plan status" 0 "$status"
  printf '%s\n' "$out" >"$work/plan.json"
  expect_eq "the plan's first command, as words" \
    'docker buildx build --push --platform linux/amd64,linux/arm64 -t reg/m/app:1.0 -f Dockerfile.app:1.0 .' \
    "$(python3 -c 'import json,sys; print(" ".join(json.load(sys.stdin)["plan"][0]["command"]))' <"$work/plan.json")"
  run_check --format json --log "$(today_log)" "$work/none.log"
  expect_eq "log status" 2 "$status"
  printf '%s\n' "$out" >"$work/log.json"
  expect_eq "the logs' fields" "1 build 1 2 2 no run" "$(python3 -c '
import json, sys
d = json.load(sys.stdin)
a, b = d["logs"]
kinds = [k for k, n in a["run"]["errorLinesByKind"].items() if n]
print(a["status"], *kinds, len(a["run"]["errors"]), a["run"]["tagsBuilt"], b["status"],
      "no run" if b["run"] is None else "a run")' <"$work/log.json")"
  expect_eq "the totals are numbers" "2 3" "$(python3 -c '
import json, sys
r = json.load(sys.stdin)["logs"][0]["run"]
print(*[r[k] if type(r[k]) is int else repr(r[k]) for k in ("totalImagesBuilt", "totalTagsProcessed")])' <"$work/log.json")"
  images <<'YAML'
target: reg/m/
images:
  - name: app
    form: x
    tags:
      - tag: "1.0"
        platforms: [linux/amd64]
YAML
  run_check --format json
  printf '%s\n' "$out" >"$work/check.json"
  expect_eq "the findings' names" "target-trailing-slash unknown-key" "$(python3 -c '
import json, sys
print(*sorted(f["name"] for f in json.load(sys.stdin)["findings"]))' <"$work/check.json")"
  printf 'images: [\n' >images.yaml
  run_check --format json
  expect_eq "an undecodable list's status" 1 "$status"
  printf '%s\n' "$out" >"$work/broken.json"
  two_tags
  run_judged "$check" --format json
  expect_eq "--run status" 0 "$status"
  # The client's output passes through first; the document is what follows.
  printf '%s\n' "$out" | sed -n '/^{/,$p' >"$work/run.json"
  python3 "$(dirname "$schema")/../tests/check/verdict_valid.py" "$schema" "$work"/*.json >&2 ||
    fail "a document the schema refuses"
}

# The judged runs as Prometheus metrics, written atomically.
case_verdicts_as_metrics() {
  local here
  here=$(pwd -P)
  two_tags
  printf 'reg/m/app:2.0 exit 1\n' >"$FAKE_PLAN"
  run_tool "$work/calls"
  : >"$FAKE_PLAN"
  run_check --log --format prometheus --output "$work/m.prom" "$(today_log)"
  expect_eq "status and standard output" "1 " "$status $out"
  # Labelled by the directory, which stays; the day's file in an info metric.
  local run="run=\"$here\""
  expect_eq "the metrics" "republish_last_run_log_info{$run,log=\"$(today_log)\"} 1
republish_last_run_start_timestamp_seconds{$run} <N>
republish_last_run_duration_seconds{$run} <N>
republish_last_run_completed{$run} 1
republish_last_run_tags_processed{$run} 3
republish_last_run_tags_built{$run} 2
republish_last_run_tags_failed{$run} 1
republish_last_run_error_lines{$run,kind=\"generate\"} 0
republish_last_run_error_lines{$run,kind=\"build\"} 1
republish_last_run_error_lines{$run,kind=\"delete\"} 0
republish_last_run_error_lines{$run,kind=\"list\"} 0
republish_last_run_error_lines{$run,kind=\"other\"} 0
republish_last_run_verdict{$run} 1
republish_check_status 1" \
    "$(grep -v '^#' "$work/m.prom" | sed -E 's/(seconds\{[^}]*\}) [0-9.e+]+$/\1 <N>/')"
  local started
  started=$(sed -n 's/^Process started at: //p' "$(today_log)" | tail -n1)
  expect_eq "the start as the log gives it" "$(date -d "$started" +%s)" \
    "$(sed -n 's/^republish_last_run_start_timestamp_seconds{.*} //p' "$work/m.prom")"
  expect_eq "mode" 644 "$(stat -c %a "$work/m.prom")"
  expect_eq "no temp file left" "m.prom" "$(ls -A "$work" | grep 'm\.prom')"
  promtool check metrics <"$work/m.prom" >&2 || fail "promtool refuses the metrics"
  run_check --log --format prometheus --output "$work/missing/m.prom" "$(today_log)"
  expect_eq "an output that cannot be written" 2 "$status"
  case $err in "republish-check: open $work/missing/.m.prom."*": no such file or directory") ;;
    *) fail "the output's error: $err" ;; esac
  # Only a regular file is replaced: a FIFO, a link, a directory or a
  # device of that name stays as it was, with one line and status 2.
  mkfifo "$work/fifo"
  ln -s "$work/m.prom" "$work/link"
  mkdir "$work/dir"
  local outputs=("$work/fifo" "$work/link" "$work/dir")
  mknod "$work/null" c 1 3 2>/dev/null && outputs+=("$work/null")
  local output
  for output in "${outputs[@]}"; do
    local before
    before=$(stat -c '%F %i' "$output")
    for format in prometheus json; do
      run_check --log --format "$format" --output "$output" "$(today_log)"
      expect_eq "--output $output ($format)" "2 republish-check: $output: not a regular file" \
        "$status $err"
      expect_eq "$output is left as it was" "$before" "$(stat -c '%F %i' "$output")"
    done
  done
  expect_eq "the link's file is not written" "republish_check_status 1" "$(tail -n1 "$work/m.prom")"
  two_tags
  run_judged "$check" --format prometheus
  expect_eq "--run status" 0 "$status"
  expect_eq "--run's verdict" "republish_last_run_verdict{run=\"$here\"} 0" \
    "$(grep '^republish_last_run_verdict' <<<"$out")"
  run_judged "$check" --format=prometheus --label=nightly
  expect_eq "--run's verdict under --label" "republish_last_run_verdict{run=\"nightly\"} 0" \
    "$(grep '^republish_last_run_verdict' <<<"$out")"

  # Several logs: one series each, those from one directory labelled by
  # their paths; a log's name that is not UTF-8 is written as UTF-8, so
  # that promtool takes the whole file.
  mkdir part1
  cp "$(today_log)" part1/
  local odd=$'build_\xff\xfe.log' fffd=$'\xef\xbf\xbd'
  cp "$(today_log)" "$odd"
  run_check --log --format prometheus "$(today_log)" "$odd" part1/"$(today_log)"
  expect_eq "several logs' verdicts" "republish_last_run_verdict{run=\"$here/$(today_log)\"} 0
republish_last_run_verdict{run=\"$here/build_$fffd$fffd.log\"} 0
republish_last_run_verdict{run=\"$here/part1\"} 0" "$(grep '^republish_last_run_verdict' <<<"$out")"
  printf '%s\n' "$out" | promtool check metrics >&2 || fail "promtool refuses the metrics of several logs"
  run_check --format prometheus images.yaml
  expect_eq "metrics are for runs only" 2 "$status"
}

# complete_line TEXT: what the installed bash completion offers for the last
# word of "republish-check TEXT", one a line, as bash calls it: through the
# function that `complete -p` names, with bash-completion loaded and the
# words split as at a prompt ("--x=y" is "--x" "=" "y"). compopt, which
# works only while bash itself completes, is left out.
complete_line() {
  bash -c '
    . /usr/share/bash-completion/bash_completion || exit 1
    . "$1" || exit 1
    compopt() { :; }
    spec=$(complete -p republish-check) || exit 1
    function=${spec#*-F }
    function=${function%% *}
    COMP_LINE="republish-check $2"
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<<"republish-check ${2//=/ = }"
    [[ $COMP_LINE == *[\ =] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "$function" republish-check "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' complete_line "$REPUBLISH_COMPLETION" "$1" 2>&1
}

# The completion made from the table of options: the options, their
# prefixes, --format's values, --shard's shapes and files.
case_bash_completion() {
  [ -f "${REPUBLISH_COMPLETION:-}" ] || fail "no completion at '${REPUBLISH_COMPLETION:-}'"
  . "$(dirname "${BASH_SOURCE[0]}")/../../scripts/packages.sh"
  ensure_packages bash-completion || fail "bash-completion cannot be installed"
  two_tags
  mkdir part1
  : >"$(today_log)"
  : >part1/"$(today_log)"
  : >./--strict
  local words want
  while IFS='|' read -r words want; do
    expect_eq "completing '$words'" "$want" "$(complete_line "$words" | sort | paste -sd' ')"
  done <<FORMS
--for|--format=
--s|--shard= --stale --strict
--format |json prometheus text
--format=|json prometheus text
--format=j|json
--form p|prometheus
--output=ima|images.yaml
--shard |1/
--shard=3|3/
--shard 2/|2/10 2/2 2/3 2/4 2/5 2/6 2/7 2/8 2/9
--sh=2/5|2/5
--timeout |
--log build|$(today_log)
--log part1/|part1/$(today_log)
--plan im|images.yaml
--remote --st|--stale --strict
-- --s|--strict
pl|plan
log --f|--format=
log --s|
failed --|--help --list=
shard |1/
shard --strict 2/|2/10 2/2 2/3 2/4 2/5 2/6 2/7 2/8 2/9
shard 1/2 im|images.yaml
help s|shard stale
run |
run --o|--only-stale --output=
check --st|--strict
plan --st|--stale --strict
FORMS
  # Every option of --help is offered.
  local offered
  offered=$(complete_line - | sed 's/=$//' | sort | paste -sd' ')
  expect_eq "the options offered are those of --help" \
    "$("$check" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p' | sort | paste -sd' ')" "$offered"
  # And after each verb, the options of its help; at the start, the verbs.
  local verb
  for verb in check plan remote stale new-tags shard log failed run; do
    offered=$(complete_line "$verb -" | sed 's/=$//' | sort | paste -sd' ')
    expect_eq "the options offered after $verb are those of its help" \
      "$("$check" help "$verb" | sed -n 's/^  \(--[a-z-]*\).*/\1/p' | sort | paste -sd' ')" "$offered"
  done
  expect_eq "help takes --help alone" "--help" "$(complete_line "help -")"
  expect_eq "the verbs offered first" "check failed help images.yaml log new-tags part1 plan remote run shard stale" \
    "$(complete_line "" | grep -v '^build_\|^--strict$' | sort | paste -sd' ')"
}

# --run --only-stale where no registry can be asked: no tag is judged, so
# every one is run, in stale/ (made 0750), from a list of its own there; a
# link named stale is refused, and nothing is written through it.
case_run_only_stale_unjudged() {
  # Port 1 of the loopback refuses at once.
  images <<'YAML'
target: 127.0.0.1:1/m
images:
  - name: app
    from: 127.0.0.1:1/src/app
    tags:
      - tag: "1.0"
        platforms: [linux/amd64, linux/arm64]
      - tag: "2.0"
        platforms: [linux/amd64]
  - name: tool
    from: 127.0.0.1:1/src/tool
    tags:
      - tag: v1
        platforms: [linux/arm64]
YAML
  umask 077
  run_judged "$check" --only-stale
  umask 022
  expect_eq "status" 0 "$status"
  expect_eq "what it says, each tag and why, then the run's report" "3 of 3 tags are not current; running them in stale/
  127.0.0.1:1/m/app:1.0: unknown: 127.0.0.1:1 cannot be asked
  127.0.0.1:1/m/app:2.0: unknown: 127.0.0.1:1 cannot be asked
  127.0.0.1:1/m/tool:v1: unknown: 127.0.0.1:1 cannot be asked
out 127.0.0.1:1/m/app:1.0
out 127.0.0.1:1/m/app:2.0
out 127.0.0.1:1/m/tool:v1
Run started at: <T>
Run completed at: <T>
Total images built: 2
Total tags processed: 3
Total execution time: <D>
Tags built: 3
Error lines: 0" "$(printf '%s\n' "$out" | normalized)"
  expect_eq "the registry's finding" "images.yaml: error: 127.0.0.1:1 cannot be reached" \
    "$(printf '%s\n' "$err" | head -n1 | sed 's/: [^:]*\[registry-unreachable\]$//; s/ reached:.*/ reached/')"
  expect_eq "stale/ is a directory of mode 750" "directory 750" "$(stat -c '%F %a' stale)"
  expect_eq "the run's log is in stale/" "$(today_log)" "$(ls stale | grep '^build_')"
  expect_eq "no log here" "" "$(ls | grep '^build_')"
  "$check" stale/images.yaml >/dev/null 2>&1 || fail "stale/images.yaml is a valid list"
  expect_eq "stale/images.yaml holds every tag" \
    "$("$check" --plan images.yaml | grep -v '^#')" \
    "$(cd stale && "$check" --plan images.yaml | grep -v '^#')"
  expect_eq "no temporary file is left in stale/" ".republish-run.lock $(today_log) images.yaml" \
    "$(LC_ALL=C ls -A stale | paste -sd' ')"

  expect_eq "the last run is recorded here" "log stale/$(today_log)" "$(cat .republish-last-run)"

  # The metrics name the log in stale/, count no current tag, and are
  # labelled by this directory, as those of a --run here are.
  run_judged "$check" --only-stale --format prometheus
  expect_eq "metrics' status" 0 "$status"
  local here_dir
  here_dir=$(pwd -P)
  expect_eq "the metrics of the run in stale/" "republish_last_run_log_info{run=\"$here_dir\",log=\"stale/$(today_log)\"} 1
republish_last_run_tags_built{run=\"$here_dir\"} 3
republish_last_run_tags_current{run=\"$here_dir\"} 0
republish_last_run_verdict{run=\"$here_dir\"} 0" \
    "$(grep -E '^republish_last_run_(log_info|tags_built|tags_current|verdict)' <<<"$out")"
  expect_eq "without --output, only the document on standard output" "" \
    "$(grep -v -e '^#' -e '^republish_' -e '^out ' <<<"$out")"

  # With --output, standard output still gets the judgement as text, and
  # the file is readable by all whatever the umask.
  umask 027
  run_judged "$check" --only-stale --format prometheus --output only.prom
  umask 022
  expect_eq "--output's status and mode" "0 644" "$status $(stat -c %a only.prom)"
  expect_eq "the text judgement beside --output" "3 of 3 tags are not current; running them in stale/
Tags built: 3
Error lines: 0" "$(grep -e 'not current' -e '^Tags built' -e '^Error lines' <<<"$out")"
  grep -q "^republish_last_run_verdict{run=\"$here_dir\"} 0$" only.prom || fail "the metrics in only.prom: $(cat only.prom)"
  rm only.prom

  # An --output named from here is written here, not in stale/.
  run_judged "$check" --only-stale --format json --output only.json
  mv only.json "$work/only.json" || fail "the relative --output is not here"
  expect_eq "the JSON verdict's file and current tags" "0 stale/$(today_log) 0" \
    "$status $(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(d["logs"][0]["file"], d["logs"][0]["tagsCurrent"])' "$work/only.json")"
  local schema
  schema=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/schema/verdict.schema.json
  python3 "$(dirname "$schema")/../tests/check/verdict_valid.py" "$schema" "$work/only.json" >&2 ||
    fail "the schema refuses the --only-stale verdict"

  # The working directory's lock held elsewhere: nothing is asked or run.
  rm -r stale
  flock .republish-run.lock -c "$(printf '%q ' env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$check" --run --only-stale) >'$work/out' 2>'$work/err' </dev/null"
  expect_eq "the lock held elsewhere" "2 republish-check: another run holds .republish-run.lock in this directory; nothing was asked, written or run" \
    "$? $(cat "$work/err")"
  [ -e stale ] && fail "stale/ is made under another's lock"
  run_judged "$check" --only-stale
  expect_eq "the lock free again" 0 "$status"

  # A link named stale is refused, and its target is not written.
  rm -r stale
  mkdir "$work/elsewhere"
  ln -s "$work/elsewhere" stale
  run_judged "$check" --only-stale
  expect_eq "a link named stale" "2 republish-check: open stale: too many levels of symbolic links" \
    "$status $(printf '%s\n' "$err" | tail -n1)"
  expect_eq "nothing written through the link" "" "$(ls -A "$work/elsewhere")"
  rm stale
  : >stale
  run_judged "$check" --only-stale
  expect_eq "a file named stale" "2 republish-check: open stale: not a directory" \
    "$status $(printf '%s\n' "$err" | tail -n1)"
  rm stale

  # A list that cannot be decoded goes to stale/ as it is: its run says why.
  printf 'target: [\n' >images.yaml
  run_judged "$check" --only-stale
  expect_eq "an undecodable list's run" 1 "$status"
  expect_eq "it is the run's own list" "target: [" "$(cat stale/images.yaml)"
  grep -q ' | Error ' "stale/$(today_log)" || fail "the run in stale/ logs the list's error"
  rm images.yaml
  run_judged "$check" --only-stale
  expect_eq "no list" "2 republish-check: open images.yaml: no such file or directory" \
    "$status $(printf '%s\n' "$err" | tail -n1)"
  expect_eq "and no list of the night before is left in stale/" "no" \
    "$([ -e stale/images.yaml ] && echo yes || echo no)"
}

# --run --retry: the failed tags of the last run, wherever it wrote its log,
# run again in retry/; again after that; and a failed run that names no tag
# is never made good by a run of nothing.
case_run_retry() {
  two_tags
  run_judged "$check" --retry
  expect_eq "no run recorded" "2 republish-check: no run of this directory is recorded in .republish-last-run (open .republish-last-run: no such file or directory); nothing to retry" \
    "$status $err"
  [ -e retry ] && fail "retry/ is made without a run to retry"
  printf 'reg/m/app:2.0 exit 1\nreg/m/tool:v1 exit 1\n' >"$FAKE_PLAN"
  run_judged "$check"
  expect_eq "the night fails, and is recorded" "1 log $(today_log)" "$status $(cat .republish-last-run)"

  printf 'reg/m/tool:v1 exit 1\n' >"$FAKE_PLAN"
  run_judged "$check" --retry
  expect_eq "the retry, one tag failing still" 1 "$status"
  expect_eq "what it runs and why" "2 tags failed in $(today_log); running them again in retry/
  reg/m/app:2.0: failed in $(today_log)
  reg/m/tool:v1: failed in $(today_log)
out reg/m/app:2.0" "$(head -n4 <<<"$out")"
  expect_eq "retry/images.yaml holds the two" 'target: "reg/m"
images:
  - name: "app"
    tags:
      - tag: "2.0"
        platforms: ["linux/amd64"]
  - name: "tool"
    tags:
      - tag: "v1"
        platforms: ["linux/arm64"]' "$(cat retry/images.yaml)"
  expect_eq "its log is in retry/, and recorded" "$(today_log) log retry/$(today_log)" \
    "$(ls retry | grep '^build_') $(cat .republish-last-run)"

  # Again: the retry's own failures, from retry/ and its list.
  : >"$FAKE_PLAN"
  run_judged "$check" --retry
  expect_eq "the second retry runs what the first failed" "0 1 tags failed in retry/$(today_log); running them again in retry/
  reg/m/tool:v1: failed in retry/$(today_log)" "$status $(head -n2 <<<"$out")"
  run_judged "$check" --retry
  expect_eq "after a good one" "0 the last run, in retry/$(today_log), was good; nothing to retry" \
    "$status $out"
  # Nothing run, no document: the metrics of the last run stay.
  run_judged "$check" --retry --format prometheus --output retry.prom
  expect_eq "with --output, nothing to retry" "0 the last run, in retry/$(today_log), was good; nothing to retry no file" \
    "$status $out $([ -e retry.prom ] && echo file || echo no file)"

  # A failed run whose errors name no tag: nothing runs, status 1.
  printf 'images:\n  - name: a\n    tags: [1, 2]\n' >images.yaml
  run_judged "$check"
  expect_eq "the undecodable night fails" 1 "$status"
  run_judged "$check" --retry
  expect_eq "its retry" "1 republish-check: the last run, in $(today_log), was not good, and nothing of it can be retried: it could not read or decode its list" \
    "$status $err"
  expect_eq "and runs nothing" "" "$out"

  # What is not a record names no log.
  local bad
  for bad in 'log ../build_20270104.log' 'log /etc/build_20270104.log' 'log other/build_20270104.log' ''; do
    printf '%s\n' "$bad" >.republish-last-run
    run_judged "$check" --retry
    expect_eq "the record '$bad'" "2 republish-check: no run of this directory is recorded in .republish-last-run (not a record); nothing to retry" \
      "$status $err"
  done
  printf 'none\n' >.republish-last-run
  run_judged "$check" --retry
  expect_eq "after a run of nothing" "0 the last run ran nothing, every tag being current; nothing to retry" \
    "$status $out"

  # Another run holds the directory's lock: nothing is read or run.
  flock .republish-run.lock -c "$(printf '%q ' env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$check" --run --retry) >'$work/out' 2>'$work/err' </dev/null"
  expect_eq "the lock held elsewhere" "2 republish-check: another run holds .republish-run.lock in this directory; nothing was asked, written or run" \
    "$? $(cat "$work/err")"
}

# --run --only-stale runs what --run runs: a name holding "/" finds its
# Dockerfile's directory in stale/ as it does here. Its run holds this
# directory's lock and stale/'s, also once its checker is killed, so that
# no --run starts beside it; a run going on in stale/ refuses another
# before anything is asked or written; a FIFO for the list is refused
# without waiting for a writer.
case_run_only_stale_runs_what_run_runs() {
  images <<'YAML'
target: 127.0.0.1:1/m
images:
  - name: team/app
    from: 127.0.0.1:1/src/app
    tags: [{tag: "1.0", platforms: [linux/amd64]}]
  - name: gone/app
    from: 127.0.0.1:1/src/app
    tags: [{tag: "1.0", platforms: [linux/amd64]}]
YAML
  mkdir Dockerfile.team
  run_judged "$check"
  expect_eq "--run's status" 1 "$status"
  run_judged "$check" --only-stale
  expect_eq "--only-stale's status" 1 "$status"
  local shape='s/^[0-9T:Z-]* | //; s/Duration: .*/Duration: <D>/; /^\(Process started\|Build completed\|Total execution\)/d'
  expect_eq "the run in stale/ logs what the run here logs" \
    "$(sed "$shape" "$(today_log)")" "$(sed "$shape" "stale/$(today_log)")"
  expect_eq "the lines" "Image: team/app | Tag: 1.0 | Platforms: linux/amd64 | Pushed to: 127.0.0.1:1/m/team/app:1.0 | Duration: <D>
Error generating Dockerfile for gone/app:1.0: open Dockerfile.gone/app:1.0: no such file or directory
Total images built: 1
Total tags processed: 2" "$(sed "$shape" "stale/$(today_log)")"
  expect_eq "only the directory that is here is made in stale/" "Dockerfile.team" \
    "$(cd stale && ls -d Dockerfile.*)"

  # A run whose checker is killed: the client waits for a word.
  local busy="republish-check: another run holds .republish-run.lock in this directory (a --run, or what its run left running); this one was not started"
  local client pid i before
  client=$(client_doing waiting "touch '$work/started'; i=0; while [ ! -e '$work/go' ] && [ \$i -lt 1200 ]; do sleep 0.05; i=\$((i+1)); done")
  env PATH="$client:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$check" --run --only-stale \
    >"$work/bg.out" 2>&1 </dev/null &
  pid=$!
  for i in $(seq 600); do [ -e "$work/started" ] && break; sleep 0.05; done
  [ -e "$work/started" ] || fail "the run in stale/ did not start"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  before=$(stat -c '%i %Y' stale/images.yaml)
  run_judged "$check"
  expect_eq "a --run here while the run in stale/ goes on" "2 $busy" "$status $err"
  run_judged "$check" --only-stale
  expect_eq "another --only-stale" "2 republish-check: another run holds .republish-run.lock in this directory; nothing was asked, written or run" \
    "$status $err"
  expect_eq "stale/images.yaml is not rewritten" "$before" "$(stat -c '%i %Y' stale/images.yaml)"
  touch "$work/go"
  for i in $(seq 600); do flock -n .republish-run.lock true && flock -n stale/.republish-run.lock true && break; sleep 0.05; done
  rm -f "$work/go" "$work/started"

  # A --run started in stale/ itself holds stale/'s lock alone.
  (cd stale && env PATH="$client:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$check" --run \
    >"$work/bg.out" 2>&1 </dev/null) &
  pid=$!
  for i in $(seq 600); do [ -e "$work/started" ] && break; sleep 0.05; done
  [ -e "$work/started" ] || fail "the run in stale/ did not start"
  before=$(stat -c '%i %Y' stale/images.yaml)
  run_judged "$check" --only-stale
  expect_eq "--only-stale beside a run in stale/" "2 republish-check: another run holds .republish-run.lock in stale; nothing was asked, written or run" \
    "$status $err"
  expect_eq "stale/images.yaml is still not rewritten" "$before" "$(stat -c '%i %Y' stale/images.yaml)"
  touch "$work/go"
  wait "$pid"
  rm -f "$work/go" "$work/started"

  # A FIFO is refused at once, the locks held or not.
  rm images.yaml
  mkfifo images.yaml
  timeout 20 env PATH="$bin:/usr/bin:/bin" FAKE_CALLS="$work/calls" "$check" --run --only-stale \
    >"$work/out" 2>"$work/err" </dev/null
  expect_eq "a FIFO for the list" "2 republish-check: images.yaml: not a regular file" \
    "$? $(cat "$work/err")"
}

# --verify without a registry to ask: a run that pushed nothing verifies
# (0 of 0); a build line whose list is gone, or that names no tag of the
# list, is not readable, at its line, and the status is 1; the JSON holds
# verified null with the reason, as the schema says.
case_verify_without_a_registry() {
  local stamp=2027-01-04T03:00:00Z
  printf 'Process started at: %s\nBuild completed at: %s\nTotal images built: 0\nTotal tags processed: 0\nTotal execution time: 1s\n' \
    "$stamp" "$stamp" >empty.log
  run_check --log --verify empty.log
  expect_eq "nothing pushed" "0 Tags verified: 0 of 0 pushed" "$status $(grep '^Tags verified' <<<"$out")"
  {
    echo "Process started at: $stamp"
    echo "$stamp | Image: app | Tag: 1 | Platforms: linux/amd64 | Pushed to: 127.0.0.1:9/m/app:1 | Duration: 1s"
    printf 'Build completed at: %s\nTotal images built: 1\nTotal tags processed: 1\nTotal execution time: 1s\n' "$stamp"
  } >run.log
  run_check --log --verify run.log
  expect_eq "a list that is gone" "1 run.log:2:1: error: the pushed tag cannot be read back: the run's list cannot be read: open images.yaml: no such file or directory [target-unreadable]" \
    "$status $(grep ' error: ' <<<"$out")"
  printf 'target: 127.0.0.1:9/m\nimages:\n  - name: app\n    tags:\n      - {tag: "2", platforms: [linux/amd64]}\n' >other.yaml
  run_check --log --verify --list other.yaml --format json run.log
  printf '%s\n' "$out" >"$work/verify.json"
  expect_eq "a line the list does not name, as JSON" "1 None not readable the list names no tag with its name, tag, platforms and target 0 1" "$status $(python3 -c '
import json, sys
v = json.load(sys.stdin)["logs"][0]["verify"]
t = v["tags"][0]
print(t["verified"], t["reason"], t["detail"], v["verified"], v["unverified"])' <"$work/verify.json")"
  local schema
  schema=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/schema/verdict.schema.json
  python3 "$(dirname "$schema")/../tests/check/verdict_valid.py" "$schema" "$work/verify.json" >&2 ||
    fail "a document the schema refuses"
  run_check --log --verify --list other.yaml --format prometheus run.log
  expect_eq "the gauges" 'republish_last_run_tags_verified{run="'"$(pwd -P)"'"} 0
republish_last_run_tags_unverified{run="'"$(pwd -P)"'"} 1' "$(grep '^republish_last_run_tags_\(un\)\?verified' <<<"$out")"
}

# run --retry --verify with no registry to ask: a pushed tag whose proof
# cannot be told is said and never built blind, the status stays 1, and the
# record keeps the night's log, so that the next retry asks again; the
# failed tag beside it is run again all the same. Without --verify the
# retry is as it was.
case_retry_verify_not_known() {
  images <<'YAML'
target: 127.0.0.1:9/m
images:
  - name: app
    from: 127.0.0.1:9/src/app
    tags:
      - {tag: "1", platforms: [linux/amd64]}
      - {tag: "2", platforms: [linux/amd64]}
YAML
  printf '127.0.0.1:9/m/app:2 exit 1\n' >"$FAKE_PLAN"
  run_judged "$check" --verify
  expect_eq "the night fails" "1 log $(today_log)" "$status $(cat .republish-last-run)"
  : >"$FAKE_PLAN"
  local twice
  for twice in first again; do
    run_judged "$check" --retry --verify
    expect_eq "the $twice retry's status" 1 "$status"
    expect_eq "the $twice retry runs the failed tag alone" "1 tags failed in $(today_log); running them again in retry/
  127.0.0.1:9/m/app:2: failed in $(today_log)" "$(head -n2 <<<"$out")"
    expect_eq "the $twice retry's list" '- tag: "2"' "$(grep -o -- '- tag: .*' retry/images.yaml)"
    grep -qF "republish-check: $(today_log):2: 127.0.0.1:9/m/app:1: not known: not readable (127.0.0.1:9 cannot be asked); not run again" <<<"$err" ||
      fail "the $twice retry names the tag not known: $err"
    expect_eq "the $twice retry's closing line" "republish-check: 1 pushed tags of $(today_log) cannot be proven and were not run again; .republish-last-run still names it" \
      "$(tail -n1 <<<"$err")"
    expect_eq "the $twice retry's own run is read back" "Tags verified: 0 of 1 pushed" \
      "$(grep '^Tags verified' <<<"$out")"
    expect_eq "the record still names the night" "log $(today_log)" "$(cat .republish-last-run)"
  done
  # Without --verify: the failed tag, as before, and the record moves.
  run_judged "$check" --retry
  expect_eq "without --verify" "0 1 tags failed in $(today_log); running them again in retry/ log retry/$(today_log)" \
    "$status $(head -n1 <<<"$out") $(cat .republish-last-run)"

  # A good night whose one push cannot be read back: nothing runs, status 1.
  rm -rf retry
  run_judged "$check"
  expect_eq "the good night" 0 "$status"
  run_judged "$check" --retry
  expect_eq "without --verify, good" "0 the last run, in $(today_log), was good; nothing to retry" "$status $out"
  run_judged "$check" --retry --verify --format json
  expect_eq "with --verify, not proven" "1 republish-check: the last run, in $(today_log), was good but not proven, and nothing of it can be retried: 2 pushed tags of it cannot be proven, and none is built blind" \
    "$status $(tail -n1 <<<"$err")"
  expect_eq "its document" "1 nothing of the last run can be retried: 2 pushed tags of it cannot be proven, and none is built blind" \
    "$(python3 -c 'import json, sys; l = json.load(sys.stdin)["logs"][0]; print(l["status"], l["problem"])' <<<"$out")"
  [ -e retry ] && fail "retry/ is made with nothing to run"
  expect_eq "the registry's finding is said" 1 \
    "$(grep -c "^$(today_log): error: .*127.0.0.1:9" <<<"$err")"
}

run_case check "$case_name"
