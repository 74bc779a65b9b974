#!/usr/bin/env bash
# Benchmark of the control API under Wine: requests per second and p50/p99
# latency of GET /api/health with the token, keep-alive over 1 and over 16
# connections and a new connection per request over 8 connections, plus the
# daemon's resident memory idle and after the load. Prints figures; checks
# nothing. Usage: scripts/bench.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QUORVEL_NETNS:-}" ]; then
  scripts/deps.sh
  scripts/build.sh windows >/dev/null
  exec scripts/netns-run.sh bash "$0" "$@"
fi
source scripts/wine-env.sh
secs=${1:-10}
build=${QUORVEL_BUILD:-build}
work=$(pwd)/$build/bench
rm -rf "$work/run" && mkdir -p "$work/run"
cp "$build/windows/quorvel-daemon.exe" "$work/run/"
export WINEPREFIX=$work/wine/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
scripts/wine-prefix.sh "$WINEPREFIX" "$work/wine/template"
token=$(head -c 32 /dev/urandom | base64)
export QUORVEL_VPN_TOKEN=$token
"$WINE" "$work/run/quorvel-daemon.exe" 2>"$work/run/daemon.log" &
wine_pid=$!
trap 'kill -INT $wine_pid 2>/dev/null; wait $wine_pid 2>/dev/null; "$WINESERVER" -k 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:15555/ && break; sleep 0.2; done

rss() {  # resident memory of the daemon's process (Wine runs it under the pid it started with), KiB
  awk '/^VmRSS/ {print $2}' /proc/"$wine_pid"/status
}

url=http://127.0.0.1:15555/api/health
[ "$(curl -s -H "X-Token: $token" $url)" = '{"http":true,"service":true}' ] || { echo "daemon not answering" >&2; exit 1; }
echo "memory idle: $(rss) KiB resident"
run() {  # name, wrk arguments...
  local name=$1; shift
  local out
  out=$(wrk -d"${secs}s" --latency -H "X-Token: $token" "$@" "$url")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  printf '%-36s %10s req/s   p50 %-9s p99 %-9s %s\n' "$name" "$rps" "$p50" "$p99" "$errors"
}
run "keep-alive, 1 connection" -t1 -c1
run "keep-alive, 16 connections" -t2 -c16
run "new connection per request, 8 conns" -t2 -c8 -H "Connection: close"
echo "memory after load: $(rss) KiB resident"
