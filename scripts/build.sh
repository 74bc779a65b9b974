#!/usr/bin/env bash
# Usage: build.sh [--ci] [windows|native|tsan|all]   (default: all)
# Configures and builds by the CMake workflow preset of that name
# (CMakePresets.json holds every setting) into build/NAME:
#   windows  quorvel-daemon.exe, the stand-ins and the Windows tests (mingw-w64)
#   native   the portable code's tests and the end-to-end drivers (ASan, UBSan)
#   tsan     the HTTP layer's and the log queue's tests (http_tests, log_queue_tests)
#            alone, with clang under ThreadSanitizer
# --ci: the ci-NAME presets instead, the same with warnings as errors, into
# build/ci/NAME (scripts/test.sh's builds).
# With QUORVEL_BUILD set, the same presets build into $QUORVEL_BUILD/NAME
# (or $QUORVEL_BUILD/ci/NAME) instead: a workflow cannot be given another
# folder, so then the configure and build presets run one by one.
# The fuzz preset is scripts/fuzz.sh's, the release preset scripts/package.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="" folder=""
if [ "${1:-}" = --ci ]; then prefix=ci- folder=ci/; shift; fi
what=${1:-all}
case $what in
  all) names=(windows native tsan) ;;
  windows|native|tsan) names=("$what") ;;
  *) echo "usage: build.sh [--ci] [windows|native|tsan|all]" >&2; exit 2 ;;
esac
export CMAKE_BUILD_PARALLEL_LEVEL=${QUORVEL_JOBS:-$(nproc)}
for name in "${names[@]}"; do
  preset=$prefix$name
  if [ -z "${QUORVEL_BUILD:-}" ]; then
    cmake --workflow --preset "$preset"
  else
    cmake --preset "$preset" -B "$QUORVEL_BUILD/$folder$name"
    cmake --build "$QUORVEL_BUILD/$folder$name"
  fi
done
