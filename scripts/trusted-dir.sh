# Sourced by scripts/run.sh and scripts/contract.sh.
# untrusted_ancestor DIR prints why Wine would show DIR or a folder above it
# as one that another account may change, or nothing when it would not: a
# folder others may write (the sticky bit does not show, so everything
# below /tmp counts), or one of another user. The daemon refuses to run a
# core, or reg, below such a folder (500 "refusing to run ..."); the
# end-to-end harness applies the same test (tests/e2e/support/harness.cpp).
untrusted_ancestor() {
  local at mode uid
  at=$(realpath -m "$1")
  while :; do
    read -r mode uid < <(stat -c '%a %u' "$at" 2>/dev/null) || { echo "$at cannot be examined"; return; }
    (( 8#$mode & 2 )) && { echo "$at may be written by others"; return; }
    [ "$uid" = "$(id -u)" ] || [ "$uid" = 0 ] || { echo "$at belongs to another user"; return; }
    [ "$at" = / ] && return
    at=$(dirname "$at")
  done
}
