#!/usr/bin/env bash
# Builds the Debian package republish_<version>_amd64.deb in build-package/
# (or $BUILD_DIR): a Release tree under the prefix /usr, linked dynamically
# as Debian links its programs, compiled with Debian's hardening flags, man
# pages included. Prints the path of the package last.
# Usage: bash scripts/package.sh   (as root on Debian 12, or with the
# packages below installed)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${build_packages[@]}" "${package_packages[@]}"

build=${BUILD_DIR:-build-package}
# Debian's flags for C and C++ (fortify, stack protector, relro, bindnow);
# CMake reads them from the environment when the tree is first configured.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; fortify comes with them.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
rm -rf "$build"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DREPUBLISH_STATIC=OFF -DREPUBLISH_TESTS=OFF -DREPUBLISH_BENCH=OFF -DREPUBLISH_WERROR="$werror"
cmake --build "$build"
(cd "$build" && cpack -G DEB)
(cd "$build" && ls "$PWD"/republish_*.deb)
