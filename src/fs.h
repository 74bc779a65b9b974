// File-system and environment queries, with UTF-8 paths. Implemented with
// Win32 in fs_windows.cpp. Errors carry the system error text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

}  // namespace quorvel::fs
