#!/usr/bin/env bash
# Fuzzes Kestrin with AFL++ under the address and undefined-behaviour sanitizers, one
# campaign for each target in turn:
#   fuzz/run.sh [SECONDS] [TARGET...]   (default 15 seconds; every target)
# records runs the record engine in-process on both record paths and compares them (see
# records.cpp); the others run the whole binary once an input with the settings named,
# for the driver and its handling of the arguments. Exits 1 when any campaign saved a
# crash or a hang; they stay in build/fuzz/findings-TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(records insert remove check debug strict-insert strict-remove strict-check)

export AFL_QUIET=1
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz > /dev/null

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:malloc_context_size=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0

settings() {
  case $1 in
    insert) echo "3 2 65" ;;
    remove) echo "3 2 /R" ;;
    check) echo "0 4 /C" ;;
    debug) echo "1 1 66 /D" ;;
    strict-insert) echo "3 2 65 /S" ;;
    strict-remove) echo "3 2 /R /S" ;;
    strict-check) echo "0 4 /C /S" ;;
    *) echo "unknown target $1" >&2; exit 2 ;;
  esac
}

stat_of() { sed -n "s/^$1 *: *//p" "$2"; }

found=0
for target in "${targets[@]}"; do
  out=build/fuzz/findings-$target
  rm -rf "$out"
  if [ "$target" = records ]; then
    name=records
    afl-fuzz -i fuzz/records-corpus -o "$out" -x fuzz/unf.dict -m none -t 2000 \
      -V "$seconds" -- build/fuzz/records > "$out.log" 2>&1
  else
    args=$(settings "$target")
    name="$target ($args)"
    # shellcheck disable=SC2086 # the settings are separate arguments
    afl-fuzz -i fuzz/corpus -o "$out" -x fuzz/unf.dict -m none -t 2000 -V "$seconds" \
      -- build/fuzz/kestrin @@ /dev/null $args > "$out.log" 2>&1
  fi
  stats=$out/default/fuzzer_stats
  crashes=$(stat_of saved_crashes "$stats")
  hangs=$(stat_of saved_hangs "$stats")
  echo "$name: $(stat_of execs_done "$stats") executions," \
    "corpus $(stat_of corpus_count "$stats"), $crashes crashes, $hangs hangs," \
    "$(stat_of execs_per_sec "$stats" | cut -d. -f1) executions a second"
  [ "$crashes" = 0 ] && [ "$hangs" = 0 ] || found=1
done
exit $found
