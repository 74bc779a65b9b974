// What a LocalSystem daemon may rely on: programs it runs only when no
// account outside the trusted ones can change them or the folders that
// lead to them, and secrets read only from files no such account can read.
// Trusted are SYSTEM, Administrators, TrustedInstaller (programs only) and
// the account the daemon runs as. Implemented in trust_windows.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "error.h"

namespace quorvel {

// A program file held open (shared for reading only) from its check to its
// launch, so that nobody can replace or change it in between.
struct HeldFile;
struct HeldFileDeleter {
  void operator()(HeldFile* f) const;
};
using HeldProgram = std::unique_ptr<HeldFile, HeldFileDeleter>;

// Whether the other entries in the program's folder count: the core reads
// its DLLs and rule files from its own folder, while reg and ipconfig lie
// in the system folder among thousands of the system's own files.
enum class FolderEntries { kIgnored, kChecked };

// Opens the program at `path` and checks it, its own folder and every
// folder above it to the root (of the path the system reports for the
// opened file, so links on the way count by their target; each folder is
// opened by that path in its long "\\?\" form). Refused:
//   - any entry owned by an untrusted account;
//   - the program, if an untrusted account may write, append to or delete
//     it or change its rights or owner;
//   - its folder, if it may do that to the folder, add files or folders to
//     it or delete entries in it (a DLL planted beside the program);
//   - a folder above, if it may delete or rename that folder, delete its
//     entries or change its rights or owner (adding entries is allowed
//     there: every user may create folders in C:\);
//   - an entry without an access list (everyone may do everything);
//   - with FolderEntries::kChecked, any other entry in the program's
//     folder (config.json, which the daemon writes itself, aside) that
//     fails the program's rule, any folder in it that fails its folder's
//     rule, and so on down: at most 8 folders deep and 4096 entries, more
//     is refused as unchecked. Links count by their target.
// The failure reads "refusing to run <path>: <entry> <why>", or
// "refusing to run <path>: <system error text of the failing call>".
ErrorOr<HeldProgram> HoldTrustedProgram(const std::string& path,
                                        FolderEntries entries = FolderEntries::kIgnored);

// The path of the held program as the system reports it, every link
// resolved: the file that was checked, and so the one to launch. In its
// long "\\?\" form when the plain form would be normalised into another
// path (a name that ends in a dot or a space).
const std::string& HeldProgramPath(const HeldProgram& program);

// Checks the folder that the program at `path` lies in (or will lie in,
// once made) before anything is made or written there: that folder by its
// folder rule above if it exists, and every folder above it by theirs; a
// missing folder counts as one the daemon will make, so the nearest one
// that exists is checked as a folder above. The program itself is not
// looked at. Fails like HoldTrustedProgram.
Error CheckProgramFolder(const std::string& path);

// Reads a secret file of at most `limit` bytes through one handle after
// checking, on that handle, that only trusted accounts own it or may read
// or change it. nullopt when there is no such file. Failures: the texts of
// fs::ReadSmallFile, or for a file others may read or change "<path> is
// refused: it lets <account> read it; only SYSTEM, ... may read or change it".
ErrorOr<std::optional<std::string>> ReadPrivateFile(const std::string& path, std::size_t limit);

}  // namespace quorvel
