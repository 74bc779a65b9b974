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

// The account the daemon's process runs as (its token's user), read once.
// nullptr when it cannot be read; then only the built-in accounts count.
PSID DaemonAccount();

}  // namespace quorvel
