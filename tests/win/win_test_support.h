// Shared by the Windows tests: where the stand-in programs are, and fresh
// folders to work in.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "fs.h"
#include "wide_windows.h"

namespace quorvel::testing {

// A path of the build as this process sees it: under Wine the build's
// Linux path is reached through drive Z:.
inline std::wstring BuildPath(std::string path) {
  if (!path.empty() && path[0] == '/') {
    for (char& c : path)
      if (c == '/') c = '\\';
    path = "Z:" + path;
  }
  return WideFromUtf8(path);
}

// The folder of the stand-in programs.
inline std::wstring HelpersDir() { return BuildPath(QUORVEL_HELPERS_DIR); }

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
