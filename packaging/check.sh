#!/usr/bin/env bash
# Builds the packages and checks each as a user would get it: the .deb's metadata and
# lintian, its unpacked kestrin against the end-to-end table; each zip's exe on the
# sample (under Wine for x86_64; the i686 one, which this kernel cannot run, for its
# format). Needs the release build's test runner.
set -euo pipefail
cd "$(dirname "$0")/.."

packaging/build.sh
packages=$PWD/build/packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$packages/kestrin_2.01-1_amd64.deb
info=$(dpkg-deb -I "$deb")
echo "$info"
for field in "Package: kestrin" "Version: 2.01-1" "Section: utils" "Depends: libc6" \
  "Description: insert, remove or check bytes"; do
  grep -q "^ $field" <<< "$info" || { echo "the .deb lacks: $field" >&2; exit 1; }
done
report=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
echo "lintian: ${report:-no tags}"
! grep -q '^E:' <<< "$report" || { echo "lintian finds errors" >&2; exit 1; }
dpkg-deb -x "$deb" "$work/deb"
[ -f "$work/deb/usr/share/man/man1/kestrin.1.gz" ] &&
  [ -f "$work/deb/usr/share/bash-completion/completions/kestrin" ] &&
  [ -f "$work/deb/usr/share/doc/kestrin/copyright" ]
KESTRIN_COMMAND=$work/deb/usr/bin/kestrin build/release/tests/kestrin_e2e --gtest_brief=1

# What the Linux build makes of the sample is what the Windows one must make.
build/release/kestrin examples/sample.unf "$work/linux.unf" 4 2 42 2> /dev/null
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$PWD/build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || "$wine" wineboot -i > /dev/null 2>&1
for arch in x86_64 i686; do
  unzip -q "$packages/kestrin-2.01-windows-$arch.zip" -d "$work/$arch"
  folder=$work/$arch/kestrin-2.01-windows-$arch
  [ -f "$folder/README.txt" ] && [ -f "$folder/LICENSE.txt" ]
  grep -q $'\r$' "$folder/README.txt" || { echo "README.txt has no CR LF line ends" >&2; exit 1; }
  resources=$(strings -el "$folder/kestrin.exe")
  grep -qx 'ProductVersion' <<< "$resources" || { echo "$arch exe has no version" >&2; exit 1; }
done
sections=$(x86_64-w64-mingw32-objdump -h "$work/x86_64/kestrin-2.01-windows-x86_64/kestrin.exe")
! grep -q '\.debug' <<< "$sections" || { echo "the exe carries debug sections" >&2; exit 1; }
header=$(i686-w64-mingw32-objdump -p "$work/i686/kestrin-2.01-windows-i686/kestrin.exe")
grep -q '^Magic.*(PE32)' <<< "$header" || { echo "the i686 exe is no PE32" >&2; exit 1; }
"$wine" "$work/x86_64/kestrin-2.01-windows-x86_64/kestrin.exe" examples/sample.unf \
  "$work/windows.unf" 4 2 42
"$wineserver" -k 2> /dev/null || true
cmp "$work/linux.unf" "$work/windows.unf"
echo "packages checked: $(cd "$packages" && ls)"
