/*
 * Resolves a bare program name to a full path for the command runner, and formats exit codes.
 * FindProgram gets candidate suffixes from ExecutableExtensions and probes the current directory,
 * then each PATH directory, through FindExecutable, with InDirectory building each path. Every
 * file test goes through the callbacks in ProgramSearchEnv. The first PATH directory holding the
 * program decides, and that result is refused unless the directory is absolute and any
 * current-directory copy is the same file.
 */
#include "exec_search.h"

#include "winpath.h"

namespace quorvel {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether the last element of `file` has an extension of its own.
bool HasExtension(std::string_view file) {
  // Only a dot after the last separator counts: tools.d\reg has its dot before the separator and
  // yields false, while reg.exe yields true.
  auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto sep = file.find_last_of(":\\/");
  return sep == std::string_view::npos || sep < dot;
}

std::optional<std::string> FindExecutable(const std::string& base,
                                          const std::vector<std::string>& exts,
                                          const ProgramSearchEnv& env) {
  // A name with its own extension is tried as is first, then each suffix in order, so with the
  // default list "reg" tries "reg.com" before "reg.exe".
  if (HasExtension(base) && env.is_file(base)) return base;
  for (const auto& ext : exts) {
    std::string candidate = base + ext;
    if (env.is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// `name` inside `dir`. A bare drive ("C:") gets no separator: "C:reg" is
// the drive's current directory, not its root, and must stay relative.
std::string InDirectory(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  bool bare_drive = dir.size() == 2 && dir[1] == ':';
  if (!bare_drive && !IsSep(joined.back())) joined += '\\';
  joined.append(name);
  return winpath::Clean(joined);
}

Failure ExecError(std::string_view name, std::string_view what) {
  return Failure{"exec: \"" + std::string(name) + "\": " + std::string(what)};
}

}  // namespace

std::vector<std::string> ExecutableExtensions(const std::optional<std::string>& path_ext) {
  if (!path_ext || path_ext->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> exts;
  std::string all = LowerAscii(*path_ext);
  std::size_t i = 0;
  // The <= lets the item after the last ';' be read: ".EXE;;bat" gives ".exe" and ".bat", with the
  // empty item dropped and the dot added.
  while (i <= all.size()) {
    std::size_t j = all.find(';', i);
    if (j == std::string::npos) j = all.size();
    std::string item = all.substr(i, j - i);
    if (!item.empty()) exts.push_back(item.front() == '.' ? item : "." + item);
    i = j + 1;
  }
  return exts;
}

bool IsAbsoluteWindowsPath(std::string_view path) {
  std::string_view vol = winpath::VolumeName(path);
  if (vol.empty()) return false;
  if (IsSep(vol[0])) return true;  // UNC
  std::string_view rest = path.substr(vol.size());
  return !rest.empty() && IsSep(rest.front());
}

ErrorOr<std::string> FindProgram(std::string_view name, const ProgramSearchEnv& env) {
  const std::vector<std::string> exts = ExecutableExtensions(env.path_ext);

  // A copy in the current directory is never started on its own account:
  // it only vetoes a PATH match that is a different file.
  std::optional<std::string> in_current_dir;
  if (!env.no_current_directory) in_current_dir = FindExecutable(std::string(name), exts, env);

  const std::string path = env.path.value_or("");
  std::size_t i = 0;
  // An unset PATH is an empty string, which yields one empty entry and so no directory is
  // searched.
  while (i <= path.size()) {
    std::size_t j = path.find(';', i);
    if (j == std::string::npos) j = path.size();
    std::string_view dir = std::string_view(path).substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    auto found = FindExecutable(InDirectory(dir, name), exts, env);
    if (!found) continue;
    // The first directory that has the program decides.
    if (in_current_dir && !env.same_file(*in_current_dir, *found))
      return ExecError(name, "cannot run executable found relative to current directory");
    // A relative entry such as "bin" or "C:tools" is refused even when it holds the program.
    if (!IsAbsoluteWindowsPath(dir))
      return ExecError(name, "cannot run executable found relative to current directory");
    return *found;
  }
  if (in_current_dir)
    return ExecError(name, "cannot run executable found relative to current directory");
  return ExecError(name, "executable file not found in %PATH%");
}

std::string ExitStatusText(std::uint32_t code) {
  if (code < 0x10000) return "exit status " + std::to_string(code);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Digits come from the low end and are inserted at the front. The code is at least 0x10000 here,
  // so hex is never empty: 0x10000 gives "10000".
  for (std::uint32_t v = code; v != 0; v >>= 4) hex.insert(hex.begin(), kDigits[v & 0xf]);
  return "exit status 0x" + hex;
}

}  // namespace quorvel
