#!/usr/bin/env bash
# Usage: wine-prefix.sh PREFIX [TEMPLATE]
# Makes PREFIX a ready Wine prefix. The first call builds TEMPLATE with
# wineboot (slow, about 10 s); later ones copy it, hard-linking the large
# read-only DLL tree and copying the registry files Wine rewrites.
set -euo pipefail
prefix=$1
template=${2:-$(dirname "$prefix")/template}
source "$(dirname "$0")/wine-env.sh" || exit 1
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="

[ -f "$prefix/system.reg" ] && exit 0
mkdir -p "$(dirname "$template")"
(
  flock 9
  # The marker names the template's form: a template made by an earlier
  # form of this script is made again.
  if [ ! -f "$template/.ready-2" ]; then
    rm -rf "$template"
    WINEPREFIX=$template "$WINE" wineboot --init >/dev/null 2>&1 || true
    # Wine's service manager gives a service process 10 s to reach it
    # (ServicesPipeTimeout; Windows' own default is 30 s) and ends it
    # after that; a loaded 2-core machine can take longer to start a
    # Wine process. Two minutes.
    WINEPREFIX=$template "$WINE" reg add 'HKLM\System\CurrentControlSet\Control' \
      /v ServicesPipeTimeout /t REG_DWORD /d 120000 /f >/dev/null 2>&1
    WINEPREFIX=$template "$WINESERVER" -w
    [ -f "$template/system.reg" ] || { echo "wine-prefix: wineboot failed for $template" >&2; exit 1; }
    grep -qi '"ServicesPipeTimeout"=dword:0001d4c0' "$template/system.reg" ||
      { echo "wine-prefix: ServicesPipeTimeout not set in $template" >&2; exit 1; }
    touch "$template/.ready-2"
  fi
) 9>"$template.lock"

tmp=$prefix.tmp.$$
rm -rf "$tmp"
mkdir -p "$tmp"
cp -al "$template/drive_c" "$tmp/drive_c"
cp -a "$template/dosdevices" "$template"/*.reg "$tmp/"
rm -rf "$prefix"
mv "$tmp" "$prefix"
