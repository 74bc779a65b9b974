#!/usr/bin/env bash
# Usage: package.sh [--check]
#
# Builds the release quorvel-daemon.exe (mingw-w64, in build/release) and
# writes dist/quorvel-daemon-<version>-windows-x64.zip holding
# quorvel-daemon.exe, README.md, SHA256SUMS and THIRD-PARTY-NOTICES.txt, then
# prints the zip's path and SHA-256. The same commit gives the same zip byte
# for byte wherever it is built: the executable carries no time stamp and no
# build folder, and the entries have a fixed order, fixed modes and the time
# of the last commit (SOURCE_DATE_EPOCH, unless it is set already).
#
# --check: makes the zip twice, from two fresh clones of HEAD in two
# temporary folders of different names, and compares the two (exit status 1
# when they differ). Uncommitted changes are not in those clones.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" = --check ]; then
  scripts/deps.sh package
  commit=$(git rev-parse HEAD)
  [ -z "$(git status --porcelain)" ] || echo "package.sh: uncommitted changes are not checked" >&2
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package-check.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  zips=()
  for place in one/quorvel-daemon "another place/with a longer name/src"; do
    dir="$work/$place"
    mkdir -p "$(dirname "$dir")"
    git clone -q --no-checkout "$root" "$dir"
    git -C "$dir" checkout -q --detach "$commit"
    echo "package.sh --check: building $commit in $dir" >&2
    zip=$("$dir/scripts/package.sh" | sed -n 's/^zip: //p')
    [ -n "$zip" ] && [ -f "$zip" ] || { echo "package.sh --check: no zip from $dir" >&2; exit 1; }
    zips+=("$zip")
  done
  if cmp -s "${zips[0]}" "${zips[1]}"; then
    echo "reproducible: $(basename "${zips[0]}") $(sha256sum < "${zips[0]}" | cut -d' ' -f1)"
    exit 0
  fi
  echo "NOT reproducible: the two zips differ" >&2
  for z in "${zips[@]}"; do echo "  $(sha256sum < "$z" | cut -d' ' -f1)  $z" >&2; done
  for z in 0 1; do mkdir -p "$work/unpacked$z" && (cd "$work/unpacked$z" && unzip -q "${zips[$z]}"); done
  diff -r "$work/unpacked0" "$work/unpacked1" >&2 || true
  exit 1
fi
[ $# -eq 0 ] || { echo "usage: package.sh [--check]" >&2; exit 2; }

scripts/deps.sh package
export LC_ALL=C TZ=UTC
unset ZIPOPT ZIP
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
jobs=${QUORVEL_JOBS:-$(nproc)}
build=build/release
cxx=x86_64-w64-mingw32-g++-posix

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quorvel-daemon >&2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }

# The Debian package that installed a file, and that package's version.
owner() { dpkg -S "$(realpath "$1")" | head -n 1 | cut -d: -f1; }
package_line() { echo "   Debian package $1 $(dpkg-query -W -f='${Version}' "$1")"; }
rule() { printf '\n%s\n%s\n%s\n\n' "$(printf '=%.0s' {1..72})" "$1" "$(printf '=%.0s' {1..72})"; }

# The license texts of what is linked statically into the executable, from
# the copyright files of the packages that hold the linked files.
notices() {
  local gcc_pkg gxx_pkg crt_pkg boost_pkg
  gcc_pkg=$(owner "$($cxx -print-libgcc-file-name)")
  gxx_pkg=$(owner "$($cxx -print-file-name=libstdc++.a)")
  crt_pkg=$(owner "$($cxx -print-file-name=libmingwex.a)")
  [ "$(owner "$($cxx -print-file-name=libpthread.a)")" = "$crt_pkg" ] ||
    { echo "package.sh: winpthreads is not in $crt_pkg" >&2; exit 1; }
  boost_pkg=$(owner /usr/include/boost/version.hpp)
  local gcc_copyright=/usr/share/doc/$gcc_pkg/copyright
  cat <<EOF
THIRD-PARTY NOTICES for quorvel-daemon.exe $version

quorvel-daemon.exe is linked statically with the software below. The license
texts that follow are those of the Debian packages it was built with.

1. The GCC runtime libraries: libgcc, libgcc_eh and libstdc++.
   GNU General Public License version 3 or later, with the GCC Runtime
   Library Exception version 3.1, which permits this distribution.
$(package_line "$gcc_pkg")
$(package_line "$gxx_pkg")
2. The mingw-w64 runtime: the C runtime start-up and support libraries
   (crt2.o, libmingw32, libmingwex, libmoldname, import libraries) and
   winpthreads (libpthread).
$(package_line "$crt_pkg")
3. Boost $(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"$/\1/p' /usr/include/boost/version.hpp | tr _ .): Asio, Beast and the Boost headers they use.
   Boost Software License 1.0.
$(package_line "$boost_pkg")
EOF
  rule "1. GCC runtime libraries: the GCC Runtime Library Exception, version 3.1"
  sed -n '/^GCC RUNTIME LIBRARY EXCEPTION$/,/requirements of the license of GCC\.$/p' "$gcc_copyright"
  rule "1. GCC runtime libraries: the GNU General Public License, version 3"
  cat /usr/share/common-licenses/GPL-3
  rule "1. GCC runtime libraries: $gcc_copyright"
  cat "$gcc_copyright"
  if ! cmp -s "$gcc_copyright" "/usr/share/doc/$gxx_pkg/copyright"; then
    rule "1. GCC runtime libraries: /usr/share/doc/$gxx_pkg/copyright"
    cat "/usr/share/doc/$gxx_pkg/copyright"
  fi
  rule "2. mingw-w64 runtime and winpthreads: /usr/share/doc/$crt_pkg/copyright"
  cat "/usr/share/doc/$crt_pkg/copyright"
  rule "3. Boost: from /usr/share/doc/$boost_pkg/copyright"
  # Its paragraphs for the whole of Boost, Asio and Beast, and the license.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /^Files: \*\n/ || /^Files:\n libs\/(asio|beast)\/\*\n/ || /^License: BSL-1\.0\n / { print }' \
      "/usr/share/doc/$boost_pkg/copyright"
}

stage="$build/package"
rm -rf "$stage"
mkdir -p "$stage"
cp "$build/quorvel-daemon.exe" README.md "$stage/"
notices > "$stage/THIRD-PARTY-NOTICES.txt"
(cd "$stage" && sha256sum quorvel-daemon.exe README.md THIRD-PARTY-NOTICES.txt > SHA256SUMS)
chmod 0644 "$stage"/*
chmod 0755 "$stage/quorvel-daemon.exe"
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*

mkdir -p dist
zip="$root/dist/quorvel-daemon-$version-windows-x64.zip"
rm -f "$zip"
# -X: no extra fields (owner, extended times); the times stored are then the
# DOS times of the files, in UTC here. The entries go in in this order.
(cd "$stage" && zip -q -X -D -9 "$zip" quorvel-daemon.exe README.md SHA256SUMS THIRD-PARTY-NOTICES.txt)
echo "zip: $zip"
echo "sha256: $(sha256sum < "$zip" | cut -d' ' -f1)"
