#!/usr/bin/env bash
# Style gates: every C and C++ source under src/, tests/, fuzz/ and bench/
# must be as clang-format writes it, and the tool's sources (src/*.cpp but
# the tests) must pass clang-tidy with the repository's .clang-tidy, any
# finding failing the run. clang-tidy reads the compile commands of a build
# configured for the purpose (LINT_BUILD_DIR, default build-lint/), without
# tests and benchmarks, so that each source is checked once.
# Usage: bash scripts/lint.sh   (as root on Debian 12, or with the packages)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}" clang-format clang-tidy

build=${LINT_BUILD_DIR:-build-lint}
jobs=${LINT_JOBS:-$(nproc)}

echo "== clang-format"
mapfile -t sources < <(find src tests fuzz bench -path fuzz/corpus -prune -o -type f \
  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print | LC_ALL=C sort)
clang-format --dry-run --Werror "${sources[@]}"
echo "${#sources[@]} files formatted"

echo "== clang-tidy"
cmake -S . -B "$build" -G Ninja -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF \
  -DREPUBLISH_FUZZ=OFF >/dev/null
mapfile -t units < <(find src -maxdepth 1 -name '*.cpp' ! -name '*_test.cpp' | LC_ALL=C sort)
# Findings fail the run; the per-file counts of warnings in system headers,
# which clang-tidy prints even when quiet, are dropped.
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>&1 |
  { grep -v '^[0-9]* warnings\? generated\.$' || true; }
echo "${#units[@]} sources clean"
