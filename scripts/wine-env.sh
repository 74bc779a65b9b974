#!/usr/bin/env bash
# The one place that finds the Wine programs. Debian's wine64 package puts
# wine64 and wineserver in /usr/lib/wine and nothing puts them on PATH, so a
# bare "wineserver" works only on machines where something else did.
#
#   source scripts/wine-env.sh     sets WINE and WINESERVER (overridable from
#                                  the environment); returns 1 with one line
#                                  naming the missing program
#   scripts/wine-env.sh wine64|wineserver
#                                  prints that program's path (CMake uses this)
wine_env_find() {  # NAME: prints the path of the Wine program NAME
  local name=$1 dir
  for dir in /usr/lib/wine /usr/lib64/wine /usr/bin; do
    [ -x "$dir/$name" ] && { echo "$dir/$name"; return 0; }
  done
  command -v "$name" 2>/dev/null && return 0
  echo "wine-env: $name not found in /usr/lib/wine or on PATH; install Debian's wine64 package (scripts/deps.sh does)" >&2
  return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  wine_env_find "${1:?usage: wine-env.sh wine64|wineserver}"
  exit
fi
WINE=${WINE:-$(wine_env_find wine64)} || return 1
WINESERVER=${WINESERVER:-$(wine_env_find wineserver)} || return 1
# wine64 starts the wineserver named here, so both halves always match.
export WINE WINESERVER
