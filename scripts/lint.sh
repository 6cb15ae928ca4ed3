#!/usr/bin/env bash
# Style gates: every C and C++ source under src/, tests/, fuzz/ and bench/
# must be as clang-format writes it, and every source of src/, the unit
# tests included, must pass clang-tidy with the repository's .clang-tidy,
# any finding failing the run. clang-tidy reads the compile commands of a
# build configured for the purpose (LINT_BUILD_DIR, default build-lint/),
# with the tests but without benchmarks and fuzz targets, so that each
# source is checked once; it is configured, never built.
# Usage: bash scripts/lint.sh   (as root on Debian 12, or with the packages)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}" libgtest-dev libgmock-dev clang-format clang-tidy

build=${LINT_BUILD_DIR:-build-lint}
jobs=${LINT_JOBS:-$(nproc)}

echo "== clang-format"
mapfile -t sources < <(find src tests fuzz bench -path fuzz/corpus -prune -o -type f \
  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print | LC_ALL=C sort)
clang-format --dry-run --Werror "${sources[@]}"
echo "${#sources[@]} files formatted"

echo "== clang-tidy"
cmake -S . -B "$build" -G Ninja -DREPUBLISH_TESTS=ON -DREPUBLISH_BENCH=OFF \
  -DREPUBLISH_FUZZ=OFF >/dev/null
mapfile -t units < <(find src -name '*.cpp' | LC_ALL=C sort)
# Findings fail the run; the per-file counts of warnings in system headers,
# which clang-tidy prints even when quiet, are dropped.
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "${#units[@]} sources clean"
