// The rights check behind trust.h, on a security descriptor already read,
// so that it can be tested on descriptors built from SDDL.
#pragma once

#include <windows.h>

#include <string>

#include "error.h"

namespace quorvel {

// What an entry is to the daemon; each kind has its own dangerous rights
// and its own trusted accounts.
enum class EntryRole {
  kProgram,        // the program file
  kProgramFolder,  // the folder the program lies in
  kFolderAbove,    // any folder further up, to the root
  kSecret,         // a file whose content others must not read (the token)
  // A file of secrets that another program holds open, about to be
  // rewritten in place: whoever may read it, or change its rights or owner
  // (and then read), could hold a handle that reads what is written.
  kHeldSecret,
};

// Checks the owner and DACL of `sd` (both must have been read) for `role`.
// `self` is the account the daemon runs as. Inherit-only entries grant
// nothing on the entry itself and are skipped; deny entries are ignored
// (a check that trusts no deny entry can only refuse more). The failure
// is the reason, worded after `name`: "<name> is owned by <account>, which
// is not trusted", "<name> lets <account> <rights>", "<name> has no access
// list, so everyone may do anything with it".
Error CheckEntrySecurity(PSECURITY_DESCRIPTOR sd, EntryRole role, PSID self,
                         const std::string& name);

// Reads the owner and DACL of the open entry `h` and checks them for
// `role` as CheckEntrySecurity does; a failure to read them reads "cannot
// read the rights of <name>: <system error text>".
Error CheckOpenEntry(HANDLE h, EntryRole role, const std::string& name);

// The path the system reports for the open entry `h`, opened by `path`,
// every link on the way resolved, in the long form that the system takes
// as it is ("\\?\C:\..." or "\\?\UNC\server\share\..."): opening it
// again normalises no trailing dot or space and no device name. Fails with
// the system error text.
ErrorOr<std::wstring> LongFinalPath(HANDLE h, const std::string& path);

// A long-form path as the daemon shows it: without its "\\?\" prefix.
std::string ShownPath(const std::wstring& long_path);

// The folder of a long-form path, cut at its last separator and never
// above its root; the root itself for the root.
std::wstring LongParent(const std::wstring& long_path);

// The account the daemon's process runs as (its token's user), read once.
// nullptr when it cannot be read; then only the built-in accounts count.
PSID DaemonAccount();

}  // namespace quorvel
