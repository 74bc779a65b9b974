#!/usr/bin/env bash
# Usage: deps.sh [run|package|test]   (default: test)
# Installs the Debian packages of one set that are missing:
#   run      what scripts/run.sh needs to build quorvel-daemon.exe and run it under Wine
#   package  what scripts/package.sh needs to build and pack a release (the zip,
#            the MSI with wixl and msibuild under faketime, signing)
#   test     what the build and every test need (scripts/test.sh and the rest)
set -euo pipefail
base=(cmake ninja-build g++-mingw-w64-x86-64-posix libboost-dev)
# The MSI (wixl, msibuild from msitools, faketime for its times) and
# Authenticode signing (osslsigncode; openssl makes the test's certificate).
msi=(wixl msitools faketime osslsigncode openssl)
case ${1:-test} in
  run) need=("${base[@]}" wine64) ;;
  package) need=("${base[@]}" git zip "${msi[@]}") ;;
  test) need=("${base[@]}" g++ wine64 googletest curl wrk iproute2 util-linux procps
              clang libclang-rt-14-dev llvm git zip "${msi[@]}") ;;
  *) echo "usage: deps.sh [run|package|test]" >&2; exit 2 ;;
esac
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
