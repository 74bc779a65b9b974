// A response writer that keeps what a handler wrote, for handler tests
// without a socket.
#pragma once

#include <string>

#include "http.h"

namespace quorvel::testing {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header; }
  http::WriteResult Write(std::string_view bytes) override {
    if (!status) WriteHeader(200);
    body.append(bytes);
    return {bytes.size(), {}};
  }
  void WriteHeader(int code) override {
    ++write_header_calls;
    if (!status) status = code;
  }

  http::Headers header;
  int status = 0;
  int write_header_calls = 0;
  std::string body;
};

inline http::Request MakeRequest(std::string method, std::string path, std::string query = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.remote_addr = "127.0.0.1:50000";
  return r;
}

}  // namespace quorvel::testing
