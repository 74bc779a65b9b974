// The body stream a handler reads its request's body from.
#pragma once

#include <optional>

#include "http.h"
#include "http_message.h"
#include "http_socket.h"

namespace quorvel::http {

// What of a connection the body of its current request is read from.
struct BodySource {
  ConnectionSocket& socket;
  boost::beast::flat_buffer& buffer;
  // The head just read; the body reader takes it over.
  std::optional<HeadParser>& head;
  RequestFacts& facts;
};

// What is buffered is parsed at once; a body still on the wire is read
// asynchronously while the handler's thread waits for it, which only a
// worker may do (`may_wait`): a handler on an I/O or accept thread gets only
// what has arrived, since waiting there would stall every connection of
// that thread. A client waiting on "Expect: 100-continue" is told to go on
// only when the handler asks for the body.
class RequestBody final : public BodyReader {
 public:
  RequestBody(BodySource source, bool may_wait) : s_(source), may_wait_(may_wait) {}
  Result ReadAll(std::size_t limit) override;

 private:
  Result Failed(boost::system::error_code ec);
  // Waits for the rest of the body (after the interim reply, if one is due).
  Result Wait();

  BodySource s_;
  bool may_wait_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

}  // namespace quorvel::http
