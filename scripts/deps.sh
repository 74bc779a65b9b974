#!/usr/bin/env bash
# Usage: deps.sh [package]
# Installs the Debian packages that are missing: with no argument those the
# build and the tests need; with "package" only those scripts/package.sh
# needs to build and pack a release.
set -euo pipefail
if [ "${1:-}" = package ]; then
  need=(cmake ninja-build g++-mingw-w64-x86-64-posix libboost-dev git zip)
else
  need=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine64 libboost-dev
        googletest curl wrk iproute2 util-linux procps clang libclang-rt-14-dev llvm)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
