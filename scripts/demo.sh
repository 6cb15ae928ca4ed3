#!/usr/bin/env bash
# Builds the tool and runs it for real: a local OCI registry with seeded
# multi-platform source images, an example images.yaml in a fresh directory,
# and a docker adapter that builds and pushes with buildah. Shows the build
# log and the platforms the registry holds for each pushed target.
# Usage: bash scripts/demo.sh   (as root on Debian 12)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}"

cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF >/dev/null
cmake --build build-demo --target republish >/dev/null
exec bash tests/registry/demo.sh "$PWD/build-demo/republish"
