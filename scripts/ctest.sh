#!/usr/bin/env bash
# Runs ctest with the arguments given and --output-on-failure, then shows
# every test that did not run with what it printed: ctest itself says only
# that it skipped. Under CI=true a test that did not run fails the whole:
# on the machines CI runs on every suite can run, and a skip would hide a
# fault behind "100% tests passed".
# Usage: bash scripts/ctest.sh CTEST_ARGUMENTS...
set -uo pipefail
junit=$(mktemp "${TMPDIR:-/tmp}/republish-ctest.XXXXXX")
trap 'rm -f "$junit"' EXIT
ctest --output-on-failure --output-junit "$junit" "$@"
status=$?
[ -s "$junit" ] || exit "$status"
python3 - "$junit" "${CI:-}" <<'PY'
import sys
import xml.etree.ElementTree as ET

junit, ci = sys.argv[1], sys.argv[2] == "true"
cases = [c for c in ET.parse(junit).getroot().iter("testcase")
         if c.get("status") not in ("run", "fail")]
for case in cases:
    out = (case.findtext("system-out") or "").rstrip("\n")
    print(f"did not run: {case.get('name')} ({case.get('status')})")
    for line in out.splitlines() or ["(it printed nothing)"]:
        print(f"    {line}")
if cases and ci:
    print(f"FAIL: {len(cases)} test(s) did not run, and under CI=true every test must run")
    sys.exit(1)
PY
skips=$?
[ "$status" -ne 0 ] && exit "$status"
exit "$skips"
