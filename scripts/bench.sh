#!/usr/bin/env bash
# Benchmark of the control API under Wine, side by side with a floor server
# (a bare blocking-Winsock yardstick that answers every request with the
# health reply: what one request costs under Wine at the least). For
# GET /api/health with the token it prints requests per second and p50/p99
# latency with keep-alive over 1 and over 16 connections and with a new
# connection per request over 8 connections, each figure of the daemon as a
# ratio of the floor's; resident memory idle and after the load; then the
# wineserver requests per HTTP request (counted from a +server trace), and
# which ones, for both servers. The daemon and the floor run in turns, case by case, and the table
# shows the medians, so both see the same machine load; compare the ratios,
# not the absolute numbers.
# Prints figures; checks nothing.
# Usage: scripts/bench.sh [seconds per run, default 10]
# QUORVEL_BENCH_ROUNDS: runs per case and server, alternating (default 3);
# the table shows the medians.
# QUORVEL_BENCH_PARTS: which parts run, "speed", "trace" or both (default).
# QUORVEL_FLOOR_SOURCE: the floor server's source (default ../shared/bench/floor_server.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QUORVEL_NETNS:-}" ]; then
  scripts/deps.sh
  scripts/build.sh windows >/dev/null
  exec scripts/netns-run.sh bash "$0" "$@"
fi
source scripts/wine-env.sh
secs=${1:-10}
rounds=${QUORVEL_BENCH_ROUNDS:-3}
build=${QUORVEL_BUILD:-build}
work=$(pwd)/$build/bench
wine=$WINE
wineserver=$WINESERVER
rm -rf "$work/run" && mkdir -p "$work/run"
cp "$build/windows/quorvel-daemon.exe" "$work/run/"

floor_src=${QUORVEL_FLOOR_SOURCE:-$(pwd)/../shared/bench/floor_server.cpp}
floor_exe=$work/floor_server.exe
if [ ! -f "$floor_src" ]; then
  echo "floor server source not found: $floor_src (set QUORVEL_FLOOR_SOURCE)" >&2
  exit 1
fi
if [ ! -f "$floor_exe" ] || [ "$floor_src" -nt "$floor_exe" ]; then
  x86_64-w64-mingw32-g++-posix -O2 -static "$floor_src" -o "$floor_exe" -lws2_32
fi

export WINEPREFIX=$work/wine/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
scripts/wine-prefix.sh "$WINEPREFIX" "$work/wine/template"
token=$(head -c 32 /dev/urandom | base64)
export QUORVEL_VPN_TOKEN=$token
daemon_url=http://127.0.0.1:15555/api/health
floor_url=http://127.0.0.1:15556/api/health

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}
trap stop_all EXIT

start_both() {  # [trace file]: with one, the wineserver traces every request into it
  if [ -n "${1:-}" ]; then
    "$wineserver" -f -d1 2>"$1" &
    sleep 1
  fi
  "$wine" "$work/run/quorvel-daemon.exe" 2>"$work/run/daemon.log" &
  daemon_pid=$!
  "$wine" "$floor_exe" 15556 2>/dev/null &
  floor_pid=$!
  pids=("$daemon_pid" "$floor_pid")
  for _ in $(seq 150); do
    curl -s -o /dev/null "$daemon_url" && curl -s -o /dev/null "$floor_url" && break
    sleep 0.2
  done
  [ "$(curl -s -H "X-Token: $token" "$daemon_url")" = '{"http":true,"service":true}' ] ||
    { echo "daemon not answering" >&2; exit 1; }
  sleep 1
}

rss() {  # resident memory of a Wine process (it keeps the pid it started with), KiB
  awk '/^VmRSS/ {print $2}' /proc/"$1"/status
}

# wrk's figures: "rps p50 p99 errors", latencies in microseconds.
measure() {  # url, wrk arguments...
  local url=$1; shift
  wrk -d"${secs}s" --latency -H "X-Token: $token" "$@" "$url" | awk '
    function us(v) {
      if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v
    }
    /Requests\/sec/ {rps = $2}
    $1 == "50%" {p50 = us($2)}
    $1 == "99%" {p99 = us($2)}
    /Non-2xx|Socket errors/ {err = err $0 ";"}
    END {printf "%s %s %s %s\n", rps, p50, p99, (err == "" ? "-" : err)}'
}

parts=${QUORVEL_BENCH_PARTS:-speed trace}
if [[ $parts == *speed* ]]; then
start_both
idle_daemon=$(rss "$daemon_pid"); idle_floor=$(rss "$floor_pid")
printf '%-36s %28s   %28s   %s\n' "" "daemon" "floor server" "daemon / floor"
printf '%-36s %10s %8s %8s   %10s %8s %8s   %6s %6s\n' case "req/s" "p50 us" "p99 us" "req/s" "p50 us" "p99 us" "req/s" "p99"
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
run_case() {  # name, wrk arguments...
  local name=$1; shift
  local d=() f=() r d_err=- f_err=-
  # Daemon and floor in turns, `rounds` times; the medians count.
  for ((r = 0; r < rounds; r++)); do
    d+=("$(measure "$daemon_url" "$@")")
    f+=("$(measure "$floor_url" "$@")")
  done
  col() { printf '%s\n' "${@:2}" | awk -v c="$1" '{print $c}' | median; }
  local d_rps d_p50 d_p99 f_rps f_p50 f_p99
  d_rps=$(col 1 "${d[@]}"); d_p50=$(col 2 "${d[@]}"); d_p99=$(col 3 "${d[@]}")
  f_rps=$(col 1 "${f[@]}"); f_p50=$(col 2 "${f[@]}"); f_p99=$(col 3 "${f[@]}")
  for r in "${d[@]}"; do [ "${r#* * * }" = - ] || d_err=${r#* * * }; done
  for r in "${f[@]}"; do [ "${r#* * * }" = - ] || f_err=${r#* * * }; done
  printf '%-36s %10.0f %8.0f %8.0f   %10.0f %8.0f %8.0f   %6.2f %6.2f\n' "$name" \
    "$d_rps" "$d_p50" "$d_p99" "$f_rps" "$f_p50" "$f_p99" \
    "$(awk -v a="$d_rps" -v b="$f_rps" 'BEGIN {print a / b}')" \
    "$(awk -v a="$d_p99" -v b="$f_p99" 'BEGIN {print a / b}')"
  [ "$d_err" = - ] || echo "  daemon: $d_err"
  [ "$f_err" = - ] || echo "  floor: $f_err"
}
run_case "keep-alive, 1 connection" -t1 -c1
run_case "keep-alive, 16 connections" -t2 -c16
run_case "new connection per request, 8 conns" -t2 -c8 -H "Connection: close"
printf '%-36s %10s KiB (daemon)   %10s KiB (floor)\n' "memory idle" "$idle_daemon" "$idle_floor"
printf '%-36s %10s KiB (daemon)   %10s KiB (floor)\n' "memory after load" "$(rss "$daemon_pid")" "$(rss "$floor_pid")"
stop_all
fi
[[ $parts == *trace* ]] || exit 0

# Wineserver requests per HTTP request: every request the wineserver gets
# is one trace line "TID: name( ...". Counted over a short wrk run per case
# and server; the tracing slows both alike.
trace=$work/run/server.trace
start_both "$trace"
count_case() {  # url, wrk arguments...
  local url=$1; shift
  local before after requests
  before=$(grep -c -E '^[0-9a-f]+: [a-z_]+\( ' "$trace" || true)
  requests=$(wrk -d3s -H "X-Token: $token" "$@" "$url" | awk '/requests in/ {print $1}')
  after=$(grep -c -E '^[0-9a-f]+: [a-z_]+\( ' "$trace" || true)
  printf '%.1f' "$(awk -v n=$((after - before)) -v r="$requests" 'BEGIN {print n / r}')"
}
printf '\n%-36s %10s %10s   (wineserver requests per HTTP request)\n' case daemon floor
count_row() {  # name, wrk arguments...
  local name=$1; shift
  printf '%-36s %10s %10s\n' "$name" "$(count_case "$daemon_url" "$@")" "$(count_case "$floor_url" "$@")"
}
count_row "keep-alive, 1 connection" -t1 -c1
count_row "keep-alive, 16 connections" -t2 -c16
count_row "new connection per request, 8 conns" -t1 -c8 -H "Connection: close"
# Which requests, per HTTP request, for each server and case (the most
# frequent ones): where the two differ is what a change can save.
breakdown() {  # url, wrk arguments...
  local url=$1; shift
  local before requests
  before=$(wc -l <"$trace")
  requests=$(wrk -d2s -H "X-Token: $token" "$@" "$url" | awk '/requests in/ {print $1}')
  tail -n +"$before" "$trace" | grep -o -E '^[0-9a-f]+: [a-z_]+\( ' | awk '{print $2}' | tr -d '(' |
    sort | uniq -c | sort -rn | head -10 | awk -v r="$requests" '{printf "    %-24s %5.2f\n", $2, $1 / r}'
}
breakdown_row() {  # name, wrk arguments...
  local name=$1; shift
  echo "$name"
  echo "  daemon"; breakdown "$daemon_url" "$@"
  echo "  floor"; breakdown "$floor_url" "$@"
}
breakdown_row "keep-alive, 1 connection" -t1 -c1
breakdown_row "keep-alive, 16 connections" -t2 -c16
breakdown_row "new connection per request, 8 conns" -t1 -c8 -H "Connection: close"
