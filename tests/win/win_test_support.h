// Shared by the Windows tests: where the stand-in programs are.
#pragma once

#include <windows.h>

#include <string>

#include "wide_windows.h"

namespace quorvel::testing {

// The helpers folder as this process sees it: under Wine the build's Linux
// path is reached through drive Z:.
inline std::wstring HelpersDir() {
  std::string dir = QUORVEL_HELPERS_DIR;
  if (!dir.empty() && dir[0] == '/') {
    for (char& c : dir)
      if (c == '/') c = '\\';
    dir = "Z:" + dir;
  }
  return WideFromUtf8(dir);
}

}  // namespace quorvel::testing
