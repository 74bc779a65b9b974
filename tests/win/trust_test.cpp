// The rights check on security descriptors built from SDDL: which accounts
// and which rights refuse a program, its folder, a folder above it and a
// secret file.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust_windows.h"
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
                                EntryRole::kSecret};
const char* const kRoleNames[] = {"program", "its folder", "a folder above", "secret"};

// Whether each role refuses the right for an untrusted account: one column
// per role, in the order of kRoles.
struct RightCase {
  const char* right;  // SDDL rights
  const char* words;  // how the reason names it ("" where no role refuses it)
  bool refused[4];
};
const RightCase kRights[] = {
    {"0x2", "", {true, true, false, true}},              // write data / add files
    {"0x4", "", {true, true, false, true}},              // append data / add folders
    {"SD", "", {true, true, true, true}},                // delete, rename
    {"WD", "change its rights", {true, true, true, true}},
    {"WO", "change its owner", {true, true, true, true}},
    {"0x40", "delete entries in it", {false, true, true, false}},  // delete child
    {"GW", "", {true, true, false, true}},               // no delete in it: adding entries above is fine
    {"GA", "", {true, true, true, true}},
    {"FA", "", {true, true, true, true}},
    {"0x1200a9", "", {false, false, false, true}},       // read and execute
    {"0x1", "read it", {false, false, false, true}},     // read data
    {"0x110", "", {false, false, false, false}},         // attributes and extended attributes
};

TEST(TrustCheck, EachWriteRightOfEachUntrustedAccount) {
  const char* const accounts[] = {"BU", "AU", "WD", "S-1-5-21-9-9-9-1234"};
  const char* const account_sids[] = {"S-1-5-32-545", "S-1-5-11", "S-1-1-0", "S-1-5-21-9-9-9-1234"};
  for (int a = 0; a < 4; ++a) {
    for (const RightCase& c : kRights) {
      const std::string sddl = std::string("O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;") + c.right + ";;;" + accounts[a] + ")";
      for (int r = 0; r < 4; ++r) {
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
      {"O:SYD:P" + trusted, "0000", ""},
      {std::string("O:") + kSelf + "D:P" + trusted, "0000", ""},
      {"O:BAD:P" + trusted, "0000", ""},
      // TrustedInstaller owns the system's programs, not the daemon's secrets.
      {std::string("O:") + kTrustedInstaller + "D:P" + trusted, "0001", "X is owned by "},
      {std::string("O:SYD:P") + trusted + "(A;;FA;;;" + kTrustedInstaller + ")", "0001", "X lets "},
      {"O:BUD:P" + trusted, "1111", "X is owned by "},
      {"O:S-1-5-21-9-9-9-1234D:P" + trusted, "1111", "X is owned by "},
      {"O:WDD:P" + trusted, "1111", "X is owned by "},
      // No access list: everyone may do everything. An empty one: nobody.
      {"O:SYD:NULL", "1111", "X has no access list"},
      {"O:SY", "1111", "X has no access list"},
      {"O:SYD:P", "0000", ""},
      // Inherit-only entries are for what is made inside; inheritable ones
      // that also apply here count.
      {"O:SYD:P" + trusted + "(A;OICIIO;FA;;;BU)(A;OICIIO;GA;;;CO)", "0000", ""},
      {"O:SYD:P" + trusted + "(A;OICI;FA;;;BU)", "1111", "X lets "},
      {"O:SYD:P" + trusted + "(A;ID;FA;;;WD)", "1111", "X lets "},
      // CREATOR OWNER is in nobody's token; OWNER RIGHTS is the owner's.
      {"O:SYD:P" + trusted + "(A;;FA;;;CO)(A;;FA;;;OW)", "0000", ""},
      // A deny entry is never taken to cancel an allow entry.
      {"O:SYD:P(D;;FA;;;BU)" + trusted + "(A;;FA;;;BU)", "1111", "X lets "},
      {"O:SYD:P(D;;FA;;;WD)" + trusted, "0000", ""},
      // What C:\ gives Authenticated Users: adding entries to the folder
      // itself, and rights on what they make there (inherit-only).
      {"O:SYD:P" + trusted + "(A;;0x1200a9;;;BU)(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)", "1101", "X lets "},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < 4; ++r) {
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

}  // namespace
}  // namespace quorvel
