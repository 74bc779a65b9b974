#!/usr/bin/env bash
# Usage: build.sh [windows|native|all]   (default: all)
# Configures and builds into ${QUORVEL_BUILD:-build}/{windows,native}.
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
