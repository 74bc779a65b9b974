// Shared by the Windows tests: where the stand-in programs are, and fresh
// folders to work in.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "fs.h"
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

// A new folder under the temporary folder, for one test; the name is new
// for every run, since a prefix may keep what an earlier run left.
inline std::string FreshFolder(const char* name) {
  wchar_t tmp[MAX_PATH];
  DWORD n = ::GetTempPathW(MAX_PATH, tmp);
  std::string dir = Utf8FromWide(std::wstring(tmp, n)) + "quorvel-" + name + "-" +
                    std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  EXPECT_FALSE(fs::MkdirAll(dir));
  return dir;
}

}  // namespace quorvel::testing
