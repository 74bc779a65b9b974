// The daemon's log file against the real file system: appending whole
// lines, rotation at the bound (a small bound here, the daemon's is
// 10 MiB), the rights the file gets, giving up after a failure without
// retrying, and when standard error counts as usable.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fs.h"
#include "log_file_windows.h"
#include "wide_windows.h"
#include "win_test_support.h"

namespace quorvel::log {
namespace {

std::wstring FreshFolder(const char* name) { return WideFromUtf8(testing::FreshFolder(name)); }

// The content, or "<none>" when there is no such file.
std::string Content(const std::wstring& path) {
  auto read = fs::ReadSmallFile(Utf8FromWide(path), 1 << 20);
  if (!read) return "<" + read.error_text() + ">";
  return read.value().value_or("<none>");
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void Put(const std::wstring& path, const std::string& content) {
  ASSERT_FALSE(fs::WriteWholeFile(Utf8FromWide(path), content));
}

TEST(LogFile, AppendsWholeLinesToANewOrAnExistingFile) {
  std::wstring dir = FreshFolder("append");
  std::wstring fresh = dir + L"\\fresh.log";
  {
    LogFile file(fresh, 1024);
    EXPECT_FALSE(Exists(fresh)) << "opened before the first line";
    EXPECT_TRUE(file.Append("one\n"));
    EXPECT_TRUE(file.Append("two\n"));
  }
  EXPECT_EQ(Content(fresh), "one\ntwo\n");

  // A later run adds to what is there.
  LogFile again(fresh, 1024);
  EXPECT_TRUE(again.Append("three\n"));
  EXPECT_EQ(Content(fresh), "one\ntwo\nthree\n");
}

TEST(LogFile, RotatesAtTheBoundAndKeepsTwoFiles) {
  std::wstring dir = FreshFolder("rotate");
  std::wstring path = dir + L"\\d.log", old = path + L".1";
  Put(old, "from long ago\n");
  LogFile file(path, 20);
  const std::string a(10, 'a'), b(10, 'b'), c(5, 'c'), d(15, 'd');
  EXPECT_TRUE(file.Append(a));
  EXPECT_TRUE(file.Append(b));  // exactly at the bound: still one file
  EXPECT_EQ(Content(path), a + b);
  EXPECT_EQ(Content(old), "from long ago\n");

  EXPECT_TRUE(file.Append(c));  // would pass it: renamed first, replacing .1
  EXPECT_EQ(Content(old), a + b);
  EXPECT_EQ(Content(path), c);

  EXPECT_TRUE(file.Append(d));  // 5 + 15: at the bound again
  EXPECT_TRUE(file.Append(a));
  EXPECT_EQ(Content(old), c + d);
  EXPECT_EQ(Content(path), a);

  // A line longer than the bound goes whole into a file of its own.
  const std::string huge(50, 'h');
  EXPECT_TRUE(file.Append(huge));
  EXPECT_EQ(Content(old), a);
  EXPECT_EQ(Content(path), huge);
  EXPECT_TRUE(file.Append(b));
  EXPECT_EQ(Content(old), huge);
  EXPECT_EQ(Content(path), b);
}

TEST(LogFile, AFileLeftOverTheBoundIsRotatedByTheFirstLine) {
  std::wstring dir = FreshFolder("left");
  std::wstring path = dir + L"\\d.log";
  const std::string left(30, 'x');
  Put(path, left);
  LogFile file(path, 20);
  EXPECT_TRUE(file.Append("new\n"));
  EXPECT_EQ(Content(path + L".1"), left);
  EXPECT_EQ(Content(path), "new\n");
}

// A DACL as SID text -> allowed access mask, and whether it is protected
// from inheritance.
struct Rights {
  bool is_protected = false;
  std::map<std::string, DWORD> allowed;
  int other_aces = 0;
};

Rights RightsIn(PSECURITY_DESCRIPTOR sd) {
  Rights r;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) r.is_protected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++r.other_aces;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
      r.allowed[Utf8FromWide(sid)] |= allowed->Mask;
      ::LocalFree(sid);
    }
  }
  return r;
}

Rights RightsOf(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return {};
  Rights r = RightsIn(sd);
  ::LocalFree(sd);
  return r;
}

const char kSystem[] = "S-1-5-18", kAdministrators[] = "S-1-5-32-544", kUsers[] = "S-1-5-32-545",
           kEveryone[] = "S-1-1-0", kAuthenticatedUsers[] = "S-1-5-11";
constexpr DWORD kAnyWrite =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE;

// The groups that hold every other account: none of them may write. (Wine
// keeps no descriptor on the disk and shows one made from the Unix mode,
// with the owner in it; this check holds there as on Windows.)
void ExpectNoOtherAccountWrites(const std::wstring& path) {
  Rights r = RightsOf(path);
  for (const char* group : {kEveryone, kUsers, kAuthenticatedUsers})
    EXPECT_EQ(r.allowed[group] & kAnyWrite, 0u) << Utf8FromWide(path) << ": " << group;
}

TEST(LogFile, OnlyAdministratorsAndSystemMayWriteIt) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFileSecurity, SDDL_REVISION_1, &sd,
                                                                    nullptr));
  Rights wanted = RightsIn(sd);
  ::LocalFree(sd);
  EXPECT_TRUE(wanted.is_protected) << "would inherit the folder's rights";
  EXPECT_EQ(wanted.other_aces, 0);
  EXPECT_EQ(wanted.allowed, (std::map<std::string, DWORD>{{kSystem, FILE_ALL_ACCESS},
                                                          {kAdministrators, FILE_ALL_ACCESS},
                                                          {kUsers, FILE_GENERIC_READ}}));

  std::wstring dir = FreshFolder("rights");
  std::wstring path = dir + L"\\d.log";
  LogFile file(path, 30);
  ASSERT_TRUE(file.Append("0123456789\n"));
  ExpectNoOtherAccountWrites(path);
  ASSERT_TRUE(file.Append("0123456789\n"));
  ASSERT_TRUE(file.Append("0123456789\n"));  // rotated: the new file too
  ASSERT_EQ(Content(path), "0123456789\n");
  ExpectNoOtherAccountWrites(path);
  ExpectNoOtherAccountWrites(path + L".1");
}

TEST(LogFile, AnExistingFileThatOthersMayWriteIsTightened) {
  std::wstring dir = FreshFolder("loose");
  std::wstring path = dir + L"\\d.log";
  PSECURITY_DESCRIPTOR loose = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)(A;;FA;;;BU)",
                                                                    SDDL_REVISION_1, &loose, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, loose, FALSE};
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(loose);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "earlier\n", 8, &written, nullptr));
  ::CloseHandle(h);
  bool others_write = (RightsOf(path).allowed[kEveryone] & kAnyWrite) != 0;

  // The rights can be set, so the file is used and added to.
  LogFile file(path, 1024);
  ASSERT_TRUE(file.Append("line\n"));
  EXPECT_FALSE(file.given_up());
  EXPECT_EQ(Content(path), "earlier\nline\n");
  if (!others_write) {
    // Wine turns the descriptor into a Unix mode under the umask, so the
    // loose file cannot be made here; log_file_test.cpp among the
    // end-to-end drivers checks the tightening through the mode instead.
    GTEST_SKIP() << "this system did not keep write rights for Everyone";
  }
  ExpectNoOtherAccountWrites(path);
}

TEST(LogFile, AFailureGivesTheFileUpWithoutRetrying) {
  std::wstring dir = FreshFolder("fail");

  // Cannot be opened: a folder has the name.
  std::wstring blocked = dir + L"\\blocked.log";
  ASSERT_TRUE(::CreateDirectoryW(blocked.c_str(), nullptr));
  LogFile unopenable(blocked, 1024);
  EXPECT_FALSE(unopenable.Append("one\n"));
  EXPECT_TRUE(unopenable.given_up());
  // Once given up it stays so, even when the way is clear again.
  ASSERT_TRUE(::RemoveDirectoryW(blocked.c_str()));
  EXPECT_FALSE(unopenable.Append("two\n"));
  EXPECT_FALSE(Exists(blocked)) << "retried after giving up";

  // Cannot be renamed at the bound: a non-empty folder holds the .1 name.
  // The file keeps what it had and grows no further.
  std::wstring path = dir + L"\\d.log";
  ASSERT_TRUE(::CreateDirectoryW((path + L".1").c_str(), nullptr));
  Put(path + L".1\\inside", "x");
  LogFile stuck(path, 10);
  EXPECT_TRUE(stuck.Append("12345678\n"));
  EXPECT_FALSE(stuck.Append("abc\n"));
  EXPECT_TRUE(stuck.given_up());
  EXPECT_FALSE(stuck.Append("d\n"));
  EXPECT_EQ(Content(path), "12345678\n");
}

TEST(LogFile, StandardErrorIsUsableOnlyWhenItNamesAnOpenHandle) {
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring dir = FreshFolder("stderr");
  HANDLE file = ::CreateFileW((dir + L"\\err.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE closed = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &closed, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  ::CloseHandle(closed);
  struct Case {
    const char* what;
    HANDLE handle;
    bool usable;
  } cases[] = {
      {"a file", file, true},
      {"none", nullptr, false},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, false},
      {"a closed handle", closed, false},
  };
  for (const auto& c : cases) {
    ::SetStdHandle(STD_ERROR_HANDLE, c.handle);
    bool usable = StderrUsable();
    ::SetStdHandle(STD_ERROR_HANDLE, saved);
    EXPECT_EQ(usable, c.usable) << c.what;
  }
  ::CloseHandle(file);
}

}  // namespace
}  // namespace quorvel::log
