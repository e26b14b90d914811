#!/usr/bin/env bash
# Counts the instructions kestrin spends a record, with callgrind: a figure that does
# not move with the machine's noise.
#   bench/instructions.sh FILE ARGS...   (ARGS as for kestrin after the two file names)
# Prints the total, the records (updated and rejected) and the instructions a record.
# Needs valgrind and a release build; KESTRIN names another binary to count.
set -euo pipefail
cd "$(dirname "$0")/.."

file=$1
shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$out/log" \
  "${KESTRIN:-build/release/kestrin}" "$file" "$out/dst" "$@" > /dev/null 2> "$out/summary"
instructions=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/log")
updated=$(sed -n 's/.*Updated \([0-9]*\) Lines.*/\1/p' "$out/summary")
rejected=$(sed -n 's/.*Rejected \([0-9]*\) Lines.*/\1/p' "$out/summary")
records=$((updated + ${rejected:-0}))
echo "$instructions $records $((instructions / records))"
