#include "request_log.h"

#include <chrono>
#include <exception>
#include <string>

#include "duration.h"
#include "log.h"
#include "utf8.h"

namespace quorvel {

std::string LogSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    utf8::Decoded d = c >= 0x80 ? utf8::Decode(text, i) : utf8::Decoded{c, 0};
    if (d.len > 0 && !(d.cp >= 0x80 && d.cp <= 0x9F) && d.cp != 0x2028 && d.cp != 0x2029) {
      out.append(text.substr(i, d.len));
      i += d.len;
      continue;
    }
    if (d.len > 0) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.cp >> shift) & 0xF];
      i += d.len;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    }
  }
  return out;
}

http::Handler Logger(http::Handler next) { return Logger(std::move(next), nullptr); }

http::Handler Logger(http::Handler next, RequestTest tokenHolder) {
  return [next = std::move(next), tokenHolder = std::move(tokenHolder)](http::ResponseWriter& w,
                                                                         http::Request& r) {
    auto start = std::chrono::steady_clock::now();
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
    // Built in one string: every request writes a line.
    std::string line;
    line.reserve(48 + r.method.size() + r.path.size() + r.remote_addr.size());
    line += '[';
    line += std::to_string(wrappedWriter.statusCode);
    line += "] ";
    line += r.method;
    line += ' ';
    line += LogSafe(r.path);
    line += " from ";
    line += r.remote_addr;
    line += " in ";
    line += FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    if (!tokenHolder || tokenHolder(r)) {
      QV_LOG(line);
    } else {
      log::WriteFromOutsider(QV_LOG_HERE, line, r.remote_addr);
    }
    if (fault) std::rethrow_exception(fault);
  };
}

}  // namespace quorvel
