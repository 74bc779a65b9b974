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

// Opens the program at `path` and checks it, its own folder and every
// folder above it to the root (of the path the system reports for the
// opened file, so links on the way count by their target). Refused:
//   - any entry owned by an untrusted account;
//   - the program, if an untrusted account may write, append to or delete
//     it or change its rights or owner;
//   - its folder, if it may do that to the folder, add files or folders to
//     it or delete entries in it (a DLL planted beside the program);
//   - a folder above, if it may delete or rename that folder, delete its
//     entries or change its rights or owner (adding entries is allowed
//     there: every user may create folders in C:\);
//   - an entry without an access list (everyone may do everything).
// The failure reads "refusing to run <path>: <entry> <why>", or
// "refusing to run <path>: <system error text of the failing call>".
ErrorOr<HeldProgram> HoldTrustedProgram(const std::string& path);

// Reads a secret file of at most `limit` bytes through one handle after
// checking, on that handle, that only trusted accounts own it or may read
// or change it. nullopt when there is no such file. Failures: the texts of
// fs::ReadSmallFile, or for a file others may read or change "<path> is
// refused: it lets <account> read it; only SYSTEM, ... may read or change it".
ErrorOr<std::optional<std::string>> ReadPrivateFile(const std::string& path, std::size_t limit);

}  // namespace quorvel
