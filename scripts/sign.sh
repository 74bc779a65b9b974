#!/usr/bin/env bash
# Usage: sign.sh PFX PASSFILE EPOCH FILE...
#
# Signs each FILE (a PE file or an MSI) in place with Authenticode, SHA-256,
# with the certificate and key in the PKCS#12 file PFX. The password is read
# from the file PASSFILE (empty: the PFX has none), never taken on a command
# line, where other users of the machine could read it. No time stamp is
# asked for: signing needs no network, and the signature is valid while the
# certificate is (see docs/install.md). The signing time written is EPOCH
# (the commit's), so that one key gives the same signed bytes every time.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: sign.sh PFX PASSFILE EPOCH FILE..." >&2; exit 2; }
pfx=$1 passfile=$2 epoch=$3
shift 3
command -v osslsigncode >/dev/null || { echo "sign.sh: osslsigncode is missing (scripts/deps.sh package installs it)" >&2; exit 1; }
[ -r "$pfx" ] || { echo "sign.sh: cannot read the certificate file $pfx" >&2; exit 1; }
pass=()
if [ -n "$passfile" ]; then
  [ -r "$passfile" ] || { echo "sign.sh: cannot read the password file $passfile" >&2; exit 1; }
  pass=(-readpass "$passfile")
fi
for file in "$@"; do
  signed=$file.signed
  rm -f "$signed"
  if ! osslsigncode sign -pkcs12 "$pfx" "${pass[@]}" -h sha256 -n "Quorvel VPN Daemon" -time "$epoch" \
       -in "$file" -out "$signed" >"$signed.log" 2>&1; then
    echo "sign.sh: osslsigncode could not sign $file:" >&2
    cat "$signed.log" >&2
    rm -f "$signed" "$signed.log"
    exit 1
  fi
  rm -f "$signed.log"
  chmod --reference="$file" "$signed"
  mv "$signed" "$file"
done
