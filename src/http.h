// What the HTTP layer hands every handler: a response writer and the
// request. Route handlers, the token guard and the request log all have the
// one shape `Handler`, so each can wrap another without knowing of sockets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace quorvel::http {

// Header fields in arrival order. Names are matched without regard to ASCII
// case; a name may occur more than once.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

// The request body. A handler that wants it reads it whole, up to a bound
// of its own; a client waiting on "Expect: 100-continue" is told to go on
// only then.
class BodyReader {
 public:
  enum class Status { kOk, kTooLarge, kError };
  struct Result {
    Status status = Status::kOk;
    std::string data;
    std::string error;  // for kError
  };
  virtual ~BodyReader() = default;
  virtual Result ReadAll(std::size_t limit) = 0;
};

struct Request {
  std::string method;       // as received, e.g. "GET"
  std::string path;         // percent-decoded, without the query
  std::string raw_query;    // after '?', undecoded
  Headers header;
  std::string remote_addr;  // "127.0.0.1:54321"
  BodyReader* body = nullptr;
};

struct WriteResult {
  std::size_t n = 0;
  Error err;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header fields; changes after the status is sent have no effect.
  virtual Headers& Header() = 0;
  // Appends body bytes; the first Write sends status 200 when none was set.
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Sends the status code; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("Moved Permanently"), or empty.
std::string_view StatusText(int status);

// The content type the layer gives a body written without one: plain UTF-8
// text for text, "application/octet-stream" for bytes that are not.
std::string_view SniffContentType(std::string_view body);

}  // namespace quorvel::http
