#!/usr/bin/env bash
# Builds the packages from two clean clones of HEAD, in folders of different names and
# depths, under the umasks 022 and 077 and in two time zones, and requires the same
# bytes of each; diffoscope shows where two builds differ. Prints their SHA-256 sums.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q . "$work/one"
git clone -q . "$work/other/clone"
(cd "$work/one" && umask 022 && TZ=UTC packaging/build.sh > /dev/null)
(cd "$work/other/clone" && umask 077 && TZ=NST+3:30 packaging/build.sh > /dev/null)
for package in "$work"/one/build/packages/*; do
  other=$work/other/clone/build/packages/$(basename "$package")
  if ! cmp -s "$package" "$other"; then
    diffoscope "$package" "$other" || true
    echo "$(basename "$package") differs between two builds" >&2
    exit 1
  fi
done
echo "the packages are reproducible:"
(cd "$work/one/build/packages" && sha256sum -- *)
