#!/usr/bin/env bash
# Builds the three packages into build/packages: the .deb for Linux and a .zip for each
# Windows exe (x86_64 and i686). Needs dpkg-dev, file (CPack's .deb step) and mingw-w64.
#
# The packages are the same bytes from any clean clone, in any folder, under any umask
# and time zone: their times are those of the last commit unless SOURCE_DATE_EPOCH is
# set, and the zips' times, which are local times, are taken in UTC. Each is built in a
# folder of its own, as a packager builds: without -Werror, so that a newer compiler's
# new warning fails no build, and the .deb's binary with Debian's hardening flags.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SOURCE_DATE_EPOCH:-}" ] && ! git rev-parse --git-dir > /dev/null 2>&1; then
  echo "packaging/build.sh: no git checkout here to take the packages' time from: set" \
    "SOURCE_DATE_EPOCH to it, in seconds since 1970" >&2
  exit 1
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
export TZ=UTC

# CMake takes no CPPFLAGS: the preprocessor's flags go with the compiler's.
hardening() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}
linux_flags=(-DCMAKE_CXX_FLAGS="$(hardening CPPFLAGS) $(hardening CXXFLAGS)"
  -DCMAKE_EXE_LINKER_FLAGS="$(hardening LDFLAGS)" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON)

rm -rf build/packages
for target in linux win64 win32; do
  folder=build/package-$target
  rm -rf "$folder"
  case $target in
    linux) flags=("${linux_flags[@]}") ;;
    win64) flags=(--toolchain cmake/mingw-x86_64.cmake) ;;
    win32) flags=(--toolchain cmake/mingw-i686.cmake) ;;
  esac
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_TESTS=OFF "${flags[@]}" > /dev/null
  cmake --build "$folder" -j 2 > /dev/null
  # CPack gives the .deb's own members the modes of the umask.
  (cd "$folder" && umask 022 && cpack > /dev/null)
done
rm -rf build/packages/_CPack_Packages
ls -l build/packages
