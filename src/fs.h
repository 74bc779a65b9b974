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

// The whole content of a file of at most `limit` bytes; nullopt when it
// cannot be opened or read or is larger.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

// An environment variable's value; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// The operations below report failure as "<op> <path>: <system error text>",
// the form in which the daemon shows failed file operations.

// Whether there is an entry (file or folder) at `path`; a link counts when
// its target exists. Fails with op "stat".
Error Stat(const std::string& path);

// Makes sure `path` is a folder, creating it and any missing parents. An
// existing folder is success; an existing entry that is no folder is a
// failure. Fails with op "mkdir" and the path that could not be made.
Error MkdirAll(const std::string& path);

// Removes the file (clearing its read-only mark first) or the empty folder
// at `path`. Best effort: returns whether nothing is there any more.
bool RemoveEntry(const std::string& path);

// Creates (or truncates) the ordinary file at `path` and writes `data`, as
// is. Fails with op "open", "write" or "close", the first that fails.
Error WriteWholeFile(const std::string& path, std::string_view data);

}  // namespace quorvel::fs
