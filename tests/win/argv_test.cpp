// The daemon's own command-line splitting against CommandLineToArgvW itself:
// a table of hand-picked lines and a few thousand random ones made of the
// characters the rules care about.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "argv.h"
#include "cmdline.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

std::vector<std::wstring> Reference(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

TEST(SplitCommandLine, MatchesCommandLineToArgvW) {
  std::vector<std::wstring> lines = {
      L"d.exe",
      L"d.exe install",
      L"\"C:\\Program Files\\Quorvel VPN\\quorvel-daemon.exe\" stop",
      L"\"C:\\a\\\" stop",
      L"\"a\"b c",
      L"\"unterminated",
      L" leading",
      L"\t",
      L"d \"\"",
      L"d a\"b c\"d e",
      L"d a\\\\\"b c\"",
      L"d a\\\\\\\"b",
      L"d \"\"\"",
      L"d \"\"\"\" x",
      L"d \"\"\"\"\" x",
      L"d \"\"\"\"\"\" x",
      L"d \"a\"\"b\" c",
      L"d \\\"\" x",
      L"d \"\"\"a b\"\"\"",
      L"d caf\u00e9 \u20ac",
  };
  // What the daemon's own quoting makes of awkward arguments.
  for (const char* arg : {"", "two words", "trail\\", "q\"uote", "\\\"", "a\\\\\"b c"})
    lines.push_back(WideFromUtf8(JoinCommandLine({"prog", arg, "install"})));
  std::mt19937 random(20261216);
  const wchar_t alphabet[] = L"ab \t\"\\";
  for (int i = 0; i < 5000; ++i) {
    std::wstring line;
    std::size_t length = 1 + random() % 14;
    for (std::size_t j = 0; j < length; ++j) line += alphabet[random() % 6];
    lines.push_back(line);
  }
  for (const auto& line : lines) {
    auto expected = Reference(line);
    ASSERT_FALSE(expected.empty()) << Utf8FromWide(line);
    EXPECT_EQ(SplitCommandLine(line), expected) << "[" << Utf8FromWide(line) << "]";
  }
}

}  // namespace
}  // namespace quorvel
