#!/usr/bin/env bash
# Benchmarks the tool against the floors it is held to: builds a Release tree
# of its own, then measures side by side, alternating the contenders in every
# round after one warm-up round, and prints medians, min/max, each ratio and
# its budget. Exits 1 when a budget is missed or a run did not do its job.
#
#   bash bench/run.sh
#
# Settings (environment): BENCH_RUNS counted rounds (default 7, at least 5),
# BENCH_PY_RUNS rounds for the Python comparison (default 5),
# BENCH_STARTUP_REPS runs per start-up sample (default 200),
# BENCH_BUILD_DIR (default build-bench/ in the source tree),
# BENCH_SIZES decode sizes in bytes (default "10000000 100000000"),
# BENCH_INSTR_SIZES the decode sizes whose instructions are counted (default:
# the first of BENCH_SIZES),
# BENCH_SHAPE_RUNS counted rounds for the lists of unusual shapes (default 5),
# BENCH_REPORT file that also receives the results table in Markdown,
# BENCH_TOOL the binary to measure (default: the Release build's),
# BENCH_CHECKER the checker to measure (default: the Release build's),
# BENCH_CPU the CPU every measured run is held to (default: the last one;
# "none" lets the scheduler place them).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${BENCH_RUNS:-7}
py_runs=${BENCH_PY_RUNS:-5}
startup_reps=${BENCH_STARTUP_REPS:-200}
sizes=${BENCH_SIZES:-10000000 100000000}
instr_sizes=${BENCH_INSTR_SIZES:-${sizes%% *}}
report=${BENCH_REPORT:-}
cpu_pin=${BENCH_CPU:-$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status | tr ',-' '\n\n' | tail -1)}
if ((runs < 5)); then
  echo "BENCH_RUNS must be at least 5" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/republish-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# --- packages -------------------------------------------------------------
. "$root/scripts/packages.sh"
ensure_packages "${build_packages[@]}" gcc libc6-dev
python_ok=1
ensure_packages python3 python3-yaml || python_ok=0
python=/usr/bin/python3
if ((python_ok)) && ! "$python" -c 'import yaml; yaml.CSafeLoader' 2>/dev/null; then
  python_ok=0
fi

# Instruction counts come from the processor's counter through perf where
# the machine gives it (perf stat -e instructions:u), else from valgrind's
# cachegrind, which counts the same user-space instructions by simulation.
instr_tool=none
if command -v perf >/dev/null &&
  perf stat -x, -e instructions:u true 2>&1 >/dev/null | grep -q '^[0-9]'; then
  instr_tool=perf
else
  ensure_packages valgrind || true
  command -v valgrind >/dev/null && instr_tool=valgrind
fi

# --- build ----------------------------------------------------------------
echo "== building a Release tree in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREPUBLISH_TESTS=OFF \
  -DREPUBLISH_BENCH=ON -DREPUBLISH_SANITIZE=OFF -DREPUBLISH_FUZZ=OFF >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; exit 1; }
cmake --build "$build" >"$tmp/build.log" 2>&1 || { tail -50 "$tmp/build.log" >&2; exit 1; }

tool=${BENCH_TOOL:-$build/republish}
checker=${BENCH_CHECKER:-$build/republish-check}
timer=$build/bench/bench_timer
gen=$build/bench/bench_gen_images
yaml_floor=$build/bench/bench_yaml_floor
tag_floor=$build/bench/bench_tag_floor
startup_floor=$build/bench/bench_startup_floor
fakebin=$build/bench/fakebin
# Copies of the tool linked in each way, dynamic to fully static, for
# start-up, and the start-up floor linked statically.
variants=()
for v in republish_dynamic republish_static_cxx republish_static_yaml republish_static_all; do
  if cmake --build "$build" --target "$v" >/dev/null 2>&1 && [[ -x $build/bench/$v ]]; then
    variants+=("$v")
  fi
done
static_floor=
if cmake --build "$build" --target bench_startup_floor_static >/dev/null 2>&1; then
  static_floor=$build/bench/bench_startup_floor_static
fi
if readelf -l "$tool" 2>/dev/null | grep -q 'program interpreter'; then
  echo "== the tool: $tool, dynamically linked"
else
  echo "== the tool: $tool, statically linked"
fi

# --- machine --------------------------------------------------------------
cpu=$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')
echo "== machine: $(nproc) cores, ${cpu:-unknown CPU}, $(uname -sr)"
echo "== date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "== compiler: $(c++ --version | head -1)"
echo "== instructions counted by: $instr_tool"
echo "== rounds: $runs counted after one warm-up (Python: $py_runs), start-up samples of $startup_reps runs, runs held to CPU $cpu_pin"

failures=0
results=()   # Markdown rows
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# --- measurement helpers --------------------------------------------------
# sample NAME REPS DIR PROGRAM [ARG...]: one timed sample, appended to
# $tmp/NAME.samples as "<ns> <kib>".
sample() {
  local name=$1 reps=$2 dir=$3
  shift 3
  local out
  local pin=()
  [[ $cpu_pin != none ]] && pin=(-c "$cpu_pin")
  if ! out=$("$timer" -n "$reps" -C "$dir" "${pin[@]}" -- "$@" 2>"$tmp/$name.err"); then
    echo "run failed for $name: $(cat "$tmp/$name.err")" >&2
    echo "failed" >>"$tmp/$name.samples"
    return 0
  fi
  echo "$out" >>"$tmp/$name.samples"
}

# alternate ROUNDS NAME...: calls run_NAME for each contender, one warm-up
# round and then ROUNDS counted rounds, starting each round with the next
# contender so that no one always runs first.
alternate() {
  local rounds=$1
  shift
  local names=("$@") k=${#names[@]}
  for n in "${names[@]}"; do
    "run_$n" "$n.warmup"
    : >"$tmp/$n.samples"
  done
  for ((r = 0; r < rounds; r++)); do
    for ((j = 0; j < k; j++)); do
      local n=${names[$(((r + j) % k))]}
      "run_$n" "$n"
    done
  done
}

# stats NAME COLUMN DIVISOR: median, min and max of a column of the samples,
# divided by DIVISOR; "failed" when any sample failed.
stats() {
  local file=$tmp/$1.samples col=$2 div=$3
  if grep -q failed "$file"; then
    echo "failed failed failed"
    return
  fi
  awk -v c="$col" -v d="$div" '{ print $c / d }' "$file" | sort -g |
    awk '{ v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.6g %.6g %.6g\n", m, v[1], v[NR] }'
}

# paired A B COLUMN: the median of the per-round ratios A/B, which a slow
# drift of the machine's speed affects less than the ratio of the medians.
paired() {
  paste -d' ' "$tmp/$1.samples" "$tmp/$2.samples" |
    awk -v c="$3" -v n="$(head -1 "$tmp/$1.samples" | wc -w)" '{ print $c / $(n + c) }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The ratio A/B, and whether a ratio is within its budget.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
within() { awk -v r="$1" -v b="$2" 'BEGIN { exit !(r <= b) }'; }

# row LABEL UNIT A_NAME B_NAME BUDGET COL DIV: compares the medians of two
# contenders, prints the line and keeps the Markdown row. An empty BUDGET
# means information only.
row() {
  local label=$1 unit=$2 a=$3 b=$4 budget=$5 col=$6 div=$7
  local sa sb am amin amax bm bmin bmax r pr=n/a verdict
  sa=$(stats "$a" "$col" "$div")
  sb=$(stats "$b" "$col" "$div")
  read -r am amin amax <<<"$sa"
  read -r bm bmin bmax <<<"$sb"
  if [[ $am == failed || $bm == failed ]]; then
    r=n/a
    verdict="FAILED (a run failed)"
    [[ -n $budget ]] && failures=$((failures + 1))
  else
    r=$(ratio "$am" "$bm")
    pr=$(paired "$a" "$b" "$col")
    if [[ -z $budget ]]; then
      verdict="information"
    elif within "$r" "$budget"; then
      verdict="ok"
    else
      verdict="MISSED"
      failures=$((failures + 1))
    fi
  fi
  printf '%-34s A %-22s %10s %s [%s..%s]   B %-20s %10s %s [%s..%s]   ratio %-6s (paired %s) budget %-6s %s\n' \
    "$label" "$a" "$am" "$unit" "$amin" "$amax" "$b" "$bm" "$unit" "$bmin" "$bmax" "$r" "$pr" \
    "${budget:--}" "$verdict"
  results+=("| $label | $a | $am $unit | $amin .. $amax | $b | $bm $unit | $bmin .. $bmax | $r | $pr | ${budget:+≤ $budget} | $verdict |")
}

# rss_row LABEL NAME BYTES BUDGET: the largest peak RSS of a contender's
# samples against BYTES (a file's size), and whether it is within BUDGET.
rss_row() {
  local label=$1 name=$2 bytes=$3 budget=$4 med max mr verdict
  read -r med _ max <<<"$(stats "$name" 2 1)"
  if [[ $med == failed ]]; then
    fail "$label: a run failed"
    results+=("| $label | $name | failed | | file | $bytes B | | n/a | | ≤ $budget | FAILED |")
    return
  fi
  mr=$(awk -v k="$max" -v b="$bytes" 'BEGIN { printf "%.3f", k * 1024 / b }')
  verdict=ok
  within "$mr" "$budget" || { verdict=MISSED; failures=$((failures + 1)); }
  printf '%-34s A %-22s %10s KiB (max %s)   file %s B   ratio %-6s budget %-6s %s\n' \
    "$label" "$name" "$med" "$max" "$bytes" "$mr" "$budget" "$verdict"
  results+=("| $label | $name | $med KiB | max $max KiB | file | $bytes B | | $mr | | ≤ $budget | $verdict |")
}

ts_re='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})'
dur_re='-?([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ns|µs|ms|s)'

# The log of a directory, all days in order, copied to one file whose path
# is printed; the checks read it with sed so that no pipe is cut short.
dir_log() {
  local out=$1.all-logs
  cat "$1"/build_*.log >"$out" 2>/dev/null || : >"$out"
  echo "$out"
}
line_of() { sed -n "$2p" "$1"; }
line_count() { wc -l <"$1" | tr -d ' '; }
# matches FILE LINE REGEX: whether that line matches the extended regex.
matches() { [[ $(line_of "$1" "$2") =~ $3 ]]; }
show_log() { sed -n "1,$2p" "$1" | cut -c1-200 | sed 's/^/    /'; }

# instructions DIR PROGRAM [ARG...]: the user-space instructions of one run
# of PROGRAM in DIR; empty when they cannot be counted.
instructions() {
  local dir=$1
  shift
  case $instr_tool in
    perf)
      (cd "$dir" && perf stat -x, -e instructions:u -- "$@" 2>&1 >/dev/null) |
        awk -F, '/instructions/ { print $1; exit }'
      ;;
    valgrind)
      (cd "$dir" && valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
        -- "$@" 2>&1 >/dev/null) | awk '/I +refs:/ { gsub(",", "", $NF); print $NF; exit }'
      ;;
  esac
}

size_label() {
  if (($1 >= 1000000)); then echo "$(($1 / 1000000))MB"; else echo "$(($1 / 1000))kB"; fi
}

# --- 1. decode ------------------------------------------------------------
echo
echo "== 1. decode: the tool on a large list ending in a type error, against a bare libyaml event loop"
for size in $sizes; do
  label=$(size_label "$size")
  d=$tmp/decode-$label
  mkdir -p "$d/tool" "$d/floor"
  error_line=$("$gen" decode "$size" "$d/tool/images.yaml")
  bytes=$(stat -c %s "$d/tool/images.yaml")
  ln "$d/tool/images.yaml" "$d/floor/images.yaml"
  echo "-- $label: $bytes bytes, type error on line $error_line"

  eval "run_tool_$label() { sample \"\$1\" 1 '$d/tool' '$tool'; }"
  eval "run_libyaml_events_$label() { sample \"\$1\" 1 '$d/floor' '$yaml_floor' images.yaml; }"
  alternate "$runs" "tool_$label" "libyaml_events_$label"

  # Every run must have decoded everything and logged the one type error.
  want_error="  line $error_line: cannot unmarshal !!str \`latest\` into []main.Tag"
  log=$(dir_log "$d/tool")
  lines=$(line_count "$log")
  want_lines=$((3 * (runs + 1)))
  if [[ $lines != "$want_lines" ]] ||
    ! matches "$log" "$((lines - 1))" "^$ts_re \| Error parsing YAML: yaml: unmarshal errors:\$" ||
    [[ $(line_of "$log" "$lines") != "$want_error" ]]; then
    fail "decode $label: the tool's log has $lines lines, want $want_lines ending with the type error; it begins:"
    show_log "$log" 3
  fi
  row "decode $label time" s "tool_$label" "libyaml_events_$label" 1.5 1 1e9
  # Peak memory against the file size.
  sm=$(stats "tool_$label" 2 1)
  read -r rss_med _ rss_max <<<"$sm"
  if [[ $rss_med == failed ]]; then
    fail "decode $label memory: a run failed"
    results+=("| decode $label peak RSS / file size | tool_$label | failed | | file | $bytes B | | n/a | | ≤ 5 | FAILED |")
  else
    mr=$(awk -v k="$rss_max" -v b="$bytes" 'BEGIN { printf "%.3f", k * 1024 / b }')
    verdict=ok
    within "$mr" 5 || { verdict=MISSED; failures=$((failures + 1)); }
    fm=$(stats "libyaml_events_$label" 2 1)
    read -r frss _ _ <<<"$fm"
    printf '%-34s A %-22s %10s KiB (max %s)   file %s B   libyaml loop %s KiB   ratio %-6s budget 5      %s\n' \
      "decode $label peak RSS" "tool_$label" "$rss_med" "$rss_max" "$bytes" "$frss" "$mr" "$verdict"
    results+=("| decode $label peak RSS / file size | tool_$label | $rss_med KiB | max $rss_max KiB | file (libyaml loop: $frss KiB) | $bytes B | | $mr | | ≤ 5 | $verdict |")
  fi
  # User-space instructions: exact to a few in a million, so one run each,
  # in directories of their own so that the checked log stays as it is.
  if [[ " $instr_sizes " == *" $size "* ]]; then
    mkdir -p "$d/instr-tool" "$d/instr-floor"
    ln "$d/tool/images.yaml" "$d/instr-tool/images.yaml"
    ln "$d/tool/images.yaml" "$d/instr-floor/images.yaml"
    ti=$(instructions "$d/instr-tool" "$tool")
    fi_=$(instructions "$d/instr-floor" "$yaml_floor" images.yaml)
    if [[ $instr_tool == none ]]; then
      echo "decode $label user instructions: skipped, neither perf nor valgrind counts them here"
      results+=("| decode $label user instructions | skipped: no counter | | | | | | | | ≤ 1.10 | skipped |")
    elif [[ -z $ti || -z $fi_ ]] || ! grep -q "cannot unmarshal" "$d"/instr-tool/build_*.log; then
      fail "decode $label user instructions: a counted run failed ($instr_tool)"
      results+=("| decode $label user instructions ($instr_tool) | tool_$label | failed | | libyaml_events_$label | | | n/a | | ≤ 1.10 | FAILED |")
    else
      ir=$(ratio "$ti" "$fi_")
      verdict=ok
      within "$ir" 1.10 || { verdict=MISSED; failures=$((failures + 1)); }
      printf '%-34s A %-22s %14s   B %-20s %14s   ratio %-6s budget 1.10   %s\n' \
        "decode $label user instructions" "tool_$label" "$ti" "libyaml_events_$label" "$fi_" "$ir" "$verdict"
      results+=("| decode $label user instructions ($instr_tool) | tool_$label | $ti | | libyaml_events_$label | $fi_ | | $ir | | ≤ 1.10 | $verdict |")
    fi
  fi
done

# --- 2. per tag -----------------------------------------------------------
echo
echo "== 2. per tag: 200 images x 10 tags with a fake docker, against a minimal C loop"
d=$tmp/tags
mkdir -p "$d/tool" "$d/floor" "$d/check"
"$gen" tags 200 10 "$d/tool/images.yaml" "$d/floor/tags.txt"
cp "$d/tool/images.yaml" "$d/check/images.yaml"
export PATH="$fakebin:$PATH"

# check_tag_log DIR WHO: the log of one run must hold the start line, one
# build line per listed tag in order, and the completion block.
check_tag_log() {
  local dir=$1 who=$2 target log want got
  target=$(head -1 "$d/floor/tags.txt")
  log=$(dir_log "$dir")
  want=$(tail -n +2 "$d/floor/tags.txt" |
    awk -F'\t' -v t="$target" '{ printf "Image: %s | Tag: %s | Platforms: %s | Pushed to: %s/%s:%s\n", $1, $2, $4, t, $1, $2 }')
  got=$(sed -n '2,2001p' "$log" | sed -E "s/^$ts_re \| //; s/ \| Duration: $dur_re\$//")
  if [[ $(line_count "$log") != 2005 ]] ||
    ! matches "$log" 1 "^Process started at: $ts_re\$" ||
    [[ $got != "$want" ]] ||
    ! matches "$log" 2002 "^Build completed at: $ts_re\$" ||
    [[ $(sed -n '2003,2004p' "$log") != $'Total images built: 200\nTotal tags processed: 2000' ]] ||
    ! matches "$log" 2005 "^Total execution time: $dur_re\$" ||
    compgen -G "$dir/Dockerfile.*" >/dev/null; then
    fail "per tag: one run of $who did not build every tag as listed; its log begins:"
    show_log "$log" 3
    return 1
  fi
}
"$timer" -C "$d/check" -- "$tool" >/dev/null 2>&1 || true
check_tag_log "$d/check" tool || true
mkdir -p "$d/floor-check"
cp "$d/floor/tags.txt" "$d/floor-check/"
"$timer" -C "$d/floor-check" -- "$tag_floor" tags.txt >/dev/null 2>&1 || true
check_tag_log "$d/floor-check" "the C loop" || true
mkdir -p "$d/vfork" "$d/vfork-check"
cp "$d/floor/tags.txt" "$d/vfork/"
cp "$d/floor/tags.txt" "$d/vfork-check/"
"$timer" -C "$d/vfork-check" -- "$tag_floor" --vfork tags.txt >/dev/null 2>&1 || true
check_tag_log "$d/vfork-check" "the C loop with vfork" || true

run_tool_tags() { sample "$1" 1 "$d/tool" "$tool"; }
run_c_loop_tags() { sample "$1" 1 "$d/floor" "$tag_floor" tags.txt; }
run_c_vfork_loop_tags() { sample "$1" 1 "$d/vfork" "$tag_floor" --vfork tags.txt; }
alternate "$runs" tool_tags c_loop_tags c_vfork_loop_tags
row "per tag, 2000 tags" s tool_tags c_loop_tags 1.1 1 1e9
row "per tag, each of 2000 tags" ms tool_tags c_loop_tags "" 1 2e9
row "per tag, vs vfork C loop" s tool_tags c_vfork_loop_tags "" 1 1e9

# --- 3. start-up ----------------------------------------------------------
echo
echo "== 3. start-up: an empty list, against a C program writing the same five lines ($startup_reps runs a sample)"
d=$tmp/startup
mkdir -p "$d/check"
: >"$d/check/images.yaml"
"$timer" -C "$d/check" -- "$tool" >/dev/null 2>&1 || true
log=$(dir_log "$d/check")
if [[ $(line_count "$log") != 5 ]] ||
  ! matches "$log" 1 "^Process started at: $ts_re\$" ||
  ! matches "$log" 2 "^Build completed at: $ts_re\$" ||
  [[ $(sed -n 3,4p "$log") != $'Total images built: 0\nTotal tags processed: 0' ]] ||
  ! matches "$log" 5 "^Total execution time: $dur_re\$"; then
  fail "start-up: the tool's log for an empty list is not the start line and the completion block; it holds:"
  show_log "$log" 6
fi
contenders=(tool_startup c_startup)
mkdir -p "$d/tool_startup" "$d/c_startup"
: >"$d/tool_startup/images.yaml"
run_tool_startup() { sample "$1" "$startup_reps" "$d/tool_startup" "$tool"; }
run_c_startup() { sample "$1" "$startup_reps" "$d/c_startup" "$startup_floor"; }
for v in "${variants[@]}"; do
  mkdir -p "$d/$v"
  : >"$d/$v/images.yaml"
  eval "run_$v() { sample \"\$1\" $startup_reps '$d/$v' '$build/bench/$v'; }"
  contenders+=("$v")
done
if [[ -n $static_floor ]]; then
  mkdir -p "$d/c_static_startup"
  run_c_static_startup() { sample "$1" "$startup_reps" "$d/c_static_startup" "$static_floor"; }
  contenders+=(c_static_startup)
fi
alternate "$runs" "${contenders[@]}"
per_run_div=$((startup_reps * 1000))
row "start-up, empty list" µs tool_startup c_startup 1.5 1 "$per_run_div"
[[ -n $static_floor ]] && row "start-up, vs static C" µs tool_startup c_static_startup "" 1 "$per_run_div"
for v in "${variants[@]}"; do
  row "start-up, $v" µs "$v" c_startup "" 1 "$per_run_div"
done

# --- 4. Python --------------------------------------------------------------
echo
echo "== 4. what a user might write instead: Python 3 with PyYAML's C loader and subprocess (information only)"
if ((python_ok == 0)); then
  echo "skipped: Debian's python3 with python3-yaml could not be installed"
  results+=("| Python comparison | skipped: python3-yaml not available | | | | | | | | | |")
else
  echo "-- $("$python" --version 2>&1), PyYAML $("$python" -c 'import yaml; print(yaml.__version__)')"
  d=$tmp/python
  mkdir -p "$d/tool" "$d/py"
  cp "$tmp/tags/tool/images.yaml" "$d/tool/" && cp "$tmp/tags/tool/images.yaml" "$d/py/"
  run_tool_tags_py() { sample "$1" 1 "$d/tool" "$tool"; }
  run_python_tags() { sample "$1" 1 "$d/py" "$python" "$here/py_republish.py"; }
  alternate "$py_runs" tool_tags_py python_tags
  row "per tag, 2000 tags, vs Python" s tool_tags_py python_tags "" 1 1e9
  first=${sizes%% *}
  label=$(size_label "$first")
  mkdir -p "$d/tool-decode" "$d/py-decode"
  ln "$tmp/decode-$label/tool/images.yaml" "$d/tool-decode/images.yaml"
  ln "$tmp/decode-$label/tool/images.yaml" "$d/py-decode/images.yaml"
  run_tool_decode_py() { sample "$1" 1 "$d/tool-decode" "$tool"; }
  run_python_decode() { sample "$1" 1 "$d/py-decode" "$python" "$here/py_republish.py"; }
  alternate "$py_runs" tool_decode_py python_decode
  row "decode $label, vs Python" s tool_decode_py python_decode "" 1 1e9
  row "decode $label peak RSS, vs Python" KiB tool_decode_py python_decode "" 2 1
fi

# --- 5. checker -------------------------------------------------------------
echo
echo "== 5. checker: a 10 MB list against the run's decode of it; --log on a 100 MB log against grep -c"
# The timer wants status 0, and the checker's status is 1 for what it finds,
# so both sides of each pair run under the same small shell wrapper. It sends
# their output to a file: GNU grep stops at the first match when its output
# is /dev/null.
either_status='"$0" "$@" >output.txt; [ $? -le 1 ]'
d=$tmp/checker
mkdir -p "$d/tool" "$d/check"
error_line=$("$gen" decode 10000000 "$d/tool/images.yaml")
ln "$d/tool/images.yaml" "$d/check/images.yaml"
want_check="images.yaml:$error_line:"
got_check=$(cd "$d/check" && "$checker" images.yaml | head -1 || true)
if [[ $got_check != "$want_check"*": error: line $error_line: cannot unmarshal !!str \`latest\` into []main.Tag" ]]; then
  fail "checker: the 10 MB list's finding is not the run's type error on line $error_line; got:"
  printf '    %s\n' "$got_check"
fi
# The same list without its last, broken image decodes, so its check also
# looks at every value for warnings; the run cannot be timed on it without
# building, so it is set against the run's decode of the whole list.
mkdir -p "$d/valid"
head -n -2 "$d/tool/images.yaml" >"$d/valid/images.yaml"
run_tool_list() { sample "$1" 1 "$d/tool" /bin/sh -c "$either_status" "$tool"; }
run_check_list() { sample "$1" 1 "$d/check" /bin/sh -c "$either_status" "$checker" images.yaml; }
run_check_valid_list() { sample "$1" 1 "$d/valid" /bin/sh -c "$either_status" "$checker" images.yaml; }
alternate "$runs" check_list tool_list check_valid_list
row "check 10MB list vs run's decode" s check_list tool_list 1.3 1 1e9
row "check of it without its error" s check_valid_list tool_list "" 1 1e9
rss_row "check 10MB list peak RSS / file size" check_list "$(stat -c %s "$d/check/images.yaml")" 8
rss_row "check of it without its error, RSS" check_valid_list "$(stat -c %s "$d/valid/images.yaml")" 8

# A log of nightly runs, each of 1000 tags of which every 50th failed; and
# the worst case, the same lines as one run.
mkdir -p "$d/log"
awk -v bytes=100000000 'BEGIN {
  ts = "2026-12-21T01:00:00+01:00"
  while (size < bytes) {
    line = "Process started at: " ts; print line; size += length(line) + 1
    for (i = 1; i <= 1000; i++) {
      if (i % 50 == 0) line = ts " | Error building image image" i ":1.0 for platforms linux/amd64,linux/arm64: exit status 1"
      else line = ts " | Image: image" i " | Tag: 1.0 | Platforms: linux/amd64,linux/arm64 | Pushed to: registry.example.com/mirror/image" i ":1.0 | Duration: 12.345678901s"
      print line; size += length(line) + 1
    }
    print "Build completed at: " ts; print "Total images built: 980"
    print "Total tags processed: 1000"; print "Total execution time: 3h25m45.678901234s"
    size += 160
  }
}' >"$d/log/build.log"
log_bytes=$(stat -c %s "$d/log/build.log")
{ echo "Process started at: 2026-12-21T01:00:00+01:00"; grep ' | ' "$d/log/build.log"; } >"$d/log/one-run.log"
got_log=$("$checker" --log "$d/log/build.log" | tail -6 | tr '\n' ' ' || true)
if [[ $got_log != *"Total images built: 980 Total tags processed: 1000 Total execution time: 3h25m45.678901234s Tags built: 980 Error lines: 20 " ]]; then
  fail "checker: --log on the 100 MB log does not report its last run; got: $got_log"
fi
echo "-- log: $log_bytes bytes, $(grep -c ' | Error' "$d/log/build.log") error lines"
run_check_log() { sample "$1" 1 "$d/log" /bin/sh -c "$either_status" "$checker" --log build.log; }
run_grep_log() { sample "$1" 1 "$d/log" /bin/sh -c "$either_status" /usr/bin/grep -c ' | Error' build.log; }
run_check_one_run() { sample "$1" 1 "$d/log" /bin/sh -c "$either_status" "$checker" --log one-run.log; }
run_grep_one_run() { sample "$1" 1 "$d/log" /bin/sh -c "$either_status" /usr/bin/grep -c ' | Error' one-run.log; }
alternate "$runs" check_log grep_log check_one_run grep_one_run
row "--log on 100MB log vs grep -c" s check_log grep_log 3 1 1e9
row "--log, 100MB one run, vs grep -c" s check_one_run grep_one_run 3 1 1e9
# Memory that does not grow with the log: the same peak on a tenth of it.
head -c $((log_bytes / 10)) "$d/log/build.log" >"$d/log/small.log"
small_rss=$("$timer" -C "$d/log" -- /bin/sh -c "$either_status" "$checker" --log small.log | awk '{ print $2 }')
sm=$(stats check_log 2 1)
read -r _ _ big_rss <<<"$sm"
verdict=ok
if [[ $big_rss == failed ]] || ! awk -v b="$big_rss" -v s="$small_rss" 'BEGIN { exit !(b <= s + 1024) }'; then
  verdict=MISSED
  failures=$((failures + 1))
fi
printf '%-34s 100 MB log %s KiB, 10 MB log %s KiB   budget: at most 1 MiB more   %s\n' \
  "--log peak RSS" "$big_rss" "$small_rss" "$verdict"
results+=("| --log peak RSS, 100 MB vs 10 MB log | check_log | $big_rss KiB | | small log | $small_rss KiB | | | | ≤ +1024 KiB | $verdict |")

# --- 6. shapes --------------------------------------------------------------
# Every shape below is well-formed YAML that fails to decode: the type
# errors and the flow lists end in a type error, the aliases in excessive
# aliasing. So each measures a failing decode and the error lines it logs,
# never a decode that succeeds nor the builds that would follow one.
echo
echo "== 6. shapes: legal lists whose costs grow with something else than their size, run and checker"
# shape NAME RUN_BUDGET CHECK_BUDGET WANT_LOG WANT_CHECK: the list in
# $tmp/shapes/NAME/images.yaml, on which the run must end its log with
# WANT_LOG and the checker print WANT_CHECK first; then the two are timed
# in turns, the checker held to 1.5x the run, and their peaks to the
# budgets, as multiples of the file's size.
shape() {
  local name=$1 run_budget=$2 check_budget=$3 want_log=$4 want_check=$5 sd=$tmp/shapes/$1
  local bytes log got
  bytes=$(stat -c %s "$sd/images.yaml")
  mkdir -p "$sd/tool" "$sd/check" "$sd/try"
  ln "$sd/images.yaml" "$sd/tool/images.yaml"
  ln "$sd/images.yaml" "$sd/check/images.yaml"
  ln "$sd/images.yaml" "$sd/try/images.yaml"
  echo "-- $name: $bytes bytes"
  (cd "$sd/try" && "$tool") || true
  log=$(dir_log "$sd/try")
  if [[ $(line_of "$log" "$(line_count "$log")") != *"$want_log" ]]; then
    fail "shape $name: the run's log does not end with: $want_log; it begins:"
    show_log "$log" 3
  fi
  got=$(cd "$sd/try" && "$checker" images.yaml | head -1 || true)
  if [[ $got != "$want_check" ]]; then
    fail "shape $name: the checker's first finding is not: $want_check; got: ${got:0:200}"
  fi
  eval "run_tool_$name() { sample \"\$1\" 1 '$sd/tool' /bin/sh -c \"\$either_status\" '$tool'; }"
  eval "run_check_$name() { sample \"\$1\" 1 '$sd/check' /bin/sh -c \"\$either_status\" '$checker' images.yaml; }"
  alternate "$shape_runs" "tool_$name" "check_$name"
  row "$name: check vs run" s "check_$name" "tool_$name" 1.5 1 1e9
  rss_row "$name: run peak RSS / file size" "tool_$name" "$bytes" "$run_budget"
  rss_row "$name: check peak RSS / file size" "check_$name" "$bytes" "$check_budget"
}
shape_runs=${BENCH_SHAPE_RUNS:-5}
mkdir -p "$tmp/shapes"/{type_errors,aliases,flow_1_byte,flow_3_bytes,flow_linux_amd64}
type_error="cannot unmarshal !!str \`latest\` into []main.Tag"

# 20000 type errors, each with a note to look for: a decode that fails on
# every image.
last=$("$gen" type-errors 20000 "$tmp/shapes/type_errors/images.yaml")
shape type_errors 16 24 "  line $last: $type_error" \
  "images.yaml:3:11: error: line 3: $type_error"

# One 100 kB text under an anchor and 20000 aliases to it: 2 GB of text,
# were it all replayed; the decode fails once aliases have replayed more
# than 16 MiB and ten times the file's size, so both peaks are held to the
# file's size and that limit.
"$gen" aliases 100000 20000 "$tmp/shapes/aliases/images.yaml"
alias_bytes=$(stat -c %s "$tmp/shapes/aliases/images.yaml")
alias_budget=$(awk -v b="$alias_bytes" 'BEGIN { printf "%d", (2 * (16 * 1048576 + 10 * b) + b) / b }')
shape aliases "$alias_budget" "$alias_budget" "Error parsing YAML: yaml: document contains excessive aliasing" \
  "images.yaml: error: yaml: document contains excessive aliasing"

# Flow lists of one tag's platforms, every item the same: 1-byte items
# without blanks, 3 bytes an item, and a real platform. Each list ends with
# an image whose tags are a plain scalar, so the whole flow list is decoded
# and then the decode fails with that type error: the figures are those of
# a failing decode.
flow_shape() {
  local last
  last=$("$gen" flow "$2" "$3" "$4" "$tmp/shapes/$1/images.yaml")
  shape "$1" "$5" "$6" "  line $last: $type_error" \
    "images.yaml:$last:11: error: line $last: $type_error"
}
flow_shape flow_1_byte a , 10000000 16 24
flow_shape flow_3_bytes p ", " 10000000 16 24
flow_shape flow_linux_amd64 linux/amd64 ", " 30000000 5 8

# --- summary --------------------------------------------------------------
{
  echo
  echo "| measurement | A | A median | A min .. max | B | B median | B min .. max | ratio of medians | paired ratio | budget | verdict |"
  echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
  printf '%s\n' "${results[@]}"
} | tee ${report:+"$report"}
echo
if ((failures > 0)); then
  echo "$failures check(s) failed or budget(s) missed"
  exit 1
fi
echo "all budgets met"
