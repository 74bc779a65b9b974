// The HTTP layer fed raw bytes: one loopback connection per input to a real
// http::Server (port 0) set up as the daemon sets it up (its `may_block`
// rule: a handler runs on a worker only for a waiting path with the right
// token, everything else on the thread that read the request), the input
// written whole, then the sending side shut. What the server does is
// checked against a model that reads the same bytes with a framing reader
// of its own (http_framing.h), independent of the server's parser: which
// requests reach the handler, in order, with which method, path and body;
// which replies come back, in order; and that the server ends the
// connection by itself.
//
// Where HTTP lets a server choose (a lenient reading of a bare LF, a
// repeated Content-Length, a head near the size limit, a bad head that has
// not ended when the client closes), the model asks for a choice, and the
// verdict tries every combination of choices: the server passes when one
// of them explains all it did. The choice is made per request, so the
// requests before such a one are judged in full.
//
// Where smuggling hides (the points at which two readers of one stream may
// disagree on where a request ends), the model asks for no choice: it
// expects the one answer this server gives, so that any other fails.
//   - Connection or Proxy-Connection that is no token list: 400.
//   - Proxy-Connection otherwise: no effect; the connection persists as
//     the version and Connection say.
//   - A chunk line, chunk end or trailer line ended by a bare LF, a bare CR
//     in a trailer: the body is bad. A folded trailer line continues its
//     field; a trailer that begins with white space is bad.
//   - Content-Length or Transfer-Encoding in a trailer: the body is bad
//     (nothing may frame a message after its end). Connection in a
//     trailer: no effect, as the head decides.
//
// Written against the server's public interface only (ServerOptions,
// Server, Handler, Request, BodyReader). Built as a libFuzzer target on
// Linux and, through replay_main_windows.cpp, as a corpus replay for
// Windows, so both platforms' socket code see the same inputs.
#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth.h"
#include "fuzz_check.h"
#include "http.h"
#include "http_framing.h"
#include "http_server.h"
#include "loopback_client.h"
#include "path_model.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace framing = quorvel::fuzz::framing;
using framing::Head;
using quorvel::fuzz::Check;

constexpr std::size_t kHeaderLimit = 2048;   // small, so fuzzed inputs reach it
// The request line's own bound, below the head's, so both show: a longer
// line (its end not counted, nor the empty lines before it) gets 414, as
// soon as its end, or more bytes than this without one, are there.
constexpr std::size_t kRequestLineLimit = 1024;
constexpr std::size_t kDiscardLimit = 256;
constexpr std::size_t kPreReadLimit = 64;     // smaller than the discard bound, so both rules show
constexpr std::size_t kBodyLimit = 128;      // what the handler reads at most
constexpr auto kConnectionBound = std::chrono::seconds(10);
// Heads within this many bytes of the limit may go either way: where the
// count starts and whether the final line end counts is the server's.
constexpr std::size_t kLimitSlack = 8;
// The daemon's rule, with a token and waiting paths of the target's own.
constexpr std::string_view kToken = "k";
const std::vector<std::string> kWaitingPaths = {"/e", "/w"};

enum class BodyOutcome { kSkipped, kOk, kTooLarge, kError };

struct Seen {
  std::string method, path;
  BodyOutcome body = BodyOutcome::kSkipped;
  std::string data;
  bool operator==(const Seen&) const = default;
};

std::mutex g_lock;
std::vector<Seen> g_seen;  // under g_lock
std::function<bool(const quorvel::http::Request&)> g_may_block;

int StatusFor(BodyOutcome b) {
  switch (b) {
    case BodyOutcome::kTooLarge: return 413;
    case BodyOutcome::kError: return 400;
    default: return 200;
  }
}

// As in the daemon, only a handler that may wait (one on a worker) reads
// the body, and then unless the request carries X-Skip. Answers with the
// request's number on this connection, so order is visible in the replies.
void Handle(quorvel::http::ResponseWriter& w, quorvel::http::Request& r) {
  Seen s{r.method, r.path, BodyOutcome::kSkipped, {}};
  if (g_may_block(r) && !r.header.Has("X-Skip")) {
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

// ---- the model ------------------------------------------------------------

// The choices the model asks for, taken from `picks` (0 past its end); the
// verdict walks through every combination.
class Choices {
 public:
  explicit Choices(std::vector<int> picks) : picks_(std::move(picks)) {}
  // One of `n` ways; past kMaxChoices the first way only, to bound the
  // walk, and the request that asked is marked: from it on, the model does
  // not judge (see Model).
  int Pick(int n) {
    if (taken_.size() >= kMaxChoices) {
      if (!exhausted_at_) exhausted_at_ = request_;
      return 0;
    }
    int v = taken_.size() < picks_.size() ? picks_[taken_.size()] : 0;
    taken_.push_back(v);
    arity_.push_back(n);
    return v;
  }
  // The next combination after this one, or false when all were tried.
  bool Next(std::vector<int>& picks) const {
    picks = taken_;
    for (std::size_t i = picks.size(); i-- > 0;) {
      if (picks[i] + 1 < arity_[i]) {
        picks.resize(i + 1);
        ++picks[i];
        return true;
      }
    }
    return false;
  }

  // The request the model is at, and the first one that asked for a
  // choice past the bound.
  void AtRequest(std::size_t k) { request_ = k; }
  std::optional<std::size_t> exhausted_at() const { return exhausted_at_; }

 private:
  static constexpr std::size_t kMaxChoices = 8;
  std::vector<int> picks_, taken_, arity_;
  std::size_t request_ = 0;
  std::optional<std::size_t> exhausted_at_;
};

struct Reply {
  int call = -1;             // the handler's reply to call #call, or -1
  std::vector<int> statuses;  // the layer's own reply: one of these
  bool head = false;         // to a HEAD request (no body)
  bool continue_allowed = false;  // a 100 Continue may come first
};

// What the server should do with the input, in one combination of choices.
struct Expected {
  std::vector<Seen> calls;
  std::vector<Reply> replies;
  // A request that asked for the close, read whole, is followed by more
  // bytes. The server closes at once when it has none of them buffered,
  // so a reset may cut the replies short: then only a prefix is checked.
  bool reset_may_cut = false;
  // False: from some request on the server may rightly do what the model
  // cannot tell (a Connection field that is no token list, say), so what
  // follows the replies above is not judged.
  bool judged_to_end = true;
  std::string why;  // what ended the model, for the report
  // Where each request's expectations begin in `calls` and `replies`.
  std::vector<std::pair<std::size_t, std::size_t>> request_starts;
};

// The path the handler should see for a request target, percent-decoded
// (RFC 9112 section 3.2): origin-form, an absolute path and a query;
// absolute-form, a scheme, "://", an authority up to the first '/' or '?',
// then that path and query, the path "/" when it is empty (RFC 9110 section
// 4.2.3). What stands before the first "://" and is no scheme the URI
// grammar allows ("a/b://h/p", "a:b://h/p") may be refused or read as one. nullopt: the layer refuses the target with
// 400 (a bad escape; another form, such as "h:80" or "http:/p").
std::optional<std::string> PathOf(std::string_view target, Choices& choose) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    auto colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
    auto scheme = target.substr(0, colon);
    bool grammatical = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (unsigned char c : scheme) grammatical &= std::isalnum(c) || c == '+' || c == '-' || c == '.';
    if (!grammatical && choose.Pick(2) == 0) return std::nullopt;
    auto rest = target.substr(colon + 3);
    auto path = rest.find_first_of("/?");
    if (path == std::string_view::npos || rest[path] == '?') return std::string("/");
    target = rest.substr(path);
  }
  return quorvel::fuzz::path::PercentDecode(target.substr(0, target.find('?')));
}

// This server's answers at the points where readers may disagree (see the
// top of the file).
bool ConnectionListsWellFormed(const Head& h) {
  for (const framing::Field& f : h.fields)
    if ((framing::EqualFold(f.name, "Connection") || framing::EqualFold(f.name, "Proxy-Connection")) &&
        !framing::IsTokenList(f.value))
      return false;
  return true;
}

// Chunk lines and trailer lines end in CRLF only; trailer fields may fold.
constexpr framing::Leniency kServerBodyReading{.bare_lf = false, .bare_cr = false, .fold = true};

bool TrailerAllowed(const std::vector<framing::Field>& trailer) {
  for (const framing::Field& f : trailer) {
    if (framing::EqualFold(f.name, "Content-Length") || framing::EqualFold(f.name, "Transfer-Encoding")) return false;
    if ((framing::EqualFold(f.name, "Connection") || framing::EqualFold(f.name, "Proxy-Connection")) &&
        !framing::IsTokenList(f.value))
      return false;
  }
  return true;
}

void Refuse(Expected& e, std::vector<int> statuses, const std::string& why) {
  e.replies.push_back({-1, std::move(statuses), false, false});
  e.why = why;
}

// Whether the request line that `rest` begins with, after any CR and LF
// bytes before it, is longer than kRequestLineLimit: its bytes up to its LF
// (and a CR just before it), or all there are when no LF has come.
bool RequestLineOverBound(std::string_view rest) {
  std::size_t begin = 0;
  while (begin < rest.size() && (rest[begin] == '\r' || rest[begin] == '\n')) ++begin;
  std::size_t length = 0;
  for (std::size_t i = begin; i < rest.size() && rest[i] != '\n'; ++i) ++length;
  const std::size_t lf = begin + length;
  if (lf < rest.size() && length > 0 && rest[lf - 1] == '\r') --length;
  return length > kRequestLineLimit;
}

Expected ModelRequests(std::string_view in, Choices& choose) {
  Expected e;
  std::size_t at = 0;
  for (;;) {
    if (at >= in.size()) return e;  // the client ended between requests
    choose.AtRequest(e.request_starts.size());
    e.request_starts.emplace_back(e.calls.size(), e.replies.size());
    const std::string_view rest = in.substr(at);
    if (RequestLineOverBound(rest)) {
      Refuse(e, {414}, "request line too long");
      return e;
    }
    const Head strict = framing::ReadHead(rest, false);
    const Head lenient = framing::ReadHead(rest, true);
    // Which reading the server took, where both are sound.
    const Head* head = &strict;
    if (strict.status == Head::Status::kBad && lenient.status != Head::Status::kBad && choose.Pick(2) == 1)
      head = &lenient;
    const bool ended = head->status == Head::Status::kComplete;
    // The size: the bytes of the head from where this request starts, or
    // all there are when it has not ended; counted with or without the
    // request line, as the server may.
    const std::size_t size = ended ? head->end : rest.size();
    const std::size_t without_line = size - std::min(size, head->line_end);
    const bool fits = size + kLimitSlack <= kHeaderLimit;
    const bool over = without_line > kHeaderLimit + kLimitSlack;
    if (head->status == Head::Status::kBad) {
      // Refused, with 400 (431 when it is also too large). Still arriving
      // when the client closed, it may also go unanswered; ended in the
      // bytes (an empty line after it), it gets its reply.
      std::vector<int> statuses{400};
      if (!fits) statuses.push_back(431);
      if (strict.version != 0 && strict.version != 10 && strict.version != 11) statuses.push_back(505);
      bool complete = rest.find("\r\n\r\n") != std::string_view::npos;
      if (complete || over || choose.Pick(2) == 0) Refuse(e, statuses, head->why);
      e.why = head->why;
      return e;
    }
    // A field that is wrong already (a bad Content-Length, a Connection
    // that is no token list), which a server may refuse as soon as it has
    // read it, before the head's end or its size tells.
    const bool early_fault = framing::FramingOf(*head, head == &lenient).kind == framing::Framing::Kind::kBad ||
                             !ConnectionListsWellFormed(*head);
    if (!ended) {
      // Cut off by the end of the input: no reply, unless it is too large
      // already, or a field that has arrived whole is wrong already.
      std::vector<int> statuses;
      if (early_fault) statuses.push_back(400);
      if (!fits) statuses.push_back(431);
      if (over || (!statuses.empty() && choose.Pick(2) == 1)) Refuse(e, statuses, "head refused before its end");
      return e;
    }
    if (over || (!fits && choose.Pick(2) == 1)) {
      std::vector<int> statuses{431};
      if (early_fault) statuses.push_back(400);
      Refuse(e, statuses, "head too large");
      return e;
    }
    const Head& h = *head;
    const bool lenient_head = head == &lenient;
    at += h.end;

    framing::Framing frame = framing::FramingOf(h, lenient_head);
    if (frame.kind == framing::Framing::Kind::kBad) {
      framing::Framing loose = framing::FramingOf(h, true);
      // Chunked HTTP/1.0, and nothing else amiss: the server's one answer is
      // to read it as chunked and close the connection after the reply.
      if (loose.kind != framing::Framing::Kind::kBad && loose.close_after &&
          frame.why == "Transfer-Encoding in HTTP/1.0") {
        frame = loose;
      } else if (loose.kind != framing::Framing::Kind::kBad && choose.Pick(2) == 1) {
        frame = loose;
      } else {
        std::vector<int> statuses{400};
        if (frame.may_be_501 || loose.may_be_501) statuses.push_back(501);
        Refuse(e, statuses, frame.why);
        return e;
      }
    }
    if (!ConnectionListsWellFormed(h)) {
      Refuse(e, {400}, "Connection or Proxy-Connection is no token list");
      return e;
    }
    const bool client_close = !*framing::KeepAlive(h);
    // Chunked HTTP/1.0: the connection ends after this reply, whatever the
    // client asked (RFC 9112 section 6.1).
    bool keep_alive = !client_close && !frame.close_after;
    // The end after a request read whole.
    auto whole_end = [&] {
      if (client_close && at < in.size()) e.reset_may_cut = true;
      return e;
    };
    const bool is_head = h.method == "HEAD";
    std::string expect(framing::First(h, "Expect").value_or(""));
    const bool expect_continue = h.version >= 11 && framing::EqualFold(expect, "100-continue");
    const bool has_body = frame.kind != framing::Framing::Kind::kNone;

    // A body this framing reads, as this server reads one.
    auto read_body = [&](std::uint64_t limit) {
      using St = framing::Body::Status;
      framing::Body body = framing::ReadBody(in, at, frame, limit, kServerBodyReading);
      if (body.status == St::kDone && !TrailerAllowed(body.trailer)) body.status = St::kBad;
      if (body.status == St::kBadOverLimit) body.status = choose.Pick(2) == 0 ? St::kBad : St::kTooLarge;
      return body;
    };

    // The body arrives before the handler runs (see below).
    bool read_ahead = false;
    if (h.target == "*") {
      if (h.method != "OPTIONS") {
        Refuse(e, {400}, "* for a method other than OPTIONS");
        return e;
      }
      // Answered without a handler; an unread body is handled as below.
      e.replies.push_back({-1, {200}, false, false});
    } else {
      std::optional<std::string> path = PathOf(h.target, choose);
      if (!path) {
        Refuse(e, {400}, "bad target");
        return e;
      }
      std::optional<std::string> token = framing::First(h, "X-Token");
      const bool on_worker =
          std::find(kWaitingPaths.begin(), kWaitingPaths.end(), *path) != kWaitingPaths.end() && token &&
          *token == kToken;
      // A small body announced by length, not held back for 100-continue,
      // is read before a handler that may wait runs (only such a one: every
      // other request is answered from its head): cut off by the end of the
      // input, the request never reaches the handler and gets no reply.
      if (on_worker && frame.kind == framing::Framing::Kind::kLength && !expect_continue &&
          frame.length <= std::min(kPreReadLimit, kDiscardLimit) && in.size() - at < frame.length) {
        e.why = "small body cut off";
        return e;
      }
      read_ahead = on_worker && frame.kind == framing::Framing::Kind::kLength && !expect_continue &&
                   frame.length <= std::min(kPreReadLimit, kDiscardLimit);
      const bool reads = on_worker && !framing::First(h, "X-Skip").has_value();
      Seen s{h.method, *path, BodyOutcome::kSkipped, {}};
      if (reads) {
        framing::Body body = read_body(kBodyLimit);
        switch (body.status) {
          case framing::Body::Status::kDone:
            s.body = BodyOutcome::kOk;
            s.data = std::move(body.data);
            break;
          case framing::Body::Status::kTooLarge:
            s.body = BodyOutcome::kTooLarge;
            keep_alive = false;
            break;
          default:
            s.body = BodyOutcome::kError;
            keep_alive = false;
        }
      }
      e.calls.push_back(s);
      e.replies.push_back({static_cast<int>(e.calls.size() - 1), {}, is_head, reads && expect_continue});
      if (reads) {
        if (!keep_alive) {
          e.why = "closed after the body";
          return s.body == BodyOutcome::kOk ? whole_end() : e;
        }
        continue;
      }
    }
    // The client waits for a 100 Continue that never comes: the end.
    if (has_body && expect_continue) {
      e.why = "waits for 100 Continue";
      return e;
    }
    // A body nobody read: skipped within the discard bound, else the end.
    // The server drops only what has arrived by the time the handler
    // returns, and otherwise answers at once and ends the connection (reply
    // first): which of the two depends on timing, except for a small body
    // read before the handler.
    if (has_body) {
      framing::Body body = read_body(kDiscardLimit);
      if (body.status != framing::Body::Status::kDone) {
        e.why = "unread body not skipped";
        return e;
      }
      if (!read_ahead && choose.Pick(2) == 1) {
        e.why = "answered before the unread body arrived";
        return e;
      }
    }
    if (!keep_alive) {
      e.why = "closed after the request";
      return whole_end();
    }
  }
}

// The model, judged only up to the request at which the choices ran out:
// that request and what follows it could be explained by choices the walk
// no longer tries, so they are left unjudged (for this input only).
Expected Model(std::string_view in, Choices& choose) {
  Expected e = ModelRequests(in, choose);
  if (auto k = choose.exhausted_at(); k && *k < e.request_starts.size()) {
    e.calls.resize(e.request_starts[*k].first);
    e.replies.resize(e.request_starts[*k].second);
    e.judged_to_end = false;
    e.why = "more choices than the walk tries; not judged from request #" + std::to_string(*k);
  }
  return e;
}

// ---- the exchange -----------------------------------------------------------

std::string g_end;  // how the last exchange ended, for the report

// Writes the input, shuts the sending side and reads until the server
// closes; false when that takes longer than the bound.
bool Exchange(std::string_view in, std::string& out) {
  using quorvel::fuzz::LoopbackClient;
  g_end = "closed";
  std::optional<LoopbackClient> client;
  // Hundreds of connections a second use up the local ports while closed
  // ones wait out TIME_WAIT; a busy moment is waited out, briefly.
  std::string why;
  for (int attempt = 0;; ++attempt) {
    client.emplace();
    auto c = client->Connect(g_server->bound_port(), 5000, why);
    if (c == LoopbackClient::Connected::kYes) break;
    Check(c == LoopbackClient::Connected::kNoLocalPort, ("connect: " + why).c_str());
    Check(attempt < 100, "connect: no local port free for 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto end = std::chrono::steady_clock::now() + kConnectionBound;
  std::size_t sent = 0;
  bool write_open = true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (write_open && sent == in.size()) {
      client->ShutdownSend();
      write_open = false;
    }
    LoopbackClient::Ready ready;
    if (!client->Wait(write_open, static_cast<int>(left.count()), ready)) continue;
    if (ready.read) {
      char buf[8192];
      long n = client->Receive(buf, sizeof buf, why);
      if (n == -1) g_end = "reset: " + why;
      if (n == 0 || n == -1) break;  // closed (or reset after unread input)
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (write_open && ready.write) {
      long n = client->Send(in.data() + sent, in.size() - sent);
      if (n < 0) {
        write_open = false;  // the server closed first
      } else {
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  return true;
}

// ---- the verdict --------------------------------------------------------------

// Feeds `parser` from `in` at `at`, all of it at once, then the end of the
// stream; returns the error (empty when the message is complete). Only
// the server's replies are read this way.
template <class Parser>
beast::error_code Feed(Parser& parser, std::string_view in, std::size_t& at) {
  beast::error_code ec;
  for (;;) {
    if (parser.is_done()) return {};
    std::size_t n = 0;
    if (at < in.size()) {
      n = parser.put(boost::asio::buffer(in.data() + at, in.size() - at), ec);
      at += n;
      if (ec && ec != bhttp::error::need_more) return ec;
      ec = {};
    }
    if (n == 0) {
      parser.put_eof(ec);
      return ec;
    }
  }
}

struct Verdict {
  bool ok = true;
  const char* what = "";
  std::size_t progress = 0;  // how far the observation matched
};

Verdict Compare(const Expected& want, const std::vector<Seen>& seen, std::string_view out, bool reset) {
  Verdict v;
  auto fail = [&](const char* what) {
    v.ok = false;
    v.what = what;
    return v;
  };
  if (want.judged_to_end ? seen.size() != want.calls.size() : seen.size() < want.calls.size())
    return fail("every request reaches the handler once, and no other");
  for (std::size_t i = 0; i < want.calls.size(); ++i) {
    if (seen[i].method != want.calls[i].method) return fail("the handler sees the request's method");
    if (seen[i].path != want.calls[i].path) return fail("the handler sees the decoded path");
    if (seen[i].body != want.calls[i].body) return fail("the body read ends as the bytes say");
    if (seen[i].data != want.calls[i].data) return fail("a body read back equals what was sent");
    ++v.progress;
  }
  const bool cut = want.reset_may_cut && reset;
  std::size_t at = 0;
  for (std::size_t k = 0; k < want.replies.size(); ++k) {
    const Reply& r = want.replies[k];
    if (cut && at == out.size()) break;
    for (;;) {
      if (at >= out.size()) return fail("every request gets its reply");
      bhttp::response_parser<bhttp::string_body> res;
      res.body_limit(1 << 20);
      if (r.head) res.skip(true);
      beast::error_code ec = Feed(res, out, at);
      if (cut && (ec == bhttp::error::partial_message || (!ec && !res.is_done()))) {
        at = out.size();  // a reply cut short by the reset
        break;
      }
      if (ec || !res.is_done()) return fail("each reply is a well-formed response");
      int status = static_cast<int>(res.get().result_int());
      if (status == 100) {
        if (!r.continue_allowed) return fail("100 Continue only for a body the handler reads");
        continue;
      }
      if (r.call >= 0) {
        if (status != StatusFor(want.calls[static_cast<std::size_t>(r.call)].body)) return fail("the handler's status");
        if (!r.head && res.get().body() != "#" + std::to_string(r.call)) return fail("replies come in request order");
      } else if (std::find(r.statuses.begin(), r.statuses.end(), status) == r.statuses.end()) {
        return fail(r.statuses.front() == 200 ? "the layer's own status" : "a refused request gets its 400 or 431");
      }
      ++v.progress;
      break;
    }
  }
  if (want.judged_to_end && at != out.size()) return fail("nothing follows the last reply");
  return v;
}

std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 2000)) {
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string Describe(const Expected& e) {
  std::string out = "expected (" + e.why + "):";
  for (const Reply& r : e.replies) {
    if (r.call >= 0) {
      const Seen& s = e.calls[static_cast<std::size_t>(r.call)];
      out += " #" + std::to_string(r.call) + " " + s.method + " " + Printable(s.path) + " " +
             std::to_string(StatusFor(s.body));
    } else {
      out += " layer";
      for (int st : r.statuses) out += " " + std::to_string(st);
    }
    out += ";";
  }
  if (!e.judged_to_end) out += " (not judged further)";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::http::ServerOptions o;
  o.port = 0;
  o.header_limit = kHeaderLimit;
  o.request_line_limit = kRequestLineLimit;
  o.discard_limit = kDiscardLimit;
  o.preread_limit = kPreReadLimit;
  g_may_block = quorvel::waitingHandlerRule(kWaitingPaths, std::string(kToken));
  o.may_block = g_may_block;
  g_server = new quorvel::http::Server(o, Handle);
  // Serves for the whole run; the process ends without joining it.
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
  const bool reset = g_end.rfind("reset", 0) == 0;
  std::vector<int> picks;
  std::optional<Verdict> best;
  std::optional<Expected> best_model;
  for (;;) {
    Choices choose(picks);
    Expected want = Model(in, choose);
    Verdict v = Compare(want, seen, out, reset);
    if (v.ok) return 0;
    if (!best || v.progress > best->progress) {
      best = v;
      best_model = want;
    }
    if (!choose.Next(picks)) break;
  }
  std::string& context = quorvel::fuzz::Context();
  context = "connection " + g_end + "; " + std::to_string(out.size()) + " bytes of replies:\n" + Printable(out) +
            "\nhandler saw " + std::to_string(seen.size()) + " requests;";
  for (const Seen& s : seen) context += " " + s.method + " " + Printable(s.path) + ";";
  context += "\n" + Describe(*best_model);
  Check(false, best->what);
  return 0;
}
