#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp; the fuzz preset: clang,
# ASan, UBSan) in ${QUORVEL_BUILD:-build}/fuzz and runs each for the given time on its seed
# corpus fuzz/corpus/NAME, which is replayed in full first. Inputs found
# along the way go to build/fuzz/corpus/NAME, never into the repository,
# and later runs start from them too. With --seeds-only (the test command)
# a run starts from the committed seeds alone and keeps nothing it finds,
# so its verdict does not depend on what earlier runs left on the machine.
# Exits non-zero on any finding (crash, broken invariant, leak, time-out)
# and prints where the input that did it was left; otherwise prints, per
# target, the inputs run, the rate, the corpus and the coverage reached.
# Usage: scripts/fuzz.sh [--seeds-only] [seconds per target, default 60] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seeds_only=0
if [ "${1:-}" = --seeds-only ]; then seeds_only=1; shift; fi
secs=${1:-60}
shift || true
scripts/deps.sh
build=${QUORVEL_BUILD:-build}/fuzz
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${QUORVEL_JOBS:-$(nproc)}" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); targets+=("${n#fuzz_}"); done
fi
# The largest input tried, per target: an HTTP exchange or a start body
# needs room for several requests or members.
max_len() {
  case $1 in
    http_session|start_body) echo 16384 ;;
    *) echo 4096 ;;
  esac
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; status=1; continue; }
  seeds=fuzz/corpus/$t
  found=$build/corpus/$t
  findings=$build/findings/$t
  log=$build/logs/$t.log
  if [ $seeds_only = 1 ]; then
    # libFuzzer adds what it finds to the first folder: a scratch one here.
    found=$build/scratch/$t
    rm -rf "$found"
  fi
  mkdir -p "$seeds" "$found" "$findings" "$(dirname "$log")"
  if "$build/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 \
       -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="$findings/" \
       "$found" "$seeds" >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[A-Za-z]*\).*/\1/p' <<<"$last")
    rate=$(( ${runs:-0} / (secs > 0 ? secs : 1) ))
    seeds_n=$(find "$seeds" -type f | wc -l)
    echo "fuzz $t: ${secs}s, ${runs:-?} inputs (${rate}/s), ${seeds_n} seeds, corpus ${corp:-?}," \
         "coverage ${cov:-?} edges ${ft:-?} features, no finding"
  else
    status=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "fuzz $t: FINDING; input left at ${artifact:-(none written)}; log $log" >&2
    grep -m1 -E "ERROR: |invariant broken|runtime error|timeout" "$log" >&2 || tail -5 "$log" >&2
  fi
done
exit $status
