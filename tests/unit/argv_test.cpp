// Command-line splitting by the rules of CommandLineToArgvW (the Windows
// tests compare it with the real function).
#include "argv.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(SplitCommandLine, FollowsTheRulesOfCommandLineToArgvW) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"", {}},
      {L"d.exe", {L"d.exe"}},
      {L"d.exe install", {L"d.exe", L"install"}},
      {L"d.exe  \t install \t ", {L"d.exe", L"install"}},
      {L"d.exe install extra", {L"d.exe", L"install", L"extra"}},
      // The program name: quotes group it, backslashes are plain.
      {L"\"C:\\Program Files\\d.exe\" stop", {L"C:\\Program Files\\d.exe", L"stop"}},
      {L"\"C:\\a\\\" stop", {L"C:\\a\\", L"stop"}},
      {L"\"a\"b c", {L"a", L"b", L"c"}},
      {L"\"unterminated program", {L"unterminated program"}},
      {L"a\\\"b c", {L"a\\\"b", L"c"}},
      {L" leading", {L"", L"leading"}},
      {L"\t", {L""}},
      // Quotes and backslashes in the arguments.
      {L"d \"\"", {L"d", L""}},
      {L"d \"a b\" c", {L"d", L"a b", L"c"}},
      {L"d a\"b c\"d e", {L"d", L"ab cd", L"e"}},
      {L"d \"open", {L"d", L"open"}},
      {L"d \"open  spaces ", {L"d", L"open  spaces "}},
      {L"d a\\b", {L"d", L"a\\b"}},
      {L"d a\\\\b", {L"d", L"a\\\\b"}},
      {L"d a\\\"b", {L"d", L"a\"b"}},
      {L"d a\\\\\"b c\"", {L"d", L"a\\b c"}},
      {L"d a\\\\\\\"b", {L"d", L"a\\\"b"}},
      {L"d \"a\\\\\" b", {L"d", L"a\\", L"b"}},
      {L"d \\\\\\", {L"d", L"\\\\\\"}},
      // Runs of quotes: every third is a literal one; two pending close.
      {L"d \"\"\"", {L"d", L"\""}},
      {L"d \"\"\"\"", {L"d", L"\""}},
      {L"d \"\"\"\" x", {L"d", L"\" x"}},
      {L"d \"\"\"\"\" x", {L"d", L"\"", L"x"}},
      {L"d \"\"\"\"\"\" x", {L"d", L"\"\"", L"x"}},
      {L"d \"a\"\"b\" c", {L"d", L"a\"b c"}},
      {L"d a\"\"b c", {L"d", L"ab", L"c"}},
      {L"d \\\"\" x", {L"d", L"\" x"}},
      {L"d \"\"\"a b\"\"\"", {L"d", L"\"a", L"b\""}},
      // The verbs as the daemon reads them: case kept, one argument each.
      {L"d Install", {L"d", L"Install"}},
      {L"d \"install\"", {L"d", L"install"}},
      {L"d \"install now\"", {L"d", L"install now"}},
      {L"d in\"stall\"", {L"d", L"install"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << testing::PrintToString(std::wstring(c.line));
  }
}

}  // namespace
}  // namespace quorvel
