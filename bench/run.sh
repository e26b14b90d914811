#!/usr/bin/env bash
# Times kestrin against cat and against the floor on the same generated UNF files, in
# one run:
#   bench/run.sh [RUNS]        (default 5 rounds of each command)
# Needs a release build (cmake --preset release && cmake --build --preset release) and
# /usr/bin/time. The files go to $KESTRIN_BENCH_DIR (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
bin=build/release
data=${KESTRIN_BENCH_DIR:-build/bench}
[ -x "$bin/kestrin" ] && [ -x "$bin/unf_gen" ] && [ -x "$bin/floor" ] ||
  { echo "build the release preset first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
mkdir -p "$data"

make_file() { # NAME KIND MIB
  [ -s "$data/$1" ] || "$bin/unf_gen" "$2" "$3" > "$data/$1"
}
make_file typical.unf typical 1024
make_file small.unf small 1024
make_file typical64.unf typical 64
make_file small16.unf small 16

# One timed run: prints the wall time in microseconds, the peak resident size in KiB and
# the processor time (user and system) in microseconds, which the disk's writeback moves
# less than the wall time. Each run writes a new file, as a conversion does, and the sync
# first keeps it from paying for the writeback of the one before.
timed() {
  local start end
  rm -f "$data/out.unf" "$data/log" "$data/err"
  sync
  start=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$data/rss" "$@" > /dev/null 2>&1 || true
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 )) $(awk '{ print $1, ($2 + $3) * 1e6 }' "$data/rss")"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The median of the numbers, with the least and the greatest: "1.12 (1.05-1.30)".
spread() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'; }

# With /N, as cat and the floor do not wait for the disk either: bench/sync.sh measures
# what syncing costs.
kestrin_modes=("insert:10 4 32 /N" "remove:10 4 /R /N" "check:0 120 /C /N")

# For each mode, RUNS rounds of three commands: cat, the floor (bench/floor.cpp: the
# same bytes written in kestrin's write sizes while its input is mapped and touched as
# kestrin does) and kestrin, each into a new file; the order turns round every other
# round. The ratios are taken within a round, so that what the machine does that minute
# moves all three.
bench_file() { # NAME
  local src=$data/$1 dst=$data/out.unf
  cat "$src" > /dev/null
  : > "$data/times"
  for mode in "${kestrin_modes[@]}"; do
    "$bin/kestrin" "$src" "$dst" ${mode#*:} > /dev/null 2>&1 || true
    local bytes
    bytes=$(stat -c %s "$dst")
    for ((run = 1; run <= runs; run++)); do
      local order=(cat floor kestrin)
      ((run % 2 == 0)) && order=(kestrin floor cat)
      local cat_us cat_cpu floor_us floor_cpu us rss cpu
      for command in "${order[@]}"; do
        case $command in
          cat) read -r cat_us _ cat_cpu < <(timed sh -c 'cat "$1" > "$2"' sh "$src" "$dst") ;;
          floor) read -r floor_us _ floor_cpu < <(timed "$bin/floor" "$src" "$dst" "$bytes") ;;
          kestrin) read -r us rss cpu < <(timed "$bin/kestrin" "$src" "$dst" ${mode#*:}) ;;
        esac
      done
      echo "${mode%%:*} $us $rss $cpu $cat_us $cat_cpu $floor_us $floor_cpu" >> "$data/times"
    done
  done
  for mode in "${kestrin_modes[@]}"; do
    local name=${mode%%:*}
    printf '%-13s %-7s %7.3f s  %-17s %-17s %-17s %-17s %6.1f MiB\n' "$1" "$name" \
      "$(awk -v m="$name" '$1 == m { print $2 / 1e6 }' "$data/times" | median)" \
      "$(awk -v m="$name" '$1 == m { print $2 / $5 }' "$data/times" | spread)" \
      "$(awk -v m="$name" '$1 == m { print $2 / $7 }' "$data/times" | spread)" \
      "$(awk -v m="$name" '$1 == m && $6 > 0 { print $4 / $6 }' "$data/times" | spread)" \
      "$(awk -v m="$name" '$1 == m && $8 > 0 { print $4 / $8 }' "$data/times" | spread)" \
      "$(awk -v m="$name" '$1 == m { print $3 / 1024 }' "$data/times" | sort -g | tail -1)"
  done
  rm -f "$dst"
}

echo "file          mode    kestrin    wall / cat        wall / floor      time / cat        time / floor      peak RSS"
echo "              (median wall)      (medians of the paired ratios over $runs rounds, least-greatest)"
for file in typical.unf small.unf typical64.unf; do
  bench_file "$file"
done

# Check mode with standard output and standard error on one file (> log 2>&1, one
# shared buffer) against the two on files of their own.
: > "$data/times"
for ((run = 1; run <= runs; run++)); do
  read -r us _ < <(timed sh -c '"$1" "$2" "$3" 0 120 /C > "$4" 2>&1' sh "$bin/kestrin" \
    "$data/typical.unf" "$data/out.unf" "$data/log")
  echo "shared $us" >> "$data/times"
  read -r us _ < <(timed sh -c '"$1" "$2" "$3" 0 120 /C > "$4" 2> "$5"' sh "$bin/kestrin" \
    "$data/typical.unf" "$data/out.unf" "$data/log" "$data/err")
  echo "separate $us" >> "$data/times"
done
for name in separate shared; do
  printf 'typical.unf    check, standard output and error on %-8s %8.3f s\n' \
    "$([ $name = shared ] && echo 'one file' || echo 'two')" \
    "$(awk -v m=$name '$1 == m { print $2 / 1e6 }' "$data/times" | median)"
done
rm -f "$data/out.unf" "$data/log" "$data/err"

# Memory must stay flat whatever the size, from a regular file and from a pipe.
make_file typical4g.unf typical 4096
for size in typical64 typical typical4g; do
  read -r _ file_rss _ < <(timed "$bin/kestrin" "$data/$size.unf" "$data/out.unf" 10 4 32 /N)
  cat "$data/$size.unf" | /usr/bin/time -f %M -o "$data/rss" "$bin/kestrin" - "$data/out.unf" \
    10 4 32 /N > /dev/null 2>&1 || true
  pipe_rss=$(cat "$data/rss")
  printf 'peak RSS, insert, %-14s %6.1f MiB from the file, %6.1f MiB through a pipe\n' \
    "$size.unf" "$(awk -v k="$file_rss" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$pipe_rss" 'BEGIN { print k / 1024 }')"
done
rm -f "$data/out.unf"

if command -v valgrind > /dev/null; then
  for file in small16.unf typical64.unf; do
    for mode in "${kestrin_modes[@]}"; do
      read -r instructions records each < <(bench/instructions.sh "$data/$file" ${mode#*:})
      printf 'callgrind, %-13s %-7s %11d instructions, %7d records, %4d instructions a record\n' \
        "$file" "${mode%%:*}" "$instructions" "$records" "$each"
    done
  done
fi
