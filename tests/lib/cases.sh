# Sourced by the end-to-end scripts: counting failed checks, comparing
# texts, and running the one case a script was asked for. A script defines
# its cases as functions case_<name>; CMake registers one test for each.

failures=0

# fail TEXT: one check failed.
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

# cannot_run_unless_ci WHAT WHY: when WHY is not empty, the suite cannot
# run here: it skips (status 77, which CTest reports as skipped), except
# under CI, where every suite can run and a skip would hide a fault.
cannot_run_unless_ci() {
  [ -n "$2" ] || return 0
  if [ -n "${CI:-}" ]; then
    echo "FAIL: $1 cannot be provisioned in CI: $2" >&2
    exit 1
  fi
  echo "skipped: $2" >&2
  exit 77
}

# run_case SUITE NAME: runs case_NAME; exits 2 for an unknown case, 1 when a
# check failed, 0 otherwise.
run_case() {
  if ! declare -F "case_$2" >/dev/null; then
    echo "unknown case: $2" >&2
    exit 2
  fi
  "case_$2"
  if [ "$failures" -ne 0 ]; then
    echo "$1 $2: $failures check(s) failed" >&2
    exit 1
  fi
  echo "$1 $2: ok"
  exit 0
}
