/*
 * Splits the volume off a Windows path lexically. Clean then rebuilds the rest from its elements.
 * Join and Dir both end in Clean.
 */
#include "winpath.h"

#include <vector>

namespace quorvel::winpath {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string_view VolumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return p.substr(0, 2);
  // UNC: \\server\share
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !IsSep(p[n])) ++n;
    // A share name must follow the server: "\\srv" alone has no volume, while "\\srv\sh\x" gives
    // "\\srv\sh".
    if (n + 1 < p.size() && !IsSep(p[n + 1])) {
      std::size_t m = n + 1;
      while (m < p.size() && !IsSep(p[m])) ++m;
      return p.substr(0, m);
    }
  }
  return {};
}

std::string Clean(std::string_view path) {
  std::string_view vol = VolumeName(path);
  std::string_view rest = path.substr(vol.size());
  bool rooted = !rest.empty() && IsSep(rest.front());
  std::vector<std::string_view> parts;
  std::size_t leading_dotdots = 0;  // ".." kept at the front of a relative path
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // Only a real element is cancelled. In a relative path, an uncancellable ".." is kept at the
      // front, so "..\a\..\.." gives "..\..". In a rooted path it is dropped.
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out(vol);
  for (char& c : out)
    if (c == '/') c = '\\';
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out.append(parts[k]);
  }
  // A bare volume such as "C:" stays as it is; only a wholly empty result becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined.append(e);
  }
  if (joined.empty()) return {};
  // Cleaning does not let a later rooted element restart the path: {"C:\a", "\b"} gives "C:\a\b".
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  std::string_view vol = VolumeName(path);
  std::size_t i = path.size();
  while (i > vol.size() && !IsSep(path[i - 1])) --i;
  // "C:\a.exe" leaves "\", which cleans to "\", giving "C:\". "a.exe" leaves "", which gives ".".
  std::string dir = Clean(path.substr(vol.size(), i - vol.size()));
  // A UNC volume with no element after it gives the volume itself. "C:a.exe" still gives "C:.".
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

}  // namespace quorvel::winpath
