// The command runner's program search, over a fake file system: relative
// paths ("reg.exe") are files in the current directory.
#include <gtest/gtest.h>

#include <map>

#include "exec_search.h"

namespace quorvel {
namespace {

// Lower-cases ASCII letters only, so every lookup in the fake file table ignores letter case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Path -> file identity; 0 means the identity cannot be queried.
using Files = std::map<std::string, int>;

// The lower-cased table sits behind a shared_ptr captured by both lambdas, so the env stays valid
// after the caller's Files map is gone.
ProgramSearchEnv MakeEnv(const Files& files, std::optional<std::string> path,
                         std::optional<std::string> path_ext = std::nullopt,
                         bool no_current_directory = false) {
  // Keys are lowered once here and each query is lowered again, so "C:\\A\\REG.EXE" and
  // "c:\\a\\reg.exe" find the same entry.
  auto lowered = std::make_shared<Files>();
  for (const auto& [p, id] : files) (*lowered)[Lower(p)] = id;
  ProgramSearchEnv env;
  env.path = std::move(path);
  env.path_ext = std::move(path_ext);
  env.no_current_directory = no_current_directory;
  env.is_file = [lowered](const std::string& p) { return lowered->count(Lower(p)) > 0; };
  // True only when both paths exist and share a nonzero identity. Two entries with identity 0
  // therefore compare unequal, which the "identity unknown" case relies on to expect kRelative.
  env.same_file = [lowered](const std::string& a, const std::string& b) {
    auto ia = lowered->find(Lower(a)), ib = lowered->find(Lower(b));
    return ia != lowered->end() && ib != lowered->end() && ia->second != 0 &&
           ia->second == ib->second;
  };
  return env;
}

// Every table case searches for "reg", so these expected texts quote that name.
const std::string kNotFound = "exec: \"reg\": executable file not found in %PATH%";
const std::string kRelative =
    "exec: \"reg\": cannot run executable found relative to current directory";

// Each row gives the fake files, PATH, PATHEXT and the no-current-directory flag. In "compared
// with the first match only", reg.exe in the current directory has id 3 and the first PATH match
// C:\a\reg.exe has id 2. They differ, so the result is kRelative even though C:\b\reg.exe also has
// id 3.
TEST(ProgramSearch, Cases) {
  struct Case {
    const char* what;
    Files files;
    std::optional<std::string> path;
    std::optional<std::string> path_ext;
    bool no_current_directory;
    std::string name;
    // A single string holds both outcomes, so a row expecting a path fails visibly when an error
    // comes back, and the other way round.
    std::string want;  // the path found, or the error text
  } cases[] = {
      {"first PATH directory with the program", {{"C:\\Windows\\System32\\reg.exe", 1}},
       "C:\\Windows\\System32;C:\\Windows", {}, false, "reg", "C:\\Windows\\System32\\reg.exe"},
      {"earlier directory wins", {{"C:\\a\\reg.exe", 1}, {"C:\\b\\reg.exe", 2}}, "C:\\b;C:\\a", {},
       false, "reg", "C:\\b\\reg.exe"},
      {"empty entries and trailing separators", {{"C:\\bin\\reg.exe", 1}}, ";;C:\\bin\\;", {},
       false, "reg", "C:\\bin\\reg.exe"},
      {"forward slashes", {{"C:\\tools\\reg.exe", 1}}, "C:/tools", {}, false, "reg",
       "C:\\tools\\reg.exe"},
      {"UNC directory", {{"\\\\srv\\share\\tools\\reg.exe", 1}}, "\\\\srv\\share\\tools", {},
       false, "reg", "\\\\srv\\share\\tools\\reg.exe"},
      {"default extensions in order", {{"C:\\a\\reg.com", 1}, {"C:\\a\\reg.exe", 2}}, "C:\\a", {},
       false, "reg", "C:\\a\\reg.com"},
      {"empty PATHEXT means the defaults", {{"C:\\a\\reg.cmd", 1}}, "C:\\a", "", false, "reg",
       "C:\\a\\reg.cmd"},
      {"PATHEXT order, lower-cased", {{"C:\\a\\reg.com", 1}, {"C:\\a\\reg.exe", 2}}, "C:\\a",
       ".EXE;.COM", false, "reg", "C:\\a\\reg.exe"},
      {"PATHEXT item without a dot", {{"C:\\a\\reg.exe", 1}}, "C:\\a", ";exe;", false, "reg",
       "C:\\a\\reg.exe"},
      {"PATHEXT without .exe", {{"C:\\a\\reg.exe", 1}}, "C:\\a", ".bat;.cmd", false, "reg",
       kNotFound},
      {"a name with an extension is tried as is first",
       {{"C:\\a\\reg.exe", 1}, {"C:\\a\\reg.exe.exe", 2}}, "C:\\a", {}, false, "reg.exe",
       "C:\\a\\reg.exe"},
      {"nowhere", {{"C:\\a\\other.exe", 1}}, "C:\\a;C:\\b", {}, false, "reg", kNotFound},
      {"PATH unset", {{"C:\\a\\reg.exe", 1}}, std::nullopt, {}, false, "reg", kNotFound},
      {"relative PATH entry with the program", {{"bin\\reg.exe", 1}, {"C:\\a\\reg.exe", 2}},
       "bin;C:\\a", {}, false, "reg", kRelative},
      {"relative PATH entry without it is passed over", {{"C:\\a\\reg.exe", 2}}, "bin;C:\\a", {},
       false, "reg", "C:\\a\\reg.exe"},
      {"drive-relative entry", {{"C:reg.exe", 1}}, "C:", {}, false, "reg", kRelative},
      {"rooted entry without a drive", {{"\\tools\\reg.exe", 1}}, "\\tools", {}, false, "reg",
       kRelative},
      {"current directory: a different file", {{"reg.exe", 1}, {"C:\\a\\reg.exe", 2}}, "C:\\a", {},
       false, "reg", kRelative},
      {"current directory: the same file", {{"reg.exe", 7}, {"C:\\a\\reg.exe", 7}}, "C:\\a", {},
       false, "reg", "C:\\a\\reg.exe"},
      {"current directory: identity unknown", {{"reg.exe", 0}, {"C:\\a\\reg.exe", 0}}, "C:\\a", {},
       false, "reg", kRelative},
      {"current directory only", {{"reg.exe", 1}}, "C:\\a", {}, false, "reg", kRelative},
      {"current directory compared with the first match only",
       {{"reg.exe", 3}, {"C:\\a\\reg.exe", 2}, {"C:\\b\\reg.exe", 3}}, "C:\\a;C:\\b", {}, false,
       "reg", kRelative},
      {"NoDefaultCurrentDirectoryInExePath ignores the current directory",
       {{"reg.exe", 1}, {"C:\\a\\reg.exe", 2}}, "C:\\a", {}, true, "reg", "C:\\a\\reg.exe"},
      {"NoDefaultCurrentDirectoryInExePath, nothing on PATH", {{"reg.exe", 1}}, "C:\\a", {}, true,
       "reg", kNotFound},
  };
  for (const auto& c : cases) {
    // A fresh env is built per row, so no row sees another row's files.
    auto got = FindProgram(c.name, MakeEnv(c.files, c.path, c.path_ext, c.no_current_directory));
    EXPECT_EQ(got ? *got : got.error_text(), c.want) << c.what;
  }
}

// Uses an empty file set, so the search must fail; the test checks that the command name appears
// in the quoted part of the not-found text.
TEST(ProgramSearch, ErrorNamesTheCommand) {
  auto got = FindProgram("ipconfig", MakeEnv({}, "C:\\a"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_text(), "exec: \"ipconfig\": executable file not found in %PATH%");
}

// Unset and empty PATHEXT both give the four defaults. Otherwise the value is split on ';', each
// item is lower-cased and given a leading dot if it has none, and empty items are dropped.
TEST(ProgramSearch, Extensions) {
  using V = std::vector<std::string>;
  const V defaults = {".com", ".exe", ".bat", ".cmd"};
  EXPECT_EQ(ExecutableExtensions(std::nullopt), defaults);
  EXPECT_EQ(ExecutableExtensions(""), defaults);
  EXPECT_EQ(ExecutableExtensions(".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WSH;.MSC"),
            (V{".com", ".exe", ".bat", ".cmd", ".vbs", ".js", ".wsh", ".msc"}));
  // ";exe;;.Bat;" splits into "", "exe", "", ".Bat", "". The empty items vanish and the rest
  // become ".exe" and ".bat".
  EXPECT_EQ(ExecutableExtensions(";exe;;.Bat;"), (V{".exe", ".bat"}));
  // Only-empty items yield an empty list, not the defaults: the defaults apply only to an unset or
  // empty string.
  EXPECT_EQ(ExecutableExtensions(";;"), V{});
}

// Codes up to 65535 print in decimal; larger ones print as lower-case hex with 0x. So 65535 stays
// decimal and 65536 becomes 0x10000.
TEST(ExitStatus, DecimalUpTo65535HexAbove) {
  struct Case {
    std::uint32_t code;
    const char* want;
  } cases[] = {
      {1, "exit status 1"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005u, "exit status 0xc0000005"},
      {0xFFFFFFFFu, "exit status 0xffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatusText(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace quorvel
