#!/usr/bin/env bash
# Usage: package.sh [--check]
#
# Builds a release of the committed HEAD and writes
# dist/quorvel-daemon-<version>-windows-x64.zip, and beside it the zip's own
# SHA-256 in dist/quorvel-daemon-<version>-windows-x64.zip.sha256 (the form
# `sha256sum -c` reads); prints the zip's path and SHA-256. A tree with
# uncommitted changes or untracked files is refused: what is released is
# the commit, cloned into a fresh folder and built there with the "release"
# preset, installed by the project's install rules with the executable
# stripped (`cmake --install --strip`). The zip holds what those rules
# install: quorvel-daemon.exe, README.md, SECURITY.md, SHA256SUMS and
# THIRD-PARTY-NOTICES.txt. The executable's product version names the commit,
# and the script checks that it does before packing.
#
# The same commit gives the same zip byte for byte wherever it is built: the
# executable carries no build folder, its only time stamp is the commit's
# (which strip writes from SOURCE_DATE_EPOCH), and the entries have a fixed
# order, fixed modes and the time of the commit. (`cpack` in a build folder
# makes a zip from the same rules, but with the file times and the entry
# order of that folder: for trying out, not for a release.)
#
# --check: makes the zip twice, in two fresh folders of different names, and
# compares the two (exit status 1 when they differ).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
[ $# -eq 0 ] || { echo "usage: package.sh [--check]" >&2; exit 2; }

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

# make_zip DIR: clones the commit into DIR/src, builds and installs it there
# and packs DIR/<zip name>; prints that path.
make_zip() {
  local dir=$1 src=$1/src build=$1/build stage=$1/stage version name
  mkdir -p "$dir"
  git clone -q --no-checkout "$root" "$src"
  git -C "$src" checkout -q --detach "$commit"
  echo "package.sh: building $commit in $dir" >&2
  cmake -S "$src" --preset release -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs" >&2
  cmake --install "$build" --strip --prefix "$stage" >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
  for f in quorvel-daemon.exe README.md SECURITY.md SHA256SUMS THIRD-PARTY-NOTICES.txt; do
    [ -f "$stage/$f" ] || { echo "package.sh: the install left no $f" >&2; exit 1; }
    sed 's|/\./|/|' "$build/install_manifest.txt" | grep -qxF "$stage/$f" ||
      { echo "package.sh: $f is missing from install_manifest.txt" >&2; exit 1; }
  done
  # The version resource holds its texts in UTF-16.
  x86_64-w64-mingw32-strings -e l "$stage/quorvel-daemon.exe" | grep -qx "$version+$commit" ||
    { echo "package.sh: the product version of quorvel-daemon.exe is not $version+$commit" >&2; exit 1; }
  chmod 0644 "$stage"/*
  chmod 0755 "$stage/quorvel-daemon.exe"
  touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*
  name=quorvel-daemon-$version-windows-x64.zip
  # -X: no extra fields (owner, extended times); the times stored are then the
  # DOS times of the files, in UTC here. The entries go in in C sort order.
  (cd "$stage" && zip -q -X -D -9 "$dir/$name" $(ls))
  echo "$dir/$name"
}

if [ $check = 1 ]; then
  one=$(make_zip "$work/one/quorvel-daemon")
  two=$(make_zip "$work/another place/with a longer name/src")
  if cmp -s "$one" "$two"; then
    echo "reproducible: $(basename "$one") $(sha256sum < "$one" | cut -d' ' -f1)"
    exit 0
  fi
  echo "NOT reproducible: the two zips differ" >&2
  for z in "$one" "$two"; do echo "  $(sha256sum < "$z" | cut -d' ' -f1)  $z" >&2; done
  mkdir -p "$work/unpacked1" "$work/unpacked2"
  (cd "$work/unpacked1" && unzip -q "$one") && (cd "$work/unpacked2" && unzip -q "$two")
  diff -r "$work/unpacked1" "$work/unpacked2" >&2 || true
  exit 1
fi

made=$(make_zip "$work/release")
mkdir -p dist
zip=$root/dist/$(basename "$made")
cp "$made" "$zip"
sum=$(sha256sum < "$zip" | cut -d' ' -f1)
echo "$sum  $(basename "$zip")" > "$zip.sha256"
echo "zip: $zip"
echo "sha256: $sum"
