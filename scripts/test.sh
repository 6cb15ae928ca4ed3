#!/usr/bin/env bash
# Builds the tool and runs every test: unit tests, end-to-end runs of the
# binary with fake docker clients, the man pages' lint, and the suite against
# a real local registry. The tree is configured with the tests on every time,
# so that a build directory last configured without them still builds and
# runs the current tests. The test of the package under a real systemd
# (label systemd) is left to CI, which runs it on the package it builds
# (.ci/run), and to `ctest -L systemd`, which builds a package for it.
# Usage: bash scripts/test.sh   (as root on Debian 12)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}" "${test_packages[@]}"

build=${BUILD_DIR:-build}
# Warnings fail the build here as they do in CI, so that a change that
# warns is caught before it lands; WERROR=OFF builds anyway.
werror=${WERROR:-ON}
cmake -S . -B "$build" -G Ninja -DREPUBLISH_TESTS=ON -DREPUBLISH_WERROR="$werror" ${CMAKE_ARGS:-}
cmake --build "$build"
# Every test that did not run is shown with its reason; under CI=true it
# fails the run.
bash scripts/ctest.sh --test-dir "$build" -j "$(nproc)" -LE systemd
