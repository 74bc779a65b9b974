// The two reply forms every handler uses.
#pragma once

#include <string_view>

#include "http.h"
#include "json.h"

namespace quorvel {

// Sets "Content-Type: application/json" and writes the compact JSON text of
// `v` and a line feed in one Write. Sets no status (so 200); a failed write
// is dropped.
void writeJSON(http::ResponseWriter& w, const json::Value& v);

// The plain-text error reply: drops any Content-Length, sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff", sends `status` through `w` itself (so a wrapping writer sees
// it) and writes `message` and a line feed. Other headers set earlier stay.
void writeError(http::ResponseWriter& w, std::string_view message, int status);

}  // namespace quorvel
