#!/usr/bin/env bash
# Builds everything and runs every test: the portable unit tests natively
# under ASan/UBSan, the HTTP layer's tests also under ThreadSanitizer, the
# Windows tests under Wine, and the end-to-end drivers against the real
# quorvel-daemon.exe under Wine. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# A missing Wine program ends the run here, with one line naming it.
source scripts/wine-env.sh
scripts/build.sh all
build=${QUORVEL_BUILD:-build}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$build/windows" --output-on-failure || status=1
ctest --test-dir "$build/native" --output-on-failure -j 2 -E '^e2e_' || status=1
# The HTTP layer's tests under ThreadSanitizer, which stops them at the
# first race it sees (exit status 66). Beast's long names overflow clang
# 14's symbolizer (frames then read <null>); demangle=0 added to
# TSAN_OPTIONS, with the output piped through c++filt, gives whole stacks.
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$build/tsan/tests/http_tests" || status=1
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$build/tsan/tests/log_queue_tests" || status=1
# The end-to-end drivers one at a time: each runs Wine processes and its
# own daemon, and two at once on two cores only make their timing worse.
ctest --test-dir "$build/native" --output-on-failure -R '^e2e_' || status=1
# Every fuzz target for a few seconds, its seed corpus replayed first: an
# input that once broke something breaks the run again.
scripts/fuzz.sh --seeds-only 5 || status=1
exit $status
