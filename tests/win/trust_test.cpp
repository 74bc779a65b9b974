// The rights check on security descriptors built from SDDL: which accounts
// and which rights refuse a program, its folder, a folder above it and a
// secret file; and a program held from its check to its launch.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_windows.h"
#include "trust.h"
#include "trust_windows.h"
#include "win_test_support.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

constexpr char kSelf[] = "S-1-5-21-1-2-3-1001";  // the daemon's account in these cases
constexpr char kTrustedInstaller[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit Descriptor(const std::string& sddl) {
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(sddl).c_str(),
                                                                      SDDL_REVISION_1, &sd, nullptr))
        << sddl;
  }
  ~Descriptor() {
    if (sd) ::LocalFree(sd);
  }
};

struct Sid {
  PSID sid = nullptr;
  explicit Sid(const char* text) { EXPECT_TRUE(::ConvertStringSidToSidW(WideFromUtf8(text).c_str(), &sid)); }
  ~Sid() {
    if (sid) ::LocalFree(sid);
  }
};

// The reason for refusing `sddl` in `role`, or "" when it passes. "NULL"
// as the DACL part gives a null list (Wine's SDDL reader has no form for it).
std::string Check(const std::string& sddl, EntryRole role) {
  const bool null_dacl = sddl.size() > 6 && sddl.compare(sddl.size() - 6, 6, "D:NULL") == 0;
  Descriptor d(null_dacl ? sddl.substr(0, sddl.size() - 6) : sddl);
  Sid self(kSelf);
  if (!d.sd) return "<no descriptor>";
  if (null_dacl) {
    SECURITY_DESCRIPTOR absolute;
    EXPECT_TRUE(::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    EXPECT_TRUE(::GetSecurityDescriptorOwner(d.sd, &owner, &defaulted));
    EXPECT_TRUE(::SetSecurityDescriptorOwner(&absolute, owner, FALSE));
    EXPECT_TRUE(::SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE));
    Error e = CheckEntrySecurity(&absolute, role, self.sid, "X");
    return e ? e->text : "";
  }
  Error e = CheckEntrySecurity(d.sd, role, self.sid, "X");
  return e ? e->text : "";
}

constexpr EntryRole kRoles[] = {EntryRole::kProgram, EntryRole::kProgramFolder, EntryRole::kFolderAbove,
                                EntryRole::kSecret, EntryRole::kHeldSecret};
const char* const kRoleNames[] = {"program", "its folder", "a folder above", "secret", "held secret"};
constexpr int kRoleCount = 5;

// Whether each role refuses the right for an untrusted account: one column
// per role, in the order of kRoles.
struct RightCase {
  const char* right;  // SDDL rights
  const char* words;  // how the reason names it ("" where no role refuses it)
  bool refused[kRoleCount];
};
const RightCase kRights[] = {
    {"0x2", "", {true, true, false, true, false}},              // write data / add files
    {"0x4", "", {true, true, false, true, false}},              // append data / add folders
    {"SD", "", {true, true, true, true, false}},                // delete, rename
    {"WD", "change its rights", {true, true, true, true, true}},
    {"WO", "change its owner", {true, true, true, true, true}},
    {"0x40", "delete entries in it", {false, true, true, false, false}},  // delete child
    {"GW", "", {true, true, false, true, false}},               // no delete in it: adding entries above is fine
    {"GA", "", {true, true, true, true, true}},
    {"FA", "", {true, true, true, true, true}},
    {"0x1200a9", "", {false, false, false, true, true}},       // read and execute
    {"0x1", "read it", {false, false, false, true, true}},     // read data
    {"0x110", "", {false, false, false, false, false}},         // attributes and extended attributes
};

TEST(TrustCheck, EachWriteRightOfEachUntrustedAccount) {
  const char* const accounts[] = {"BU", "AU", "WD", "S-1-5-21-9-9-9-1234"};
  const char* const account_sids[] = {"S-1-5-32-545", "S-1-5-11", "S-1-1-0", "S-1-5-21-9-9-9-1234"};
  for (int a = 0; a < 4; ++a) {
    for (const RightCase& c : kRights) {
      const std::string sddl = std::string("O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;") + c.right + ";;;" + accounts[a] + ")";
      for (int r = 0; r < kRoleCount; ++r) {
        std::string why = Check(sddl, kRoles[r]);
        const std::string where = sddl + " as " + kRoleNames[r] + ": " + why;
        if (!c.refused[r]) {
          EXPECT_EQ(why, "") << where;
          continue;
        }
        EXPECT_EQ(why.rfind("X lets ", 0), 0u) << where;
        EXPECT_NE(why.find(account_sids[a]), std::string::npos) << where;
        EXPECT_NE(why.find(c.words), std::string::npos) << where;
      }
    }
  }
}

TEST(TrustCheck, OwnersListsAndEntriesThatGrantNothing) {
  const std::string trusted = std::string("(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + kSelf + ")";
  struct Case {
    std::string sddl;
    const char* refused;  // per role, '1' refused, '0' passes (order of kRoles)
    const char* reason;   // the start of every refusal's reason
  } cases[] = {
      {"O:SYD:P" + trusted, "00000", ""},
      {std::string("O:") + kSelf + "D:P" + trusted, "00000", ""},
      {"O:BAD:P" + trusted, "00000", ""},
      // TrustedInstaller owns the system's programs, not the daemon's secrets.
      {std::string("O:") + kTrustedInstaller + "D:P" + trusted, "00011", "X is owned by "},
      {std::string("O:SYD:P") + trusted + "(A;;FA;;;" + kTrustedInstaller + ")", "00011", "X lets "},
      {"O:BUD:P" + trusted, "11111", "X is owned by "},
      {"O:S-1-5-21-9-9-9-1234D:P" + trusted, "11111", "X is owned by "},
      {"O:WDD:P" + trusted, "11111", "X is owned by "},
      // No access list: everyone may do everything. An empty one: nobody.
      {"O:SYD:NULL", "11111", "X has no access list"},
      {"O:SY", "11111", "X has no access list"},
      {"O:SYD:P", "00000", ""},
      // Inherit-only entries are for what is made inside; inheritable ones
      // that also apply here count.
      {"O:SYD:P" + trusted + "(A;OICIIO;FA;;;BU)(A;OICIIO;GA;;;CO)", "00000", ""},
      {"O:SYD:P" + trusted + "(A;OICI;FA;;;BU)", "11111", "X lets "},
      {"O:SYD:P" + trusted + "(A;ID;FA;;;WD)", "11111", "X lets "},
      // CREATOR OWNER is in nobody's token; OWNER RIGHTS is the owner's.
      {"O:SYD:P" + trusted + "(A;;FA;;;CO)(A;;FA;;;OW)", "00000", ""},
      // A deny entry is never taken to cancel an allow entry.
      {"O:SYD:P(D;;FA;;;BU)" + trusted + "(A;;FA;;;BU)", "11111", "X lets "},
      {"O:SYD:P(D;;FA;;;WD)" + trusted, "00000", ""},
      // What C:\ gives Authenticated Users: adding entries to the folder
      // itself, and rights on what they make there (inherit-only).
      {"O:SYD:P" + trusted + "(A;;0x1200a9;;;BU)(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)", "11011", "X lets "},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < kRoleCount; ++r) {
      std::string why = Check(c.sddl, kRoles[r]);
      const std::string where = c.sddl + " as " + kRoleNames[r] + ": " + why;
      if (c.refused[r] == '0') {
        EXPECT_EQ(why, "") << where;
      } else {
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << where;
      }
    }
  }
}

// From its check to its launch nobody can write, replace, rename or
// delete the program: it is held open sharing reading alone.
TEST(HeldProgram, NobodyCanChangeTheFileWhileItIsHeld) {
  const std::string dir = testing::FreshFolder("held-program");
  const std::string exe = dir + "\\prog.exe";
  const std::wstring wexe = WideFromUtf8(exe);
  ASSERT_TRUE(::CopyFileW((testing::HelpersDir() + L"\\fake_xray.exe").c_str(), wexe.c_str(), FALSE));
  const std::wstring moved = WideFromUtf8(dir + "\\moved.exe");
  struct Attempt {
    const char* what;
    bool (*try_it)(const std::wstring& path, const std::wstring& moved);
  } attempts[] = {
      {"open for writing", [](const std::wstring& p, const std::wstring&) {
         return ScopedKernelHandle(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, 0, nullptr)).valid();
       }},
      {"open for appending", [](const std::wstring& p, const std::wstring&) {
         return ScopedKernelHandle(::CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, 0, nullptr)).valid();
       }},
      {"open for deleting or renaming", [](const std::wstring& p, const std::wstring&) {
         return ScopedKernelHandle(::CreateFileW(p.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, 0, nullptr)).valid();
       }},
      {"rename", [](const std::wstring& p, const std::wstring& m) {
         return ::MoveFileExW(p.c_str(), m.c_str(), 0) != 0 && ::MoveFileExW(m.c_str(), p.c_str(), 0) != 0;
       }},
      {"delete", [](const std::wstring& p, const std::wstring&) { return ::DeleteFileW(p.c_str()) != 0; }},
  };
  {
    auto held = HoldTrustedProgram(exe);
    ASSERT_TRUE(held) << held.error_text();
    EXPECT_EQ(HeldProgramPath(*held), exe) << "not the path that was checked";
    for (const Attempt& a : attempts) EXPECT_FALSE(a.try_it(wexe, moved)) << a.what << " while held";
    // It can still be started: that only reads it.
    EXPECT_TRUE(ScopedKernelHandle(::CreateFileW(wexe.c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ,
                                                 nullptr, OPEN_EXISTING, 0, nullptr)).valid());
  }
  // Released, each of them works: the test could see them.
  for (const Attempt& a : attempts) {
    if (::GetFileAttributesW(wexe.c_str()) == INVALID_FILE_ATTRIBUTES) {
      ASSERT_TRUE(::CopyFileW((testing::HelpersDir() + L"\\fake_xray.exe").c_str(), wexe.c_str(), FALSE));
    }
    EXPECT_TRUE(a.try_it(wexe, moved)) << a.what << " once released";
  }
}

// The walk of the core's folder ends: a tree deeper than it goes is
// refused, not followed.
TEST(HeldProgram, TheWalkOfTheFolderIsBounded) {
  const std::string dir = testing::FreshFolder("held-deep");
  const std::string exe = dir + "\\xray.exe";
  ASSERT_TRUE(::CopyFileW((testing::HelpersDir() + L"\\fake_xray.exe").c_str(), WideFromUtf8(exe).c_str(), FALSE));
  std::string deep = dir;
  for (int i = 0; i < 8; ++i) deep += "\\d";
  ASSERT_FALSE(fs::MkdirAll(deep));
  auto held = HoldTrustedProgram(exe, FolderEntries::kChecked);
  EXPECT_TRUE(held) << held.error_text();
  deep += "\\d";
  ASSERT_FALSE(fs::MkdirAll(deep));
  auto refused = HoldTrustedProgram(exe, FolderEntries::kChecked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "refusing to run " + exe + ": " + deep + " lies more than 8 folders deep, beyond what is checked");
  EXPECT_TRUE(HoldTrustedProgram(exe)) << "without the walk";
}

// The walk beside the core checks at most 4,096 entries in all: a folder
// that holds that many passes, one more is refused, not taken as checked.
// The core itself and its configuration are not counted.
TEST(HeldProgram, TheWalkChecksAtMost4096Entries) {
  const std::string dir = testing::FreshFolder("held-many");
  const std::string exe = dir + "\\xray.exe";
  ASSERT_TRUE(::CopyFileW((testing::HelpersDir() + L"\\fake_xray.exe").c_str(), WideFromUtf8(exe).c_str(), FALSE));
  auto add = [&](int i) {
    const std::wstring name = WideFromUtf8(dir) + L"\\f" + std::to_wstring(i);
    return ScopedKernelHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr)).valid();
  };
  ASSERT_FALSE(fs::MkdirAll(dir + "\\sub"));  // a folder counts as one entry
  for (int i = 1; i < 4096; ++i) ASSERT_TRUE(add(i)) << i;
  {
    ScopedKernelHandle config(::CreateFileW(WideFromUtf8(dir + "\\config.json").c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(config.valid());
  }
  auto held = HoldTrustedProgram(exe, FolderEntries::kChecked);
  EXPECT_TRUE(held) << "4096 entries: " << held.error_text();
  ASSERT_TRUE(add(4096));
  auto refused = HoldTrustedProgram(exe, FolderEntries::kChecked);
  ASSERT_FALSE(refused) << "4097 entries taken as checked";
  EXPECT_EQ(refused.error_text(),
            "refusing to run " + exe + ": " + dir + " holds more than 4096 entries in all, beyond what is checked");
}

}  // namespace
}  // namespace quorvel
