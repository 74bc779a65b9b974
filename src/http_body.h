// The body stream a handler reads its request's body from.
#pragma once

#include <optional>

#include "http.h"
#include "http_message.h"

namespace quorvel::http {

// Reads the rest of a body that has not arrived for a handler that may wait
// (on a worker): the session's own steps read it, on an I/O thread, through
// its one exception boundary, and tell the waiting handler how it ended.
class BodyWaiter {
 public:
  // Blocks until `parser` has its whole body (no error), the read failed or
  // the connection was closed (the error). Sends 100 Continue first when
  // the client waits for it.
  virtual boost::system::error_code AwaitBody(BodyParser& parser) = 0;

 protected:
  ~BodyWaiter() = default;
};

// What of a connection the body of its current request is read from.
struct BodySource {
  BodyWaiter& waiter;
  boost::beast::flat_buffer& buffer;
  // The head just read; the body reader takes it over.
  std::optional<HeadParser>& head;
  RequestFacts& facts;
};

// What is buffered is parsed at once; a body still on the wire is waited
// for, which only a worker may do (`may_wait`): a handler on an I/O or
// accept thread gets only what has arrived, since waiting there would stall
// every connection of that thread. A client waiting on
// "Expect: 100-continue" is told to go on only when the handler asks for
// the body.
class RequestBody final : public BodyReader {
 public:
  RequestBody(BodySource source, bool may_wait) : s_(source), may_wait_(may_wait) {}
  Result ReadAll(std::size_t limit) override;

 private:
  Result Failed(boost::system::error_code ec);

  BodySource s_;
  bool may_wait_;
  std::optional<BodyParser> parser_;
};

}  // namespace quorvel::http
