#!/usr/bin/env bash
# Emulator for the Windows test binaries (CMAKE_CROSSCOMPILING_EMULATOR):
# runs PROGRAM.exe under Wine with a prefix of its own under the build
# folder, never the user's, and shuts that prefix's wineserver down after.
set -uo pipefail
exe=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-env.sh" || exit 1
dir=$(cd "$(dirname "$exe")" && pwd)
root=$dir
while [ "$root" != / ] && [ ! -f "$root/CMakeCache.txt" ]; do root=$(dirname "$root"); done
[ "$root" = / ] && root=$dir
export WINEPREFIX=${QUORVEL_WINEPREFIX:-$root/wine/$(basename "$exe" .exe)}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
# A GoogleTest report path given the Unix way (GTEST_OUTPUT=xml:/dir/) would
# be taken by the Windows program as one below its own folder: it gets the
# same path through Wine's drive Z:, the Unix root.
case ${GTEST_OUTPUT:-} in
  xml:/*|json:/*) export GTEST_OUTPUT=${GTEST_OUTPUT%%:*}:Z:${GTEST_OUTPUT#*:} ;;
esac
"$here/wine-prefix.sh" "$WINEPREFIX" "$root/wine/template" || exit 1
"$WINE" "$exe" "$@"
rc=$?
"$WINESERVER" -k 2>/dev/null || true
exit $rc
