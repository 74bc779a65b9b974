// File-system and environment queries, with UTF-8 paths. Implemented with
// Win32 in fs_windows.cpp. Errors carry the system error text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quorvel::fs {

// The full path of the running program, as the system reports it.
ErrorOr<std::string> ExecutablePath();

// The process's current directory.
ErrorOr<std::string> WorkingDirectory();

// The whole content of a file of at most `limit` bytes; nullopt when there
// is no such file (nor folder on the way). Any other failure says what went
// wrong: "open <path>: <system error text>", "read <path>: <system error
// text>", or "read <path>: larger than <limit> bytes".
ErrorOr<std::optional<std::string>> ReadSmallFile(const std::string& path, std::size_t limit);

// An environment variable's value; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// Removes the variable from the process's environment, the one that
// children are given.
void UnsetEnv(const std::string& name);

// The operations below report failure as "<op> <path>: <system error text>",
// the form in which the daemon shows failed file operations.

// Whether there is an entry (file or folder) at `path`; a link counts when
// its target exists. Fails with op "stat".
Error Stat(const std::string& path);

// Whether `path` leads to a file that is no folder. Links are followed as
// starting a program follows them: a link counts by its target, and one
// whose target is missing counts as nothing.
bool IsFile(const std::string& path);

// The rights a folder made by MkdirAll gets: those it inherits from the
// folder above, or the private list (SYSTEM, Administrators and the account
// the daemon runs as, nobody else; protected, so nothing is inherited).
enum class Rights { kInherited, kPrivate };

// Makes sure `path` is a folder, creating it and any missing parents with
// `rights`. An existing folder is success (its rights stay as they are); an
// existing entry that is no folder is a failure. Fails with op "mkdir" and
// the path that could not be made.
Error MkdirAll(const std::string& path, Rights rights = Rights::kInherited);

// Gives the existing folder `path` the private list (see Rights), handed
// down to everything in it that inherits its rights. Fails with op
// "protect".
Error MakeFolderPrivate(const std::string& path);

// Removes the file (clearing its read-only mark first) or the empty folder
// at `path`. Best effort: returns whether nothing is there any more. A file
// that cannot be removed (held open without delete sharing, say) is left
// without its read-only mark, so that it can be overwritten.
bool RemoveEntry(const std::string& path);

// Creates (or truncates) the ordinary file at `path` with the private list
// (see Rights; an existing file gets it too) and writes `data`, as is.
// Never writes through a link: fails with op "open" when `path` or its
// folder is a reparse point, or `path` is a file with more than one name
// (hard links), leaving that file as it was. Otherwise fails with op
// "open", "write" or "close", the first that fails.
Error WriteWholeFile(const std::string& path, std::string_view data);

// Puts a new file holding `data` at `path`, so that no handle opened on
// the old file before reads it: writes a new file with the private list
// beside it, then renames that over `path` through its handle. A
// read-only mark or an empty folder at `path` is taken away first. When
// the old file cannot be replaced (another program holds it without
// delete sharing), it is rewritten in place as WriteWholeFile does, but
// only if no untrusted account may read it or change its rights or owner;
// otherwise the failure reads "open <path>: refusing to write into a file
// that another program holds: <path> lets <account> read it" and the file
// is left as it was. Never writes through a link (see WriteWholeFile).
// Other failures as WriteWholeFile's, for `path`; the new file is removed
// on every failure.
Error ReplaceWholeFile(const std::string& path, std::string_view data);

}  // namespace quorvel::fs
