/*
 * Decodes percent escapes and reduces a decoded path to the form the route table redirects to.
 * Canonical roots the path and collapses runs of slashes, then RemoveDotSegments applies the
 * standard's dot-segment steps on an input and an output buffer. Last, Canonical drops a trailing
 * slash the request did not end with.
 */
#include "path_model.h"

namespace quorvel::fuzz::path {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// RFC 3986 section 5.2.4, step by step on an input and an output buffer.
std::string RemoveDotSegments(std::string_view input) {
  std::string in(input), out;
  auto drop_last_segment = [&out] {
    auto slash = out.rfind('/');
    // With no slash in out, out is emptied. Otherwise everything from its last slash on goes, so
    // "/a/b" becomes "/a".
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (StartsWith(in, "../")) {  // A
      in.erase(0, 3);
    } else if (StartsWith(in, "./")) {
      in.erase(0, 2);
    } else if (StartsWith(in, "/./")) {  // B
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (StartsWith(in, "/../")) {  // C
      in.erase(0, 3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {  // D
      in.clear();
    } else {  // E: the first segment, with its leading '/', moves over
      // The search starts at 1 when in begins with '/', so the segment keeps its leading slash:
      // "/a/b" moves "/a" and leaves "/b".
      auto end = in.find('/', in[0] == '/' ? 1 : 0);
      if (end == std::string::npos) end = in.size();
      out += in.substr(0, end);
      in.erase(0, end);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
    } else if (i + 2 < escaped.size() && Hex(escaped[i + 1]) >= 0 && Hex(escaped[i + 2]) >= 0) {
      out += static_cast<char>(Hex(escaped[i + 1]) * 16 + Hex(escaped[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string Canonical(std::string_view decoded) {
  std::string rooted = "/";
  for (char c : decoded)
    if (c != '/' || rooted.back() != '/') rooted += c;
  std::string out = RemoveDotSegments(rooted);
  if (out.empty()) return "/";
  if (out.size() > 1 && out.back() == '/' && (decoded.empty() || decoded.back() != '/')) out.pop_back();
  return out;
}

}  // namespace quorvel::fuzz::path
