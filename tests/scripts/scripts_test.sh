#!/usr/bin/env bash
# The scripts' shared parts: scripts/packages.sh's lock on apt and
# scripts/ctest.sh's listing of the tests that did not run.
# Usage: scripts_test.sh CASE
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib/cases.sh"
root=$here/../..
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wait_for FILE: until it is there and not empty, up to 10 s.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

case_apt_calls_wait_for_each_other() {
  export REPUBLISH_PACKAGE_LOCK_DIR=$work
  . "$root/scripts/packages.sh"
  # The first holds the lock until told to go; the second, started
  # meanwhile, says it waits and runs only after the first has ended.
  with_package_lock bash -c 'echo held >"$0/held"; until [ -e "$0/go" ]; do sleep 0.05; done; echo first >>"$0/order"' "$work" &
  local first=$!
  wait_for "$work/held" || fail "the first never held the lock"
  with_package_lock bash -c 'echo second >>"$0/order"' "$work" 2>"$work/second.err" &
  local second=$!
  wait_for "$work/second.err" || fail "the second did not say it waits"
  # Time enough for it to run, were it not waiting.
  sleep 0.5
  expect_eq "what ran while the first held the lock" "" "$(cat "$work/order" 2>/dev/null)"
  expect_eq "the second's word" "waiting for another install to finish ($work/republish-packages.lock)" \
    "$(cat "$work/second.err")"
  : >"$work/go"
  wait "$first"
  wait "$second"
  expect_eq "status of the second" 0 "$?"
  expect_eq "the order" "first
second" "$(cat "$work/order")"
  # A command's status comes back through the lock.
  with_package_lock false
  expect_eq "a failing command's status" 1 "$?"
}

# A suite of one test that passes, one that skips with its reason and one
# that is registered to skip for want of a tool.
skipping_suite() {
  mkdir -p "$work/suite"
  cat >"$work/suite/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(suite NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME skips COMMAND sh -c "echo 'skipped: no registry here' >&2; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
CMAKE
  cmake -S "$work/suite" -B "$work/suite/build" >/dev/null || fail "the suite does not configure"
}

case_skips_are_shown_and_fail_ci() {
  skipping_suite
  local out
  out=$(cd "$work" && CI= bash "$root/scripts/ctest.sh" --test-dir suite/build 2>&1)
  expect_eq "status outside CI" 0 "$?"
  expect_eq "the skip and its reason" "did not run: skips (notrun)
    skipped: no registry here" "$(printf '%s\n' "$out" | sed -n '/^did not run/,$p')"
  out=$(cd "$work" && CI=true bash "$root/scripts/ctest.sh" --test-dir suite/build 2>&1)
  expect_eq "status under CI=true" 1 "$?"
  expect_eq "the verdict under CI=true" \
    "FAIL: 1 test(s) did not run, and under CI=true every test must run" \
    "$(printf '%s\n' "$out" | tail -1)"
  # A failed test keeps ctest's status.
  printf 'add_test(NAME fails COMMAND false)\n' >>"$work/suite/CMakeLists.txt"
  cmake -S "$work/suite" -B "$work/suite/build" >/dev/null
  (cd "$work" && CI=true bash "$root/scripts/ctest.sh" --test-dir suite/build >/dev/null 2>&1)
  expect_eq "status with a failure" 8 "$?"
}

# packaging/check.sh under CI=true runs every block: without the systemd
# tools, or with the package installed already, it fails instead of
# skipping. A package of nothing, tried with those tools left off PATH and
# a dpkg that says the package is installed.
case_package_check_skips_nothing_in_ci() {
  mkdir -p "$work/pkg/DEBIAN" "$work/bin"
  printf 'Package: republish\nVersion: 1\nArchitecture: amd64\nMaintainer: x <x@example.com>\nDescription: x\n x\n' \
    >"$work/pkg/DEBIAN/control"
  dpkg-deb -Zgzip --build "$work/pkg" "$work/republish_1_amd64.deb" >/dev/null || fail "no package"
  local tool
  for tool in /usr/bin/* /usr/sbin/* /bin/* /sbin/*; do
    case ${tool##*/} in systemd-analyze | systemd-sysusers | systemd-tmpfiles | dpkg) continue ;; esac
    [ -e "$work/bin/${tool##*/}" ] || ln -s "$tool" "$work/bin/${tool##*/}"
  done
  cat >"$work/bin/dpkg" <<'DPKG'
#!/bin/sh
[ "$1" = -s ] && [ "$2" = republish ] && exit 0
exec /usr/bin/dpkg "$@"
DPKG
  chmod +x "$work/bin/dpkg"
  local out status
  out=$(env PATH="$work/bin" CI=true TMPDIR="$work" bash "$root/packaging/check.sh" \
    "$work/republish_1_amd64.deb" 2>&1)
  status=$?
  expect_eq "status" 1 "$status"
  local want
  if [ "$(id -u)" = 0 ]; then
    want="FAIL: no systemd-analyze: the units are not verified (required in CI)
FAIL: not root, or no systemd-sysusers and systemd-tmpfiles: the install's user, groups and state directory are not made in a scratch root (required in CI)
FAIL: the package is not installed before the check (required in CI: purge it to try the install)"
  else
    want="FAIL: no systemd-analyze: the units are not verified (required in CI)
FAIL: not root, or no systemd-sysusers and systemd-tmpfiles: the install's user, groups and state directory are not made in a scratch root (required in CI)
FAIL: the install, first steps and purge are tried as root (required in CI)"
  fi
  expect_eq "the blocks that could not run" "$want" "$(grep 'required in CI' <<<"$out")"
  grep -q 'not tried' <<<"$out" && fail "a block was skipped: $out"
}

run_case scripts "$1"
