#!/usr/bin/env bash
# Usage: package.sh [--check] [--sign PFX [--pass-file FILE]]
#
# Builds a release of the committed HEAD and writes
# dist/quorvel-daemon-<version>-windows-x64.zip and the Windows Installer
# package dist/quorvel-daemon-<version>-x64.msi, and beside each its own
# SHA-256 in <name>.sha256 (the form `sha256sum -c` reads); prints their
# paths and SHA-256s. A tree with
# uncommitted changes or untracked files is refused: what is released is
# the commit, cloned into a fresh folder and built there with the "release"
# preset, installed by the project's install rules with the executable
# stripped (`cmake --install --strip`). The zip holds what those rules
# install: quorvel-daemon.exe, install.md, SECURITY.md, SHA256SUMS and
# THIRD-PARTY-NOTICES.txt. The MSI installs the same files
# (scripts/msi.sh, packaging/quorvel-daemon.wxs) and carries the build's
# quorvel-installer-actions.dll (stripped) for its custom actions. The
# executable's product version names the commit, and the script checks that
# it does before packing.
#
# The same commit gives the same zip byte for byte wherever it is built: the
# executable carries no build folder, its only time stamp is the commit's
# (which strip writes from SOURCE_DATE_EPOCH), and the entries have a fixed
# order, fixed modes and the time of the commit. (`cpack` in a build folder
# makes a zip from the same rules, but with the file times and the entry
# order of that folder: for trying out, not for a release.) The same holds
# for the MSI: its codes come from the version and the commit, its times are
# the commit's.
#
# --check: makes the zip and the MSI twice, in two fresh folders of
# different names, and compares each pair (exit status 1 when one differs).
#
# --sign PFX: signs quorvel-daemon.exe, quorvel-installer-actions.dll and
# the MSI with Authenticode (scripts/sign.sh: osslsigncode, SHA-256, no time
# stamp) with the certificate and key in the PKCS#12 file PFX, whose
# password is read from the file given by --pass-file (none: the PFX has no
# password). The executable is signed before SHA256SUMS is made again and
# before the zip and the MSI are packed; the MSI is signed before its sum.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
check=0 pfx="" passfile=""
usage() { echo "usage: package.sh [--check] [--sign PFX [--pass-file FILE]]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1; shift ;;
    --sign) [ $# -ge 2 ] || usage; pfx=$(realpath "$2"); shift 2 ;;
    --pass-file) [ $# -ge 2 ] || usage; passfile=$(realpath "$2"); shift 2 ;;
    *) usage ;;
  esac
done
[ -z "$passfile" ] || [ -n "$pfx" ] || usage
[ -z "$pfx" ] || [ -r "$pfx" ] || { echo "package.sh: cannot read the certificate file $pfx" >&2; exit 1; }

scripts/deps.sh package
if [ -n "$(git status --porcelain)" ]; then
  echo "package.sh: the tree has uncommitted changes or untracked files; a release is made from a commit:" >&2
  git status --short >&2
  exit 1
fi
commit=$(git rev-parse --verify HEAD)
export LC_ALL=C TZ=UTC
unset ZIPOPT ZIP
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
jobs=${QUORVEL_JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# make_release DIR: clones the commit into DIR/src, builds and installs it
# there, signs it when asked, and packs DIR/<zip name> and DIR/<msi name>;
# prints the two paths, one a line.
make_release() {
  local dir=$1 src=$1/src build=$1/build stage=$1/stage version
  mkdir -p "$dir"
  git clone -q --no-checkout "$root" "$src"
  git -C "$src" checkout -q --detach "$commit"
  echo "package.sh: building $commit in $dir" >&2
  cmake -S "$src" --preset release -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs" >&2
  cmake --install "$build" --strip --prefix "$stage" >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
  for f in quorvel-daemon.exe install.md SECURITY.md SHA256SUMS THIRD-PARTY-NOTICES.txt; do
    [ -f "$stage/$f" ] || { echo "package.sh: the install left no $f" >&2; exit 1; }
    sed 's|/\./|/|' "$build/install_manifest.txt" | grep -qxF "$stage/$f" ||
      { echo "package.sh: $f is missing from install_manifest.txt" >&2; exit 1; }
  done
  # The version resource holds its texts in UTF-16.
  x86_64-w64-mingw32-strings -e l "$stage/quorvel-daemon.exe" | grep -qx "$version+$commit" ||
    { echo "package.sh: the product version of quorvel-daemon.exe is not $version+$commit" >&2; exit 1; }
  cp "$build/quorvel-installer-actions.dll" "$dir/"
  x86_64-w64-mingw32-strip "$dir/quorvel-installer-actions.dll"
  if [ -n "$pfx" ]; then
    "$src/scripts/sign.sh" "$pfx" "$passfile" "$SOURCE_DATE_EPOCH" "$stage/quorvel-daemon.exe" "$dir/quorvel-installer-actions.dll"
    refresh_sums "$stage"
  fi
  pack_zip "$stage" "$dir/quorvel-daemon-$version-windows-x64.zip"
  "$src/scripts/msi.sh" "$stage" "$dir/quorvel-installer-actions.dll" "$version" "$commit" "$SOURCE_DATE_EPOCH" \
    "$dir/quorvel-daemon-$version-x64.msi"
  [ -z "$pfx" ] || "$src/scripts/sign.sh" "$pfx" "$passfile" "$SOURCE_DATE_EPOCH" "$dir/quorvel-daemon-$version-x64.msi"
  echo "$dir/quorvel-daemon-$version-windows-x64.zip"
  echo "$dir/quorvel-daemon-$version-x64.msi"
}

# refresh_sums STAGE: SHA256SUMS again, over the files it lists, in its
# order, once signing has changed one of them.
refresh_sums() {
  local stage=$1 sum file sums=""
  while read -r sum file; do
    sums+="$(sha256sum < "$stage/$file" | cut -d' ' -f1)  $file"$'\n'
  done < "$stage/SHA256SUMS"
  printf '%s' "$sums" > "$stage/SHA256SUMS"
}

# pack_zip STAGE ZIP
pack_zip() {
  local stage=$1 zip=$2
  chmod 0644 "$stage"/*
  chmod 0755 "$stage/quorvel-daemon.exe"
  touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*
  # -X: no extra fields (owner, extended times); the times stored are then the
  # DOS times of the files, in UTC here. The entries go in in C sort order.
  (cd "$stage" && zip -q -X -D -9 "$zip" $(ls))
}

if [ $check = 1 ]; then
  mapfile -t one < <(make_release "$work/one/quorvel-daemon")
  mapfile -t two < <(make_release "$work/another place/with a longer name/src")
  [ ${#one[@]} = 2 ] && [ ${#two[@]} = 2 ] || { echo "package.sh: a build failed" >&2; exit 1; }
  differ=0
  for i in 0 1; do
    if cmp -s "${one[$i]}" "${two[$i]}"; then
      echo "reproducible: $(basename "${one[$i]}") $(sha256sum < "${one[$i]}" | cut -d' ' -f1)"
      continue
    fi
    differ=1
    echo "NOT reproducible: the two $(basename "${one[$i]}") differ" >&2
    for f in "${one[$i]}" "${two[$i]}"; do echo "  $(sha256sum < "$f" | cut -d' ' -f1)  $f" >&2; done
    case ${one[$i]} in
      *.zip)
        mkdir -p "$work/unpacked1" "$work/unpacked2"
        (cd "$work/unpacked1" && unzip -q "${one[$i]}") && (cd "$work/unpacked2" && unzip -q "${two[$i]}")
        diff -r "$work/unpacked1" "$work/unpacked2" >&2 || true ;;
      *.msi)
        diff <(msiinfo suminfo "${one[$i]}") <(msiinfo suminfo "${two[$i]}") >&2 || true ;;
    esac
  done
  exit $differ
fi

mapfile -t made < <(make_release "$work/release")
[ ${#made[@]} = 2 ] || { echo "package.sh: the build failed" >&2; exit 1; }
mkdir -p dist
for f in "${made[@]}"; do
  out=$root/dist/$(basename "$f")
  cp "$f" "$out"
  sum=$(sha256sum < "$out" | cut -d' ' -f1)
  echo "$sum  $(basename "$out")" > "$out.sha256"
  echo "${out##*.}: $out"
  echo "sha256: $sum"
done
