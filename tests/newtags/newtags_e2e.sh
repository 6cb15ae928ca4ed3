#!/usr/bin/env bash
# republish-check --remote --new-tags against a registry stand-in on
# 127.0.0.1 (tags_server.py) that holds hundreds of tags in pages: the
# notes, --strict, --format json, and the --diff applied with patch -p1 and
# git apply, checked again and made once more. Usage: newtags_e2e.sh
# REPUBLISH_CHECK CASE
set -u
umask 022
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/cases.sh"

check=$(realpath "$1")
case_name=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
export DOCKER_CONFIG=$work/docker HOME=$work
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
mkdir -p "$DOCKER_CONFIG" list

# serve MODE: starts the stand-in; sets R.
serve() {
  python3 "$here/tags_server.py" "$1" "$work/port" &
  server_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  R=127.0.0.1:$(cat "$work/port")
}

# The list: nginx with a rule per option, redis in block style with a
# comment after it, and a last line without a line break.
write_list() {
  printf '%s' "target: $R/mirror   # where it goes
images:
  - name: nginx
    from: $R/library/nginx
    track:
      match: '^1\\.2[6-9]\\.[0-9]+\$'
      semver: '>=1.26.0 <2'
      exclude: '^1\\.26\\.'
      latest: 5
      platforms: [linux/amd64, linux/arm64]
    tags:
      - tag: \"1.29.10\"
        platforms: [linux/amd64, linux/arm64]

  - name: redis
    from: $R/src/redis
    track: {semver: '^7', platforms: [linux/amd64]}
    tags:
    - tag: '7.0.0'
      platforms:
        - linux/amd64
# the end" >list/images.yaml
}

# expect_only_added BEFORE AFTER: AFTER is BEFORE with lines added, none
# changed or taken away (diff itself must have run and found a difference).
expect_only_added() {
  local out status
  out=$(diff "$1" "$2")
  status=$?
  [ "$status" -eq 1 ] || fail "diff found lines added (status $status)"
  local other
  other=$(grep -v -e '^[0-9]*a[0-9]*\(,[0-9]*\)\?$' -e '^> ' <<<"$out")
  [ -z "$other" ] || fail "only lines were added, none changed: $other"
}

run_check() {
  out=$(cd list && "$check" "$@" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
}

case_notes_across_pages() {
  serve ok
  write_list
  run_check --remote --new-tags
  expect_eq "status" 0 "$status"
  expect_eq "notes" "images.yaml:5:5: note: nginx: 4 new tags: 1.29.7, 1.29.8, 1.29.9, 1.29.11 [new-tags]
images.yaml:17:5: note: redis: 2 new tags: 7.2.4, 7.4.0 [new-tags]" "$out"
  # nginx's 400 tags come in pages of 50.
  local pages
  pages=$(grep -c '^/v2/library/nginx/tags/list' "$work/port.log")
  [ "$pages" -ge 8 ] || fail "nginx's tags were read in $pages pages"
  run_check --remote --new-tags --strict
  expect_eq "--strict with new tags" 1 "$status"
  run_check --remote --new-tags --format json
  expect_eq "json" '[{"name":"nginx","tags":["1.29.7","1.29.8","1.29.9","1.29.11"]},{"name":"redis","tags":["7.2.4","7.4.0"]}]' \
    "$(jq -c .newTags <<<"$out")"
  python3 -c 'import json,sys,jsonschema
jsonschema.validate(json.loads(sys.argv[1]), json.load(open(sys.argv[2])))' "$out" \
    "$here/../../schema/verdict.schema.json" || fail "the json follows verdict.schema.json"
}

case_diff_applies_and_holds() {
  serve absolute
  write_list
  cp list/images.yaml before.yaml
  run_check --remote --new-tags --diff
  expect_eq "status" 0 "$status"
  printf '%s\n' "$out" >new.patch
  [[ $err == *"nginx: 4 new tags"* ]] || fail "the notes go to standard error: $err"
  # patch -p1 and git apply both take it.
  cp -r list list-git
  (cd list && patch -p1 -s <../new.patch) || fail "patch -p1 takes the diff"
  (cd list-git && git init -q && git apply ../new.patch) || fail "git apply takes the diff"
  cmp -s list/images.yaml list-git/images.yaml || fail "patch and git apply give the same list"
  # Only lines were added; the last line still has no line break.
  expect_only_added before.yaml list/images.yaml
  expect_eq "last line" "# the end" "$(tail -c 9 list/images.yaml)"
  # The patched list decodes to the old records plus the new tags, quoted.
  run_check --plan
  expect_eq "plan status" 0 "$status"
  expect_eq "tags in order" "1.29.10 1.29.7 1.29.8 1.29.9 1.29.11 7.0.0 7.2.4 7.4.0" \
    "$(grep -o ' -t [^ ]*' <<<"$out" | sed 's/.*://' | tr '\n' ' ' | sed 's/ $//')"
  grep -q '^      - tag: "1.29.11"$' list/images.yaml || fail "the new tag is double-quoted"
  grep -q '^    - tag: "7.4.0"$' list/images.yaml || fail "redis's new tag is double-quoted too"
  # Again: nothing new, an empty diff.
  run_check --remote --new-tags --diff
  expect_eq "second diff" "" "$out"
  [[ $err == *"nginx: no new tags"* ]] || fail "second run: $err"
}

case_pages_off_the_registry_are_refused() {
  local mode
  for mode in otherhost loop; do
    serve "$mode"
    write_list
    run_check --remote --new-tags
    expect_eq "$mode: status" 1 "$status"
    [[ $out == *"images.yaml:5:5: error: the tags of $R/library/nginx cannot be listed whole: "* ]] ||
      fail "$mode: $out"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null
    rm -f "$work/port"
  done
}

case_token_login() {
  serve token
  write_list
  run_check --remote --new-tags
  expect_eq "status" 0 "$status"
  [[ $out == *"redis: 2 new tags: 7.2.4, 7.4.0"* ]] || fail "with a token: $out"
}

# Backtracking engines take exponential time for this over the 127 "a"s;
# RE2 does not (the test's time-out bounds it).
case_pathological_pattern() {
  serve ok
  cat >list/images.yaml <<YAML
images:
  - name: nginx
    from: $R/library/nginx
    track: {match: '(a+)+\$', exclude: '(a|aa)*b', platforms: [linux/amd64]}
YAML
  run_check --remote --new-tags
  expect_eq "status" 0 "$status"
  expect_eq "out" "images.yaml:4:5: note: nginx: 1 new tag: $(printf 'a%.0s' $(seq 127)) [new-tags]" "$out"
}

case_bad_rules_are_errors() {
  cat >list/images.yaml <<'YAML'
images:
  - name: a
    track: {match: '1.(2', platforms: [linux/amd64]}
  - name: b
    track: {semver: '>=1 <', platforms: [linux/amd64]}
  - name: c
    track: {match: x}
  - name: d
    track: 5
YAML
  run_check
  expect_eq "status" 1 "$status"
  expect_eq "errors" 'images.yaml:3:20: error: track'"'"'s "match" is not a regular expression (RE2 syntax): missing ): 1.(2 [bad-track]
images.yaml:5:21: error: track'"'"'s "semver" is not a range: "<" needs a version [bad-track]
images.yaml:7:5: error: track has no "platforms", the platforms of each new tag [bad-track]
images.yaml:9:12: error: track must be a mapping of match, semver, exclude, latest and platforms [bad-track]' "$out"
}

# The registry's tags/list holds texts that are no tags: none is proposed,
# a note counts them, and the diff (each tag double-quoted, whatever the
# entry's quotes) only adds redis's valid new tags, each once, applied by
# patch -p1 and git apply in a git work tree without writing anything else.
case_hostile_tags_never_reach_the_diff() {
  serve hostile
  write_list
  cp list/images.yaml before.yaml
  run_check --remote --new-tags --diff
  expect_eq "status" 0 "$status"
  [[ $err == *"images.yaml:17:5: note: redis: 2 new tags: 7.2.4, 7.4.0 [new-tags]
images.yaml:17:5: note: redis: 10 tags of the source are not valid tags ([A-Za-z0-9_][A-Za-z0-9._-]{0,127}) and left out [new-tags]"* ]] ||
    fail "the notes: $err"
  printf '%s\n' "$out" >new.patch
  expect_eq "added lines" "+      - tag: \"1.29.7\"
+        platforms: [linux/amd64, linux/arm64]
+      - tag: \"1.29.8\"
+        platforms: [linux/amd64, linux/arm64]
+      - tag: \"1.29.9\"
+        platforms: [linux/amd64, linux/arm64]
+      - tag: \"1.29.11\"
+        platforms: [linux/amd64, linux/arm64]
+    - tag: \"7.2.4\"
+      platforms:
+        - linux/amd64
+    - tag: \"7.4.0\"
+      platforms:
+        - linux/amd64" "$(grep '^+[^+]' new.patch)"
  LC_ALL=C grep -q -P '[\x00-\x09\x0b-\x1f\x7f-\xff]' new.patch && fail "the diff holds only printable ASCII"
  (cd list && git init -q && patch -p1 -s <../new.patch) || fail "patch -p1 takes the diff"
  cp before.yaml list-git.yaml
  mkdir list-git && mv list-git.yaml list-git/images.yaml
  (cd list-git && git init -q && git apply ../new.patch) || fail "git apply takes the diff"
  [ ! -e list/.git/hooks/pre-commit ] && [ ! -e list-git/.git/hooks/pre-commit ] ||
    fail "no hook was written"
  expect_eq "files" "images.yaml" "$(cd list && ls -A | grep -v '^\.git$')"
  expect_only_added before.yaml list/images.yaml
  cmp -s list/images.yaml list-git/images.yaml || fail "patch and git apply give the same list"
  run_check --plan
  expect_eq "plan status" 0 "$status"
}

# A rule RE2 refuses is an error, proposes nothing and is not asked for.
case_broken_rule_asks_nothing() {
  serve ok
  cat >list/images.yaml <<YAML
images:
  - name: redis
    from: $R/src/redis
    track: {semver: '^7', exclude: '(?<=x)7', platforms: [linux/amd64]}
    tags:
      - tag: "7.0.0"
YAML
  run_check --remote --new-tags --diff
  expect_eq "status" 1 "$status"
  expect_eq "out" "" "$out"
  [[ $err == *'images.yaml:4:36: error: track'"'"'s "exclude" is not a regular expression'* ]] ||
    fail "the error: $err"
  [[ $err == *"new tags"* ]] && fail "no note of new tags: $err"
  grep -qs 'tags/list' "$work/port.log" && fail "the registry was not asked: $(cat "$work/port.log")"
}

# The tags of one source are bounded as a whole, whatever the pages.
case_too_many_tags_are_a_finding() {
  serve many
  write_list
  run_check --remote --new-tags
  expect_eq "status" 1 "$status"
  [[ $out == *"images.yaml:17:5: error: the tags of $R/src/redis cannot be listed whole: more than 100000 tags or 16 MiB of them [source-missing]"* ]] ||
    fail "the finding: $out"
  [[ $out == *"redis:"* ]] && fail "no note for redis: $out"
}

# 60 pages of 4 MiB of short tags: the tags are bounded as a whole, read
# as they stream, in a small address space; in one too small for them,
# one line and status 2, never an uncaught std::bad_alloc. (Labelled
# address-space: the sanitizers' shadow memory does not fit in it.)
case_big_pages_in_a_small_address_space() {
  if grep -q __asan_init "$check"; then
    echo "skipped: the address sanitizer's shadow memory does not fit an address space limit" >&2
    exit 77
  fi
  serve bigpages
  cat >list/images.yaml <<YAML
images:
  - name: redis
    from: $R/src/redis
    track: {match: '.*', platforms: [linux/amd64]}
YAML
  run_check_limited() {
    out=$(cd list && prlimit --as=$(($1 << 20)) "$check" --remote --new-tags 2>"$work/err")
    status=$?
    err=$(cat "$work/err")
  }
  run_check_limited 128
  expect_eq "status" 1 "$status"
  expect_eq "out" "images.yaml:4:5: error: the tags of $R/src/redis cannot be listed whole: more than 100000 tags or 16 MiB of them [source-missing]" "$out"
  local mib short=0
  for mib in $(seq 40 -2 16); do
    run_check_limited "$mib"
    case $status in
      # Too small to load libcurl at all is a finding of its own.
      1) [[ $out == *"cannot be listed whole"* || $out == *"libcurl cannot be loaded"* ]] ||
        fail "$mib MiB: $out" ;;
      2) expect_eq "$mib MiB: one line" "republish-check: cannot allocate memory" "$err$out"
        short=$((short + 1)) ;;
      *) fail "$mib MiB: status $status: $err" ;;
    esac
  done
  [ "$short" -gt 0 ] || fail "some address space was too small"
}

run_case newtags "$case_name"
