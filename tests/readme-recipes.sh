#!/usr/bin/env bash
# Runs the shell commands of the README's recipes (its sh blocks under "## Recipes"), in
# the order they stand, on a copy of the shipped sample named export.unf, with the
# kestrin of this build first on the PATH: a recipe that stops working fails.
#   tests/readme-recipes.sh README.md BUILD_FOLDER
set -euo pipefail
readme=$(realpath "$1")
tool=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$(dirname "$readme")/examples/sample.unf" "$work/export.unf"
awk '/^## /{recipes = ($0 == "## Recipes")} recipes && /^```/{code = ($0 == "```sh"); next}
  recipes && code' "$readme" > "$work/recipes.sh"
[ -s "$work/recipes.sh" ] || { echo "no recipes in $readme" >&2; exit 1; }
cd "$work"
while IFS= read -r line; do
  echo "+ $line"
  PATH="$tool:$PATH" bash -o pipefail -c "$line" > /dev/null 2> stderr ||
    { cat stderr >&2; echo "the recipe failed: $line" >&2; exit 1; }
done < recipes.sh
echo "$(wc -l < recipes.sh) recipe commands ran"
