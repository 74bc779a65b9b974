#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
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
// What one read of a request head asks for: room for a typical head and a
// few pipelined ones behind it.
constexpr std::size_t kHeadReadChunk = 8 * 1024;
// What a connection ended after its last reply reads and drops, at most,
// before it closes all the same.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// One read of a body read ahead.
constexpr std::size_t kPreReadChunk = 16 * 1024;
// Requests served back to back on one thread (from bytes already buffered,
// or taken by a plain read) before the session lets the stack unwind through
// the I/O queue, which also gives the thread's other connections their turn:
// a long turn when there are no more connections than I/O threads (nobody
// can be waiting for this one), a short one otherwise, which bounds how long
// a connection waits behind the others.
constexpr int kMaxSyncChainAlone = 32;
constexpr int kMaxSyncChainShared = 4;
// An idle worker ends after this long without work.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// Threads that wait for connections and take them: one always, more while
// every one of them is busy starting a connection, each extra one ending
// after this long without a connection. Under Wine a thread costs about a
// megabyte of resident memory, so the extra ones are not kept idle.
constexpr std::size_t kMaxAcceptThreads = 4;
constexpr auto kAcceptIdle = std::chrono::seconds(10);
// I/O threads beyond ServerOptions::io_threads that start while connections
// outnumber the I/O threads and keep them all busy, each ending after this
// long without anything to run (their memory, as above).
constexpr std::size_t kMaxExtraIoThreads = 2;
constexpr auto kExtraIoIdle = std::chrono::seconds(10);
// A wait for a connection that ends sooner than this found one queued.
constexpr auto kQueuedWait = std::chrono::milliseconds(1);

// Feeds the parser what `buffer` holds and consumes what it used. Returns
// need_more when the part being parsed (the head, or the whole message once
// the head is done) is not complete yet.
template <class Parser>
error_code Feed(Parser& parser, beast::flat_buffer& buffer) {
  error_code ec;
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


// Threads for handlers that may wait. A job goes to an idle worker; when
// none is idle a new thread starts, up to `max`; beyond that jobs wait in
// `queue_` (a few bytes each). A worker that has had nothing to do for
// `idle` ends, so the pool shrinks back after a burst.
class WorkerPool {
 public:
  WorkerPool(std::size_t max, std::chrono::milliseconds idle)
      : max_(std::max<std::size_t>(max, 1)), idle_time_(idle) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(m_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_.size() - finished_.size() >= max_) {
      work_.notify_one();
      return;
    }
    Reap();
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    *it = std::thread([this, it] { Run(it); });
  }

  // Lets the workers end once the queue is empty and joins them.
  void Stop() {
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(m_);
      stopping_ = true;
      work_.notify_all();
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the last owner of the pool let go of it from a job
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

  std::size_t threads() {
    std::lock_guard<std::mutex> hold(m_);
    return threads_.size() - finished_.size();
  }

 private:
  using Slot = std::list<std::thread>::iterator;

  void Run(Slot self) {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woken = work_.wait_for(lock, idle_time_, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) break;
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        QV_LOG(std::string("http: panic serving: ") + e.what());
      }
      job = nullptr;  // the session it holds goes before the lock is taken
      lock.lock();
    }
    // Joined by the next Post or by Stop; after Stop swapped the list away
    // this slot belongs to Stop's copy, which joins it.
    if (!stopping_) finished_.push_back(self);
  }

  // Joins workers that have ended (under m_).
  void Reap() {
    for (auto it : finished_) {
      it->join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  const std::size_t max_;
  const std::chrono::milliseconds idle_time_;
  std::mutex m_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<Slot> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};
}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        workers(options.max_workers, kWorkerIdle),
        extra_io(kMaxExtraIoThreads, std::chrono::milliseconds(0)),
        // An accept thread waits for connections itself; the pool keeps none.
        accepters(kMaxAcceptThreads, std::chrono::milliseconds(0)) {}

  ServerOptions options;
  Handler handler;
  asio::io_context io;
  WorkerPool workers;
  WorkerPool extra_io;   // runs RunExtraIo
  std::atomic<std::size_t> extra_io_threads{0};
  WorkerPool accepters;  // runs AcceptLoop
  // Once listening, the accept threads take connections from its socket
  // directly (the system's accept is safe from several threads at once).
  tcp::acceptor acceptor{io};
  std::uintptr_t listener = 0;
  std::atomic<std::size_t> accept_loops{0};    // accept threads running
  std::atomic<std::size_t> accept_waiting{0};  // of those, waiting for a connection
  ConnectionWait connection_wait;
  // Read without `m` on every reply; written under it.
  std::atomic<bool> closed{false};

  std::mutex m;  // guards everything below
  // Keeps the I/O threads in io.run() while serving, even at moments with
  // no operation pending. Each handler on a worker holds a guard of its own,
  // so serving ends only after the last of them has replied.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::condition_variable sessions_changed;
  Error serve_error;
  std::uint16_t port = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // sessions.size(), readable without `m`.
  std::atomic<std::size_t> live_sessions{0};
  std::vector<std::thread> threads;  // the I/O threads but the caller's

  void AcceptLoop(bool first);
  // False when accepting must end.
  bool OnAcceptError(const error_code& ec, std::chrono::milliseconds& delay);
  void StartSession(std::uintptr_t native, const tcp::endpoint& peer);
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  void CloseAll(bool idle_only);
  std::size_t IoThreads() const { return options.io_threads + extra_io_threads.load(std::memory_order_relaxed); }

  void AddIoThread() {
    std::size_t n = extra_io_threads.load();
    while (n < kMaxExtraIoThreads && !extra_io_threads.compare_exchange_weak(n, n + 1)) {
    }
    if (n < kMaxExtraIoThreads) extra_io.Post([self = shared_from_this()] { self->RunExtraIo(); });
  }

  // Like RunIo, until nothing has come to run for kExtraIoIdle (or serving
  // has ended).
  void RunExtraIo() {
    for (;;) {
      try {
        while (io.run_one_for(kExtraIoIdle) != 0) {
        }
        break;
      } catch (const std::exception& e) {
        QV_LOG(std::string("http: panic serving: ") + e.what());
      }
    }
    --extra_io_threads;
  }

  void RunIo() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A completion escaped the session's own catch; keep the thread serving.
        QV_LOG(std::string("http: panic serving: ") + e.what());
      }
    }
  }
};

// One connection. Its steps follow one another (read a head, maybe read a
// small body, run the handler, maybe skip an unread body, write the reply,
// parse the next head), so at most one socket operation is pending at a time
// and completions need no strand. A step runs on an I/O thread, on the
// accept thread that took the connection (its first steps), or on the
// worker that ran the handler. The only other party is a shutdown or close
// from another thread; `mutex_` orders that against starting an operation.
//
// Bytes already buffered are parsed in place, a request that has already
// arrived is taken with a plain read, and replies are first written
// straight to the non-blocking socket: a busy connection costs one read and
// one send a request, with no completion queued for either.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, std::uintptr_t native, const tcp::endpoint& peer)
      : server_(std::move(server)), socket_(server_->io), native_(native), protocol_(peer.protocol()) {
    remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  ~Session() {
    if (!attached_ && !native_closed_) CloseSocket(native_);
    server_->Unregister(this);
  }

  void Start() {
    error_code ec;
    bool open = Begin([&] {
      // A client sends its request right after connecting, so by now it has
      // usually arrived: taking it with a plain read spares the completion
      // round trip (and the hop to another thread) of an asynchronous one.
      PlainRead(ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    });
    if (!open) return;
    if (ec) {
      CloseIf(false);
      return;
    }
    Next();
  }

  // From any thread. With `idle_only`, only a connection waiting for its
  // next request is closed.
  void CloseIf(bool idle_only) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (idle_only && !idle_) return;
    closed_ = true;
    // A plain close: what was written still goes out before the FIN, and a
    // pending operation ends with operation_aborted.
    if (attached_) {
      error_code ec;
      socket_.close(ec);
    } else if (!native_closed_) {
      native_closed_ = true;
      CloseSocket(native_);
    }
  }

 private:
  class Body;

  std::uintptr_t native() const { return native_; }

  // Under mutex_: hands the socket to Asio, which ties it to the completion
  // port, before its first asynchronous operation. A connection answered
  // with plain reads and sends alone never needs that (under Wine it is one
  // more server round trip).
  bool Attach(error_code& ec) {
    if (attached_) return true;
    socket_.assign(protocol_, static_cast<tcp::socket::native_handle_type>(native_), ec);
    if (ec) return false;
    attached_ = true;
    return true;
  }

  // What has arrived, without waiting (the socket is non-blocking): a
  // system call alone, where an asynchronous read goes through the
  // completion port. would_block when nothing has.
  void PlainRead(error_code& ec) {
    auto space = buffer_.prepare(kHeadReadChunk);
    int error = 0;
    std::size_t n = ReceiveSome(native(), space.data(), space.size(), error);
    buffer_.commit(n);
    if (error) {
      ec = error_code(error, boost::system::system_category());
    } else if (n == 0) {
      ec = asio::error::eof;
    } else {
      ec = {};
    }
  }

  // Beast's synchronous writes over the plain send: what the socket takes
  // now, would_block for the rest (the socket is non-blocking).
  struct PlainStream {
    std::uintptr_t socket;
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
      SendBuffer out[kMaxSendBuffers];
      std::size_t count = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && count < kMaxSendBuffers; ++it) {
        asio::const_buffer b(*it);
        if (b.size() != 0) out[count++] = {b.data(), b.size()};
      }
      int error = 0;
      std::size_t sent = SendSome(socket, out, count, error);
      ec = error ? error_code(error, boost::system::system_category()) : error_code();
      return sent;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
      error_code ec;
      std::size_t sent = write_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return sent;
    }
  };

  // Starts `op` on the socket unless the connection was closed; false then.
  template <typename Op>
  bool Begin(Op&& op, bool idle = false) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return false;
    idle_ = idle;
    op();
    return true;
  }

  // Reads more bytes into buffer_, then calls `then` on an I/O thread.
  template <typename Then>
  void ReadMore(std::size_t chunk, bool idle, Then then) {
    Begin([&] {
      error_code ec;
      if (!Attach(ec)) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), then, ec] { then(ec); });
        return;
      }
      socket_.async_read_some(buffer_.prepare(chunk),
                              [self = shared_from_this(), then](error_code ec, std::size_t n) {
                                self->buffer_.commit(n);
                                self->chain_ = 0;
                                then(ec);
                              });
    }, idle);
  }

  // The next request: from what is buffered, else after a read.
  void Next(bool after_reply = false) {
    const bool crowded = server_->live_sessions.load(std::memory_order_relaxed) > server_->IoThreads();
    bool turn_over = after_reply && ++chain_ > (crowded ? kMaxSyncChainShared : kMaxSyncChainAlone);
    if (turn_over) {
      chain_ = 0;
      // Connections take turns on too few threads: one more, while allowed.
      if (crowded) server_->AddIoThread();
      if (buffer_.size() != 0) {
        // A pipeline served from the buffer: unwind before going on.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Next(true); });
        return;
      }
      // Otherwise the asynchronous read below ends the turn: its completion
      // queues behind those of the other connections.
    }
    if (!head_) {
      // A large body made the buffer grow; an idle connection keeps little.
      if (buffer_.size() == 0 && buffer_.capacity() > kHeadReadChunk * 4) buffer_.shrink_to_fit();
      head_.emplace();
      head_->header_limit(static_cast<std::uint32_t>(server_->options.header_limit));
      // The bound is set by whoever reads the body.
      head_->body_limit((std::numeric_limits<std::uint64_t>::max)());
    }
    error_code ec = Feed(*head_, buffer_);
    if (ec == bhttp::error::need_more && after_reply && !turn_over) {
      // A busy client sends its next request as soon as it has read the
      // reply, so it has often arrived by now; a plain read then takes it
      // without the completion round trip of an asynchronous one.
      bool open = Begin([&] {
        PlainRead(ec);
        if (!ec) idle_ = false;  // a request has begun: a shutdown lets it finish
      }, /*idle=*/true);
      if (!open) return;
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        OnHeadRead(ec);
        return;
      }
    }
    if (ec == bhttp::error::need_more || ec == asio::error::would_block || ec == asio::error::try_again) {
      ReadMore(kHeadReadChunk, /*idle=*/true, [self = shared_from_this()](error_code e) {
        self->OnHeadRead(e);
      });
      return;
    }
    if (ec) {
      HeadError(ec);
      return;
    }
    OnHead();
  }

  void OnHeadRead(error_code ec) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      idle_ = false;
    }
    if (ec) {
      // The client has gone, between requests or half-way through a head.
      CloseIf(false);
      return;
    }
    Next();
  }

  void HeadError(error_code ec) {
    if (ec == bhttp::error::header_limit) {
      WriteFatal(431, "431 Request Header Fields Too Large");
    } else {
      WriteFatal(400, "400 Bad Request");
    }
  }

  void OnHead() {
    auto& h = head_->get();
    request_ = Request{};
    request_.method = std::string(h.method_string());
    request_.remote_addr = remote_;
    for (const auto& f : h)
      request_.header.Add(std::string(f.name_string()), std::string(TrimOws(f.value())));
    version_ = h.version();
    keep_alive_ = h.keep_alive();
    client_close_ = !keep_alive_;
    request_whole_ = false;
    head_only_ = h.method() == bhttp::verb::head;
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
    PreRead();
  }

  // A small body announced by length arrives before the handler runs; a
  // client that stalls in it holds only its buffer. One held back for
  // 100-continue, a chunked one and a large one are left to the handler.
  void PreRead() {
    auto announced = head_->content_length();
    // Never more than the layer would skip of an unread body: a larger one
    // is answered at once and the connection closed.
    const auto bound = std::min(server_->options.preread_limit, server_->options.discard_limit);
    if (!expect_continue_ && announced && *announced <= bound &&
        buffer_.size() < *announced) {
      // Room grows with what arrives, not with what was announced.
      auto want = static_cast<std::size_t>(*announced) - buffer_.size();
      ReadMore(std::min(want, kPreReadChunk), /*idle=*/false, [self = shared_from_this()](error_code ec) {
        if (ec) {
          self->CloseIf(false);
          return;
        }
        self->PreRead();
      });
      return;
    }
    Dispatch();
  }

  void Dispatch() {
    const auto& may_block = server_->options.may_block;
    if (may_block && !may_block(request_)) {
      RunHandler(/*on_worker=*/false);
      return;
    }
    // The guard keeps serving alive until this handler has replied.
    server_->workers.Post([self = shared_from_this(),
                           work = asio::make_work_guard(server_->io)] { self->RunHandler(true); });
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

  void RunHandler(bool on_worker);

  // Answers a request the layer refuses by itself, then closes.
  void WriteFatal(int status, std::string text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::move(text);
    res->prepare_payload();
    keep_alive_ = false;
    head_only_ = false;
    Write(std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res), res);
  }

  // Once the handler has returned: skip an unread body, then send.
  void Finish(std::shared_ptr<BufferedWriter> w) {
    if (!body_taken_ && head_) request_whole_ = head_->is_done();
    bool body_pending = !body_taken_ && head_ && !head_->is_done();
    if (body_pending && (expect_continue_ && !continue_sent_)) {
      // The client has not sent the body and will not until told to.
      keep_alive_ = false;
      body_pending = false;
    }
    if (body_pending) {
      auto announced = head_->content_length();
      if (announced && *announced > server_->options.discard_limit) {
        keep_alive_ = false;
        body_pending = false;
      }
    }
    if (!body_pending) {
      Send(std::move(w));
      return;
    }
    discard_.emplace(std::move(*head_));
    head_.reset();
    discard_->body_limit(server_->options.discard_limit);
    Discard(std::move(w));
  }

  void Discard(std::shared_ptr<BufferedWriter> w) {
    error_code ec = Feed(*discard_, buffer_);
    if (ec == bhttp::error::need_more) {
      ReadMore(kBodyReadChunk, /*idle=*/false, [self = shared_from_this(), w](error_code e) {
        if (e) {
          self->keep_alive_ = false;
          self->discard_.reset();
          self->Send(w);
          return;
        }
        self->Discard(w);
      });
      return;
    }
    if (ec) {
      keep_alive_ = false;
    } else {
      request_whole_ = true;
    }
    discard_.reset();
    Send(std::move(w));
  }

  void Send(std::shared_ptr<BufferedWriter> w) {
    head_.reset();
    if (server_->closed) keep_alive_ = false;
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
    if (!head_only_) res->body() = std::move(w->body());
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    // A HEAD reply announces the length but carries no body.
    if (head_only_) sr->split(true);
    Write(std::move(sr), std::move(res));
  }

  // Writes what the socket takes at once, the rest asynchronously; then the
  // next request, or the close.
  void Write(std::shared_ptr<bhttp::response_serializer<bhttp::string_body>> sr,
             std::shared_ptr<bhttp::response<bhttp::string_body>> res) {
    auto done = [](bhttp::response_serializer<bhttp::string_body>& s, bool head_only) {
      return head_only ? s.is_header_done() : s.is_done();
    };
    bool head_only = head_only_;
    error_code ec;
    bool started = Begin([&] {
      while (!done(*sr, head_only) && !ec) {
        PlainStream stream{native()};
        if (head_only) {
          bhttp::write_header(stream, *sr, ec);
        } else {
          bhttp::write_some(stream, *sr, ec);
        }
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        // A failed attach leaves its error in `ec`, and the reply unsent.
        if (!Attach(ec)) return;
        auto after = [self = shared_from_this(), sr, res](error_code e, std::size_t) { self->AfterWrite(e); };
        if (head_only) {
          bhttp::async_write_header(socket_, *sr, after);
        } else {
          bhttp::async_write(socket_, *sr, after);
        }
        sr.reset();
      }
    });
    if (!started) return;
    if (sr) AfterWrite(ec);
  }

  void AfterWrite(error_code ec) {
    if (ec) {
      CloseIf(false);
      return;
    }
    if (!keep_alive_) {
      if (client_close_ && request_whole_ && buffer_.size() == 0) {
        // The client asked for the close and has sent all it may send
        // (nothing after such a request), so nothing unread can turn the
        // close into a reset.
        CloseIf(false);
        return;
      }
      CloseAfterReply();
      return;
    }
    Next(/*after_reply=*/true);
  }

  // Ends the connection after its last reply. A close while the client's
  // bytes are still unread makes the system send a reset, and a reset can
  // destroy replies the client has not read yet (the answers to pipelined
  // requests before a bad one, a 413 to a body still arriving). So the
  // sending side is shut first, and what the client still sends is read and
  // dropped until it closes too, kDrainLimit bytes at most. Meanwhile the
  // connection counts as idle: a shutdown closes it at once, and otherwise
  // it costs what any idle connection does.
  void CloseAfterReply() {
    error_code ec;
    bool open = Begin([&] {
      if (Attach(ec)) socket_.shutdown(tcp::socket::shutdown_send, ec);
    }, /*idle=*/true);
    if (!open) return;
    if (ec) {
      CloseIf(false);
      return;
    }
    Drain();
  }

  void Drain() {
    drained_ += buffer_.size();
    buffer_.consume(buffer_.size());
    if (drained_ > kDrainLimit) {
      CloseIf(false);
      return;
    }
    ReadMore(kHeadReadChunk, /*idle=*/true, [self = shared_from_this()](error_code e) {
      if (e) {
        self->CloseIf(false);
        return;
      }
      self->Drain();
    });
  }

  std::shared_ptr<Server::Impl> server_;
  std::mutex mutex_;  // guards socket_ operations against CloseIf, and the two flags
  bool closed_ = false;
  bool idle_ = true;
  tcp::socket socket_;         // holds native_ once attached
  std::uintptr_t native_;      // the connection's socket
  tcp::socket::protocol_type protocol_;
  bool attached_ = false;      // under mutex_
  bool native_closed_ = false;  // under mutex_: closed before it was attached
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> discard_;
  int chain_ = 0;
  std::string remote_;
  Request request_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool client_close_ = false;   // the request asked for the connection's end
  bool request_whole_ = false;  // the request has been read to its last byte
  bool head_only_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_taken_ = false;
  std::size_t drained_ = 0;  // bytes dropped after the last reply
};

// The body stream of one request. What is buffered is parsed at once; a
// body still on the wire is read by an I/O thread while the handler's
// worker waits for it. A handler on an I/O or accept thread gets only what
// has arrived, since waiting there would stall every connection of that
// thread.
class Session::Body final : public BodyReader {
 public:
  Body(std::shared_ptr<Session> s, bool may_wait) : s_(std::move(s)), may_wait_(may_wait) {}

  Result ReadAll(std::size_t limit) override {
    Session& s = *s_;
    if (s.body_taken_ || !s.head_) return Result{Status::kError, {}, "http: body already read"};
    s.body_taken_ = true;
    parser_.emplace(std::move(*s.head_));
    s.head_.reset();
    parser_->body_limit(limit);
    // The head was read without a bound, so an announced length is checked
    // here, before anything is reserved for it.
    if (auto announced = parser_->content_length(); announced && *announced > limit) {
      s.keep_alive_ = false;
      return Result{Status::kTooLarge, {}, {}};
    }
    error_code ec = Feed(*parser_, s.buffer_);
    if (!ec) {
      s.request_whole_ = true;
      return Result{Status::kOk, parser_->release().body(), {}};
    }
    if (ec != bhttp::error::need_more) return Failed(ec);
    if (!may_wait_) {
      s.keep_alive_ = false;
      return Result{Status::kError, {}, "http: body not read ahead"};
    }

    std::promise<Result> promise;
    auto future = promise.get_future();
    bool started;
    if (s.expect_continue_ && !s.continue_sent_) {
      s.continue_sent_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code attach;
      started = s.Begin([&] {
        if (!s.Attach(attach)) return;
        asio::async_write(s.socket_, asio::buffer(kContinue), [this, &promise](error_code ec, std::size_t) {
          if (ec) {
            s_->keep_alive_ = false;
            promise.set_value(Result{Status::kError, {}, ErrorText(ec)});
          } else if (!Read(promise)) {
            promise.set_value(Result{Status::kError, {}, "http: connection closed"});
          }
        });
      });
      if (attach) {
        s.keep_alive_ = false;
        return Result{Status::kError, {}, ErrorText(attach)};
      }
    } else {
      started = Read(promise);
    }
    if (!started) return Result{Status::kError, {}, "http: connection closed"};
    // Ends when the body is in or the connection fails; Close and the
    // shutdown's fallback close the socket, which ends the read.
    return future.get();
  }

 private:
  Result Failed(error_code ec) {
    // The rest of the body is still on the wire.
    s_->keep_alive_ = false;
    if (ec == bhttp::error::body_limit) return Result{Status::kTooLarge, {}, {}};
    return Result{Status::kError, {}, ErrorText(ec)};
  }

  bool Read(std::promise<Result>& promise) {
    // Beast reads as much as the buffer has room for; without room made
    // here that is a few hundred bytes a read, and a large body takes
    // thousands of reads (each a round trip through the system's I/O
    // completion machinery).
    s_->buffer_.reserve(kBodyReadChunk);
    return s_->Begin([&] {
      error_code ec;
      if (!s_->Attach(ec)) {
        promise.set_value(Failed(ec));
        return;
      }
      bhttp::async_read(s_->socket_, s_->buffer_, *parser_, [this, &promise](error_code ec, std::size_t) {
        if (ec) {
          promise.set_value(Failed(ec));
          return;
        }
        s_->request_whole_ = true;
        promise.set_value(Result{Status::kOk, parser_->release().body(), {}});
      });
    });
  }

  std::shared_ptr<Session> s_;
  bool may_wait_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

void Session::RunHandler(bool on_worker) {
  auto w = std::make_shared<BufferedWriter>();
  {
    Body body(shared_from_this(), on_worker);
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
  Finish(std::move(w));
}

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> hold(m);
  sessions.emplace(s.get(), s);
  live_sessions.store(sessions.size(), std::memory_order_relaxed);
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard<std::mutex> hold(m);
  sessions.erase(s);
  live_sessions.store(sessions.size(), std::memory_order_relaxed);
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

// Connections are taken by threads that wait on the listener and accept one
// at a time: under Wine that costs a fraction of the system calls of an
// overlapped accept (no socket made in advance, no completion through the
// port), and the new connection's first request, which has usually arrived
// by then, is read and, when it may be answered at once, answered on the
// same thread, with no hand-over. When connections queue up while no accept
// thread is waiting, one more starts (up to kMaxAcceptThreads), so that
// connections are set up side by side; the extra ones end once idle.
void Server::Impl::AcceptLoop(bool first) {
  std::chrono::milliseconds delay{0};
  // When this thread last came back to find no other accept thread
  // waiting. An extra thread that has not been needed so for kAcceptIdle
  // ends, even while a trickle of connections keeps waking it (one waiter
  // is woken per connection, whichever it is).
  auto needed = std::chrono::steady_clock::now();
  for (;;) {
    if (!first) {
      auto now = std::chrono::steady_clock::now();
      if (accept_waiting == 0) {
        needed = now;
      } else if (now - needed > kAcceptIdle) {
        break;
      }
    }
    std::string why;
    ++accept_waiting;
    auto began = std::chrono::steady_clock::now();
    auto waited = connection_wait.Wait(why, first ? std::nullopt : std::optional(kAcceptIdle));
    bool queued = std::chrono::steady_clock::now() - began < kQueuedWait;
    if (--accept_waiting == 0 && queued && waited == ConnectionWait::Result::kReady && !closed) {
      // The connection was queued before this thread came back to wait:
      // they arrive faster than one thread sets them up, and nobody else
      // waits for the next one.
      std::size_t n = accept_loops.load();
      while (n < kMaxAcceptThreads && !accept_loops.compare_exchange_weak(n, n + 1)) {
      }
      if (n < kMaxAcceptThreads) {
        // The guard keeps serving alive while connections may still be taken.
        accepters.Post([self = shared_from_this(), work = asio::make_work_guard(io)] { self->AcceptLoop(false); });
      }
    }
    if (waited == ConnectionWait::Result::kInterrupted || waited == ConnectionWait::Result::kTimedOut ||
        closed)
      break;
    if (waited == ConnectionWait::Result::kFailed) {
      QV_LOG("http: Accept error: " + why + "; retrying in 1s");
      if (!connection_wait.Sleep(std::chrono::seconds(1))) break;
      continue;
    }
    error_code ec;
    tcp::endpoint peer;  // comes with the accept itself (no query afterwards)
    std::size_t length = peer.capacity();
    int code = 0;
    std::uintptr_t native = AcceptConnection(listener, peer.data(), length, code);
    if (code) {
      ec = error_code(code, boost::system::system_category());
    } else {
      peer.resize(length);
    }
    // Signalled, but the connection went before it was taken (or another
    // accept thread took it).
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (!OnAcceptError(ec, delay)) break;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    StartSession(native, peer);
  }
  if (--accept_loops == 0) {
    // Only ever after Interrupt (the first loop ends on nothing else), so
    // no loop starts any more: the last one closes the port, and a
    // shutdown returns only after that.
    error_code ignored;
    acceptor.close(ignored);
    std::lock_guard<std::mutex> hold(m);
    sessions_changed.notify_all();
  }
}

bool Server::Impl::OnAcceptError(const error_code& ec, std::chrono::milliseconds& delay) {
  if (closed) return false;
  // Errors that mean the listener itself is gone end serving; anything
  // else (no buffers, too many open files, an aborted handshake) passes.
  if (ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
      ec == asio::error::invalid_argument || ec == asio::error::fault) {
    {
      std::lock_guard<std::mutex> hold(m);
      serve_error = Fail("accept tcp " + options.address + ":" + std::to_string(options.port) +
                         ": " + ErrorText(ec));
    }
    connection_wait.Interrupt();  // the other accept threads
    CloseAll(false);
    std::lock_guard<std::mutex> hold(m);
    work.reset();
    return false;
  }
  delay = NextAcceptDelay(delay);
  QV_LOG("http: Accept error: " + ErrorText(ec) + "; retrying in " +
         FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
  return connection_wait.Sleep(delay);
}

void Server::Impl::StartSession(std::uintptr_t native, const tcp::endpoint& peer) {
  MakeSocketNonInheritable(native);
  auto session = std::make_shared<Session>(shared_from_this(), native, peer);
  Register(session);
  if (closed) {
    // Shutdown began while this connection was being accepted (it closes
    // what it finds registered; this one it may have missed).
    session->CloseIf(false);
  } else {
    session->Start();
  }
}

void Server::CloseListener() { impl_->connection_wait.Interrupt(); }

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

std::size_t Server::worker_threads() const { return impl_->workers.threads(); }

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
    if (Error e = s.connection_wait.Watch(native)) return Fail(where + ": " + e->text);
    s.listener = native;
    s.port = s.acceptor.local_endpoint(ec).port();
    s.work.emplace(s.io.get_executor());
    // This thread is one of the I/O threads.
    for (std::size_t i = 1; i < s.options.io_threads; ++i)
      s.threads.emplace_back([self = impl_] { self->RunIo(); });
    s.accept_loops = 1;
    s.accepters.Post([self = impl_, work = asio::make_work_guard(s.io)] { self->AcceptLoop(true); });
  }
  s.RunIo();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(s.m);
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
  // Every handler has replied (each held the I/O context's work), and no
  // accept thread is waiting any more (each held it too); the threads end.
  s.workers.Stop();
  s.extra_io.Stop();
  s.accepters.Stop();
  error_code ignored;
  s.acceptor.close(ignored);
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
  // Done when every connection and the listener are closed.
  auto done = [&] { return s.sessions.empty() && s.accept_loops == 0; };
  std::unique_lock<std::mutex> lock(s.m);
  while (!done()) {
    lock.unlock();
    s.CloseAll(true);
    lock.lock();
    if (s.sessions_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                   std::chrono::milliseconds(50)),
                                      done))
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
