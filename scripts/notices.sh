#!/usr/bin/env bash
# Usage: notices.sh CXX VERSION OUTPUT
# Writes OUTPUT, the THIRD-PARTY-NOTICES.txt of the release: the license
# texts of what CXX (the mingw-w64 compiler) links statically into
# quorvel-daemon.exe, from the copyright files of the Debian packages that
# hold the linked files. The build runs it (CMakeLists.txt); the file is
# installed beside the executable.
set -euo pipefail
cxx=$1
version=$2
output=$3
export LC_ALL=C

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
    { echo "notices.sh: winpthreads is not in $crt_pkg" >&2; exit 1; }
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

tmp=$output.tmp.$$
trap 'rm -f "$tmp"' EXIT
notices > "$tmp"
mv "$tmp" "$output"
