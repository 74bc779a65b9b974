#!/usr/bin/env bash
# Builds quorvel-daemon.exe and runs it in console mode under Wine, in the
# foreground, until Ctrl+C. Installs only what that needs (scripts/deps.sh
# run) and builds only the daemon, by the "run" workflow preset, in the
# windows preset's folder: one made here has the tests on only when
# GoogleTest is installed (scripts/build.sh turns them on later), and one
# that has them keeps them. The access
# token comes from QUORVEL_VPN_TOKEN when set; otherwise a random
# development token is written to the file "token" beside the built daemon
# (it is never printed). Where another account may change the build's
# folder or one above it (a clone under /tmp), the daemon would refuse to
# start a core there: the run is then made from a copy under
# $HOME/.cache/quorvel-run, and a line says so.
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

# The daemon refuses to start a core below a folder that another account
# may change (a clone under /tmp); the test is the end-to-end harness's.
source scripts/trusted-dir.sh
why=$(untrusted_ancestor "$(dirname "$exe")/xray")
if [ -n "$why" ]; then
  # As the tests do: a folder under the home directory, one per build
  # folder, with the daemon, its token and the core copied in.
  run_dir=${HOME:?}/.cache/quorvel-run/$(realpath "$(dirname "$exe")" | sha1sum | cut -c1-12)
  mkdir -p "$run_dir/xray"
  chmod o-w "$HOME/.cache" "$HOME/.cache/quorvel-run" "$run_dir" "$run_dir/xray"
  home_why=$(untrusted_ancestor "$run_dir/xray")
  if [ -n "$home_why" ]; then
    echo "run.sh: /api/start will be refused: $why, and $home_why; clone the repository under a folder that only you can change (mode 755 or stricter up to /) to start a core" >&2
  else
    cp "$exe" "$run_dir/"
    [ -z "${QUORVEL_VPN_TOKEN:-}" ] && (umask 077 && cp "$token_file" "$run_dir/token")
    core=$(dirname "$exe")/xray/xray.exe
    [ -f "$core" ] && cp "$core" "$run_dir/xray/xray.exe"
    echo "run.sh: running from $run_dir, since $why (the daemon refuses to start a core below such a folder)" >&2
    exe=$run_dir/quorvel-daemon.exe
    token_file=$run_dir/token
  fi
fi

export WINEPREFIX=$(pwd)/$build/wine/run WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
scripts/wine-prefix.sh "$WINEPREFIX" "$(pwd)/$build/wine/template"
# A prefix's first Wine process brings it up to date and says so on
# standard error ("failed to open ...rundll32.exe", not an error of the
# daemon): a first one of its own takes that, so the daemon's output holds
# only the daemon's lines.
"$WINE" cmd /c exit >/dev/null 2>&1 || true
if [ -n "${QUORVEL_VPN_TOKEN:-}" ]; then
  echo "Try: curl -H \"X-Token: \$QUORVEL_VPN_TOKEN\" http://127.0.0.1:15555/api/health" >&2
else
  echo "Try: curl -H \"X-Token: \$(cat $token_file)\" http://127.0.0.1:15555/api/health" >&2
fi
if [ -n "${run_dir:-}" ] && [ "$exe" = "$run_dir/quorvel-daemon.exe" ]; then
  echo "Put the proxy core at $(dirname "$exe")/xray/xray.exe (or at $build/windows/xray/xray.exe, copied there by each run) to use /api/start. Ctrl+C stops the daemon." >&2
else
  echo "Put the proxy core at $(dirname "$exe")/xray/xray.exe to use /api/start. Ctrl+C stops the daemon." >&2
fi
cd "$(dirname "$exe")"
exec "$WINE" "$exe"
