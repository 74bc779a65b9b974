#!/usr/bin/env bash
# Soak run of the daemon under Wine (a benchmark, not a test): builds
# quorvel-daemon.exe, the stand-ins and the native soak driver
# (tests/soak/soak_driver.cpp), then drives the daemon for the given time
# in a network namespace of its own, with a Wine prefix of its own under
# build/native/e2e-work. Prints figures at the start and every minute and a
# summary at the end; exits non-zero when a check fails.
# Usage: scripts/soak.sh [minutes, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
scripts/deps.sh
source scripts/wine-env.sh
build=${QUORVEL_BUILD:-build}
jobs=${QUORVEL_JOBS:-$(nproc)}
cmake --preset windows -B "$build/windows" >/dev/null
cmake --build "$build/windows" -j "$jobs" --target quorvel-daemon fake_xray recorder proc_stats >/dev/null
cmake --preset native -B "$build/native" >/dev/null
cmake --build "$build/native" -j "$jobs" --target soak_driver >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
exec scripts/netns-run.sh "$build/native/tests/soak_driver" "$minutes"
