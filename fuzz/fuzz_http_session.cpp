// The HTTP layer fed raw bytes: one loopback connection per input to a real
// http::Server (port 0), the input written whole, then the sending side
// shut. What the server does is checked against a model built from Beast's
// parser over the same bytes: which requests reach the handler, in order,
// with which method, path and body; which replies come back, in order; and
// that the server ends the connection by itself.
//
// Written against the server's public interface only (ServerOptions,
// Server, Handler, Request, BodyReader), so that changes inside the
// session code need no change here; a change of the documented behaviour
// (limits, when a connection is closed) needs one in Model() below.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "http.h"
#include "http_server.h"
#include "url.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using quorvel::fuzz::Check;

constexpr std::size_t kHeaderLimit = 2048;   // small, so fuzzed inputs reach it
constexpr std::size_t kDiscardLimit = 256;
constexpr std::size_t kPreReadLimit = 64;     // smaller than the discard bound, so both rules show
constexpr std::size_t kBodyLimit = 128;      // what the handler reads at most
constexpr auto kConnectionBound = std::chrono::seconds(10);
constexpr int kHeaderRefused = -1;  // the layer's status for a bad header block: 400 or 431

enum class BodyOutcome { kSkipped, kOk, kTooLarge, kError };

struct Seen {
  std::string method, path;
  BodyOutcome body = BodyOutcome::kSkipped;
  std::string data;
};

std::mutex g_lock;
std::vector<Seen> g_seen;  // under g_lock

int StatusFor(BodyOutcome b) {
  switch (b) {
    case BodyOutcome::kTooLarge: return 413;
    case BodyOutcome::kError: return 400;
    default: return 200;
  }
}

// Reads the body unless the request carries X-Skip; answers with the
// request's number on this connection, so order is visible in the replies.
void Handle(quorvel::http::ResponseWriter& w, quorvel::http::Request& r) {
  Seen s{r.method, r.path, BodyOutcome::kSkipped, {}};
  if (!r.header.Has("X-Skip")) {
    auto got = r.body->ReadAll(kBodyLimit);
    using St = quorvel::http::BodyReader::Status;
    s.body = got.status == St::kOk ? BodyOutcome::kOk
             : got.status == St::kTooLarge ? BodyOutcome::kTooLarge
                                           : BodyOutcome::kError;
    s.data = std::move(got.data);
  }
  std::size_t index;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    index = g_seen.size();
    g_seen.push_back(s);
  }
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(StatusFor(s.body));
  w.Write("#" + std::to_string(index));
}

quorvel::http::Server* g_server;

// What the server should do with the input, request by request.
struct Expected {
  std::vector<Seen> calls;
  // Final replies in order: the request number for handled ones, -1 for
  // one the layer answers itself (OPTIONS *, 400, 431).
  std::vector<int> replies;
  std::vector<bool> head;  // per reply: to a HEAD request (no body)
  std::vector<int> layer_status;  // per reply: the status when the layer answers
  std::vector<bool> continue_allowed;  // per reply: a 100 Continue may come first
  std::string why;  // the parse error that ends the model, for the report
  bool last_optional = false;  // the last reply may be missing
  // A request that asked for the close, read whole, is followed by more
  // bytes. The server closes at once when it has none of them buffered,
  // so a reset may cut the replies short: then only a prefix is checked.
  bool reset_may_cut = false;
  bool ambiguous = false;  // what the server does depends on how the bytes arrive
};

// The path the handler should see for a request target (origin-form
// "/p?q" or absolute-form "http://host/p?q"); nullopt when the layer
// refuses the target with 400.
std::optional<std::string> PathOf(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return std::string("/");
    target = rest.substr(slash);
    if (target.front() == '?') return std::string("/");
  }
  return quorvel::url::DecodePath(target.substr(0, target.find('?')));
}

// Feeds `parser` from `in` at `at`, all of it at once, then the end of the
// stream; returns the error (empty when the message is complete).
template <class Parser>
beast::error_code Feed(Parser& parser, std::string_view in, std::size_t& at, bool header_only) {
  beast::error_code ec;
  for (;;) {
    if (header_only ? parser.is_header_done() : parser.is_done()) return {};
    std::size_t n = 0;
    if (at < in.size()) {
      n = parser.put(boost::asio::buffer(in.data() + at, in.size() - at), ec);
      at += n;
      if (ec && ec != bhttp::error::need_more) return ec;
      ec = {};
    }
    if (n == 0) {
      // Beast wants more than the input holds: the client has ended.
      parser.put_eof(ec);
      return ec;
    }
  }
}

Expected Model(std::string_view in) {
  Expected e;
  std::size_t at = 0;
  for (;;) {
    if (at >= in.size()) return e;  // the client ended between requests
    bhttp::request_parser<bhttp::empty_body> header;
    header.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    header.body_limit((std::numeric_limits<std::uint64_t>::max)());
    header.eager(false);
    const std::size_t start = at;
    beast::error_code ec = Feed(header, in, at, /*header_only=*/true);
    // Beast counts the request line against the header limit in some
    // reads and not in others, so a header block between the limit and
    // twice that may pass or get 431 depending on how the bytes arrived
    // (never more than twice the limit). Such an input shows nothing.
    // An unfinished block counts with all the bytes there are.
    auto end = in.find("\r\n\r\n", start);
    std::size_t block = (end == std::string_view::npos ? in.size() : end + 4) - start;
    if (block + 128 > kHeaderLimit && block <= 2 * kHeaderLimit + 4) {
      e.ambiguous = true;
      return e;
    }
    if (ec || !header.is_header_done()) {
      // A request cut off by the end of the input gets no reply.
      bool cut = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream;
      if (ec && !cut) {
        e.why = ec.message();
        // Read piecemeal, Beast may take a bad request line or header
        // block that it would refuse seen whole for one still arriving
        // (it stops looking at bytes it has judged incomplete), and the
        // client's end then closes it without a reply. Either way it never
        // reaches a handler and nothing after it is read.
        e.last_optional = true;
        e.replies.push_back(-1);
        e.head.push_back(false);
        // 400 or 431: which fault Beast meets first in a bad header block
        // that is also too long depends on how the bytes arrived.
        e.layer_status.push_back(kHeaderRefused);
        e.continue_allowed.push_back(false);
      }
      return e;
    }
    auto& h = header.get();
    bool keep_alive = h.keep_alive();
    const bool client_close = !keep_alive;
    // The end after a request read whole.
    auto whole_end = [&] {
      if (client_close && at < in.size()) e.reset_may_cut = true;
      return e;
    };
    bool is_head = h.method() == bhttp::verb::head;
    std::string_view target = h.target();
    std::string method(h.method_string());
    std::string expect(h[bhttp::field::expect]);
    while (!expect.empty() && (expect.back() == ' ' || expect.back() == '\t')) expect.pop_back();
    while (!expect.empty() && (expect.front() == ' ' || expect.front() == '\t')) expect.erase(0, 1);
    bool expect_continue = h.version() >= 11 && beast::iequals(expect, "100-continue");
    auto layer_reply = [&](int status, bool head) {
      e.replies.push_back(-1);
      e.head.push_back(head);
      e.layer_status.push_back(status);
      e.continue_allowed.push_back(false);
    };
    if (target == "*") {
      if (method != "OPTIONS") {
        layer_reply(400, false);
        return e;
      }
      // Answered without a handler; an unread body is handled as below.
      layer_reply(200, false);
    } else {
      std::optional<std::string> path = PathOf(target);
      if (!path) {
        layer_reply(400, false);
        return e;
      }
      // A small body announced by length, not held back for 100-continue,
      // is read before the handler runs: cut off by the end of the input,
      // the request never reaches the handler and gets no reply.
      auto announced_body = header.content_length();
      if (!header.is_done() && announced_body && !expect_continue &&
          *announced_body <= std::min(kPreReadLimit, kDiscardLimit) &&
          in.size() - at < *announced_body)
        return e;
      Seen s{method, *path, BodyOutcome::kSkipped, {}};
      bool reads = true;
      for (const auto& f : h)
        if (beast::iequals(f.name_string(), "X-Skip")) reads = false;
      if (reads) {
        auto announced = header.content_length();
        if (announced && *announced > kBodyLimit) {
          s.body = BodyOutcome::kTooLarge;
          keep_alive = false;
        } else if (header.is_done()) {
          s.body = BodyOutcome::kOk;
        } else {
          bhttp::request_parser<bhttp::string_body> body(std::move(header));
          body.body_limit(kBodyLimit);
          beast::error_code bec = Feed(body, in, at, /*header_only=*/false);
          if (bec == bhttp::error::body_limit) {
            s.body = BodyOutcome::kTooLarge;
            keep_alive = false;
          } else if (bec) {
            s.body = BodyOutcome::kError;
            keep_alive = false;
          } else {
            s.body = BodyOutcome::kOk;
            s.data = body.release().body();
          }
        }
      }
      e.calls.push_back(s);
      e.replies.push_back(static_cast<int>(e.calls.size() - 1));
      e.head.push_back(is_head);
      e.layer_status.push_back(0);
      e.continue_allowed.push_back(reads && expect_continue);
      if (reads) {
        if (!keep_alive) return s.body == BodyOutcome::kOk ? whole_end() : e;
        continue;
      }
    }
    // The client waits for a 100 Continue that never comes: the end.
    if (!header.is_done() && expect_continue) return e;
    // A body nobody read: skipped within the discard bound, else the end.
    if (!header.is_done()) {
      auto announced = header.content_length();
      if (announced && *announced > kDiscardLimit) return e;
      bhttp::request_parser<bhttp::string_body> discard(std::move(header));
      discard.body_limit(kDiscardLimit);
      if (Feed(discard, in, at, /*header_only=*/false)) return e;
    }
    if (!keep_alive) return whole_end();
  }
}

// Writes the input, shuts the sending side and reads until the server
// closes; false when that takes longer than the bound.
std::string g_end;  // how the last exchange ended, for the report

bool Exchange(std::string_view in, std::string& out) {
  g_end = "closed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_server->bound_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Hundreds of connections a second use up the local ports while closed
  // ones wait out TIME_WAIT; a busy moment is waited out, briefly.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Check(fd >= 0, "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    Check(errno == EADDRNOTAVAIL, "connect");
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Check(fd >= 0, "connect: no local port free for 5 s");
  // The client's close resets the connection (after the server has ended
  // it), so neither end keeps it in TIME_WAIT.
  linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  auto end = std::chrono::steady_clock::now() + kConnectionBound;
  std::size_t sent = 0;
  bool write_open = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return false;
    }
    if (write_open && sent == in.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[8192];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) g_end = std::string("reset: ") + std::strerror(errno);
      if (n <= 0) break;  // closed (or reset after unread input)
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        write_open = false;  // the server closed first
      } else {
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::http::ServerOptions o;
  o.port = 0;
  o.header_limit = kHeaderLimit;
  o.discard_limit = kDiscardLimit;
  o.preread_limit = kPreReadLimit;
  g_server = new quorvel::http::Server(o, Handle);
  // Serves for the whole fuzzing run; the process ends without joining it.
  std::thread([] { (void)g_server->ListenAndServe(); }).detach();
  for (int i = 0; i < 1000 && g_server->bound_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Check(g_server->bound_port() != 0, "the server listens");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_seen.clear();
  }
  std::string out;
  Check(Exchange(in, out), "the server ends the connection by itself");
  std::vector<Seen> seen;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    seen.swap(g_seen);
  }
  Expected want = Model(in);
  if (want.ambiguous) return 0;
  std::string& context = quorvel::fuzz::Context();
  context = "connection " + g_end + "; " + std::to_string(out.size()) + " bytes of replies:\n";
  for (unsigned char c : out.substr(0, 2000)) {
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      context += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      context += hex;
    }
  }
  context += "\nexpected replies (" + want.why + "):";
  for (std::size_t k = 0; k < want.replies.size(); ++k)
    context += " " + (want.replies[k] >= 0 ? "#" + std::to_string(want.replies[k])
                                           : "layer " + std::to_string(want.layer_status[k]));

  Check(seen.size() == want.calls.size(), "every request reaches the handler once, and no other");
  for (std::size_t i = 0; i < seen.size(); ++i) {
    Check(seen[i].method == want.calls[i].method, "the handler sees the request's method");
    if (!want.calls[i].path.empty())
      Check(seen[i].path == want.calls[i].path, "the handler sees the decoded path");
    Check(seen[i].body == want.calls[i].body, "the body read ends as the bytes say");
    Check(seen[i].data == want.calls[i].data, "a body read back equals what was sent");
  }

  // The replies, in order, each a well-formed response.
  const bool cut = want.reset_may_cut && g_end.rfind("reset", 0) == 0;
  std::size_t at = 0;
  for (std::size_t k = 0; k < want.replies.size(); ++k) {
    if (k + 1 == want.replies.size() && want.last_optional && at == out.size()) break;
    if (cut && at == out.size()) break;
    for (;;) {
      Check(at < out.size(), "every request gets its reply");
      bhttp::response_parser<bhttp::string_body> res;
      res.body_limit(1 << 20);
      if (want.head[k]) res.skip(true);
      beast::error_code ec = Feed(res, out, at, /*header_only=*/false);
      if (cut && (ec == bhttp::error::partial_message || (!ec && !res.is_done()))) {
        at = out.size();  // a reply cut short by the reset
        break;
      }

      Check(!ec && res.is_done(), "each reply is a well-formed response");
      int status = static_cast<int>(res.get().result_int());
      if (status == 100) {
        Check(want.continue_allowed[k], "100 Continue only for a body the handler reads");
        continue;
      }
      if (want.replies[k] >= 0) {
        Check(status == StatusFor(want.calls[static_cast<std::size_t>(want.replies[k])].body),
              "the handler's status");
        if (!want.head[k])
          Check(res.get().body() == "#" + std::to_string(want.replies[k]), "replies come in request order");
      } else {
        if (want.layer_status[k] == kHeaderRefused) {
          Check(status == 400 || status == 431, "a bad header block gets 400 or 431");
        } else {
          Check(status == want.layer_status[k], "the layer's own status");
        }
      }
      break;
    }
  }
  Check(at == out.size(), "nothing follows the last reply");
  return 0;
}
