// The privileges of the daemon's token: every one it does not use is
// removed at start, so that neither the daemon nor any child it starts
// afterwards (the core, reg, ipconfig: each inherits the token as it is at
// its creation) holds it.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace quorvel {

// A privilege that stays in the token, and why the daemon needs it.
struct KeptPrivilege {
  const wchar_t* name;  // as the system names it: "SeChangeNotifyPrivilege"
  const char* reason;
};

// What RemoveUnusedPrivileges keeps; everything else goes.
std::span<const KeptPrivilege> KeptPrivileges();

// Removes from `token` (opened with TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES)
// every privilege that KeptPrivileges does not name, with
// SE_PRIVILEGE_REMOVED: a removed privilege cannot be enabled again, by
// this process or by anyone who later opens the token. Then reads the
// token back and fails if a privilege that should be gone is still there.
// The failure's text names the step and the system's reason ("read the
// token's privileges: <system error text>"), its code the system's error;
// on failure the token may have lost some of its privileges, never a kept
// one.
Error RemoveUnusedPrivileges(HANDLE token);

// The same on the process's own token.
Error RemoveUnusedPrivileges();

// The names of the privileges `token` (opened with TOKEN_QUERY) holds,
// enabled or not, in the token's order.
ErrorOr<std::vector<std::string>> PrivilegeNames(HANDLE token);

}  // namespace quorvel
