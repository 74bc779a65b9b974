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
  if [ ! -f "$template/.ready" ]; then
    rm -rf "$template"
    WINEPREFIX=$template "$WINE" wineboot --init >/dev/null 2>&1 || true
    WINEPREFIX=$template "$WINESERVER" -w
    [ -f "$template/system.reg" ] || { echo "wine-prefix: wineboot failed for $template" >&2; exit 1; }
    touch "$template/.ready"
  fi
) 9>"$template.lock"

tmp=$prefix.tmp.$$
rm -rf "$tmp"
mkdir -p "$tmp"
cp -al "$template/drive_c" "$tmp/drive_c"
cp -a "$template/dosdevices" "$template"/*.reg "$tmp/"
rm -rf "$prefix"
mv "$tmp" "$prefix"
