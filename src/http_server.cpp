#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "duration.h"
#include "log.h"
#include "syserror.h"
#include "url.h"

namespace quorvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() <= 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

namespace {

std::string ErrorText(const error_code& ec) {
  // System codes go through the daemon's one error-text function; Beast's
  // and Asio's own categories have their own messages.
  if (ec.category() == boost::system::system_category())
    return SystemErrorText(static_cast<std::uint32_t>(ec.value()));
  return ec.message();
}

// Date header value in the IMF-fixdate form, e.g. "Wed, 16 Dec 2026 11:32:34 GMT".
std::string HttpDate() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

constexpr std::size_t kBodyReadChunk = 256 * 1024;

std::string_view TrimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The reply a handler builds. The whole body is buffered and sent when the
// handler returns; the header map is copied when the status is fixed, so
// later changes have no effect, as for a streamed reply.
class BufferedWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  WriteResult Write(std::string_view bytes) override {
    if (!status_) WriteHeader(200);
    body_.append(bytes);
    return {bytes.size(), {}};
  }
  void WriteHeader(int status) override {
    if (status_) return;
    status_ = status;
    sent_header_ = header_;
  }

  int status() const { return status_ ? status_ : 200; }
  const Headers& sent_header() const { return status_ ? sent_header_ : header_; }
  std::string& body() { return body_; }

 private:
  Headers header_, sent_header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {
    for (int i = 0; i < kAcceptsInFlight; ++i)
      retry_timers.push_back(std::make_unique<asio::steady_timer>(io));
  }

  ServerOptions options;
  Handler handler;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{io};
  // Several accepts stay queued at once, so that a connection arriving while
  // the last one is being set up does not wait for the next accept call.
  static constexpr int kAcceptsInFlight = 4;
  std::vector<std::unique_ptr<asio::steady_timer>> retry_timers;
  std::chrono::milliseconds retry_delay{0};

  std::mutex m;  // guards everything below
  // Keeps the I/O threads in io.run() while serving, even at moments with
  // no operation pending (a thread started before the first accept would
  // otherwise return at once and leave the pool short).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::condition_variable sessions_changed;
  bool closed = false;
  Error serve_error;
  std::uint16_t port = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::thread> threads;
  std::size_t busy = 0;

  void Accept(int slot);
  void OnAccept(int slot, const error_code& ec, tcp::socket socket);
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  void CloseAll(bool idle_only);

  // Called on the thread that is about to run a handler; grows the pool so
  // that one thread is always left for I/O and quick handlers.
  void EnterHandler() {
    std::lock_guard<std::mutex> hold(m);
    ++busy;
    // threads.size() pool threads plus the ListenAndServe thread.
    if (busy >= threads.size() + 1 && threads.size() + 1 < options.max_threads)
      threads.emplace_back([self = shared_from_this()] { self->RunIo(); });
  }
  void LeaveHandler() {
    std::lock_guard<std::mutex> hold(m);
    --busy;
  }
  void RunIo() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A handler escaped the session's own catch; keep the thread serving.
        QV_LOG(std::string("http: panic serving: ") + e.what());
      }
    }
  }
  bool is_closed() {
    std::lock_guard<std::mutex> hold(m);
    return closed;
  }
};

// One connection. Its operations follow one another (read a header, run the
// handler, maybe read the body, write the reply, read the next header), so
// at most one socket operation is pending at a time and completions need no
// strand. The only other party is a shutdown or close from another thread;
// `mutex_` orders that against starting an operation. Handlers run inline on
// the I/O thread that read the header: no hand-over to another thread on the
// way of a request.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Session() { server_->Unregister(this); }

  void Start() { ReadHeader(); }

  // From any thread. With `idle_only`, only a connection waiting for its
  // next request is closed.
  void CloseIf(bool idle_only) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (idle_only && !idle_) return;
    closed_ = true;
    // A plain close: what was written still goes out before the FIN, and a
    // pending operation ends with operation_aborted.
    error_code ec;
    socket_.close(ec);
    linger_.cancel();
  }

 private:
  // Ends the connection once its last reply is written. A close while
  // the client's bytes are still unread makes the system send a reset,
  // and a reset can destroy replies the client has not read yet (the
  // answers to pipelined requests before a bad one, or the 413 to a body
  // still arriving). So the sending side is shut first and what the
  // client still sends is read and dropped until it closes too, at most
  // kLingerBytes or kLingerTime, whichever comes first.
  static constexpr std::size_t kLingerBytes = 1024 * 1024;
  static constexpr auto kLingerTime = std::chrono::seconds(1);
  void CloseAfterReply() {
    bool started = Begin([&] {
      error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      linger_.expires_after(kLingerTime);
      linger_.async_wait([self = shared_from_this()](error_code) { self->CloseIf(false); });
      Drain();
    });
    if (!started) CloseIf(false);
  }
  // Called with `mutex_` held (from Begin) or from a read completion.
  void Drain() {
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) {
        self->CloseIf(false);
        return;
      }
      self->Begin([&] { self->Drain(); });
    });
  }

  class Body;

  // Starts `op` on the socket unless the connection was closed; false then.
  template <typename Op>
  bool Begin(Op&& op, bool idle = false) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return false;
    idle_ = idle;
    op();
    return true;
  }

  void ReadHeader() {
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(server_->options.header_limit));
    // The bound is set by whoever reads the body.
    header_parser_->body_limit((std::numeric_limits<std::uint64_t>::max)());
    Begin([&] {
      bhttp::async_read_header(socket_, buffer_, *header_parser_,
                               [self = shared_from_this()](error_code ec, std::size_t) {
                                 self->OnHeader(ec);
                               });
    }, /*idle=*/true);
  }

  void OnHeader(error_code ec) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      idle_ = false;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteFatal(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteFatal(400, "400 Bad Request");
      } else {
        CloseIf(false);
      }
      return;
    }
    auto& h = header_parser_->get();
    request_ = Request{};
    request_.method = std::string(h.method_string());
    request_.remote_addr = remote_;
    for (const auto& f : h)
      request_.header.Add(std::string(f.name_string()), std::string(TrimOws(f.value())));
    version_ = h.version();
    keep_alive_ = h.keep_alive();
    head_ = h.method() == bhttp::verb::head;
    expect_continue_ = version_ >= 11 && EqualFoldAscii(TrimOws(h[bhttp::field::expect]), "100-continue");
    continue_sent_ = false;
    body_taken_ = false;

    std::string_view target = h.target();
    if (target == "*") {
      // "OPTIONS *" asks about the server itself; it never reaches a handler.
      if (request_.method == "OPTIONS") {
        auto w = std::make_shared<BufferedWriter>();
        w->Header().Set("Content-Length", "0");
        w->WriteHeader(200);
        Finish(std::move(w));
      } else {
        WriteFatal(400, "400 Bad Request");
      }
      return;
    }
    if (!ParseTarget(target)) {
      WriteFatal(400, "400 Bad Request");
      return;
    }
    RunHandler();
  }

  bool ParseTarget(std::string_view target) {
    if (target.empty()) return false;
    if (target.front() != '/') {
      // absolute-form: scheme "://" authority path
      auto scheme_end = target.find("://");
      if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
      auto rest = target.substr(scheme_end + 3);
      auto slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!target.empty() && target.front() == '?') {
        request_.raw_query = std::string(target.substr(1));
        request_.path = "/";
        return true;
      }
    }
    auto q = target.find('?');
    if (q != std::string_view::npos) request_.raw_query = std::string(target.substr(q + 1));
    auto path = url::DecodePath(target.substr(0, q));
    if (!path) return false;
    request_.path = std::move(*path);
    return true;
  }

  void RunHandler();

  // Answers a request the layer refuses by itself, then closes.
  void WriteFatal(int status, std::string text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::move(text);
    res->prepare_payload();
    Begin([&] {
      bhttp::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
        if (ec) {
          self->CloseIf(false);
        } else {
          self->CloseAfterReply();
        }
      });
    });
  }

  // Once the handler has returned: skip an unread body, then send.
  void Finish(std::shared_ptr<BufferedWriter> w) {
    bool body_pending = !body_taken_ && header_parser_ && !header_parser_->is_done();
    if (body_pending && (expect_continue_ && !continue_sent_)) {
      // The client has not sent the body and will not until told to.
      keep_alive_ = false;
      body_pending = false;
    }
    if (body_pending) {
      auto announced = header_parser_->content_length();
      if (announced && *announced > server_->options.discard_limit) {
        keep_alive_ = false;
        body_pending = false;
      }
    }
    if (body_pending) {
      auto discard = std::make_shared<bhttp::request_parser<bhttp::string_body>>(std::move(*header_parser_));
      header_parser_.reset();
      discard->body_limit(server_->options.discard_limit);
      Begin([&] {
        bhttp::async_read(socket_, buffer_, *discard,
                          [self = shared_from_this(), w, discard](error_code ec, std::size_t) {
                            if (ec) self->keep_alive_ = false;
                            self->Send(w);
                          });
      });
      return;
    }
    Send(std::move(w));
  }

  void Send(std::shared_ptr<BufferedWriter> w) {
    if (server_->is_closed()) keep_alive_ = false;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(w->status()), version_);
    bool has_type = false;
    for (const auto& [name, value] : w->sent_header().fields()) {
      if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection") ||
          EqualFoldAscii(name, "Transfer-Encoding"))
        continue;
      if (EqualFoldAscii(name, "Content-Type")) has_type = true;
      res->insert(name, value);
    }
    if (!has_type && !w->body().empty())
      res->set(bhttp::field::content_type, SniffContentType(w->body()));
    if (!w->sent_header().Has("Date")) res->set(bhttp::field::date, HttpDate());
    res->keep_alive(keep_alive_);
    res->content_length(w->body().size());
    if (!head_) res->body() = std::move(w->body());
    // A HEAD reply announces the length but carries no body.
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    auto done = [self = shared_from_this(), res, sr](error_code ec, std::size_t) {
      if (ec) {
        self->CloseIf(false);
        return;
      }
      if (!self->keep_alive_) {
        self->CloseAfterReply();
        return;
      }
      self->ReadHeader();
    };
    Begin([&] {
      if (head_) {
        sr->split(true);
        bhttp::async_write_header(socket_, *sr, done);
      } else {
        bhttp::async_write(socket_, *sr, done);
      }
    });
  }

  std::shared_ptr<Server::Impl> server_;
  std::mutex mutex_;  // guards socket_ operations against CloseIf, and the two flags
  bool closed_ = false;
  bool idle_ = true;
  tcp::socket socket_;
  asio::steady_timer linger_{socket_.get_executor()};
  char drain_[4096];
  std::size_t drained_ = 0;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::string remote_;
  Request request_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_taken_ = false;
};

// The body stream of one request. ReadAll runs on the handler's thread and
// waits for the read, whose completion another I/O thread runs (the pool
// keeps one free for that).
class Session::Body final : public BodyReader {
 public:
  explicit Body(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  Result ReadAll(std::size_t limit) override {
    Session& s = *s_;
    if (s.body_taken_ || !s.header_parser_) return Result{Status::kError, {}, "http: body already read"};
    s.body_taken_ = true;
    parser_.emplace(std::move(*s.header_parser_));
    s.header_parser_.reset();
    parser_->body_limit(limit);
    // The header was read without a bound, so an announced length is
    // checked here, before anything is reserved for it.
    if (auto announced = parser_->content_length(); announced && *announced > limit) {
      s.keep_alive_ = false;
      return Result{Status::kTooLarge, {}, {}};
    }
    if (parser_->is_done()) return Result{Status::kOk, parser_->release().body(), {}};

    std::promise<Result> promise;
    auto future = promise.get_future();
    bool started;
    if (s.expect_continue_ && !s.continue_sent_) {
      s.continue_sent_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      started = s.Begin([&] {
        asio::async_write(s.socket_, asio::buffer(kContinue), [this, &promise](error_code ec, std::size_t) {
          if (ec) {
            s_->keep_alive_ = false;
            promise.set_value(Result{Status::kError, {}, ErrorText(ec)});
          } else if (!Read(promise)) {
            promise.set_value(Result{Status::kError, {}, "http: connection closed"});
          }
        });
      });
    } else {
      started = Read(promise);
    }
    if (!started) return Result{Status::kError, {}, "http: connection closed"};
    return future.get();
  }

 private:
  bool Read(std::promise<Result>& promise) {
    // Beast reads as much as the buffer has room for; without room made
    // here that is a few hundred bytes a read, and a large body takes
    // thousands of reads (each a round trip through the system's I/O
    // completion machinery).
    s_->buffer_.reserve(kBodyReadChunk);
    return s_->Begin([&] {
      bhttp::async_read(s_->socket_, s_->buffer_, *parser_, [this, &promise](error_code ec, std::size_t) {
        if (ec) {
          // The rest of the body is still on the wire.
          s_->keep_alive_ = false;
          if (ec == bhttp::error::body_limit) {
            promise.set_value(Result{Status::kTooLarge, {}, {}});
          } else {
            promise.set_value(Result{Status::kError, {}, ErrorText(ec)});
          }
          return;
        }
        promise.set_value(Result{Status::kOk, parser_->release().body(), {}});
      });
    });
  }

  std::shared_ptr<Session> s_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

void Session::RunHandler() {
  server_->EnterHandler();
  auto w = std::make_shared<BufferedWriter>();
  {
    Body body(shared_from_this());
    request_.body = &body;
    try {
      server_->handler(*w, request_);
    } catch (const std::exception& e) {
      QV_LOG(std::string("http: panic serving ") + remote_ + ": " + e.what());
      keep_alive_ = false;
      if (w->body().empty()) {
        w = std::make_shared<BufferedWriter>();
        w->WriteHeader(500);
      }
    }
    request_.body = nullptr;
  }
  server_->LeaveHandler();
  Finish(std::move(w));
}

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> hold(m);
  sessions.emplace(s.get(), s);
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard<std::mutex> hold(m);
  sessions.erase(s);
  sessions_changed.notify_all();
}

void Server::Impl::CloseAll(bool idle_only) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> hold(m);
    for (auto& [ptr, weak] : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->CloseIf(idle_only);
}

void Server::Impl::Accept(int slot) {
  acceptor.async_accept(asio::bind_executor(accept_strand, [self = shared_from_this(), slot](
                                                               error_code ec, tcp::socket socket) {
                          self->OnAccept(slot, ec, std::move(socket));
                        }));
}

void Server::Impl::OnAccept(int slot, const error_code& ec, tcp::socket socket) {
  if (is_closed() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Errors that mean the listener itself is gone end serving; anything
    // else (no buffers, too many open files, an aborted handshake) passes.
    if (ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
        ec == asio::error::invalid_argument || ec == asio::error::fault) {
      {
        std::lock_guard<std::mutex> hold(m);
        serve_error = Fail("accept tcp " + options.address + ":" + std::to_string(options.port) +
                           ": " + ErrorText(ec));
      }
      error_code ignored;
      acceptor.close(ignored);
      CloseAll(false);
      std::lock_guard<std::mutex> hold(m);
      work.reset();
      return;
    }
    retry_delay = NextAcceptDelay(retry_delay);
    QV_LOG("http: Accept error: " + ErrorText(ec) + "; retrying in " +
           FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(retry_delay)));
    auto& timer = *retry_timers[static_cast<std::size_t>(slot)];
    timer.expires_after(retry_delay);
    timer.async_wait(asio::bind_executor(accept_strand, [self = shared_from_this(), slot](error_code e) {
      if (!e && !self->is_closed()) self->Accept(slot);
    }));
    return;
  }
  retry_delay = std::chrono::milliseconds(0);
  MakeSocketNonInheritable(static_cast<std::uintptr_t>(socket.native_handle()));
  auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
  Register(session);
  if (is_closed()) {
    // Shutdown began while this connection was being accepted.
    session->CloseIf(false);
  } else {
    session->Start();
  }
  Accept(slot);
}

void Server::CloseListener() {
  asio::post(impl_->accept_strand, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) {
      error_code ignored;
      self->acceptor.close(ignored);
      for (auto& t : self->retry_timers) t->cancel();
    }
  });
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  Close();
  // Serving threads hold the Impl; they end once the closes have run.
}

std::uint16_t Server::bound_port() const {
  std::lock_guard<std::mutex> hold(impl_->m);
  return impl_->port;
}

Error Server::ListenAndServe() {
  Impl& s = *impl_;
  const std::string where = "listen tcp " + s.options.address + ":" + std::to_string(s.options.port);
  {
    std::lock_guard<std::mutex> hold(s.m);
    if (s.closed) return {};
    error_code ec;
    auto address = asio::ip::make_address(s.options.address, ec);
    if (ec) return Fail(where + ": " + ErrorText(ec));
    tcp::endpoint endpoint(address, s.options.port);
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec) return Fail(where + ": socket: " + ErrorText(ec));
    auto native = static_cast<std::uintptr_t>(s.acceptor.native_handle());
    MakeSocketNonInheritable(native);
    if (Error e = PrepareListener(native)) return Fail(where + ": " + e->text);
    s.acceptor.bind(endpoint, ec);
    if (ec) return Fail(where + ": bind: " + ErrorText(ec));
    s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(where + ": listen: " + ErrorText(ec));
    s.port = s.acceptor.local_endpoint(ec).port();
    s.work.emplace(s.io.get_executor());
    // One more I/O thread beside this one; more come when handlers block.
    s.threads.emplace_back([self = impl_] { self->RunIo(); });
  }
  asio::post(s.accept_strand, [self = impl_] {
    if (self->is_closed()) return;
    for (int slot = 0; slot < Impl::kAcceptsInFlight; ++slot) self->Accept(slot);
  });
  s.RunIo();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(s.m);
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> hold(s.m);
  return s.serve_error;
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> hold(s.m);
    s.closed = true;
    s.work.reset();
  }
  CloseListener();
  // Idle connections close now; busy ones close after their reply (Send
  // sees `closed`). Connections that turn idle in between are caught by the
  // repeated pass.
  std::unique_lock<std::mutex> lock(s.m);
  while (!s.sessions.empty()) {
    lock.unlock();
    s.CloseAll(true);
    lock.lock();
    if (s.sessions_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                   std::chrono::milliseconds(50)),
                                      [&] { return s.sessions.empty(); }))
      break;
    if (std::chrono::steady_clock::now() >= deadline) return Fail("context deadline exceeded");
  }
  return {};
}

void Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> hold(s.m);
    s.closed = true;
    s.work.reset();
  }
  CloseListener();
  s.CloseAll(false);
}

}  // namespace quorvel::http
