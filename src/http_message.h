// The HTTP layer's message code, apart from any socket: reading a request
// head into a Request, the framing rules Beast leaves to the server, the
// reply a handler builds, and the bytes that go out. Bytes in, bytes out,
// so tests and fuzz targets drive it directly.
#pragma once

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http.h"

namespace quorvel::http {

namespace bhttp = boost::beast::http;

// A body read into a string that grows with the bytes that arrive, never
// by the length the head announced: Beast's string_body reserves that
// length at the first body byte, so a request announcing 64 MiB and sending
// one byte would have the daemon commit 64 MiB. The parser's body_limit
// bounds what may arrive.
struct ArrivalBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      const std::size_t at = body_.size();
      // Amortised growth, by what arrived.
      body_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(body_.data() + at, n), buffers);
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A body that nobody reads, dropped as it is parsed: its bytes are counted
// against the parser's body_limit and stored nowhere.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

// A request head as parsed, without its body (read later, into another
// parser made from this one).
using HeadParser = bhttp::request_parser<bhttp::empty_body>;
// A request's body as a handler reads it, made from the head's parser.
using BodyParser = bhttp::request_parser<ArrivalBody>;
// A body dropped unread, made from the head's parser.
using DiscardParser = bhttp::request_parser<DiscardBody>;

// What the head reader and the body reader report of one request beyond
// the Request itself. Whether the connection carries another request is
// decided once, from these, when the reply is written (see Session).
struct RequestFacts {
  // From the head (ReadRequestHead).
  unsigned version = 11;
  bool client_keeps = true;      // the version and Connection fields let the connection go on
  bool framing_faulty = false;   // HTTP/1.0 with Transfer-Encoding: closed after the reply
  bool head_only = false;        // HEAD: the reply carries no body
  bool expect_continue = false;  // the client holds the body back until told
  // From the body reader, or the session skipping a body nobody read.
  bool continue_sent = false;
  bool body_taken = false;     // a handler has asked for the body
  bool request_whole = false;  // the request has been read to its last byte
};

// Whether the request line that `buffer` begins with (after the empty lines
// a client may send before a request) is longer than `limit`: known as soon
// as its end, or more bytes than the limit without one, has arrived.
bool RequestLineTooLong(const boost::beast::flat_buffer& buffer, std::size_t limit);

// Feeds the parser what `buffer` holds and consumes what it used. Returns
// need_more when the part being parsed (the head, or the whole message once
// the head is done) is not complete yet.
template <class Parser>
boost::system::error_code Feed(Parser& parser, boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  for (;;) {
    if (parser.is_done()) return {};
    if (buffer.size() == 0) return bhttp::error::need_more;
    bool had_head = parser.is_header_done();
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (!had_head && parser.is_header_done()) return {};
    if (used == 0) return bhttp::error::need_more;
  }
}

// Where the head in `buffer` ends (just past its empty line), or 0 while
// it has not. When the parser still asks for more of a head that has
// ended, it waits for bytes a malformed request line lacks (a version
// shorter than "HTTP/1.1"): the head is bad as it is, or too large when it
// ends past the limit.
std::size_t HeadEnd(const boost::beast::flat_buffer& buffer);

enum class HeadKind {
  kRequest,        // for a handler
  kServerOptions,  // "OPTIONS *": about the server itself, answered by the layer
  kBad,            // 400
};

// Reads a complete head into `request` (method, decoded path, raw query,
// header fields with the white space around their values removed) and
// `facts`. kBad for a target that is not a path (or "*" with another
// method than OPTIONS), a malformed escape in the path, or a
// Transfer-Encoding that does not end in one chunked coding: the length of
// such a body cannot be known, and taking it for none would serve its
// bytes as the next request.
HeadKind ReadRequestHead(const HeadParser& head, Request& request, RequestFacts& facts);

// The reply a handler builds. The whole body is buffered and sent when the
// handler returns; the header map is copied when the status is fixed, so
// later changes have no effect, as for a streamed reply.
class BufferedWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  WriteResult Write(std::string_view bytes) override;
  void WriteHeader(int status) override;

  int status() const { return status_ ? status_ : 200; }
  const Headers& sent_header() const { return status_ ? sent_header_ : header_; }
  std::string& body() { return body_; }

 private:
  Headers header_, sent_header_;
  int status_ = 0;
  std::string body_;
};

// The reply's bytes: the handler's status and header fields (but the
// framing ones, which are the layer's), a sniffed Content-Type for a body
// without one, Date, Connection as `keep_alive` says, Content-Length, and
// the body unless `head_only`.
std::string ReplyBytes(BufferedWriter& reply, unsigned version, bool keep_alive, bool head_only);

// The layer's own answer to a request it refuses ("400 Bad Request" and the
// like, as plain text), which ends the connection.
std::string RefusalBytes(int status);

inline constexpr std::string_view kContinueBytes = "HTTP/1.1 100 Continue\r\n\r\n";

// Date header value in the IMF-fixdate form, e.g. "Wed, 16 Dec 2026 11:32:34 GMT".
std::string HttpDate();

}  // namespace quorvel::http
