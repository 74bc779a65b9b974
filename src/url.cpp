/*
 * Percent-decodes, canonicalises and re-escapes the path part of a request target, each function
 * working on its own with no shared state.
 */
#include "url.h"

#include <vector>

namespace quorvel::url {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more bytes, so a '%' in either of the last two places fails: "%4" has
    // size 2 and 0 + 2 >= 2.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The decoded byte is appended as it is, so "%2F" becomes '/' and "%00" becomes NUL.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." with nothing left to cancel is dropped, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out.append(part);
  }
  // Input of only separators, "." or cancelled elements, such as "a/..", gives "/" here, before
  // the trailing-slash step.
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high and then the low nibble, with uppercase digits: a space (0x20) gives "%20" and
      // 0xE9 gives "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quorvel::url
