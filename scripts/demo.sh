#!/usr/bin/env bash
# Builds the tool and runs it for real: a local OCI registry with seeded
# multi-platform source images, an example images.yaml in a fresh directory,
# and a docker adapter that builds and pushes with buildah. Shows the build
# log and the platforms the registry holds for each pushed target. The run's
# directory and the docker client's output are kept in build-demo/demo/.
# Usage: bash scripts/demo.sh   (as root on Debian 12)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}"

echo "== building republish in build-demo/"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF >/dev/null
cmake --build build-demo --target republish >/dev/null
DEMO_DIR=${DEMO_DIR:-$PWD/build-demo/demo} exec bash tests/registry/demo.sh "$PWD/build-demo/republish"
