#!/usr/bin/env bash
# Usage: msi.sh STAGE ACTIONS_DLL VERSION COMMIT EPOCH OUTPUT
#
# Makes the Windows Installer package OUTPUT from packaging/quorvel-daemon.wxs:
# the release's installed files from the folder STAGE (the files that the zip
# holds, every one of them and no other; quorvel-daemon.exe must be one), the
# custom actions from ACTIONS_DLL
# (quorvel-installer-actions.dll of the same build), the product version
# VERSION (major.minor.patch) and the commit id COMMIT.
#
# The same inputs give the same bytes: the product and package codes are
# name-based UUIDs of the version and the commit, and every time in the
# package (the cabinet's file times, the summary's creation and save times)
# is EPOCH (seconds since 1970, the commit's time). wixl 0.101 takes the
# creation time from the clock whatever SOURCE_DATE_EPOCH says and writes a
# random package code whatever Package/@Id says, so it runs under faketime at
# EPOCH, and msibuild sets the package code afterwards, under faketime too.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: msi.sh STAGE ACTIONS_DLL VERSION COMMIT EPOCH OUTPUT" >&2; exit 2; }
stage=$1 actions=$2 version=$3 commit=$4 epoch=$5 output=$6
here=$(cd "$(dirname "$0")/.." && pwd)
wxs=$here/packaging/quorvel-daemon.wxs
# The upgrade code, also the namespace of the name-based codes.
upgrade_code=5B0C2E64-8D0F-4C1E-9B7A-3F2D6A41C9E8
grep -q "UpgradeCode=\"$upgrade_code\"" "$wxs" || { echo "msi.sh: $wxs has another upgrade code" >&2; exit 1; }
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "msi.sh: version '$version' is not major.minor.patch" >&2; exit 1; }
[[ $epoch =~ ^[0-9]+$ ]] || { echo "msi.sh: EPOCH '$epoch' is not a number of seconds" >&2; exit 1; }
for tool in wixl msibuild msiinfo faketime; do
  command -v "$tool" >/dev/null || { echo "msi.sh: $tool is missing (scripts/deps.sh package installs it)" >&2; exit 1; }
done

# uuid5 NAMESPACE NAME: the name-based (SHA-1) UUID of RFC 4122, upper case.
uuid5() {
  local ns=${1//-/} h v
  h=$( { printf "$(sed 's/../\\x&/g' <<<"$ns")"; printf '%s' "$2"; } | sha1sum | cut -c1-32)
  v=$(( (16#${h:16:1} & 3) | 8 ))
  h=${h:0:12}5${h:13:3}$(printf %x $v)${h:17:15}
  echo "${h:0:8}-${h:8:4}-${h:12:4}-${h:16:4}-${h:20:12}" | tr a-f A-F
}
product_code=$(uuid5 $upgrade_code "product $version+$commit")
package_code=$(uuid5 $upgrade_code "package $version+$commit")

export LC_ALL=C TZ=UTC
at=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
# -f: the time as libfaketime reads it, which without "@" stands still, so
# every time the tools read is EPOCH (the wrapper's plain form lets it run).
frozen() { faketime -f "$at" "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Copies, so that the times can be set without touching the caller's files.
mkdir "$work/stage"
cp -p "$stage"/* "$work/stage/"
cp "$actions" "$work/quorvel-installer-actions.dll"
touch -d "@$epoch" "$work/stage"/* "$work/quorvel-installer-actions.dll"

# The files beside the executable, whatever the install rules put there:
# a component each, whose code is a name-based UUID of the file's name, so
# that it stays the same from one version to the next.
{
  echo '<Include>'
  for path in "$work/stage"/*; do
    name=$(basename "$path")
    [ "$name" = quorvel-daemon.exe ] && continue
    [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || { echo "msi.sh: cannot package a file named '$name'" >&2; exit 1; }
    id=File_${name//[^A-Za-z0-9_.]/_}
    echo "  <Component Id=\"$id\" Guid=\"$(uuid5 $upgrade_code "file $name")\" Win64=\"yes\">"
    echo "    <File Id=\"$id\" Name=\"$name\" Source=\"\$(var.StageDir)/$name\" KeyPath=\"yes\"/>"
    echo "  </Component>"
  done
  echo '</Include>'
} > "$work/docs-components.wxi"
sed -n 's/^  <Component Id="\([^"]*\)".*/  <ComponentRef Id="\1"\/>/p' "$work/docs-components.wxi" |
  { echo '<Include>'; cat; echo '</Include>'; } > "$work/docs-refs.wxi"

msi=$work/out.msi
# wixl finds sources relative to the folder it runs in, never by an absolute path.
(cd "$work" && frozen wixl -a x64 -D Version="$version" -D Commit="$commit" -D ProductCode="$product_code" \
  -D StageDir=stage -D ActionsDll=quorvel-installer-actions.dll -o "$msi" "$wxs" 2>"$work/wixl.log") ||
  { cat "$work/wixl.log" >&2; exit 1; }

# What wixl cannot say, set with msibuild:
# - EventMessageFile is REG_EXPAND_SZ, as the install verb writes it ("#%"
#   marks that type in the Registry table; wixl writes a plain string);
# - a build of the same version from another commit replaces the installed
#   one too (its product code differs), instead of going in beside it: the
#   upgrade row takes in its own version (513: migrate features, include
#   the maximum; Attributes is part of the Upgrade table's key, so the row
#   is replaced);
# - START_SERVICE reaches the installing service also from a client that is
#   not elevated itself (an installation that policy elevates).
sql() { frozen msibuild "$msi" -q "$1" || { echo "msi.sh: msibuild failed on: $1" >&2; exit 1; }; }
sql "UPDATE \`Registry\` SET \`Value\` = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE \`Name\` = 'EventMessageFile'"
sql "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
sql "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
     VALUES ('{$upgrade_code}', '$version', 513, 'WIX_UPGRADE_DETECTED')"
secure=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')
sql "UPDATE \`Property\` SET \`Value\` = '${secure:+$secure;}START_SERVICE' WHERE \`Property\` = 'SecureCustomProperties'"
frozen msibuild "$msi" -s "Quorvel VPN Daemon $version" "Quorvel" "x64;1033" "{$package_code}"

# The package holds exactly the stage's files.
msiinfo export "$msi" File | tail -n +4 | cut -f3 | sed 's/.*|//' | sort > "$work/packaged"
(cd "$work/stage" && ls | sort) > "$work/staged"
if ! cmp -s "$work/packaged" "$work/staged"; then
  echo "msi.sh: the package's files and the release's differ (< in the package only, > in $stage only):" >&2
  diff "$work/packaged" "$work/staged" | grep '^[<>]' >&2
  exit 1
fi
want="#%%SystemRoot%\\System32\\EventCreate.exe"
got=$(msiinfo export "$msi" Registry | awk -F'\t' '$4 == "EventMessageFile" { print $5 }')
[ "$got" = "$want" ] || { echo "msi.sh: EventMessageFile is '$got' in the package, not an expandable string" >&2; exit 1; }
mv "$msi" "$output"
