// The daemon's log file against the real file system: appending whole
// lines, rotation at the bound (a small bound here, the daemon's is
// 10 MiB), the rights the file gets, what happens when the file is held,
// renamed or refused, and which standard handles count as usable. The
// retries run on a clock the tests move by hand.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fs.h"
#include "log.h"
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

// The clock the retries of the files below run on.
LogFile::Clock::time_point g_now = LogFile::Clock::time_point{} + std::chrono::hours(1);
LogFile::Clock::time_point TestNow() { return g_now; }
void Advance(std::chrono::milliseconds d) { g_now += d; }

// The notice that `lost` lines were lost, as the whole line it is.
std::string NoticeRegex(int lost) {
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log\.cpp:\d+: )" +
         std::string(kLostLinesNotice) + std::to_string(lost) + "\n";
}

// `content` is the notice for `lost` lines followed by `rest`.
void ExpectNoticeThen(const std::string& content, int lost, const std::string& rest) {
  EXPECT_TRUE(std::regex_match(content, std::regex(NoticeRegex(lost) + rest))) << content;
}

// Opens `path` the way viewers and tail-style tools do: sharing read and
// write but not delete, so that it can be neither renamed nor removed.
ScopedKernelHandle HoldAsReader(const std::wstring& path) {
  ScopedKernelHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(h) << Utf8FromWide(path);
  return h;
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

// The DACL of a file as SDDL ("D:" and its flags and entries).
std::string DaclText(PSECURITY_DESCRIPTOR sd) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
    return "<cannot convert: " + std::to_string(::GetLastError()) + ">";
  std::string out = Utf8FromWide(text);
  ::LocalFree(text);
  return out;
}

std::string DaclOf(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "<cannot read: " + std::to_string(rc) + ">";
  std::string out = DaclText(sd);
  ::LocalFree(sd);
  return out;
}

// A file made by CreateFile with `sddl` as its descriptor (none when null).
void MakeFile(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (sddl) {
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, sddl ? &sa : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (sd) ::LocalFree(sd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The access list of the file, read back from the file system, is the one
// wanted: the log file made new and the one begun after a rotation.
TEST(LogFile, ItsAccessListIsTheOneWanted) {
  std::wstring dir = FreshFolder("rights");
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(LogFileSecurityText().c_str(),
                                                                    SDDL_REVISION_1, &sd, nullptr));
  const std::string wanted = DaclText(sd);
  ::LocalFree(sd);
  // What this file system keeps of that list on a file made with it.
  // Windows keeps it as it is. Wine keeps no descriptor on the disk: it
  // turns the list into the Unix mode and shows a list made from the mode
  // and the owner, so there the log files are compared with a file made
  // with the list.
  MakeFile(dir + L"\\made", LogFileSecurityText().c_str());
  const std::string made = DaclOf(dir + L"\\made");
  if (!UnderWine()) {
    EXPECT_EQ(made, wanted);
  }
  MakeFile(dir + L"\\unsecured", nullptr);
  ASSERT_NE(DaclOf(dir + L"\\unsecured"), made)
      << "a file made with no descriptor looks the same here: the checks could not fail";

  std::wstring path = dir + L"\\d.log";
  LogFile file(path, 30, TestNow);
  ASSERT_TRUE(file.Append("0123456789\n"));
  EXPECT_EQ(DaclOf(path), made) << "a new file";
  ASSERT_TRUE(file.Append("0123456789\n"));
  ASSERT_TRUE(file.Append("0123456789\n"));  // rotated: the new file too
  ASSERT_EQ(Content(path), "0123456789\n");
  EXPECT_EQ(DaclOf(path), made) << "the file begun after a rotation";
  EXPECT_EQ(DaclOf(path + L".1"), made) << "the rotated file";
}

// A DACL as SID text -> allowed access mask.
std::map<std::string, DWORD> AllowedIn(const std::wstring& path) {
  std::map<std::string, DWORD> allowed;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return allowed;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(&entry->SidStart, &sid)) {
      allowed[Utf8FromWide(sid)] |= entry->Mask;
      ::LocalFree(sid);
    }
  }
  ::LocalFree(sd);
  return allowed;
}

const char kEveryone[] = "S-1-1-0", kUsers[] = "S-1-5-32-545", kAuthenticatedUsers[] = "S-1-5-11";
constexpr DWORD kAnyWrite =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE;

// The groups that hold every other account: none of them may write.
void ExpectNoOtherAccountWrites(const std::wstring& path) {
  std::map<std::string, DWORD> allowed = AllowedIn(path);
  for (const char* group : {kEveryone, kUsers, kAuthenticatedUsers})
    EXPECT_EQ(allowed[group] & kAnyWrite, 0u) << Utf8FromWide(path) << ": " << group;
}

// A file that was there before gets the list wanted.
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
  bool others_write = (AllowedIn(path)[kEveryone] & kAnyWrite) != 0;

  // The rights can be set, so the file is used and added to.
  LogFile file(path, 1024);
  ASSERT_TRUE(file.Append("line\n"));
  EXPECT_EQ(file.lost(), 0u);
  EXPECT_EQ(Content(path), "earlier\nline\n");
  if (!others_write) {
    // Wine turns the descriptor into a Unix mode under the umask, so the
    // loose file cannot be made here; log_file_test.cpp among the
    // end-to-end drivers checks the tightening through the mode instead.
    GTEST_SKIP() << "this system did not keep write rights for Everyone";
  }
  ExpectNoOtherAccountWrites(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(LogFileSecurityText().c_str(),
                                                                    SDDL_REVISION_1, &sd, nullptr));
  EXPECT_EQ(DaclOf(path), DaclText(sd));
  ::LocalFree(sd);
}

TEST(LogFile, AFailedOpenLosesLinesUntilARetryAndTheNextLineSaysHowMany) {
  std::wstring dir = FreshFolder("fail");
  // Cannot be opened: a folder has the name.
  std::wstring path = dir + L"\\blocked.log";
  ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
  LogFile file(path, 1024, TestNow);
  EXPECT_FALSE(file.Append("one\n"));
  ASSERT_TRUE(::RemoveDirectoryW(path.c_str()));
  // The way is clear, but nothing is tried until a second has passed.
  EXPECT_FALSE(file.Append("two\n"));
  Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(file.Append("three\n"));
  EXPECT_FALSE(Exists(path)) << "retried within the second";
  EXPECT_EQ(file.lost(), 3u);
  Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(file.Append("four\n"));
  EXPECT_EQ(file.lost(), 0u);
  EXPECT_TRUE(file.Append("five\n"));
  ExpectNoticeThen(Content(path), 3, "four\nfive\n");
}

// A reader that does not share delete keeps the rename from happening.
// The file stays in use up to twice the bound, the rename is tried again
// at most once a second, and past twice the bound the lines go to the
// overflow, which takes the file's place once the rename succeeds.
TEST(LogFile, ARenameThatFailsLeavesTheFileInUseAndIsRetriedOnceASecond) {
  std::wstring dir = FreshFolder("held");
  std::wstring path = dir + L"\\d.log", old = path + L".1", overflow = path + L".overflow";
  LogFile file(path, 10, TestNow);
  ASSERT_TRUE(file.Append("12345678\n"));
  {
    ScopedKernelHandle reader = HoldAsReader(path);
    EXPECT_TRUE(file.Append("abc\n"));  // past the bound: the rename fails, writing goes on
  }
  EXPECT_TRUE(file.Append("d\n"));  // the reader is gone, but the second is not over
  EXPECT_EQ(Content(path), "12345678\nabc\nd\n");
  EXPECT_FALSE(Exists(old));
  Advance(std::chrono::seconds(1));
  EXPECT_TRUE(file.Append("e\n"));
  EXPECT_EQ(Content(old), "12345678\nabc\nd\n");
  EXPECT_EQ(Content(path), "e\n");
  EXPECT_FALSE(Exists(overflow));

  // Held again, up to the file's cap and past it. The cap is twice the
  // bound, less what .1 holds past the bound (15 bytes here): the file and
  // .1 together stay within three bounds.
  ASSERT_TRUE(file.Append("1234567\n"));  // 10: at the bound
  ScopedKernelHandle reader = HoldAsReader(path);
  EXPECT_TRUE(file.Append("fg\n"));       // 13: the rename fails
  EXPECT_TRUE(file.Append("lm\n"));       // 16: would pass the cap, 15: to the overflow
  EXPECT_TRUE(file.Append("n\n"));
  reader.reset();
  Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(file.Append("o\n"));        // no rename tried yet
  EXPECT_EQ(Content(path), "e\n1234567\nfg\n");
  const std::string why = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_file_windows\.cpp:\d+: Log file .*d\.log )"
                          R"(cannot be renamed to .*d\.log\.1: .+; the lines go on in .*d\.log\.overflow\n)";
  EXPECT_TRUE(std::regex_match(Content(overflow), std::regex(why + "lm\nn\no\n"))) << Content(overflow);
  Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(file.Append("p\n"));
  EXPECT_EQ(Content(old), "e\n1234567\nfg\n");
  EXPECT_TRUE(std::regex_match(Content(path), std::regex(why + "lm\nn\no\np\n"))) << Content(path);
  EXPECT_FALSE(Exists(overflow)) << "the overflow was not moved into the file's place";
  EXPECT_TRUE(file.Append("q\n"));
  EXPECT_TRUE(std::regex_match(Content(path), std::regex(why + "lm\nn\no\np\nq\n"))) << Content(path);
}

// The path is checked at most once a second, never for every line: a file
// renamed away keeps the lines until then, and a new file is begun after.
// A rotation that finds the file gone needs no rename.
TEST(LogFile, AFileRenamedAwayIsNoticedWithinASecondAndANewOneBegun) {
  std::wstring dir = FreshFolder("moved");
  std::wstring path = dir + L"\\d.log", away = dir + L"\\away.log";
  LogFile file(path, 1024, TestNow);
  ASSERT_TRUE(file.Append("a\n"));
  ASSERT_TRUE(::MoveFileW(path.c_str(), away.c_str()));
  EXPECT_TRUE(file.Append("b\n"));
  EXPECT_FALSE(Exists(path));
  Advance(std::chrono::seconds(1));
  EXPECT_TRUE(file.Append("c\n"));
  EXPECT_EQ(Content(away), "a\nb\n");
  EXPECT_EQ(Content(path), "c\n");

  // Renamed away and another file put in its place: that one is used.
  ASSERT_TRUE(::MoveFileW(path.c_str(), (dir + L"\\away2.log").c_str()));
  Put(path, "other\n");
  Advance(std::chrono::seconds(1));
  EXPECT_TRUE(file.Append("d\n"));
  EXPECT_EQ(Content(path), "other\nd\n");
  EXPECT_EQ(Content(dir + L"\\away2.log"), "c\n");

  std::wstring bounded = dir + L"\\b.log";
  LogFile small(bounded, 10, TestNow);
  ASSERT_TRUE(small.Append("12345678\n"));
  ASSERT_TRUE(::MoveFileW(bounded.c_str(), (dir + L"\\gone.log").c_str()));
  EXPECT_TRUE(small.Append("abc\n"));  // at the bound, before any check of the path
  EXPECT_EQ(Content(bounded), "abc\n");
  EXPECT_FALSE(Exists(bounded + L".1"));
  EXPECT_EQ(Content(dir + L"\\gone.log"), "12345678\n");
}

// A log file that has another name is never written, nor are its rights
// changed: the daemon runs as SYSTEM. One line on standard error says so,
// once. (Wine follows symbolic links without showing them, and makes none
// for CreateSymbolicLink, so only hard links are tried here.)
TEST(LogFile, AFileWithAnotherNameIsRefusedAndNeverWritten) {
  std::wstring dir = FreshFolder("link");
  std::wstring path = dir + L"\\d.log", target = dir + L"\\target";
  Put(target, "mine\n");
  const std::string rights = DaclOf(target);
  ASSERT_TRUE(::CreateHardLinkW(path.c_str(), target.c_str(), nullptr));

  std::wstring said = dir + L"\\stderr.txt";
  HANDLE err = ::CreateFileW(said.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, err);
  LogFile file(path, 1024, TestNow);
  EXPECT_FALSE(file.Append("x\n"));
  Advance(std::chrono::seconds(1));
  EXPECT_FALSE(file.Append("y\n"));  // tried again, refused again
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(err);
  EXPECT_EQ(Content(target), "mine\n");
  EXPECT_EQ(DaclOf(target), rights);
  EXPECT_TRUE(std::regex_match(Content(said),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_file_windows\.cpp:\d+: )"
                                          "Log file .*d\\.log refused: it has 2 hard links\n")))
      << Content(said);

  // Once the link is gone, a file of its own is begun.
  ASSERT_TRUE(::DeleteFileW(path.c_str()));
  Advance(std::chrono::seconds(1));
  EXPECT_TRUE(file.Append("z\n"));
  ExpectNoticeThen(Content(path), 2, "z\n");
  EXPECT_EQ(Content(target), "mine\n");
}

// The account that made the file may open it again with the rights the
// log asks for (append, read its rights, rewrite them), even without its
// Administrators membership: a console run that is not elevated. Wine
// shows a file's list only as made from its owner and Unix mode, so the
// list is checked as the system checks it, against this process's token
// with Administrators made deny-only, the way a non-elevated token has it.
TEST(LogFile, TheAccountThatMadeTheFileMayOpenItAgain) {
  const std::wstring user = ProcessUserSid();
  ASSERT_FALSE(user.empty());
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw));
  ScopedKernelHandle token(raw);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size));
  SID_AND_ATTRIBUTES deny_only{admins, 0};
  HANDLE restricted_raw = nullptr;
  ASSERT_TRUE(::CreateRestrictedToken(token.get(), 0, 1, &deny_only, 0, nullptr, 0, nullptr, &restricted_raw));
  ScopedKernelHandle restricted(restricted_raw);
  HANDLE impersonation_raw = nullptr;
  ASSERT_TRUE(::DuplicateTokenEx(restricted.get(), TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation,
                                 &impersonation_raw));
  ScopedKernelHandle impersonation(impersonation_raw);

  // The rights the list gives that token on a file the account owns.
  auto granted = [&](const std::wstring& dacl) -> DWORD {
    std::wstring sddl = L"O:" + user + L"G:" + user + dacl;
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges, access = 0;
    BOOL status = FALSE;
    BOOL ok = ::AccessCheck(sd, impersonation.get(), MAXIMUM_ALLOWED, &mapping, &privileges, &privileges_size,
                            &access, &status);
    EXPECT_TRUE(ok) << ::GetLastError();
    ::LocalFree(sd);
    return ok && status ? access : 0;
  };
  constexpr DWORD kReopen = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC;
  EXPECT_EQ(granted(LogFileSecurityText()) & kReopen, kReopen);
  EXPECT_NE(granted(kLogFileSecurity) & kReopen, kReopen)
      << "the list without the account's entry gives it the rights too: the check could not fail";
}

// The .1 name cannot be taken: held open by a reader that does not share
// delete, read-only, or a folder. The file goes on to twice the bound,
// then the overflow to the bound, and then the lines are lost. The file
// says each once, outside itself, with the reason, and once the way is
// clear it rotates, the overflow takes its place, and what was lost is
// counted.
std::vector<std::string>* g_said = new std::vector<std::string>;
void Capture(std::string_view line) { g_said->emplace_back(line); }

TEST(LogFile, ARotationThatStaysBlockedSaysSoOnceOutsideTheFile) {
  struct Case {
    const char* what;
    bool wine_shows;  // Wine renames over a read-only file
    std::function<ScopedKernelHandle(const std::wstring& old)> block;
    std::function<void(const std::wstring& old)> unblock;
  } cases[] = {
      {"held", true, [](const std::wstring& old) {
         Put(old, "old\n");
         return HoldAsReader(old);
       },
       [](const std::wstring&) {}},
      {"read-only", false, [](const std::wstring& old) {
         Put(old, "old\n");
         EXPECT_TRUE(::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_READONLY));
         return ScopedKernelHandle();
       },
       [](const std::wstring& old) { ::SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_NORMAL); }},
      {"folder", true, [](const std::wstring& old) {
         EXPECT_TRUE(::CreateDirectoryW(old.c_str(), nullptr));
         return ScopedKernelHandle();
       },
       [](const std::wstring& old) { ::RemoveDirectoryW(old.c_str()); }},
  };
  const std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_file_windows\.cpp:\d+: Log file .*d\.log )";
  const std::string overflowing = prefix + R"(cannot be renamed to .*d\.log\.1: .+; the lines go on in .*d\.log\.overflow\n)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.wine_shows && UnderWine()) continue;
    g_said->clear();
    std::wstring dir = FreshFolder((std::string("blocked-") + c.what).c_str());
    std::wstring path = dir + L"\\d.log", old = path + L".1";
    ScopedKernelHandle holder = c.block(old);
    LogFile file(path, 10, TestNow, Capture);
    ASSERT_TRUE(file.Append("12345678\n"));
    EXPECT_TRUE(file.Append("abcdefgh\n"));  // past the bound, within twice it
    EXPECT_TRUE(g_said->empty());
    Advance(std::chrono::seconds(1));
    EXPECT_TRUE(file.Append("xyz\n"));  // past twice the bound: to the overflow
    EXPECT_TRUE(file.Append("yyy\n"));
    ASSERT_EQ(g_said->size(), 1u);
    EXPECT_TRUE(std::regex_match((*g_said)[0], std::regex(overflowing))) << (*g_said)[0];
    Advance(std::chrono::seconds(1));
    EXPECT_FALSE(file.Append("zzz\n"));  // tried again, still blocked; past the overflow's bound: lost
    EXPECT_FALSE(file.Append("zzz\n"));
    ASSERT_EQ(g_said->size(), 2u);
    EXPECT_TRUE(std::regex_match((*g_said)[1],
                                 std::regex(prefix + R"(cannot be renamed, and its overflow .*d\.log\.overflow is full\n)")))
        << (*g_said)[1];
    EXPECT_EQ(Content(path), "12345678\nabcdefgh\n");

    holder.reset();
    c.unblock(old);
    Advance(std::chrono::seconds(1));
    EXPECT_TRUE(file.Append("w\n"));
    EXPECT_EQ(Content(old), "12345678\nabcdefgh\n");
    EXPECT_TRUE(std::regex_match(Content(path), std::regex(overflowing + "xyz\nyyy\n" + NoticeRegex(2) + "w\n")))
        << Content(path);
    EXPECT_EQ(g_said->size(), 2u) << "said again";
  }
}

// Whatever holds which of the files, and however often: the three files
// together stay within four bounds (besides the overflow's first lines,
// which say why it is there), the bytes already in a file count against
// its bound, an overflow that could not take the file's place is never
// grown again, and outsiders' lines never pass the bound nor enter the
// overflow. Where the holds leave room, every line of the daemon's own is
// written. A hold lasts a phase; the clock moves a second each round.
TEST(LogFile, EveryPatternOfHoldersKeepsTheFilesWithinTheirBound) {
  struct Phase {
    bool main = false, overflow = false, old = false;  // which files are held
    int rounds = 12;
  };
  const Phase free{}, main{true}, both{true, true}, old{false, false, true}, overflow{false, true};
  struct Case {
    const char* what;
    std::vector<Phase> phases;
    bool own_kept;  // every own line written
  } cases[] = {
      {"none held", {free, free, free}, true},
      {"the file held", {free, main, free, free}, true},
      {"the file and the overflow held", {free, main, both, overflow, free, free}, true},
      {".1 held", {free, old, free}, true},
      {"the file held, repeated", {main, free, main, free, main, free, main, free}, true},
      // The overflow stays held while the file is let go: it cannot take
      // the file's place, and is never written again; a later hold of the
      // file then has no overflow, and its lines past the cap are lost.
      {"the file and the overflow held, repeated",
       {main, both, overflow, main, both, overflow, main, both, overflow, free}, false},
      {".1 held, repeated", {old, free, old, free, old, free}, true},
  };
  constexpr std::uint64_t kBound = 1000, kFirstLines = 1000;
  const std::string pad(24, '.');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring dir = FreshFolder("patterns");
    std::wstring path = dir + L"\\d.log", rotated = path + L".1", spill = path + L".overflow";
    LogFile file(path, kBound, TestNow, [](std::string_view) {});
    auto size = [](const std::wstring& p) -> std::uint64_t {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return 0;
      return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    };
    std::uint64_t most = 0;
    int own = 0, own_written = 0;
    for (const Phase& phase : c.phases) {
      ScopedKernelHandle held_main, held_overflow, held_old;
      if (phase.main && Exists(path)) held_main = HoldAsReader(path);
      if (phase.overflow && Exists(spill)) held_overflow = HoldAsReader(spill);
      if (phase.old) {
        if (!Exists(rotated)) Put(rotated, "");
        held_old = HoldAsReader(rotated);
      }
      for (int round = 0; round < phase.rounds; ++round) {
        // The daemon's line or the token holder's, then an outsider's two.
        ++own;
        if (file.Append("own " + std::to_string(own) + pad + "\n")) ++own_written;
        for (int k = 0; k < 2; ++k) {
          const bool written = file.Append("outsider" + pad + "\n", {}, LineKind::kOutsider);
          if (written) {
            EXPECT_LE(size(path), 2 * kBound) << "an outsider's line past the file's cap";
          }
        }
        const std::uint64_t total = size(path) + size(rotated) + size(spill);
        most = std::max(most, total);
        ASSERT_LE(total, 4 * kBound + kFirstLines) << "round " << round;
        Advance(std::chrono::seconds(1));
        if (phase.main && !held_main && Exists(path)) held_main = HoldAsReader(path);
        if (phase.overflow && !held_overflow && Exists(spill)) held_overflow = HoldAsReader(spill);
      }
    }
    // A last line once everything is let go, after the lines lost before it.
    Advance(std::chrono::seconds(1));
    EXPECT_TRUE(file.Append("last\n"));
    EXPECT_EQ(Content(spill).find("outsider"), std::string::npos) << "an outsider's line in the overflow";
    if (c.own_kept) {
      EXPECT_EQ(own_written, own) << "own lines lost";
    } else {
      EXPECT_LT(own_written, own) << "the case shows nothing";
    }
    bool holds = false;
    for (const Phase& phase : c.phases) holds = holds || phase.main || phase.overflow || phase.old;
    if (holds) {
      EXPECT_GT(most, 2 * kBound) << "the holds did not show the bound";
    } else {
      EXPECT_LE(most, 2 * kBound) << "two files, within twice the bound";
    }
  }
}

// The lines the logger's queue dropped are counted with the file's own,
// and so is an outsider's line in full (queued for standard error, past
// the file's budget), which the file never writes.
TEST(LogFile, LinesTheQueueDroppedAreCountedWithTheFilesOwn) {
  std::wstring dir = FreshFolder("queue-lost");
  std::wstring path = dir + L"\\d.log";
  g_said->clear();
  LogFile file(path, 1024, TestNow, Capture);
  EXPECT_TRUE(file.Append("one\n", LostLines{5, Now()}));
  ExpectNoticeThen(Content(path), 5, "one\n");
  EXPECT_FALSE(file.Append("2026/01/01 00:00:00 request_log.cpp:1: [404] GET /x in full\n", {},
                           LineKind::kOutsiderInFull));
  EXPECT_TRUE(file.Append("two\n"));
  EXPECT_TRUE(std::regex_match(Content(path), std::regex(NoticeRegex(5) + "one\n" + NoticeRegex(1) + "two\n")))
      << Content(path);
  EXPECT_TRUE(g_said->empty()) << "said outside the file: " << g_said->front();
}

// A standard handle that names no open object counts as unusable and is
// replaced by none: the core must not get whatever the value names later.
TEST(LogFile, StandardHandlesThatNameNothingAreReplacedByNone) {
  std::wstring dir = FreshFolder("stderr");
  HANDLE file = ::CreateFileW((dir + L"\\err.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE closed = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &closed, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  ::CloseHandle(closed);
  // No handle of this value is open (handle tables never grow this far).
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ffff0));
  struct Case {
    const char* what;
    HANDLE handle;
    bool usable;
  } cases[] = {
      {"a file", file, true},
      {"none", nullptr, false},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, false},
      {"a closed handle", closed, false},
      {"a value never opened", bogus, false},
  };
  const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = ::GetStdHandle(kinds[i]);
  for (const auto& c : cases) {
    EXPECT_EQ(StdHandleUsable(c.handle), c.usable) << c.what;
    for (DWORD which : kinds) ::SetStdHandle(which, c.handle);
    DropUnusableStdHandles();
    HANDLE after[3];
    for (int i = 0; i < 3; ++i) after[i] = ::GetStdHandle(kinds[i]);
    for (int i = 0; i < 3; ++i) ::SetStdHandle(kinds[i], saved[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], c.usable ? c.handle : nullptr) << c.what << ", handle " << i;
  }
  ::CloseHandle(file);
}

}  // namespace
}  // namespace quorvel::log
