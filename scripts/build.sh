#!/usr/bin/env bash
# Usage: build.sh [windows|native|tsan|all]   (default: all)
# Configures and builds the CMake preset of that name (CMakePresets.json
# holds every setting) into ${QUORVEL_BUILD:-build}/NAME:
#   windows  quorvel-daemon.exe, the stand-ins and the Windows tests (mingw-w64)
#   native   the portable code's tests and the end-to-end drivers (ASan, UBSan)
#   tsan     the HTTP layer's and the log queue's tests (http_tests, log_queue_tests)
#            alone, with clang under ThreadSanitizer
# The fuzz preset is scripts/fuzz.sh's, the release preset scripts/package.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORVEL_BUILD:-build}
what=${1:-all}
jobs=${QUORVEL_JOBS:-$(nproc)}
case $what in
  all) presets=(windows native tsan) ;;
  windows|native|tsan) presets=("$what") ;;
  *) echo "usage: build.sh [windows|native|tsan|all]" >&2; exit 2 ;;
esac
for preset in "${presets[@]}"; do
  cmake --preset "$preset" -B "$build/$preset" >/dev/null
  cmake --build "$build/$preset" -j "$jobs"
done
