// The supervisor's file work and launch failures against the real file
// system: what writeConfig replaces, what MkdirAll refuses, and the error
// texts (the system's own messages, as SystemErrorText gives them here).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "fs.h"
#include "syserror.h"
#include "wide_windows.h"
#include "xray.h"

namespace quorvel {
namespace {

// A new folder under the temporary folder, for one test; the name is new
// for every run, since a prefix may keep what an earlier run left.
std::string FreshFolder(const char* name) {
  wchar_t tmp[MAX_PATH];
  DWORD n = ::GetTempPathW(MAX_PATH, tmp);
  std::string dir = Utf8FromWide(std::wstring(tmp, n)) + "quorvel-" + name + "-" +
                    std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  EXPECT_FALSE(fs::MkdirAll(dir));
  return dir;
}

std::string Content(const std::string& path) {
  return fs::ReadSmallFile(path, 1 << 20).value_or("<unreadable>");
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(WideFromUtf8(path).c_str()); }

TEST(XrayFiles, WriteConfigReplacesWhatIsThere) {
  std::string dir = FreshFolder("config");
  const std::string bytes("{\"a\":\"\xC3\xA9\"}\0\r\n", 13);

  std::string plain = dir + "\\plain.json";
  ASSERT_FALSE(fs::WriteWholeFile(plain, "a much longer earlier content"));
  EXPECT_FALSE(writeConfig(plain, bytes));
  EXPECT_EQ(Content(plain), bytes);

  std::string readonly = dir + "\\readonly.json";
  ASSERT_FALSE(fs::WriteWholeFile(readonly, "old"));
  ASSERT_TRUE(::SetFileAttributesW(WideFromUtf8(readonly).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(writeConfig(readonly, bytes));
  EXPECT_EQ(Content(readonly), bytes);
  EXPECT_EQ(Attributes(readonly) & FILE_ATTRIBUTE_READONLY, 0u);

  std::string empty_folder = dir + "\\folder.json";
  ASSERT_FALSE(fs::MkdirAll(empty_folder));
  EXPECT_FALSE(writeConfig(empty_folder, ""));
  EXPECT_EQ(Content(empty_folder), "");
  EXPECT_EQ(Attributes(empty_folder) & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // A folder that is not empty stays, and the create says why.
  std::string full_folder = dir + "\\full.json";
  ASSERT_FALSE(fs::MkdirAll(full_folder + "\\inner"));
  Error e = writeConfig(full_folder, bytes);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text.rfind("open " + full_folder + ": ", 0), 0u) << e->text;
  EXPECT_NE(Attributes(full_folder + "\\inner"), INVALID_FILE_ATTRIBUTES);

  e = writeConfig(dir + "\\missing\\config.json", bytes);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "open " + dir + "\\missing\\config.json: " + SystemErrorText(ERROR_PATH_NOT_FOUND));
}

TEST(XrayFiles, MkdirAllAndStat) {
  std::string dir = FreshFolder("mkdir");
  std::string deep = dir + "\\a\\b\\xray";
  EXPECT_FALSE(fs::MkdirAll(deep));
  EXPECT_NE(Attributes(deep) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_FALSE(fs::MkdirAll(deep)) << "an existing folder is success";
  EXPECT_FALSE(fs::Stat(deep));

  std::string file = dir + "\\file";
  ASSERT_FALSE(fs::WriteWholeFile(file, "x"));
  EXPECT_FALSE(fs::Stat(file));
  const std::string exists = SystemErrorText(ERROR_ALREADY_EXISTS);
  Error e = fs::MkdirAll(file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "mkdir " + file + ": " + exists);
  e = fs::MkdirAll(file + "\\xray");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "mkdir " + file + ": " + exists) << "names the entry in the way";

  e = fs::Stat(dir + "\\nothing");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "stat " + dir + "\\nothing: " + SystemErrorText(ERROR_FILE_NOT_FOUND));
}

TEST(XrayFiles, LaunchOfAMissingProgramFailsWithTheSystemText) {
  std::string dir = FreshFolder("launch");
  ChildRecord c;
  c.path = dir + "\\xray.exe";
  c.args = {c.path, "-config", dir + "\\config.json"};
  c.dir = dir;
  c.sys_proc_attr.hide_window = true;
  Error e = LaunchChild(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, SystemErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(c.pid, 0);
  EXPECT_FALSE(c.process);
}

}  // namespace
}  // namespace quorvel
