#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp; clang, ASan, UBSan) in
# ${QUORVEL_BUILD:-build}/fuzz and runs each for the given time on its seed
# corpus fuzz/corpus/NAME, which is replayed in full first. Inputs found
# along the way go to build/fuzz/corpus/NAME, never into the repository.
# Exits non-zero on any finding (crash, broken invariant, leak, time-out)
# and prints where the input that did it was left.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
scripts/deps.sh
build=${QUORVEL_BUILD:-build}/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUORVEL_TESTS=OFF -DQUORVEL_SANITIZE=ON -DQUORVEL_FUZZ=ON >/dev/null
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
  mkdir -p "$seeds" "$found" "$findings" "$(dirname "$log")"
  if "$build/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 \
       -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="$findings/" \
       "$found" "$seeds" >"$log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    echo "fuzz $t: ${secs}s, ${runs:-?} inputs, no finding"
  else
    status=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "fuzz $t: FINDING; input left at ${artifact:-(none written)}; log $log" >&2
    grep -m1 -E "ERROR: |invariant broken|runtime error|timeout" "$log" >&2 || tail -5 "$log" >&2
  fi
done
exit $status
