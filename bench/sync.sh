#!/usr/bin/env bash
# What putting the Destfile on the disk costs: a synced insert into a new file against dd
# writing the very same bytes with conv=fdatasync, and against the same insert with /N,
# in one run:
#   bench/sync.sh [PAIRS] [MIB]        (default 9 rounds, a 256 MiB typical file)
# Each round runs the three commands in turn, each into a new file after a sync, the
# order turned round every other round; the ratios are taken within a round. Needs a
# release build (cmake --preset release && cmake --build --preset release). The files go
# to $KESTRIN_BENCH_DIR (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-9}
mib=${2:-256}
bin=build/release
data=${KESTRIN_BENCH_DIR:-build/bench}
[ -x "$bin/kestrin" ] && [ -x "$bin/unf_gen" ] || { echo "build the release preset first" >&2; exit 1; }
mkdir -p "$data"
src=$data/sync$mib.unf
want=$data/sync$mib-inserted.unf
[ -s "$src" ] || "$bin/unf_gen" typical "$mib" > "$src"
[ -s "$want" ] || "$bin/kestrin" "$src" "$want" 10 4 32 /N > /dev/null 2>&1
cat "$src" "$want" > /dev/null

# The wall time of one command in microseconds; the Destfile before it is gone and on the
# disk, so that no run pays for the write-back of another.
timed() {
  rm -f "$data/new.unf"
  sync
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

: > "$data/sync-times"
for ((round = 1; round <= rounds; round++)); do
  order=(kestrin dd nosync)
  ((round % 2 == 0)) && order=(nosync dd kestrin)
  for command in "${order[@]}"; do
    case $command in
      kestrin) k=$(timed "$bin/kestrin" "$src" "$data/new.unf" 10 4 32) ;;
      dd) d=$(timed dd if="$want" of="$data/new.unf" bs=1M conv=fdatasync) ;;
      nosync) n=$(timed "$bin/kestrin" "$src" "$data/new.unf" 10 4 32 /N) ;;
    esac
  done
  cmp -s "$data/new.unf" "$want" || { echo "the last run wrote other bytes" >&2; exit 1; }
  echo "$k $d $n" >> "$data/sync-times"
done
rm -f "$data/new.unf"

# The median of the numbers, with the least and the greatest: "1.12 (1.05-1.30)".
spread() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'; }
echo "$(stat -c %s "$want") bytes written, $rounds rounds, medians (least-greatest):"
echo "  kestrin, synced       $(awk '{ print $1 / 1e6 }' "$data/sync-times" | spread) s"
echo "  dd conv=fdatasync     $(awk '{ print $2 / 1e6 }' "$data/sync-times" | spread) s"
echo "  kestrin /N            $(awk '{ print $3 / 1e6 }' "$data/sync-times" | spread) s"
echo "  synced / dd           $(awk '{ print $1 / $2 }' "$data/sync-times" | spread)"
echo "  synced / /N           $(awk '{ print $1 / $3 }' "$data/sync-times" | spread)"
