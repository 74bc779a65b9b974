#!/usr/bin/env bash
# Builds quorvel-daemon.exe and runs it in console mode under Wine, in the
# foreground, until Ctrl+C. Installs only what that needs (scripts/deps.sh
# run) and builds only the daemon, by the "run" workflow preset, in the
# windows preset's folder: one made here has the tests on only when
# GoogleTest is installed (scripts/build.sh turns them on later), and one
# that has them keeps them. The access
# token comes from QUORVEL_VPN_TOKEN when set; otherwise a random
# development token is written to the file "token" beside the built daemon
# (it is never printed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
source scripts/wine-env.sh
build=${QUORVEL_BUILD:-build}
export CMAKE_BUILD_PARALLEL_LEVEL=${QUORVEL_JOBS:-$(nproc)}
if [ -z "${QUORVEL_BUILD:-}" ]; then
  cmake --workflow --preset run
else
  # A workflow cannot be given another folder.
  cmake --preset run -B "$build/windows" >/dev/null
  cmake --build "$build/windows" --target quorvel-daemon
fi
exe=$(pwd)/$build/windows/quorvel-daemon.exe
token_file=$(dirname "$exe")/token
if [ -z "${QUORVEL_VPN_TOKEN:-}" ] && [ ! -s "$token_file" ]; then
  (umask 077 && head -c 32 /dev/urandom | base64 > "$token_file")
fi
mkdir -p "$(dirname "$exe")/xray"
export WINEPREFIX=$(pwd)/$build/wine/run WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
scripts/wine-prefix.sh "$WINEPREFIX" "$(pwd)/$build/wine/template"
if [ -n "${QUORVEL_VPN_TOKEN:-}" ]; then
  echo "Try: curl -H \"X-Token: \$QUORVEL_VPN_TOKEN\" http://127.0.0.1:15555/api/health" >&2
else
  echo "Try: curl -H \"X-Token: \$(cat $token_file)\" http://127.0.0.1:15555/api/health" >&2
fi
echo "Put the proxy core at $(dirname "$exe")/xray/xray.exe to use /api/start. Ctrl+C stops the daemon." >&2
cd "$(dirname "$exe")"
exec "$WINE" "$exe"
