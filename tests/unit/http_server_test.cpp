// The HTTP layer over real loopback sockets (an ephemeral port).
#include "http_server.h"
#include "http_listener.h"
#include "http_message.h"
#include "http_net.h"
#include "http_socket.h"
#include "log.h"
#include "wait_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class ServerFixture : public ::testing::Test {
 protected:
  void Serve(Handler h, std::function<void(ServerOptions&)> tune = {}) {
    ServerOptions o;
    o.port = 0;
    o.discard_limit = 1024;
    if (tune) tune(o);
    server_ = std::make_unique<Server>(o, std::move(h));
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); done_ = true; });
    for (int i = 0; i < 500 && server_->bound_port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(server_->bound_port(), 0);
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  tcp::socket Connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->bound_port()));
    return s;
  }
  static void Send(tcp::socket& s, const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }
  // Reads until `needle` has arrived `count` times, the peer closes, or 5 s pass.
  static std::string ReadUntil(tcp::socket& s, const std::string& needle, int count = 1) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + 5s;
    s.non_blocking(true);
    while (std::chrono::steady_clock::now() < end) {
      int seen = 0;
      for (auto p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++seen;
      if (!needle.empty() && seen >= count) break;
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  // Sends `bytes` while reading what comes back, on this one thread, until
  // `needle` has arrived, the peer ends the connection, or 5 s pass: a peer
  // that stops reading would hold a blocking send for good.
  static std::string SendWhileReading(tcp::socket& s, const std::string& bytes, const std::string& needle) {
    std::string out;
    std::size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + 5s;
    s.non_blocking(true);
    while (std::chrono::steady_clock::now() < end && out.find(needle) == std::string::npos) {
      bool idle = true;
      boost::system::error_code ec;
      if (sent < bytes.size()) {
        std::size_t n = s.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
        if (!ec && n > 0) {
          sent += n;
          idle = false;
        } else if (ec && ec != asio::error::would_block) {
          sent = bytes.size();  // the peer takes no more
        }
      }
      char buf[4096];
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (!ec) {
        out.append(buf, n);
        idle = false;
      } else if (ec != asio::error::would_block) {
        break;
      }
      if (idle) std::this_thread::sleep_for(1ms);
    }
    return out;
  }
  // Whether the peer ends the connection, within ReadUntil's 5 s, without
  // sending anything more. The last read does not block: a peer still open
  // then is reported, not waited for.
  static bool PeerClosed(tcp::socket& s) {
    std::string rest = ReadUntil(s, "");
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return rest.empty() && ec && ec != asio::error::would_block;
  }

  // Whether the peer has ended the connection, without waiting: what has
  // arrived is read and dropped, until the end (closed) or nothing more
  // (open).
  static bool ClosedNow(tcp::socket& s) {
    s.non_blocking(true);
    for (int i = 0; i < 100000; ++i) {
      char buf[65536];
      boost::system::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return false;
      if (ec) return true;
    }
    return false;
  }

  bool PortOpenAfterShutdown() {
    tcp::socket s(io_);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->bound_port()), ec);
    return !ec;
  }

  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error result_;
  std::atomic<bool> done_{false};
};

Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.body->ReadAll(16);
    if (body.status == BodyReader::Status::kTooLarge) {
      w.WriteHeader(413);
      w.Write("too large");
      return;
    }
    w.Write(r.method + " " + r.path + " q=" + r.raw_query + " from=" +
            r.remote_addr.substr(0, 9) + " body=" + body.data);
  };
}

TEST_F(ServerFixture, KeepAliveRequestsAreAnsweredInOrder) {
  Serve(Echo());
  auto s = Connect();
  // Pipelined: three requests in one write, HTTP/1.1 and a 1.0 keep-alive.
  Send(s,
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /b?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "PUT /%63 HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  std::string got = ReadUntil(s, "body=", 3);
  auto a = got.find("GET /a q= from=127.0.0.1 body=");
  auto b = got.find("POST /b q=x=1 from=127.0.0.1 body=abc");
  auto c = got.find("HTTP/1.0 200 OK");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(got.find("PUT /c q="), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: keep-alive"), std::string::npos) << "1.0 keep-alive is kept";
  // Still open for more.
  Send(s, "GET /d HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(s, "body=").find("GET /d"), std::string::npos);
}

TEST_F(ServerFixture, MalformedRequestsGet400AndNeverReachTheHandler) {
  std::atomic<int> calls{0};
  Serve([&](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("x");
  });
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      // One empty line before a request line is ignored; a second is not.
      "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n",
      // A version too short for the parser to judge, though the head has ended.
      "GET /a HT\r\n\r\n",
      // A body whose length cannot be known: taken for none, its bytes would
      // be served as the next request.
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \"chunked\"\r\n\r\n0\r\n\r\n",
  };
  for (const char* c : cases) {
    auto s = Connect();
    Send(s, c);
    std::string got = ReadUntil(s, "400 Bad Request\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c << "\n" << got;
    EXPECT_TRUE(PeerClosed(s)) << c;
  }
  EXPECT_EQ(calls.load(), 0);

  // The one empty line a client may send before a request (RFC 9112
  // section 2.2), as the first bytes and after a request.
  {
    auto s = Connect();
    Send(s, "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadUntil(s, "\r\n\r\nx", 2);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n", 1), std::string::npos) << got;
    EXPECT_EQ(calls.exchange(0), 2);
  }

  auto s = Connect();
  Send(s, "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  { std::string g = ReadUntil(s, "\r\n"); EXPECT_EQ(g.rfind("HTTP/1.1 431", 0), 0u) << g; }

  // OPTIONS * is the layer's own: 200, empty, no handler.
  auto o = Connect();
  Send(o, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntil(o, "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Length: 0"), std::string::npos) << got;
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerFixture, BodiesBoundedContinuedAndDiscarded) {
  Serve(Echo());
  // 100-continue: the interim reply comes when the handler reads.
  {
    auto s = Connect();
    Send(s, "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(ReadUntil(s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    Send(s, "hi");
    EXPECT_NE(ReadUntil(s, "body=hi").find("body=hi"), std::string::npos);
  }
  // Over the handler's bound, announced or chunked: 413, connection closed.
  {
    auto s = Connect();
    Send(s, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n");
    std::string got = ReadUntil(s, "too large");
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_TRUE(PeerClosed(s));
  }
  {
    auto s = Connect();
    Send(s, "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n");
    EXPECT_EQ(ReadUntil(s, "too large").rfind("HTTP/1.1 413", 0), 0u);
  }
  // Chunked within the bound.
  {
    auto s = Connect();
    Send(s, "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_NE(ReadUntil(s, "body=abc").find("body=abc"), std::string::npos);
  }
}

TEST_F(ServerFixture, UnreadBodyIsSkippedSoTheNextRequestParses) {
  Serve([](ResponseWriter& w, Request& r) { w.Write("path=" + r.path + ";"); });
  auto s = Connect();
  Send(s, "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nGET /x"
          "GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntil(s, "path=", 2);
  EXPECT_NE(got.find("path=/one;"), std::string::npos) << got;
  EXPECT_NE(got.find("path=/two;"), std::string::npos) << got;
  EXPECT_EQ(got.find("path=/x"), std::string::npos) << got;

  // A body over the discard bound closes the connection after the reply.
  auto big = Connect();
  Send(big, "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_NE(ReadUntil(big, "path=/one;").find("path=/one;"), std::string::npos);
  EXPECT_TRUE(PeerClosed(big));

  // Reply first: an unread body that has not arrived is not waited for.
  // The reply goes out at once and ends the connection, which then drops
  // what still comes, within the drain's bounds.
  auto unsent = Connect();
  Send(unsent, "POST /one HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
  std::string first = ReadUntil(unsent, "path=/one;");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u) << first;
  EXPECT_NE(first.find("Connection: close"), std::string::npos) << first;
  Send(unsent, "cde\r\n0\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(PeerClosed(unsent)) << "nothing after it is served";

  // An unread body the client holds back for 100-continue: no interim
  // reply, and the connection closes after the answer.
  auto held = Connect();
  Send(held, "POST /one HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string reply = ReadUntil(held, "path=/one;");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

TEST_F(ServerFixture, HeadAndSniffing) {
  Serve([](ResponseWriter& w, Request& r) {
    if (r.path == "/bin") {
      w.Write(std::string("\x01\x02", 2));
    } else if (r.path == "/empty") {
      w.WriteHeader(204);
    } else {
      w.Write("started");
    }
  });
  auto s = Connect();
  Send(s, "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /bin HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntil(s, "\x01\x02");
  auto second = got.find("HTTP/1.1 200 OK", 5);
  ASSERT_NE(second, std::string::npos) << got;
  std::string head = got.substr(0, second);
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("started"), std::string::npos) << "HEAD carries no body";
  EXPECT_NE(got.find("application/octet-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("Date: "), std::string::npos);
}

TEST_F(ServerFixture, BlockedHandlersDoNotStarveOthers) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++blocked;
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, 20s, [&] { return release; });
    }
    w.Write("done " + r.path);
  });
  std::vector<tcp::socket> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(Connect());
    Send(held.back(), "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 500 && blocked < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked.load(), 6);
  auto s = Connect();
  Send(s, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(s, "done /quick").find("done /quick"), std::string::npos);
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  for (auto& h : held) EXPECT_NE(ReadUntil(h, "done /block").find("done /block"), std::string::npos);
}

// The hostile case: hundreds of clients that send the head of a request and
// a byte of its body, then wait. Those with a plain body hold no thread at
// all; those waiting for 100-continue hold a worker each (the handler reads
// the body) up to the pool's bound. Neither delays a quick answer on another
// connection, and a shutdown still ends at its deadline.
TEST_F(ServerFixture, StalledBodyReadsNeverDelayQuickAnswersOrTheShutdown) {
  std::atomic<int> reading{0};
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/api/start") {
          ++reading;
          auto body = r.body->ReadAll(4096);
          w.Write(body.status == BodyReader::Status::kOk ? "started" : "read failed");
          return;
        }
        if (r.path == "/api/health") {
          w.Write("{\"http\":true,\"service\":true}\n");
          return;
        }
        w.WriteHeader(404);
        w.Write("404 page not found\n");
      },
      [](ServerOptions& o) {
        o.max_workers = 16;
        o.may_block = [](const Request& r) { return r.path == "/api/start"; };
      });
  const std::string head =
      "POST /api/start HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nContent-Length: 1000\r\n";
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < 240; ++i) {
    stalled.push_back(Connect());
    Send(stalled.back(), head + "\r\n{");
  }
  // One that finally sends the rest is served.
  Send(stalled[0], std::string(999, ' '));
  EXPECT_NE(ReadUntil(stalled[0], "started").find("started"), std::string::npos);
  reading = 0;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 60; ++i) {
    waiting.push_back(Connect());
    Send(waiting.back(), head + "Expect: 100-continue\r\n\r\n");
  }
  // The workers' handlers have asked for their bodies: 16 of the clients
  // (whichever connections were set up first) are told to go on.
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  auto told = [&] {
    std::size_t n = 0;
    for (auto& s : waiting) n += s.available() >= go_on.size();
    return n;
  };
  for (int i = 0; i < 500 && told() < 16; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(told(), 16u);
  for (auto& s : waiting) {
    if (s.available() >= go_on.size()) {
      EXPECT_EQ(ReadUntil(s, "\r\n\r\n"), go_on);
    }
  }
  for (auto& s : waiting) Send(s, "{");
  EXPECT_EQ(reading.load(), 16) << "only the handlers that wait for a body left on the wire run";
  EXPECT_LE(server_->worker_threads(), 16u);

  for (const char* path : {"/api/health", "/nowhere", "/api/health"}) {
    auto s = Connect();
    auto t0 = std::chrono::steady_clock::now();
    Send(s, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadUntil(s, "\r\n\r\n");
    EXPECT_TRUE(got.rfind("HTTP/1.1 200 OK", 0) == 0 || got.rfind("HTTP/1.1 404", 0) == 0) << path << got;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << path;
  }
  // The stalled bodies read ahead close at once; the handlers waiting for
  // theirs, and those queued for a worker, are told that none will come and
  // reply; then their connections' drains end.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(t0 + 4s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done_) << "serving ends once every connection is closed";
  EXPECT_TRUE(PeerClosed(stalled[1]));
  for (auto* s : {&waiting[0], &waiting[59]}) {
    std::string got = ReadUntil(*s, "read failed");
    EXPECT_NE(got.find("read failed"), std::string::npos) << got;
    EXPECT_TRUE(PeerClosed(*s));
  }
}

// Replies first go straight to the socket; one that does not fit waits for
// the client without holding the thread, and a long pipeline of requests
// that arrive together is answered whole and in order.
TEST_F(ServerFixture, SlowReadersAndLongPipelinesHoldNoThread) {
  Serve(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/big") {
          w.Write(std::string(256 * 1024, 'b'));
        } else {
          w.Write("n=" + r.raw_query + ";");
        }
      },
      [](ServerOptions& o) {
        o.io_threads = 1;
        o.may_block = [](const Request&) { return false; };
      });
  // Never reads: the replies pile up in its socket until writes would block.
  auto deaf = Connect();
  std::string big;
  for (int i = 0; i < 64; ++i) big += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  Send(deaf, big);
  std::this_thread::sleep_for(200ms);

  auto s = Connect();
  std::string pipeline;
  for (int i = 0; i < 100; ++i) pipeline += "GET /p?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  Send(s, pipeline);
  std::string got = ReadUntil(s, "n=99;");
  std::size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    auto next = got.find("n=" + std::to_string(i) + ";", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
}

// A handler the server was told never waits (every request without the
// token, in the daemon) is answered from its head and what has arrived with
// it: nothing is read ahead for it, and a body left on the wire is an error
// for it, never a wait on the I/O thread. The connection ends after the
// reply, since its request was not read whole.
TEST_F(ServerFixture, QuickHandlersNeverWaitForABody) {
  Serve(Echo(), [](ServerOptions& o) { o.may_block = [](const Request&) { return false; }; });
  for (const char* head : {"POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nab",
                           "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"}) {
    SCOPED_TRACE(head);
    auto s = Connect();
    Send(s, head);
    std::string got = ReadUntil(s, "body=");
    EXPECT_NE(got.find("body="), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(PeerClosed(s));
  }
  // One whose body has arrived whole gets it, and the connection goes on.
  auto s = Connect();
  Send(s, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntil(s, "GET /next");
  EXPECT_NE(got.find("body=abc"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /next"), std::string::npos) << got;
}

TEST_F(ServerFixture, ShutdownClosesIdleWaitsForBusyAndHonoursTheDeadline) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered = true;
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, 20s, [&] { return release; });
    }
    w.Write("ok");
  });
  auto idle = Connect();
  Send(idle, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadUntil(idle, "ok");
  auto busy = Connect();
  Send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);

  // The busy request holds the shutdown past a short deadline...
  auto t0 = std::chrono::steady_clock::now();
  Error e = server_->Shutdown(t0 + 300ms);
  EXPECT_TRUE(e.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(PeerClosed(idle)) << "idle keep-alive connections are closed";
  EXPECT_FALSE(PortOpenAfterShutdown());

  // ...and once it is answered, the shutdown completes, the connection
  // closing after its reply.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> hold(m);
    release = true;
    cv.notify_all();
  });
  EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + 10s).has_value());
  releaser.join();
  std::string got = ReadUntil(busy, "ok");
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  thread_.join();
  EXPECT_FALSE(result_.has_value()) << "serving ends with the closed result";
}

// A shutdown does not wait for connections whose request is done and that
// only wait on their client: those draining after a reply that did not wait
// for its body, and those between requests or in a head. It ends well
// before the drain's own second.
TEST_F(ServerFixture, ShutdownClosesConnectionsWhoseRequestIsDoneAtOnce) {
  Serve([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::vector<tcp::socket> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(Connect());
    Send(held.back(), "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_NE(ReadUntil(held.back(), "ok").find("Connection: close"), std::string::npos);
    held.push_back(Connect());
    Send(held.back(), "GET /a HTTP/1.1\r\nHost: x\r\n");
  }
  EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + 500ms).has_value());
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_OWN_OPERATOR_NEW 0
#endif
#endif
#if !defined(QUORVEL_OWN_OPERATOR_NEW) && !defined(_WIN32)
#define QUORVEL_OWN_OPERATOR_NEW 1
#endif
#if QUORVEL_OWN_OPERATOR_NEW
// Makes every allocation of a megabyte or more fail while armed: the way
// to have a body's growth fail with bad_alloc on the thread that reads it.
// (Not on Windows, where the C++ runtime is linked whole, nor under
// ThreadSanitizer, whose runtime defines operator new for good.)
std::atomic<bool> g_large_allocations_fail{false};
// The largest allocation since a test last set it to 0.
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace
}  // namespace quorvel::http

void* operator new(std::size_t n) {
  std::size_t largest = quorvel::http::g_largest_allocation.load(std::memory_order_relaxed);
  while (n > largest && !quorvel::http::g_largest_allocation.compare_exchange_weak(largest, n)) {
  }
  if (n >= (std::size_t{1} << 20) && quorvel::http::g_large_allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvel::http {
namespace {

// A fault while a body is read for its handler (its growth failing, on an
// I/O thread) ends that connection alone, and the handler waiting for the
// body is told: it once stayed blocked for good, and the stop with it.
TEST_F(ServerFixture, AFaultReadingABodyEndsItsConnectionAndFreesItsHandler) {
  std::atomic<int> outcome{-1};
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto body = r.body->ReadAll(8 << 20);
      outcome = static_cast<int>(body.status);
    }
    w.Write("ok");
  });
  const std::string body = std::string("200000\r\n") + std::string(0x200000, 'a') + "\r\n0\r\n\r\n";
  auto s = Connect();
  Send(s, "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
  g_large_allocations_fail = true;
  std::string got = SendWhileReading(s, body, "never");
  g_large_allocations_fail = false;
  EXPECT_TRUE(Eventually([&] { return outcome != -1; })) << "the handler is still waiting for its body";
  EXPECT_EQ(outcome.load(), static_cast<int>(BodyReader::Status::kError));
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
  // The server goes on serving, and stops promptly.
  auto next = Connect();
  Send(next, "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(next, "ok").find("\r\n\r\nok"), std::string::npos);
  EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

// Memory grows with what arrives, never with what a head announces: a
// handler's body announced at 64 MiB once had 64 MiB reserved at its first
// byte (on Windows, commit charge), and a body dropped unread up to 1 MiB.
TEST_F(ServerFixture, NothingIsReservedForWhatAHeadAnnounces) {
  std::atomic<int> read_ended{0};
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/read") {
          r.body->ReadAll(std::size_t{128} << 20);
          ++read_ended;
        }
        w.Write("ok");
      },
      [](ServerOptions& o) {
        o.discard_limit = 1 << 20;
        o.may_block = [](const Request& r) { return r.path == "/read"; };
      });
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      {"a handler's body announced at 64 MiB, 1 byte sent",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\na"},
      {"a body nobody reads announced at 1 MiB, 1 byte sent",
       "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\na"},
      {"the same, chunked", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000000\r\na"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int ended = read_ended;
    {
      auto s = Connect();
      g_largest_allocation = 0;
      Send(s, c.head);
      // Long enough for the byte to be read and handed on.
      std::this_thread::sleep_for(300ms);
      EXPECT_LT(g_largest_allocation.load(), std::size_t{1} << 20);
    }
    if (c.head.starts_with("POST /read")) {
      EXPECT_TRUE(Eventually([&] { return read_ended == ended + 1; })) << "the handler still waits";
    }
  }
}
#endif

TEST_F(ServerFixture, CloseBeforeServingAndBindFailure) {
  // A shutdown that comes first makes serving end at once, without error.
  Server early(ServerOptions{}, [](ResponseWriter&, Request&) {});
  early.Close();
  EXPECT_FALSE(early.ListenAndServe().has_value());

  Serve([](ResponseWriter& w, Request&) { w.Write("x"); });
  ServerOptions o;
  o.port = server_->bound_port();
  Server second(o, [](ResponseWriter&, Request&) {});
  Error e = second.ListenAndServe();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->text.rfind("listen tcp 127.0.0.1:" + std::to_string(o.port) + ": bind: ", 0), 0u)
      << e->text;
}

// Handlers waiting for a worker are bounded: past the line's bound a
// request is answered 503 at once, and the connection closes after it.
TEST_F(ServerFixture, FullWorkerLineGets503AtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  // The layer's own 503 goes through the wrapper the request log is.
  std::atomic<int> wrapped_503{0};
  Serve(
      [&](ResponseWriter& w, Request&) {
        ++entered;
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 20s, [&] { return release; });
        w.Write("done");
      },
      [&](ServerOptions& o) {
        o.max_workers = 1;
        o.max_queued = 2;
        o.wrap_own_reply = [&](Handler next) -> Handler {
          return [&, next](ResponseWriter& w, Request& r) {
            next(w, r);
            if (r.path == "/w") ++wrapped_503;
          };
        };
      });
  std::vector<tcp::socket> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(Connect());
    Send(served.back(), "GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i == 0) {
      for (int j = 0; j < 500 && entered == 0; ++j) std::this_thread::sleep_for(10ms);
    }
  }
  std::this_thread::sleep_for(100ms);
  auto late = Connect();
  Send(late, "GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntil(late, "Unavailable");
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
  EXPECT_TRUE(PeerClosed(late));
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(wrapped_503.load(), 1);
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  for (auto& s : served) EXPECT_NE(ReadUntil(s, "done").find("done"), std::string::npos);
  EXPECT_EQ(entered.load(), 3);
}

// Nothing read before a Close is handled after it: not a request waiting for
// a worker, nor one pipelined behind it in the buffer.
TEST_F(ServerFixture, NoRequestIsHandledAfterClose) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  Serve(
      [&](ResponseWriter& w, Request& r) {
        if (closed) ++after_close;
        if (r.path == "/block") {
          ++entered;
          std::unique_lock<std::mutex> lock(m);
          cv.wait_for(lock, 20s, [&] { return release; });
        }
        w.Write("done");
      },
      [](ServerOptions& o) { o.max_workers = 1; });
  auto blocker = Connect();
  Send(blocker, "GET /block HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && entered == 0; ++i) std::this_thread::sleep_for(10ms);
  auto queued = Connect();
  Send(queued, "GET /queued HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // read, and in line for the one worker
  server_->Close();
  closed = true;
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  thread_.join();
  EXPECT_EQ(after_close.load(), 0);
  EXPECT_TRUE(PeerClosed(queued));
}

// Accepting as the test directs (SetAcceptForTesting): the next connection
// taken can be held in the accept, on whichever accept thread took it, until
// released; while one is held, an accept on any other thread can be made to
// fail as if the listener had gone. It notes which threads accepted.
struct AcceptControl {
  std::mutex m;
  std::condition_variable cv;
  bool hold_next = false;
  bool holding = false;
  bool fail_others = false;
  int failures = 0;
  std::set<std::thread::id> threads;

  static std::uintptr_t Accept(std::uintptr_t listener, void* address, std::size_t& length, int& error);
  // Holds the next connection taken; true once an accept thread holds it.
  bool HoldNext(std::function<void()> connect) {
    {
      std::lock_guard<std::mutex> hold(m);
      hold_next = true;
    }
    connect();
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 5s, [&] { return holding; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(m);
    hold_next = holding = false;
    cv.notify_all();
  }
  // Releases what is held and forgets everything.
  void Reset() {
    std::lock_guard<std::mutex> hold(m);
    hold_next = holding = fail_others = false;
    failures = 0;
    threads.clear();
    cv.notify_all();
  }
  std::size_t Threads() {
    std::lock_guard<std::mutex> hold(m);
    return threads.size();
  }
  int Failures() {
    std::lock_guard<std::mutex> hold(m);
    return failures;
  }
};
AcceptControl accept_control;

std::uintptr_t AcceptControl::Accept(std::uintptr_t listener, void* address, std::size_t& length, int& error) {
  AcceptControl& c = accept_control;
  {
    std::lock_guard<std::mutex> hold(c.m);
    c.threads.insert(std::this_thread::get_id());
    if (c.holding && c.fail_others) {
      ++c.failures;
      error = asio::error::bad_descriptor;
      return 0;
    }
  }
  std::uintptr_t socket = AcceptConnection(listener, address, length, error);
  std::unique_lock<std::mutex> lock(c.m);
  if (error == 0 && c.hold_next && !c.holding) {
    c.holding = true;
    c.cv.notify_all();
    c.cv.wait_for(lock, 10s, [&] { return !c.holding; });
  }
  return socket;
}

// When accepting fails for good, the server closes every connection and
// ListenAndServe returns the accept error; a connection that another accept
// thread took just before, and registers only after the close, is closed
// too, and its request never reaches the handler.
TEST_F(ServerFixture, AConnectionTakenAsAcceptingFailsIsNeverServed) {
  SetAcceptForTesting(&AcceptControl::Accept);
  struct Restore {
    ~Restore() {
      accept_control.Reset();
      SetAcceptForTesting(nullptr);
    }
  } restore;
  std::atomic<int> late_handled{0};
  Serve([&](ResponseWriter& w, Request& r) {
    if (r.path == "/late") ++late_handled;
    w.Write("ok");
  });

  // A second accept thread: one starts when the waiting thread comes back
  // to find a connection queued that arrived while it was busy (here, held).
  std::vector<tcp::socket> idle;
  for (int round = 0; round < 50 && accept_control.Threads() < 2; ++round) {
    ASSERT_TRUE(accept_control.HoldNext([&] { idle.push_back(Connect()); }));
    idle.push_back(Connect());
    accept_control.Release();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(accept_control.Threads(), 2u) << "no second accept thread";

  // One accept thread holds the late connection, taken but not yet
  // registered, with its head half sent; the next accept, on another
  // thread, fails.
  {
    std::lock_guard<std::mutex> hold(accept_control.m);
    accept_control.fail_others = true;
  }
  tcp::socket late(io_);
  ASSERT_TRUE(accept_control.HoldNext([&] {
    late = Connect();
    Send(late, "GET /late HTTP/1.1\r\nHost: x\r\n");
  }));
  auto wake = Connect();  // wakes a waiting accept thread, if none is in an accept yet
  ASSERT_TRUE(Eventually([&] { return accept_control.Failures() > 0; }));
  // Close all has run: a connection registered before it is closed.
  EXPECT_TRUE(PeerClosed(idle.front()));

  // Registered after that, the late connection is closed too (a connection
  // kept then would wait for its client with nobody left to close it), and
  // the rest of its head, sent now, reaches no handler.
  accept_control.Release();
  EXPECT_TRUE(PeerClosed(late)) << "the late connection was kept after all were closed";
  boost::system::error_code ignored;
  asio::write(late, asio::buffer(std::string("\r\n")), ignored);
  ReadUntil(late, "ok");
  EXPECT_EQ(late_handled.load(), 0) << "its request reached the handler";
  ASSERT_TRUE(Eventually([&] { return done_.load(); })) << "serving did not end";
  thread_.join();
  ASSERT_TRUE(result_.has_value());
  // The address as asked for (port 0 here).
  EXPECT_EQ(result_->text,
            "accept tcp 127.0.0.1:0: " + ErrorText(asio::error::make_error_code(asio::error::bad_descriptor)));
}

// After its last reply a connection drains what the client still sends,
// but for a bounded time: a client that trickles bytes cannot keep it.
TEST_F(ServerFixture, ClosingDrainEndsInTime) {
  Serve([](ResponseWriter& w, Request&) { w.Write("x"); });
  auto s = Connect();
  Send(s, "GARBAGE\r\n\r\n");
  EXPECT_EQ(ReadUntil(s, "400 Bad Request\r\n").rfind("HTTP/1.1 400", 0), 0u);
  // The server has shut its sending side; it reads on until it closes,
  // and then the client's writes fail (reset).
  auto t0 = std::chrono::steady_clock::now();
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - t0 < 4s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer("x", 1), ec);
    ended = ec.failed();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "the drain never ended";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Closes while a composed write (a reply larger than the socket takes, to a
// client that does not read) and composed reads (a chunked body, one behind
// 100-continue) are in flight: every step after the close fails, none
// touches the closed socket, and serving ends.
TEST_F(ServerFixture, CloseWhileComposedWritesAndReadsAreInFlight) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> reading{0};
    Serve(
        [&](ResponseWriter& w, Request& r) {
          if (r.path == "/big") {
            w.Write(std::string(8 * 1024 * 1024, 'b'));
            return;
          }
          ++reading;
          auto body = r.body->ReadAll(1 << 20);
          w.Write(body.status == BodyReader::Status::kOk ? "read" : "failed");
        },
        [](ServerOptions& o) { o.may_block = [](const Request& r) { return r.path != "/big"; }; });
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(Connect());
      Send(clients.back(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
      clients.push_back(Connect());
      Send(clients.back(), "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
      clients.push_back(Connect());
      Send(clients.back(), "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n");
    }
    for (int i = 0; i < 500 && reading < 8; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(reading.load(), 8);
    std::this_thread::sleep_for(50ms);
    server_->Close();
    for (int i = 0; i < 1000 && !done_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done_) << "round " << round << ": serving never ended";
    thread_.join();
    EXPECT_FALSE(result_.has_value());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // Whatever was sent before the close, then the end.
      boost::system::error_code ec;
      std::vector<char> sink(1 << 16);
      clients[i].non_blocking(true);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        clients[i].read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block) {
          std::this_thread::sleep_for(5ms);
        } else if (ec) {
          break;
        }
      }
      EXPECT_TRUE(ec && ec != asio::error::would_block) << "round " << round << ", client " << i << ": not closed";
    }
    server_.reset();
    done_ = false;
  }
}

// The server object may go while it serves, even from inside one of its own
// handlers: serving ends, and the threads that still run keep what they use.
// RFC 9112 section 6.1: HTTP/1.0 with Transfer-Encoding is faulty framing.
// The request is read as chunked and answered, and the connection ends
// after the reply, keep-alive or not: what follows is never a request.
TEST_F(ServerFixture, ChunkedHttp10EndsTheConnectionAfterItsReply) {
  std::atomic<int> calls{0};
  Serve([&](ResponseWriter& w, Request& r) {
    ++calls;
    Echo()(w, r);
  });
  auto s = Connect();
  Send(s,
       "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntil(s, "body=abc");
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("keep-alive"), std::string::npos) << got;
  EXPECT_TRUE(PeerClosed(s));
  EXPECT_EQ(calls.load(), 1) << "nothing behind it is served";
}

// The parser takes a chunk-size line or a trailer only whole, and bounds
// neither: one sent without end once had the connection's buffer grow for
// as long as the client sent (418 MB from one connection). Past the
// buffer's bound the body is bad, whether the handler reads it or the
// layer skips it: the reply goes out and the connection closes.
TEST_F(ServerFixture, AChunkLineOrTrailerWithoutEndIsBounded) {
  Serve([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto body = r.body->ReadAll(16);
      w.Write(body.status == BodyReader::Status::kOk ? "read ok" : "read failed");
      return;
    }
    w.Write("skipped");
  });
  const std::string endless(1536 * 1024, 'a');
  const struct {
    const char* path;
    std::string body;
    const char* reply;
  } cases[] = {
      {"/read", "0\r\nX-Pad: " + endless, "read failed"},
      {"/read", "1;x=" + endless, "read failed"},
      {"/skip", "0\r\nX-Pad: " + endless, "skipped"},
      {"/skip", "1;x=" + endless, "skipped"},
  };
  for (const auto& c : cases) {
    auto s = Connect();
    Send(s, std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string got = SendWhileReading(s, c.body, c.reply);
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.path << " " << c.body.substr(0, 8) << ": " << got.substr(0, 200);
    EXPECT_TRUE(PeerClosed(s)) << c.path << " " << c.body.substr(0, 8);
  }
}

// The request line has a bound of its own (414), well below the head's
// (431): a long target is refused before its redirect could be built, and
// a Location past what a reply's field may hold once made the reply throw
// outside every catch, the client getting no answer at all.
TEST_F(ServerFixture, LongRequestLinesGet414) {
  const std::size_t kLineLimit = ServerOptions{}.request_line_limit;
  std::atomic<int> calls{0};
  Serve([&](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("x");
  });
  const std::string cases[] = {
      "GET //" + std::string(21845, '"') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /" + std::string(kLineLimit, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /" + std::string(kLineLimit, 'a'),  // no end yet: refused all the same
  };
  for (const auto& c : cases) {
    auto s = Connect();
    Send(s, c);
    std::string got = ReadUntil(s, "414 URI Too Long\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u) << c.substr(0, 30) << "\n" << got;
    EXPECT_TRUE(PeerClosed(s));
  }
  EXPECT_EQ(calls.load(), 0);
  // A request line at the bound is taken.
  auto s = Connect();
  Send(s, "GET /" + std::string(kLineLimit - 14, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadUntil(s, "\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// A fault in any step (the thread rule, a handler, a reply that cannot be
// built) ends that connection alone, with a log line: not the accept loop,
// which the first request is read on, nor the I/O thread. Nothing of the
// reply has gone then, so the client is answered 500 and the connection
// ends: a silent close made a client send the request again (its handler
// ran twice).
std::mutex lines_m;
std::vector<std::string> lines;

TEST_F(ServerFixture, AFaultInAnyStepEndsOnlyItsConnection) {
  log::SetSinkForTesting([](std::string_view line) {
    std::lock_guard<std::mutex> hold(lines_m);
    lines.emplace_back(line);
  });
  Serve(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/throw" || r.path == "/w/throw") throw std::runtime_error("handler fault");
        if (r.path == "/huge") w.Header().Set("X-Huge", std::string(70 * 1024, 'h'));
        w.Write("ok");
      },
      [](ServerOptions& o) {
        o.may_block = [](const Request& r) {
          if (r.path == "/rule") throw std::runtime_error("rule fault");
          return r.path == "/w/throw";
        };
      });
  for (const char* path : {"/rule", "/throw", "/huge", "/w/throw"}) {
    for (int i = 0; i < 3; ++i) {
      auto s = Connect();
      Send(s, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string got = ReadUntil(s, "500 Internal Server Error", 2);
      EXPECT_EQ(got.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << path << "\n" << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << path << "\n" << got;
      EXPECT_TRUE(PeerClosed(s)) << path;
      // The server goes on serving, on a new connection as before.
      auto next = Connect();
      Send(next, "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(ReadUntil(next, "ok").find("\r\n\r\nok"), std::string::npos) << "after " << path;
    }
  }
  log::SetSinkForTesting(nullptr);
  std::lock_guard<std::mutex> hold(lines_m);
  int panics = 0;
  for (const auto& l : lines) panics += l.find("http: panic serving 127.0.0.1:") != std::string::npos;
  EXPECT_EQ(panics, 12);
  // And a stop is prompt: no accept loop ended without its count.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(t0 + 5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Past the bound on connections, one that waits on its client is closed,
// the one that has waited longest, so a new client always gets in; a
// connection whose handler runs is never chosen, and the new one is closed
// only when no other can be. A table over what the other connections do.
TEST_F(ServerFixture, PastTheConnectionBoundOneThatWaitsOnItsClientGoes) {
  std::optional<Gate> gate;
  std::atomic<int> entered{0}, bigs{0};
  const std::string big(256 * 1024, 'b');
  const Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/w") {
      ++entered;
      gate->Wait();
    }
    if (r.path == "/big") {
      ++bigs;
      w.Write(big);
    }
    w.Write("ok");
  };
  const auto tune = [](ServerOptions& o) {
    o.max_connections = 4;
    o.preread_limit = 64;  // below discard_limit (1024), so a body can be between the two
    o.may_block = [](const Request& r) { return r.path == "/w"; };
  };
  // However a row ends (an assertion returns early), the handlers blocked
  // on the gate go on and the server's threads end before anything they
  // use goes: a row that failed once left a worker on a destroyed gate,
  // and the fixture's join waited for it for good.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finish{[this, &gate] {
    if (gate) gate->Open();
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }};
  std::string pipeline;
  for (int i = 0; i < 32; ++i) pipeline += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* others_do;
    std::string bytes;
    const char* reply;  // what each of them reads first, if anything
    bool late_served;
  } cases[] = {
      {"wait idle between requests", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "ok", true},
      {"never finish their heads", "GET /a HTTP/1.1\r\nHost: x\r\n", nullptr, true},
      {"never send a small body read before its handler",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", nullptr, true},
      {"never send a body between the two limits",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n", "ok", true},
      {"never send a chunked body", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "ok", true},
      {"never read their replies", pipeline, nullptr, true},
      {"run handlers", "GET /w HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.others_do);
    // A server of its own for each row, with none of the last row's
    // connections.
    if (server_) {
      server_->Close();
      thread_.join();
    }
    gate.emplace();
    entered = 0;
    bigs = 0;
    Serve(handler, tune);
    auto busy = Connect();
    Send(busy, "GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return entered == 1; }));
    std::vector<tcp::socket> others;
    for (int i = 0; i < 3; ++i) {
      others.push_back(Connect());
      Send(others.back(), c.bytes);
      if (c.reply) ReadUntil(others.back(), c.reply);
    }
    if (!c.late_served) {
      ASSERT_TRUE(Eventually([&] { return entered == 4; }));
    }
    // The pipelines' replies have filled their sockets: no more are made
    // (for a second: on a loaded machine a handler building its reply can
    // take hundreds of milliseconds, and while it runs it waits on nobody).
    ASSERT_TRUE(Eventually([&] {
      int made = bigs;
      std::this_thread::sleep_for(1s);
      return made == bigs;
    }));
    auto late = Connect();
    Send(late, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadUntil(late, "ok");
    if (c.late_served) {
      EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << "the new client gets in: " << got;
      EXPECT_TRUE(Eventually([&] {
        int gone = 0;
        for (auto& o : others) gone += ClosedNow(o);
        return gone >= 1;
      })) << "one of those that wait on their client goes";
    } else {
      EXPECT_TRUE(got.empty() && PeerClosed(late)) << "no other could be closed: " << got;
    }
    gate->Open();
    EXPECT_NE(ReadUntil(busy, "ok").find("\r\n\r\nok"), std::string::npos) << "the busy one is never chosen";
  }
}

// Connections that arrive at once from several threads, far past the
// bound: the bound holds exactly, as the registry counts them. Two choices
// made at once once picked the same connection (1,500 idle connections left
// 1,125 open at a bound of 1,024).
TEST_F(ServerFixture, TheBoundHoldsExactlyWhateverArrivesAtOnce) {
  constexpr std::size_t kBound = 64;
  Serve([](ResponseWriter& w, Request&) { w.Write("ok"); }, [](ServerOptions& o) { o.max_connections = kBound; });
  std::mutex m;
  std::vector<tcp::socket> all;
  std::vector<std::thread> openers;
  for (int t = 0; t < 6; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto s = Connect();
        std::lock_guard<std::mutex> hold(m);
        all.push_back(std::move(s));
      }
    });
  }
  for (auto& t : openers) t.join();
  auto open = [&] {
    std::size_t n = 0;
    for (auto& s : all) n += !ClosedNow(s);
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return open() == kBound; })) << open() << " open of " << all.size();
  // And it stays so: none more is closed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(open(), kBound);
}

// A restart right after traffic binds the port again at once, though the
// connections that the earlier server closed itself are still closing.
TEST_F(ServerFixture, RestartRightAfterTrafficListensAgain) {
  Serve([](ResponseWriter& w, Request&) { w.Write("ok"); });
  const auto port = server_->bound_port();
  for (int i = 0; i < 20; ++i) {
    auto s = Connect();
    // The server closes first: its side of each connection stays in TIME_WAIT.
    Send(s, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ReadUntil(s, "ok", 2);
    EXPECT_TRUE(PeerClosed(s));
  }
  server_->Close();
  thread_.join();
  ServerOptions o;
  o.port = port;
  server_ = std::make_unique<Server>(o, [](ResponseWriter& w, Request&) { w.Write("again"); });
  done_ = false;
  thread_ = std::thread([this] {
    result_ = server_->ListenAndServe();
    done_ = true;
  });
  ASSERT_TRUE(Eventually([&] { return server_->bound_port() != 0 || done_; }));
  if (done_) FAIL() << "listen failed: " << (result_ ? result_->text : "");
  ASSERT_EQ(server_->bound_port(), port);
  auto s = Connect();
  Send(s, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(s, "again").find("again"), std::string::npos);
}

// Past the bound, kept full by connections that never finish their heads,
// while other connections come and go: the server keeps answering a client
// that asks every 50 ms, and its shutdown returns. A connection that the
// bound looked at and that ended meanwhile once met its end under the
// registry's lock, whose teardown then waited on that lock for good: no
// accept, no teardown and no shutdown went on.
TEST_F(ServerFixture, ChurnPastTheBoundNeverWedgesTheServer) {
  constexpr int kBound = 16;
  const struct {
    const char* others_do;
    std::function<void(tcp::socket&)> act;  // on a new connection
    std::chrono::milliseconds hold;         // then kept open so long
  } cases[] = {
      {"short requests with Connection: close",
       [](tcp::socket& s) {
         Send(s, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         ReadUntil(s, "ok");
       },
       0ms},
      {"resets at once",
       [](tcp::socket& s) {
         s.set_option(asio::socket_base::linger(true, 0));
         Send(s, "GET /a HTTP/1.1\r\nHost: x\r\n");
       },
       0ms},
      {"replies whose drain ends by its timer",
       [](tcp::socket& s) {
         Send(s, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
         ReadUntil(s, "ok");
       },
       1100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.others_do);
    if (server_) {
      server_->Close();
      thread_.join();
    }
    Serve([](ResponseWriter& w, Request&) { w.Write("ok"); }, [](ServerOptions& o) { o.max_connections = kBound; });
    std::atomic<bool> quit{false};
    std::vector<std::thread> threads;
    // The bound stays full: heads never finished, opened again once closed.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        asio::io_context io;
        std::vector<tcp::socket> held;
        while (!quit) {
          std::erase_if(held, [](tcp::socket& s) { return ClosedNow(s); });
          while (held.size() < kBound / 2) {
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->bound_port()), ec);
            if (ec) break;
            asio::write(s, asio::buffer(std::string("GET /held HTTP/1.1\r\n")), ec);
            held.push_back(std::move(s));
          }
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        asio::io_context io;
        std::vector<std::pair<std::chrono::steady_clock::time_point, tcp::socket>> kept;
        while (!quit) {
          tcp::socket s(io);
          boost::system::error_code ec;
          s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->bound_port()), ec);
          if (ec) continue;
          try {
            c.act(s);
          } catch (const std::exception&) {
          }
          if (c.hold > 0ms) kept.emplace_back(std::chrono::steady_clock::now() + c.hold, std::move(s));
          std::erase_if(kept, [](auto& k) { return k.first < std::chrono::steady_clock::now(); });
        }
      });
    }
    int asked = 0, answered = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      auto s = Connect();
      Send(s, "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
      ++asked;
      answered += ReadUntil(s, "ok").find("\r\n\r\nok") != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    quit = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, asked);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(server_->Shutdown(t0 + 5s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

// What a shutdown does with what is left: the handlers under way, and those
// queued for a lock that another holds (the daemon's, which a control
// request holds), finish and have their replies sent before anything is
// cut; a handler waiting for a body that does not come is told at once, and
// its reply goes out too (it once held the stop to its deadline and then
// logged replies nobody got); connections that wait on their client before a
// handler or after their last reply close at once; a reply the client does
// not take gets a short grace. A table over what the other connections do.
TEST_F(ServerFixture, AShutdownLetsHandlersReplyAndClosesWhatOnlyWaits) {
  std::mutex daemon_lock;
  std::optional<Gate> held;  // open: the other holder has let go of the lock
  std::atomic<int> handled{0};
  const std::string big(4 << 20, 'b');
  const Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/locked") {
      held->Wait();
      std::lock_guard<std::mutex> hold(daemon_lock);
      ++handled;
    }
    if (r.path == "/big") w.Write(big);
    // A body that never comes: the shutdown ends the wait, and the reply
    // still goes out.
    if (r.path == "/body") r.body->ReadAll(1 << 20);
    w.Write("ok");
  };
  const auto tune = [](ServerOptions& o) {
    o.may_block = [](const Request& r) { return r.path == "/locked" || r.path == "/body"; };
    o.shutdown_reply_grace = 300ms;
  };
  const struct {
    const char* others_do;
    std::string bytes;
    bool replied;                  // each of them gets its whole reply
    std::chrono::milliseconds most;  // the shutdown takes at most this
  } cases[] = {
      {"wait for the lock held across the shutdown's start", "POST /locked HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       true, 2500ms},
      {"never send a small body", "POST /locked HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{", false, 1000ms},
      {"have handlers waiting for a chunked body never finished",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"lin", true, 2000ms},
      {"have handlers waiting for a body held back for 100-continue",
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\nExpect: 100-continue\r\n\r\n", true, 2000ms},
      {"have handlers waiting for a large body, part of it sent",
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'b'), true, 2000ms},
      {"never finish their heads", "GET /a HTTP/1.1\r\nHost: x\r\n", false, 1000ms},
      {"announce a body and never send it", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n", false,
       1000ms},
      {"never read their replies", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.others_do);
    if (server_) {
      server_->Close();
      thread_.join();
    }
    handled = 0;
    held.emplace();
    Serve(handler, tune);
    std::vector<tcp::socket> others;
    for (int i = 0; i < 8; ++i) {
      others.push_back(Connect());
      Send(others.back(), c.bytes);
    }
    std::this_thread::sleep_for(200ms);
    // The lock is let go of only once the shutdown has begun.
    std::thread releaser([&] {
      std::this_thread::sleep_for(300ms);
      held->Open();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(server_->Shutdown(t0 + 5s).has_value());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, c.most) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    releaser.join();
    for (auto& o : others) {
      std::string got = ReadUntil(o, "\r\n\r\nok");
      if (c.replied) {
        EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
        EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      }
    }
    if (c.replied && c.bytes.starts_with("POST /locked")) {
      EXPECT_EQ(handled.load(), 8);
    }
  }
}

// An accept that fails for that one connection (reset or aborted before it
// was taken) is skipped at once, with no line and no pause: each once cost
// a line and a pause doubling up to a second, so a client that reset its
// connections as it made them shut every other client out. Any other
// failure backs off and is logged once, not once a failure.
std::atomic<int> g_fail_accepts{0};
std::atomic<int> g_fail_code{0};
std::uintptr_t FailingAccept(std::uintptr_t listener, void* address, std::size_t& length, int& error) {
  std::uintptr_t socket = AcceptConnection(listener, address, length, error);
  if (error == 0 && g_fail_accepts.fetch_sub(1) > 0) {
    // The connection is taken and let go of, as if it had gone first.
    CloseSocket(socket);
    error = g_fail_code;
    return 0;
  }
  return socket;
}

TEST_F(ServerFixture, AcceptFailuresOfOneConnectionAreSkippedAtOnceOthersLoggedOnce) {
  SetAcceptForTesting(&FailingAccept);
  std::mutex& m = lines_m;
  log::SetSinkForTesting([](std::string_view line) {
    std::lock_guard<std::mutex> hold(lines_m);
    lines.emplace_back(line);
  });
  struct Restore {
    ~Restore() {
      SetAcceptForTesting(nullptr);
      log::SetSinkForTesting(nullptr);
      g_fail_accepts = 0;
    }
  } restore;
  const struct {
    const char* what;
    boost::system::error_code code;
    int failures;
    std::size_t lines;
  } cases[] = {
      {"reset", asio::error::connection_reset, 50, 0},
      {"aborted", asio::error::connection_aborted, 50, 0},
      {"not connected (Wine's reset)", asio::error::not_connected, 50, 0},
      {"no buffer space", asio::error::no_buffer_space, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (server_) {
      server_->Close();
      thread_.join();
    }
    Serve([](ResponseWriter& w, Request&) { w.Write("ok"); });
    {
      std::lock_guard<std::mutex> hold(m);
      lines.clear();
    }
    g_fail_code = c.code.value();
    g_fail_accepts = c.failures;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<tcp::socket> gone;
    for (int i = 0; i < c.failures; ++i) gone.push_back(Connect());
    // Every failure has been met (accept threads take connections side by
    // side, so which connection meets which is theirs to decide).
    ASSERT_TRUE(Eventually([] { return g_fail_accepts <= 0; }));
    auto s = Connect();
    Send(s, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadUntil(s, "ok");
    EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    // 50 pauses from 5 ms up to a second took 43 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::lock_guard<std::mutex> hold(m);
    std::size_t accept_lines = 0;
    for (const auto& l : lines) {
      if (l.find("Accept error") == std::string::npos) continue;
      ++accept_lines;
      EXPECT_NE(l.find("http: Accept error: " + ErrorText(c.code) + "; retrying in 5ms"), std::string::npos) << l;
    }
    EXPECT_EQ(accept_lines, c.lines);
  }
}

TEST(ServerLifetime, DestroyedFromItsOwnHandler) {
  ServerOptions o;
  o.port = 0;
  Server* server = nullptr;
  std::atomic<bool> destroyed{false};
  server = new Server(o, [&](ResponseWriter& w, Request&) {
    w.Write("bye");
    delete server;
    destroyed = true;
  });
  std::atomic<bool> served{false};
  Error result;
  std::thread serving([&, s = server] {
    result = s->ListenAndServe();
    served = true;
  });
  std::uint16_t port = 0;
  for (int i = 0; i < 500 && (port = server->bound_port()) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port, 0);
  asio::io_context io;
  tcp::socket c(io);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  serving.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(served.load());
  EXPECT_FALSE(result.has_value());
}

TEST(AcceptDelay, DoublesFromFiveMillisecondsToOneSecond) {
  using std::chrono::milliseconds;
  milliseconds d{0};
  std::vector<long> seen;
  for (int i = 0; i < 10; ++i) seen.push_back((d = NextAcceptDelay(d)).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

}  // namespace
}  // namespace quorvel::http
