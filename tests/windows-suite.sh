#!/usr/bin/env bash
# Builds the Windows console programs, checks that each is a console executable of its
# kind, and runs the unit tests and the end-to-end table against both under Wine: the
# x86_64 exe with 64-bit Wine, the i686 one with 32-bit Wine (wine32:i386) in the same
# prefix, and checks with strace that each flushes its Destfile, but with /N. Needs the
# release build's test runner.
set -euo pipefail
# Wine turns the arguments into UTF-16 by the locale: the table has UTF-8 names.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."

for preset in win64 win32; do
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset"
  cmake --build --preset "$preset" --target kestrin_unit > /dev/null
done

expect_pe() { # EXE OBJDUMP MAGIC
  local header
  header=$("$2" -p "$1")
  grep -q "^Magic.*($3)" <<< "$header" || { echo "$1 is not $3" >&2; exit 1; }
  grep -q "^Subsystem.*(Windows CUI)" <<< "$header" || { echo "$1 is no console program" >&2; exit 1; }
  echo "$1: $3 console program, $(stat -c %s "$1") bytes"
}
expect_pe build/win64/kestrin.exe x86_64-w64-mingw32-objdump PE32+
expect_pe build/win32/kestrin.exe i686-w64-mingw32-objdump PE32

# The exes import nothing but what tests/windows-imports.txt names, so that the oldest
# Windows they run on stays the one it says.
for build in "win64 x86_64" "win32 i686"; do
  read -r preset tools <<< "$build"
  unknown=$("$tools-w64-mingw32-objdump" -p "build/$preset/kestrin.exe" |
    awk '/DLL Name:/ {print $3; next} /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ {print $NF}' |
    sort -u | comm -23 - <(grep -v '^#' tests/windows-imports.txt | sort -u))
  [ -z "$unknown" ] || { echo "build/$preset/kestrin.exe imports what no list names: $unknown" >&2; exit 1; }
done

wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wine32=/usr/lib/wine/wine
export WINEPREFIX=$PWD/build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
trap '"$wineserver" -k 2> /dev/null || true' EXIT
# One wineserver for the whole suite, started only once the prefix has finished booting.
[ -d "$WINEPREFIX" ] || "$wine64" wineboot -i > /dev/null 2>&1
"$wineserver" -w
"$wineserver" -p
# The calls that put the Destfile out.unf of a run on the disk: Wine makes FlushFileBuffers
# an fsync, which strace sees. Standard output is a pipe, which Wine can tell apart.
syncs() { # WINE EXE ARGUMENTS...
  local dir status
  dir=$(mktemp -d)
  printf '3,abc\r\n' > "$dir/src.unf"
  status=$(cd "$dir" && { strace -f -y -o trace -e trace=fsync,fdatasync,sync_file_range "$@" \
    2> /dev/null < /dev/null; echo $? > status; } | cat > /dev/null; cat status)
  [ "$status" = 0 ] || { echo "$* ended with status $status" >&2; exit 1; }
  grep -c "<$dir/out.unf>" "$dir/trace" || true
  rm -rf "$dir"
}

for build in "win64 $wine64" "win32 $wine32"; do
  read -r preset wine <<< "$build"
  exe=$PWD/build/$preset/kestrin.exe
  echo "== $exe under $wine"
  "$wine" "build/$preset/kestrin_unit.exe" --gtest_brief=1
  KESTRIN_COMMAND="$wine $exe" KESTRIN_WINDOWS=1 build/release/tests/kestrin_e2e --gtest_brief=1
  [ "$(syncs "$wine" "$exe" src.unf out.unf 0 1)" -ge 1 ] ||
    { echo "$exe did not flush its Destfile" >&2; exit 1; }
  [ "$(syncs "$wine" "$exe" src.unf out.unf 0 1 /N)" = 0 ] ||
    { echo "$exe flushed its Destfile with /N" >&2; exit 1; }
  echo "$exe flushes its Destfile, and with /N does not"
done
