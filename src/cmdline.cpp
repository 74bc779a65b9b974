/*
 * Builds a Windows command line: EscapeArg quotes each argument, and JoinCommandLine joins them
 * with single spaces.
 */
#include "cmdline.h"

namespace quorvel {

std::string EscapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needs_backslash = s.find_first_of("\"\\") != std::string_view::npos;
  bool has_space = s.find_first_of(" \t") != std::string_view::npos;
  if (!needs_backslash && !has_space) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  if (has_space) out += '"';
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else {
      // For a"b the quote gets one backslash, giving a\"b; when backslashes stand before it,
      // slashes+1 more are added.
      if (c == '"') {
        // Double the run before the quote, then escape the quote itself.
        out.append(slashes + 1, '\\');
      }
      slashes = 0;
    }
    out += c;
  }
  if (has_space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += EscapeArg(a);
  }
  return out;
}

}  // namespace quorvel
