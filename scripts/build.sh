#!/usr/bin/env bash
# Usage: build.sh [windows|native|tsan|all]   (default: all)
# Configures and builds into ${QUORVEL_BUILD:-build}/{windows,native,tsan}.
# tsan: the HTTP layer's tests (http_tests) and the logger queue's
# (log_queue_tests) alone, built with clang under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORVEL_BUILD:-build}
what=${1:-all}
jobs=${QUORVEL_JOBS:-$(nproc)}
if [ "$what" = windows ] || [ "$what" = all ]; then
  cmake -S . -B "$build/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
  cmake --build "$build/windows" -j "$jobs"
fi
if [ "$what" = native ] || [ "$what" = all ]; then
  cmake -S . -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
        -DQUORVEL_WINDOWS_BUILD="$(pwd)/$build/windows" >/dev/null
  cmake --build "$build/native" -j "$jobs"
fi
if [ "$what" = tsan ] || [ "$what" = all ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TSAN=ON \
        -DQUORVEL_TESTS=ON >/dev/null
  cmake --build "$build/tsan" -j "$jobs" --target http_tests log_queue_tests
fi
