#!/usr/bin/env bash
# Checks that republish(1) gives the same scheduling steps and the same
# crontab line as the operator's guide, doc/operating.md, and that both
# schedules run the job through republish-check --run, which takes the lock
# itself, as the service does.
# Usage: agrees.sh SOURCE_DIR
set -uo pipefail
guide=$1/doc/operating.md
page=$1/man/republish.1.scd
unit=$1/packaging/republish.service.in

failures=0
fail() {
  printf 'FAIL: %s\n' "$1"
  shift
  (($#)) && printf '    %s\n' "$@"
  failures=$((failures + 1))
}

# The commands of the first code block after the line matching $2, without
# the comments after them.
steps() {
  awk -v start="$2" '
    $0 ~ start { found = 1 }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { sub(/[ \t]+#.*$/, ""); print }' "$1"
}

guide_steps=$(steps "$guide" '^## Running it on a schedule')
page_steps=$(steps "$page" '^# SCHEDULING')
[[ -n $guide_steps && $guide_steps == "$page_steps" ]] ||
  fail "the scheduling steps of doc/operating.md and republish(1) agree" \
    "doc/operating.md: ${guide_steps//$'\n'/; }" "republish(1): ${page_steps//$'\n'/; }"

guide_cron=$(grep '^0 3 \* \* \* ' "$guide")
page_cron=$(grep '^0 3 \* \* \* ' "$page")
[[ -n $guide_cron && $guide_cron == "$page_cron" ]] ||
  fail "the crontab lines of doc/operating.md and republish(1) agree" "$guide_cron" "$page_cron"
# republish-check --run takes the directory's lock itself: no flock around
# it; both read their pushes back.
[[ $guide_cron == *"republish-check --run --verify "* && $guide_cron != *flock* ]] ||
  fail "the crontab line runs republish-check --run --verify, without flock" "$guide_cron"
grep -q '^ExecStart=@REPUBLISH_BINDIR@/republish-check --run --verify \$REPUBLISH_MODE \$REPUBLISH_METRICS$' "$unit" ||
  fail "the service runs republish-check --run --verify, without flock"

((failures == 0)) || exit 1
echo "the schedules agree"
