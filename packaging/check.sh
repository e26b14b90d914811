#!/usr/bin/env bash
# Builds the packages under the umask 077 and checks each as a user would get it: the
# .deb's metadata, its folders and files readable by all, lintian --pedantic, its unpacked
# kestrin against the end-to-end table and its instructions a record; each zip's exe on
# the sample, under 64- and 32-bit Wine. Needs the release build (its test runner and
# unf_gen), lintian, wine64, wine32:i386, unzip and valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

(umask 077 && packaging/build.sh)
packages=$PWD/build/packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The version, named once in CMakeLists.txt.
version=$(sed -n 's/^project(Kestrin VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb=$packages/kestrin_${version}-1_amd64.deb
info=$(dpkg-deb -I "$deb")
echo "$info"
for field in "Package: kestrin" "Version: ${version}-1" "Section: utils" "Depends: libc6" \
  "Description: insert, remove or check bytes"; do
  grep -q "^ $field" <<< "$info" || { echo "the .deb lacks: $field" >&2; exit 1; }
done
report=$(lintian --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true)
echo "lintian --pedantic: ${report:-no tags}"
# A first upload closes no bug report; nothing else may be found.
! grep -v 'initial-upload-closes-no-bugs' <<< "$report" | grep -q '^[EWP]:' ||
  { echo "lintian finds faults" >&2; exit 1; }
entries=$(dpkg-deb -c "$deb")
! grep -v '^drwxr-xr-x root/root' <<< "$entries" | grep -qv '^-rw[x-]r-[x-]r-[x-] root/root' ||
  { echo "the .deb holds entries not readable by all" >&2; exit 1; }
dpkg-deb -x "$deb" "$work/deb"
[ -f "$work/deb/usr/share/man/man1/kestrin.1.gz" ] &&
  [ -f "$work/deb/usr/share/bash-completion/completions/kestrin" ] &&
  [ -f "$work/deb/usr/share/doc/kestrin/copyright" ]
KESTRIN_COMMAND=$work/deb/usr/bin/kestrin build/release/tests/kestrin_e2e --gtest_brief=1
# Completion offers /R only in the fifth place, /C, /D, /S and /N with either sign from
# there on.
completes() { # WORD_NUMBER EXPECTED
  local offered
  offered=$(bash -c 'source "$1"; COMP_WORDS=(kestrin a b 1 2 7 ""); COMP_CWORD=$2
    COMP_WORDS[COMP_CWORD]=""; _kestrin; echo "${COMPREPLY[*]}"' _ \
    "$work/deb/usr/share/bash-completion/completions/kestrin" "$1")
  [ "$offered" = "$2" ] || { echo "completion of word $1 offers: $offered" >&2; exit 1; }
}
completes 5 "/R /C /D /S /N -C -D -S -N"
completes 6 "/C /D /S /N -C -D -S -N"
completes 3 ""
# Built with Debian's hardening flags, the lean path must stay as lean.
small=$work/small.unf
build/release/unf_gen small 16 > "$small"
read -r _ _ each < <(KESTRIN=$work/deb/usr/bin/kestrin bench/instructions.sh "$small" 10 4 32)
echo "the .deb's kestrin, insert mode, small records: $each instructions a record"
[ "$each" -le 150 ] || { echo "more than 150 instructions a record" >&2; exit 1; }

# What the Linux build makes of the sample is what each Windows one must make.
build/release/kestrin examples/sample.unf "$work/linux.unf" 4 2 42 2> /dev/null
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$PWD/build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || /usr/lib/wine/wine64 wineboot -i > /dev/null 2>&1
for build in "x86_64 /usr/lib/wine/wine64 PE32+ x86_64" "i686 /usr/lib/wine/wine PE32 i686"; do
  read -r arch wine magic tools <<< "$build"
  unzip -q "$packages/kestrin-$version-windows-$arch.zip" -d "$work/$arch"
  folder=$work/$arch/kestrin-$version-windows-$arch
  [ -f "$folder/README.txt" ] && [ -f "$folder/LICENSE.txt" ]
  grep -q $'\r$' "$folder/README.txt" || { echo "README.txt has no CR LF line ends" >&2; exit 1; }
  resources=$(strings -el "$folder/kestrin.exe")
  grep -qx 'ProductVersion' <<< "$resources" || { echo "$arch exe has no version" >&2; exit 1; }
  sections=$("$tools-w64-mingw32-objdump" -h "$folder/kestrin.exe")
  ! grep -q '\.debug' <<< "$sections" || { echo "the $arch exe carries debug sections" >&2; exit 1; }
  header=$("$tools-w64-mingw32-objdump" -p "$folder/kestrin.exe")
  grep -q "^Magic.*($magic)" <<< "$header" || { echo "the $arch exe is no $magic" >&2; exit 1; }
  # Under Wine a file the shell opened as a standard stream tells no volume and cannot be
  # read again, so the exe cannot tell it from the Sourcefile: give it pipes.
  "$wine" "$folder/kestrin.exe" examples/sample.unf "$work/windows-$arch.unf" 4 2 42 2>&1 |
    cat > "$work/windows-$arch.out"
  cmp "$work/linux.unf" "$work/windows-$arch.unf"
done
"$wineserver" -k 2> /dev/null || true
echo "packages checked: $(cd "$packages" && ls)"
