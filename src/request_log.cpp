#include "request_log.h"

#include <chrono>
#include <exception>
#include <string>

#include "duration.h"
#include "log.h"
#include "utf8.h"

namespace quorvel {

namespace {

// Escapes `text` into `out` as LogSafe says, up to `max_bytes` of output;
// returns whether all of it fitted.
bool Escape(std::string_view text, std::size_t max_bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // One unit at a time, and only whole: the cut never splits an escape
    // or a character.
    char unit[8];
    std::size_t len = 0, used = 1;
    // Printable ASCII except the backslash is the only case copied without a decode.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      unit[len++] = static_cast<char>(c);
    } else if (c == '\\') {
      unit[len++] = '\\';
      unit[len++] = '\\';
    } else {
      // A byte below 0x80 gets length 0, so C0 controls and DEL fall through to the \xNN branch;
      // e.g. a line feed becomes "\x0a".
      utf8::Decoded d = c >= 0x80 ? utf8::Decode(text, i) : utf8::Decoded{c, 0};
      // A valid character is kept byte for byte unless it is in the C1 range or is U+2028 or
      // U+2029; e.g. "é" (C3 A9) decodes to 0xE9 with length 2 and is copied.
      if (d.len > 0 && !(d.cp >= 0x80 && d.cp <= 0x9F) && d.cp != 0x2028 && d.cp != 0x2029) {
        for (std::size_t k = 0; k < d.len; ++k) unit[len++] = text[i + k];
        used = d.len;
      } else if (d.len > 0) {
        unit[len++] = '\\';
        unit[len++] = 'u';
        for (int shift = 12; shift >= 0; shift -= 4) unit[len++] = kHex[(d.cp >> shift) & 0xF];
        used = d.len;
      } else {
        // Reached for a byte that starts no valid UTF-8 sequence, and for C0 bytes and DEL; only
        // that one byte is consumed.
        unit[len++] = '\\';
        unit[len++] = 'x';
        unit[len++] = kHex[c >> 4];
        unit[len++] = kHex[c & 0xF];
      }
    }
    // The whole unit must fit; e.g. with a limit of 32 and 30 bytes written, "\x0a" (4 bytes) is
    // dropped and the output stops at 30.
    if (out.size() + len > max_bytes) return false;
    out.append(unit, len);
    i += used;
  }
  return true;
}

// `text` escaped, cut to `max_bytes` and followed by its length when longer.
void AppendBrief(std::string_view text, std::size_t max_bytes, std::string& out) {
  std::string part;
  part.reserve(max_bytes);
  const bool whole = Escape(text, max_bytes, part);
  out += part;
  // The count is of the raw input bytes, not of the escaped form.
  if (!whole) out += "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::string LogSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Escape(text, std::string::npos, out);
  return out;
}

std::optional<std::string> LogSafePrefix(std::string_view text, std::size_t max_bytes) {
  std::string out;
  // True from Escape means the whole text fitted, which is exactly when no prefix is returned.
  if (Escape(text, max_bytes, out)) return std::nullopt;
  return out;
}

std::string RequestLine(int status, std::string_view method, std::string_view path, std::string_view peer,
                        std::string_view duration, bool brief) {
  std::string line;
  // A size hint only; the duration and escapes are not counted, and the string grows past it when
  // needed.
  line.reserve(48 + (brief ? kBriefMethodBytes + kBriefPathBytes : method.size() + path.size()) + peer.size());
  line += '[';
  line += std::to_string(status);
  line += "] ";
  if (brief) {
    AppendBrief(method, kBriefMethodBytes, line);
  } else {
    line += method;
  }
  line += ' ';
  if (brief) {
    AppendBrief(path, kBriefPathBytes, line);
  } else {
    line += LogSafe(path);
  }
  line += " from ";
  line += peer;
  line += " in ";
  line += duration;
  return line;
}

http::Handler Logger(http::Handler next) { return Logger(std::move(next), nullptr); }

http::Handler Logger(http::Handler next, RequestTest tokenHolder) {
  return [next = std::move(next), tokenHolder = std::move(tokenHolder)](http::ResponseWriter& w,
                                                                         http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    // A handler that never calls WriteHeader leaves statusCode at 200, which is what the line then
    // shows.
    statusResponseWriter wrappedWriter(w);
    // A handler that throws is answered 500 by the HTTP layer, which ends
    // the connection: its line says so, then the fault goes on to the layer.
    std::exception_ptr fault;
    try {
      next(wrappedWriter, r);
    } catch (...) {
      wrappedWriter.statusCode = 500;
      fault = std::current_exception();
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string took = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    const int status = wrappedWriter.statusCode;
    // The one-argument Logger passes no test, so every request takes the first branch; a failed
    // test sends both the full and the brief line.
    if (!tokenHolder || tokenHolder(r)) {
      QV_LOG(RequestLine(status, r.method, r.path, r.remote_addr, took, false));
    } else {
      log::WriteFromOutsider(QV_LOG_HERE, RequestLine(status, r.method, r.path, r.remote_addr, took, false),
                             RequestLine(status, r.method, r.path, r.remote_addr, took, true), r.remote_addr);
    }
    // Rethrown only after the line is written, so a throwing handler is still logged.
    if (fault) std::rethrow_exception(fault);
  };
}

}  // namespace quorvel
