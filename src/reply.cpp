/*
 * Builds the two reply forms handlers send, a JSON value or a plain-text error message, each
 * written with a trailing line feed.
 */
#include "reply.h"

#include <string>

namespace quorvel {

void writeJSON(http::ResponseWriter& w, const json::Value& v) {
  w.Header().Set("Content-Type", "application/json");
  std::string body = json::Encode(v);
  body += '\n';
  w.Write(body);
}

void writeError(http::ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier was meant for some other body, not this message, so it is removed.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

}  // namespace quorvel
