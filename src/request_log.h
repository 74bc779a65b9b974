// The request log: one line per request that reaches the route table,
//   [STATUS] METHOD PATH from PEER in DURATION
// written after the handler has returned.
#pragma once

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

http::Handler Logger(http::Handler next);

// The decoded path as the log line shows it: control bytes (C0, DEL and the
// C1 range), bytes that are not UTF-8, the line and paragraph separators
// and the backslash itself are written as \xNN or \uNNNN, so no path can
// end the line, forge another one or send an escape sequence to a terminal.
// Everything else, spaces and non-ASCII letters included, stays as it is.
std::string LogSafe(std::string_view text);

}  // namespace quorvel
