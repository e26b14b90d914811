#!/usr/bin/env bash
# Builds the three packages into build/packages: the .deb for Linux and a .zip for each
# Windows exe (x86_64 and i686). Needs dpkg-dev and mingw-w64.
set -euo pipefail
cd "$(dirname "$0")/.."

rm -rf build/packages
for preset in release win64 win32; do
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" > /dev/null
  (cd "build/$preset" && cpack > /dev/null)
done
rm -rf build/packages/_CPack_Packages
ls -l build/packages
