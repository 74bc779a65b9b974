// The request log's line for a request whose decoded path is the input
// (any bytes: the path is percent-decoded, so %0a, %1b or %ff reach the
// log as they are). The line, as the logger writes it, must be one line of
// valid UTF-8 without a control character (C0, DEL, C1) or a line or
// paragraph separator, and the path must be recoverable from it: undoing
// the escapes gives the input back, byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fake_writer.h"
#include "fuzz_check.h"
#include "http.h"
#include "log.h"
#include "request_log.h"
#include "utf8.h"

namespace {

using quorvel::fuzz::Check;

std::string g_line;  // the last line the logger wrote
int g_lines = 0;

void Capture(std::string_view line) {
  g_line.assign(line);
  ++g_lines;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the log writes lower-case digits only
}

// The log's escapes undone, written out here without the daemon's code:
// "\\" is a backslash, "\xNN" a byte, "\uNNNN" a code point in UTF-8;
// nullopt for a backslash that starts none of them.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char kind = s[i + 1];
    if (kind == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
    if (digits == 0 || i + 2 + digits > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      int d = HexValue(s[i + 2 + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    if (kind == 'x') {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
    i += 1 + digits;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::log::SetSinkForTesting(Capture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto logged = quorvel::Logger([](quorvel::http::ResponseWriter& w, quorvel::http::Request&) {
    w.WriteHeader(404);
  });
  quorvel::http::Request r = quorvel::testing::MakeRequest("GET", std::string(path));
  quorvel::testing::RecordingWriter w;
  g_lines = 0;
  logged(w, r);
  Check(g_lines == 1, "one log line per request");
  const std::string& line = g_line;
  quorvel::fuzz::Context() = "line: " + line;

  // One line: the line feed at its end is its only one, and no CR.
  Check(!line.empty() && line.back() == '\n', "the line ends with a line feed");
  std::string_view body(line.data(), line.size() - 1);
  for (std::size_t i = 0; i < body.size();) {
    auto d = quorvel::utf8::Decode(body, i);
    Check(d.len > 0, "the line is valid UTF-8");
    Check(d.cp >= 0x20 && d.cp != 0x7F && !(d.cp >= 0x80 && d.cp <= 0x9F), "no control character in the line");
    Check(d.cp != 0x2028 && d.cp != 0x2029, "no line or paragraph separator in the line");
    i += d.len;
  }

  // Its shape: "<date> <time> request_log.cpp:N: [404] GET <path> from
  // 127.0.0.1:50000 in <duration>"; the path sits between the method and
  // the last " from " (a path may hold " from " itself).
  const std::string_view kBefore = ": [404] GET ";
  auto start = body.find(kBefore);
  Check(start != std::string_view::npos, "the line shows status and method");
  auto from = body.rfind(" from 127.0.0.1:50000 in ");
  Check(from != std::string_view::npos && from >= start + kBefore.size(), "the line shows the peer and time");
  std::string_view shown = body.substr(start + kBefore.size(), from - start - kBefore.size());
  auto back = Unescape(shown);
  Check(back.has_value(), "every backslash in the path starts an escape");
  Check(*back == path, "the path is recovered from the line byte for byte");
  // And the escape alone, as the line shows it.
  Check(quorvel::LogSafe(path) == shown, "the line shows LogSafe's text");
  return 0;
}
