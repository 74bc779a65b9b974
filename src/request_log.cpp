#include "request_log.h"

#include <chrono>
#include <string>

#include "duration.h"
#include "log.h"

namespace quorvel {

http::Handler Logger(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    statusResponseWriter wrappedWriter(w);
    next(wrappedWriter, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    QV_LOG("[" + std::to_string(wrappedWriter.statusCode) + "] " + r.method + " " + r.path +
           " from " + r.remote_addr + " in " +
           FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  };
}

}  // namespace quorvel
