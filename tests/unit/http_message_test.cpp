// The HTTP layer's message code, without sockets: which heads it takes,
// and the bytes of the replies it builds.
#include "http_message.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quorvel::http {
namespace {

// Parses `head` (a whole request head) and reads it as the session does.
HeadKind Read(const std::string& head, Request& r, RequestFacts& ex) {
  HeadParser p;
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  EXPECT_FALSE(ec) << head << ": " << ec.message();
  EXPECT_TRUE(p.is_header_done()) << head;
  return ReadRequestHead(p, r, ex);
}

// (Beast itself refuses a field after a chunked one, and one beside
// Content-Length once chunked: those never reach this rule.)
TEST(HttpMessage, TransferEncodingMustEndInOneChunked) {
  const struct {
    const char* fields;
    bool taken;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: CHUNKED\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: , chunked ,\r\n", true},  // empty list elements count for nothing
      {"Transfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
      {"Transfer-Encoding: \"chunked\"\r\n", false},
      {"Transfer-Encoding: chunked;q=1\r\n", false},
      {"Transfer-Encoding: \r\n", false},
      {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", false},
      {"Content-Length: 3\r\n", true},
  };
  for (const auto& c : cases) {
    Request r;
    RequestFacts ex;
    EXPECT_EQ(Read(std::string("POST /a HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n", r, ex),
              c.taken ? HeadKind::kRequest : HeadKind::kBad)
        << c.fields;
  }
}

// Every Connection line counts, whichever comes first.
TEST(HttpMessage, KeepAliveReadsEveryConnectionField) {
  const struct {
    const char* head;
    bool keep_alive;
  } cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nConnection: upgrade\r\nConnection: close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: keep-1.1\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    Request r;
    RequestFacts ex;
    ASSERT_EQ(Read(c.head, r, ex), HeadKind::kRequest) << c.head;
    EXPECT_EQ(ex.client_keeps, c.keep_alive) << c.head;
    EXPECT_FALSE(ex.framing_faulty) << c.head;
  }
}

// RFC 9112 section 6.1: Transfer-Encoding in HTTP/1.0 is faulty framing,
// whatever else the head says; the request is taken, the connection is not
// kept after it.
TEST(HttpMessage, TransferEncodingInHttp10IsFaultyFraming) {
  const struct {
    const char* head;
    bool faulty;
  } cases[] = {
      {"POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n", true},
      {"POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"POST /a HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    Request r;
    RequestFacts ex;
    ASSERT_EQ(Read(c.head, r, ex), HeadKind::kRequest) << c.head;
    EXPECT_EQ(ex.framing_faulty, c.faulty) << c.head;
  }
}

// The request line is bounded by itself, as soon as its end (or more bytes
// than the bound without one) is there.
TEST(HttpMessage, RequestLineBound) {
  constexpr std::size_t kRequestLineLimit = 8 * 1024;
  const std::string at_limit = "GET /" + std::string(kRequestLineLimit - 14, 'a') + " HTTP/1.1";
  ASSERT_EQ(at_limit.size(), kRequestLineLimit);
  const struct {
    std::string bytes;
    bool too_long;
  } cases[] = {
      {at_limit + "\r\nHost: x\r\n\r\n", false},
      {at_limit + "a\r\n", true},
      {at_limit + "\n", false},
      {"\r\n\r\n" + at_limit + "\r\n", false},  // the empty lines before it do not count
      {at_limit, false},                              // its end may still come
      {at_limit + "a", true},                         // more than the bound, no end yet
      {"GET / HTTP/1.1\r\nX: " + std::string(2 * kRequestLineLimit, 'b') + "\r\n", false},
  };
  for (const auto& c : cases) {
    boost::beast::flat_buffer b;
    b.commit(boost::asio::buffer_copy(b.prepare(c.bytes.size()), boost::asio::buffer(c.bytes)));
    EXPECT_EQ(RequestLineTooLong(b, kRequestLineLimit), c.too_long) << c.bytes.substr(0, 20) << "... (" << c.bytes.size() << ")";
  }
}

TEST(HttpMessage, HeadIsReadIntoTheRequest) {
  Request r;
  RequestFacts ex;
  ASSERT_EQ(Read("HEAD /a%20b?x=%41 HTTP/1.0\r\nX-Token:  t \r\nExpect: 100-continue\r\n\r\n", r, ex),
            HeadKind::kRequest);
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.path, "/a b");
  EXPECT_EQ(r.raw_query, "x=%41");
  EXPECT_EQ(r.header.Get("x-token"), "t");
  EXPECT_EQ(ex.version, 10u);
  EXPECT_TRUE(ex.head_only);
  EXPECT_FALSE(ex.client_keeps) << "HTTP/1.0 without keep-alive";
  EXPECT_FALSE(ex.expect_continue) << "100-continue is HTTP/1.1's";

  Request o;
  EXPECT_EQ(Read("OPTIONS * HTTP/1.1\r\n\r\n", o, ex), HeadKind::kServerOptions);
  EXPECT_EQ(Read("GET * HTTP/1.1\r\n\r\n", o, ex), HeadKind::kBad);
  EXPECT_EQ(Read("GET /%zz HTTP/1.1\r\n\r\n", o, ex), HeadKind::kBad);
  Request abs;
  EXPECT_EQ(Read("GET http://h/p?q HTTP/1.1\r\n\r\n", abs, ex), HeadKind::kRequest);
  EXPECT_EQ(abs.path, "/p");
  EXPECT_EQ(abs.raw_query, "q");
}

TEST(HttpMessage, WhereAHeadEnds) {
  boost::beast::flat_buffer b;
  auto put = [&](const std::string& s) {
    b.consume(b.size());
    b.commit(boost::asio::buffer_copy(b.prepare(s.size()), boost::asio::buffer(s)));
  };
  put("GET /a HT\r\n\r\n");
  HeadParser p;
  EXPECT_EQ(Feed(p, b), bhttp::error::need_more) << "the parser waits for a version";
  EXPECT_EQ(HeadEnd(b), 13u);
  put("GET /a HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(HeadEnd(b), 0u);
}

TEST(HttpMessage, ReplyBytes) {
  BufferedWriter w;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", "99");  // the layer's own framing wins
  w.Write("{\"http\":true,\"service\":true}\n");
  std::string got = ReplyBytes(w, 11, true, false);
  std::regex want(
      "HTTP/1\\.1 200 OK\r\nContent-Type: application/json\r\n"
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n"
      "Content-Length: 29\r\n\r\n\\{\"http\":true,\"service\":true\\}\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;

  BufferedWriter head;
  head.Write("started");
  got = ReplyBytes(head, 10, false, /*head_only=*/true);
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 7\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("started"), std::string::npos) << "a HEAD reply has no body";

  EXPECT_EQ(RefusalBytes(400),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 15\r\n\r\n400 Bad Request");
  EXPECT_EQ(RefusalBytes(503).substr(0, 36), "HTTP/1.1 503 Service Unavailable\r\nCo");
}

}  // namespace
}  // namespace quorvel::http
