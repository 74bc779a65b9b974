// Finding the program behind a bare command name ("reg", "ipconfig") the
// way the command runner does: through PATHEXT and the PATH directories,
// with a copy in the current directory accepted only when it is the very
// file that PATH leads to. The decisions are here, free of the file system,
// so that every case can be tested; the caller supplies the environment and
// the two file queries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorvel {

struct ProgramSearchEnv {
  std::optional<std::string> path_ext;  // PATHEXT; nullopt when unset
  std::optional<std::string> path;      // PATH; nullopt when unset
  // Whether NoDefaultCurrentDirectoryInExePath is set (any value, even empty).
  bool no_current_directory = false;
  // Whether `path` (relative ones against the current directory) names an
  // existing file that is not a directory. Both queries follow links: a
  // link counts by its target, and one whose target is missing is no file.
  std::function<bool(const std::string& path)> is_file;
  // Whether the two paths lead to the same file by its identity; false when
  // either cannot be queried.
  std::function<bool(const std::string& a, const std::string& b)> same_file;
};

// The extensions to try, lower-cased, each with its leading dot:
// PATHEXT split at ';' with empty items dropped, or ".com", ".exe", ".bat",
// ".cmd" when it is unset or empty.
std::vector<std::string> ExecutableExtensions(const std::optional<std::string>& path_ext);

// Whether `path` is absolute: a drive with a root ("C:\x"), or UNC
// ("\\server\share\x"). "C:x" and "\x" are relative.
bool IsAbsoluteWindowsPath(std::string_view path);

// The full path of the program to start for `name` (a bare name, no
// directory). Failures carry the client-visible texts:
//   exec: "NAME": executable file not found in %PATH%
//   exec: "NAME": cannot run executable found relative to current directory
ErrorOr<std::string> FindProgram(std::string_view name, const ProgramSearchEnv& env);

// The error text for a command that ended with a non-zero exit code:
// "exit status 1" up to "exit status 65535", and from 65536 on (NTSTATUS
// codes of crashed programs, for instance) "exit status 0x" and lower-case
// hexadecimal, "exit status 0xc0000005".
std::string ExitStatusText(std::uint32_t code);

}  // namespace quorvel
