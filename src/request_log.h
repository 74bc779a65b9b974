// The request log: one line per request that reaches the route table,
//   [STATUS] METHOD PATH from PEER in DURATION
// written after the handler has returned.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"

namespace quorvel {

// A response writer that records the status code and passes everything on.
class statusResponseWriter final : public http::ResponseWriter {
 public:
  explicit statusResponseWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}
  http::Headers& Header() override { return wrapped_.Header(); }
  http::WriteResult Write(std::string_view bytes) override { return wrapped_.Write(bytes); }
  void WriteHeader(int status) override {
    statusCode = status;
    wrapped_.WriteHeader(status);
  }

  int statusCode = 200;

 private:
  http::ResponseWriter& wrapped_;
};

// Every line as the daemon's own: always written.
http::Handler Logger(http::Handler next);

// Tells the token holder's requests from the rest: a request for which
// `tokenHolder` is false gets its line through log::WriteFromOutsider
// (the log file's budget for clients without the token), whatever its
// status. Standard error gets the line itself; the log file a brief one,
// with the method and the path cut (BriefRequestLine).
using RequestTest = std::function<bool(const http::Request&)>;
http::Handler Logger(http::Handler next, RequestTest tokenHolder);

// The decoded path as the log line shows it: control bytes (C0, DEL and the
// C1 range), bytes that are not UTF-8, the line and paragraph separators
// and the backslash itself are written as \xNN or \uNNNN, so no path can
// end the line, forge another one or send an escape sequence to a terminal.
// Everything else, spaces and non-ASCII letters included, stays as it is.
std::string LogSafe(std::string_view text);

// The same, but only as much of it as fits in `max_bytes`, never ending
// inside an escape or a character; nullopt when the whole fits.
std::optional<std::string> LogSafePrefix(std::string_view text, std::size_t max_bytes);

// How much of a method and of a path an outsider's line in the log file
// shows, as written (escaped); a longer one is cut there and followed by
// its length, "... (8192 bytes)". Such a line is then at most about 400
// bytes, whatever the request.
constexpr std::size_t kBriefMethodBytes = 32;
constexpr std::size_t kBriefPathBytes = 200;

// The request line
//   [STATUS] METHOD PATH from PEER in DURATION
// in full (`brief` false), or with the method and the path cut as above.
std::string RequestLine(int status, std::string_view method, std::string_view path, std::string_view peer,
                        std::string_view duration, bool brief);

}  // namespace quorvel
