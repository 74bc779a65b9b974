// The removal of the privileges the daemon does not use, on copies of this
// process's token (the test program itself keeps all of its own, which
// Wine makes 21).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "handle_windows.h"
#include "privilege_windows.h"
#include "syserror.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

// A primary token of its own with this process's privileges, opened with
// `access` only.
ScopedKernelHandle CopyOfOwnToken(DWORD access) {
  ScopedKernelHandle own;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, own.receive()))
      << SystemErrorText(::GetLastError());
  ScopedKernelHandle copy;
  EXPECT_TRUE(::DuplicateTokenEx(own.get(), access, nullptr, SecurityImpersonation, TokenPrimary, copy.receive()))
      << SystemErrorText(::GetLastError());
  return copy;
}

std::vector<std::string> Names(HANDLE token) {
  auto names = PrivilegeNames(token);
  EXPECT_TRUE(names) << names.error_text();
  return names ? *names : std::vector<std::string>{};
}

std::vector<std::string> OwnPrivileges() {
  ScopedKernelHandle own;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, own.receive()));
  return Names(own.get());
}

TEST(Privileges, AllButTheKeptOnesGoForGood) {
  const std::vector<std::string> before = OwnPrivileges();
  ASSERT_GT(before.size(), 1u) << "nothing to remove: the test shows nothing here";
  ASSERT_NE(std::find(before.begin(), before.end(), "SeDebugPrivilege"), before.end());

  ScopedKernelHandle token = CopyOfOwnToken(TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES);
  ASSERT_TRUE(token);
  Error e = RemoveUnusedPrivileges(token.get());
  ASSERT_FALSE(e) << e->text;
  EXPECT_EQ(Names(token.get()), std::vector<std::string>{"SeChangeNotifyPrivilege"});
  // A second removal has nothing left to do.
  e = RemoveUnusedPrivileges(token.get());
  EXPECT_FALSE(e) << e->text;
  EXPECT_EQ(Names(token.get()), std::vector<std::string>{"SeChangeNotifyPrivilege"});

  // Removed, not disabled: enabling one again is refused.
  TOKEN_PRIVILEGES enable{};
  enable.PrivilegeCount = 1;
  ASSERT_TRUE(::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &enable.Privileges[0].Luid));
  enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  BOOL adjusted = ::AdjustTokenPrivileges(token.get(), FALSE, &enable, 0, nullptr, nullptr);
  DWORD code = ::GetLastError();
  EXPECT_TRUE(!adjusted || code == ERROR_NOT_ALL_ASSIGNED) << SystemErrorText(code);
  EXPECT_EQ(Names(token.get()), std::vector<std::string>{"SeChangeNotifyPrivilege"});

  // Only the copy lost them.
  EXPECT_EQ(OwnPrivileges(), before);
}

// What is kept is what the daemon uses, each with its reason, and never
// more than the harmless ones.
TEST(Privileges, TheKeptListNamesOnlyHarmlessPrivilegesEachWithItsReason) {
  const std::set<std::wstring> harmless = {L"SeChangeNotifyPrivilege", L"SeCreateGlobalPrivilege",
                                           L"SeIncreaseWorkingSetPrivilege", L"SeTimeZonePrivilege"};
  ASSERT_FALSE(KeptPrivileges().empty());
  for (const KeptPrivilege& kept : KeptPrivileges()) {
    SCOPED_TRACE(Utf8FromWide(kept.name));
    EXPECT_TRUE(harmless.count(kept.name));
    LUID luid{};
    EXPECT_TRUE(::LookupPrivilegeValueW(nullptr, kept.name, &luid)) << "a name the system does not know";
    EXPECT_GT(std::string(kept.reason).size(), 20u);
  }
}

// A token the call may not change or read: the failure names the step and
// the system's reason, and the token loses nothing.
TEST(Privileges, AFailureNamesTheStepAndTheSystemsReason) {
  const struct {
    const char* what;
    DWORD access;
    const char* step;
  } cases[] = {
      {"not to be adjusted", TOKEN_QUERY, "remove the privileges: "},
      {"not to be read", TOKEN_ADJUST_PRIVILEGES, "read the token's privileges: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedKernelHandle token = CopyOfOwnToken(c.access);
    ASSERT_TRUE(token);
    Error e = RemoveUnusedPrivileges(token.get());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, c.step + SystemErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(e->code, static_cast<int>(ERROR_ACCESS_DENIED));
    if (c.access & TOKEN_QUERY) {
      EXPECT_EQ(Names(token.get()), OwnPrivileges());
    }
  }
}

}  // namespace
}  // namespace quorvel
