# Sourced by the package's checks (check.sh, systemd.sh): a PASS or FAIL
# line a check, and the count of those that failed.
failures=0
# fail WHAT [DETAIL...]
fail() {
  printf 'FAIL: %s\n' "$1"
  shift
  (($#)) && printf '    %s\n' "$@"
  failures=$((failures + 1))
}
pass() { printf 'PASS: %s\n' "$1"; }
# check WHAT WANT GOT
check() {
  if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1" "want: $(printf '%q' "$2")" "got:  $(printf '%q' "$3")"; fi
}
