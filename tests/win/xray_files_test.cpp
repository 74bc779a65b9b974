// The supervisor's file work and launch failures against the real file
// system: what writeConfig replaces, what MkdirAll refuses, the error texts
// (the system's own messages, as SystemErrorText gives them here), and
// paths longer than MAX_PATH.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "child.h"
#include "handle_windows.h"
#include "fs.h"
#include "log_file_windows.h"
#include "syserror.h"
#include "wide_windows.h"
#include "win_test_support.h"
#include "xray.h"

namespace quorvel {
namespace {

using testing::FreshFolder;

std::string Content(const std::string& path) {
  auto read = fs::ReadSmallFile(path, 1 << 20);
  if (!read) return "<" + read.error_text() + ">";
  return read.value().value_or("<missing>");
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

// Another program holds the file open without delete sharing, as plain
// fopen, editors and virus scanners do: it cannot be removed, so it must be
// written in place, and its read-only mark must not come back (Windows
// refuses to open a read-only file for writing).
TEST(XrayFiles, ReadOnlyConfigHeldOpenIsWrittenInPlace) {
  std::string dir = FreshFolder("held");
  std::string path = dir + "\\config.json";
  ASSERT_FALSE(fs::WriteWholeFile(path, "an older and longer configuration"));
  ASSERT_TRUE(::SetFileAttributesW(WideFromUtf8(path).c_str(), FILE_ATTRIBUTE_READONLY));
  ScopedKernelHandle holder(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);

  EXPECT_FALSE(fs::RemoveEntry(path)) << "removed although held open";
  EXPECT_EQ(Attributes(path) & FILE_ATTRIBUTE_READONLY, 0u) << "read-only mark put back";
  ASSERT_EQ(::SetFileAttributesW(WideFromUtf8(path).c_str(), FILE_ATTRIBUTE_READONLY), TRUE);
  EXPECT_FALSE(writeConfig(path, "new"));
  EXPECT_EQ(Content(path), "new");
  EXPECT_EQ(Attributes(path) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(XrayFiles, ReadSmallFileSaysWhyItCannotRead) {
  std::string dir = FreshFolder("read");
  EXPECT_EQ(Content(dir + "\\none"), "<missing>");
  EXPECT_EQ(Content(dir + "\\no-folder\\none"), "<missing>");

  std::string path = dir + "\\token";
  ASSERT_FALSE(fs::WriteWholeFile(path, "12345678"));
  auto whole = fs::ReadSmallFile(path, 8);
  ASSERT_TRUE(whole && *whole) << (whole ? "missing" : whole.error_text());
  EXPECT_EQ(**whole, "12345678");
  auto large = fs::ReadSmallFile(path, 7);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error_text(), "read " + path + ": larger than 7 bytes");

  // Held without read sharing: there, but not readable.
  ScopedKernelHandle holder(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, 0, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);
  auto locked = fs::ReadSmallFile(path, 8);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error_text(), "open " + path + ": " + SystemErrorText(ERROR_SHARING_VIOLATION));
  holder.reset();

  // A folder in its place is not "missing" either.
  std::string folder = dir + "\\folder";
  ASSERT_FALSE(fs::MkdirAll(folder));
  HANDLE probe = ::CreateFileW(WideFromUtf8(folder).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = ::GetLastError();
  ASSERT_EQ(probe, INVALID_HANDLE_VALUE) << "the system opened a folder as a file";
  auto from_folder = fs::ReadSmallFile(folder, 8);
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error_text(), "open " + folder + ": " + SystemErrorText(code));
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

// The base folder of an installation whose paths pass MAX_PATH: the file
// code takes them (the executable's manifest declares it long-path aware,
// which Windows needs besides LongPathsEnabled; Wine needs neither), but no
// process can be started with a working folder that long.
TEST(XrayFiles, PathsLongerThanMaxPath) {
  std::string base = FreshFolder("long");
  for (char c : {'a', 'b', 'c'}) base += "\\" + std::string(90, c);
  const std::string xray_dir = base + "\\xray";
  ASSERT_GT(xray_dir.size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_FALSE(fs::MkdirAll(xray_dir));
  EXPECT_FALSE(fs::Stat(xray_dir));
  const std::string config = xray_dir + "\\config.json";
  ASSERT_FALSE(writeConfig(config, "first"));
  ASSERT_TRUE(::SetFileAttributesW(WideFromUtf8(config).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_FALSE(writeConfig(config, "second")) << "a read-only file is replaced";
  EXPECT_EQ(Content(config), "second");
  EXPECT_TRUE(fs::IsFile(config));

  // The log file beside the executable, rotation included.
  const std::wstring log = WideFromUtf8(base + "\\quorvel-daemon.log");
  {
    log::LogFile file(log, 8);
    EXPECT_TRUE(file.Append("one two\n"));
    EXPECT_TRUE(file.Append("three\n"));
    EXPECT_EQ(file.lost(), 0u);
  }
  EXPECT_EQ(Content(Utf8FromWide(log) + ".1"), "one two\n");
  EXPECT_EQ(Content(Utf8FromWide(log)), "three\n");

  // The core's launch: the system's refusal of the working folder, as a
  // failure with its text.
  ASSERT_TRUE(::CopyFileW((testing::HelpersDir() + L"\\fake_xray.exe").c_str(),
                          WideFromUtf8(xray_dir + "\\xray.exe").c_str(), FALSE));
  ChildRecord c;
  c.path = xray_dir + "\\xray.exe";
  c.args = {c.path, "-config", config};
  c.dir = xray_dir;
  Error e = LaunchChild(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, SystemErrorText(ERROR_DIRECTORY));
  EXPECT_FALSE(c.process);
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

// Sets one standard handle of this process for the life of the object.
class StdHandleOverride {
 public:
  StdHandleOverride(DWORD which, HANDLE h) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which, h);
  }
  ~StdHandleOverride() { ::SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

// The daemon's own standard output or error is passed to the core. One that
// cannot be passed fails the launch rather than starting a core that loses
// its output unnoticed; one the daemon does not have, the core lacks too.
TEST(XrayFiles, StandardHandlesThatCannotBePassedFailTheLaunch) {
  std::string dir = FreshFolder("stdhandles");
  ChildRecord base;
  base.path = Utf8FromWide(testing::HelpersDir()) + "\\fake_xray.exe";
  base.args = {base.path, "-config", dir + "\\config.json"};
  base.dir = dir;
  base.sys_proc_attr.hide_window = true;
  auto launch = [&](DWORD which, HANDLE h) {
    ChildRecord c;
    c.path = base.path;
    c.args = base.args;
    c.dir = base.dir;
    c.sys_proc_attr = base.sys_proc_attr;
    Error e;
    {
      StdHandleOverride set(which, h);
      e = LaunchChild(c);
    }
    if (c.process) killCore(c);
    return std::make_pair(e, c.pid);
  };

  // No handle of this value is open (handle tables never grow this far).
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ffff0));
  HANDLE copy = nullptr;
  ASSERT_FALSE(::DuplicateHandle(::GetCurrentProcess(), bogus, ::GetCurrentProcess(), &copy, 0,
                                 TRUE, DUPLICATE_SAME_ACCESS));
  const std::string why = SystemErrorText(::GetLastError());
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    auto [e, pid] = launch(which, bogus);
    ASSERT_TRUE(e) << "launched without standard handle " << which;
    EXPECT_EQ(e->text, why);
    EXPECT_EQ(pid, 0);
  }
  auto [none, pid] = launch(STD_ERROR_HANDLE, nullptr);
  EXPECT_FALSE(none) << none->text;
  EXPECT_GT(pid, 0);
}

}  // namespace
}  // namespace quorvel
