// The request log: one line per request that reaches the route table,
//   [STATUS] METHOD PATH from PEER in DURATION
// written after the handler has returned.
#pragma once

#include <functional>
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
// status. The line itself is the same.
using RequestTest = std::function<bool(const http::Request&)>;
http::Handler Logger(http::Handler next, RequestTest tokenHolder);

// The decoded path as the log line shows it: control bytes (C0, DEL and the
// C1 range), bytes that are not UTF-8, the line and paragraph separators
// and the backslash itself are written as \xNN or \uNNNN, so no path can
// end the line, forge another one or send an escape sequence to a terminal.
// Everything else, spaces and non-ASCII letters included, stays as it is.
std::string LogSafe(std::string_view text);

}  // namespace quorvel
