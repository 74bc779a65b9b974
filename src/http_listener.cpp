#include "http_listener.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "duration.h"
#include "http_socket.h"
#include "log.h"

namespace quorvel::http {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// With one accept thread alone, the slowest 1% of replies over 16
// keep-alive connections took 4.2x the floor server's, against 0.9x with up
// to 4 (paired bench run, docs/benchmarks.md).
constexpr std::size_t kMaxAcceptThreads = 4;
// An extra accept thread ends after this long without being needed.
constexpr auto kAcceptIdle = std::chrono::seconds(10);
// A wait for a connection that ends sooner than this found one queued.
constexpr auto kQueuedWait = std::chrono::milliseconds(1);

// Accept failures that are not one connection's own are logged once, then
// counted and summarised at most this often: a failure that repeats (no
// buffers, too many open files) must not fill the log.
constexpr auto kAcceptLogEvery = std::chrono::minutes(1);

// Atomic: a test may restore it while a server it let fail is still ending.
std::atomic<AcceptFunction> g_accept{AcceptConnection};

// The connection was reset, aborted or undone before it was taken (a
// client that connects and resets at once): that one connection is gone,
// and the listener is as good as before. Windows reports WSAECONNRESET,
// Wine WSAENOTCONN.
bool OnlyThatConnection(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::not_connected || ec == asio::error::connection_refused;
}

}  // namespace

void SetAcceptForTesting(AcceptFunction accept) { g_accept = accept ? accept : AcceptConnection; }

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() <= 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

// An accept thread waits for connections itself; the pool keeps none idle.
Listener::Listener(asio::io_context& io)
    : io_(io), acceptor_(io), threads_({.max_threads = kMaxAcceptThreads, .max_queued = kMaxAcceptThreads}) {}

Listener::~Listener() {
  Stop();
  // Here, not by the pool's own destructor: the accept threads use the
  // members declared after it, which go first.
  threads_.Stop();
}

Error Listener::Listen(const std::string& address, std::uint16_t port) {
  where_ = address + ":" + std::to_string(port);
  const std::string what = "listen tcp " + where_;
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Fail(what + ": " + ErrorText(ec));
  tcp::endpoint endpoint(ip, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return Fail(what + ": socket: " + ErrorText(ec));
  auto native = static_cast<std::uintptr_t>(acceptor_.native_handle());
  MakeSocketNonInheritable(native);
  if (Error e = PrepareListener(native)) return Fail(what + ": " + e->text);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    // The daemon names the fix for a port the system reserved or another
    // program holds, so the code goes with the text.
    Failure f{what + ": bind: " + ErrorText(ec)};
    if (ec.category() == boost::system::system_category()) f.code = ec.value();
    return f;
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(what + ": listen: " + ErrorText(ec));
  if (Error e = wait_.Watch(native)) return Fail(what + ": " + e->text);
  native_ = native;
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void Listener::Start(Events events, std::shared_ptr<void> owner) {
  events_ = std::move(events);
  owner_ = owner;
  loops_ = 1;
  threads_.Post([this, owner = std::move(owner), work = asio::make_work_guard(io_)] { AcceptLoop(true); });
}

void Listener::Stop() {
  stopped_ = true;
  wait_.Interrupt();
}

void Listener::StartAnother() {
  std::size_t n = loops_.load();
  while (n < kMaxAcceptThreads && !loops_.compare_exchange_weak(n, n + 1)) {
  }
  if (n >= kMaxAcceptThreads) return;
  // Called from an accept thread, whose job holds the owner.
  auto owner = owner_.lock();
  // The guard keeps serving alive while connections may still be taken.
  if (!threads_.Post([this, owner = std::move(owner), work = asio::make_work_guard(io_)] { AcceptLoop(false); }))
    --loops_;
}

void Listener::AcceptLoop(bool first) {
  std::chrono::milliseconds delay{0};
  // When this thread last came back to find no other accept thread
  // waiting. An extra thread that has not been needed so for kAcceptIdle
  // ends, even while a trickle of connections keeps waking it (one waiter
  // is woken per connection, whichever it is).
  auto needed = std::chrono::steady_clock::now();
  for (;;) {
    // Nothing ends this loop but a stop or the listener's failure: a fault
    // in one pass is logged, and the next pass waits again.
    try {
      if (!first) {
        auto now = std::chrono::steady_clock::now();
        if (waiting_ == 0) {
          needed = now;
        } else if (now - needed > kAcceptIdle) {
          break;
        }
      }
      std::string why;
      ++waiting_;
      auto began = std::chrono::steady_clock::now();
      auto waited = wait_.Wait(why, first ? std::nullopt : std::optional(kAcceptIdle));
      bool queued = std::chrono::steady_clock::now() - began < kQueuedWait;
      // The connection was queued before this thread came back to wait: they
      // arrive faster than one thread sets them up, and nobody else waits for
      // the next one.
      if (--waiting_ == 0 && queued && waited == ConnectionWait::Result::kReady && !stopped_) StartAnother();
      if (waited == ConnectionWait::Result::kInterrupted || waited == ConnectionWait::Result::kTimedOut || stopped_)
        break;
      if (waited == ConnectionWait::Result::kFailed) {
        LogAcceptError("http: Accept error: " + why + "; retrying in 1s");
        if (!wait_.Sleep(std::chrono::seconds(1))) break;
        continue;
      }
      tcp::endpoint peer;  // comes with the accept itself (no query afterwards)
      std::size_t length = peer.capacity();
      int code = 0;
      std::uintptr_t socket = g_accept.load()(native_, peer.data(), length, code);
      error_code ec;
      if (code) {
        ec = error_code(code, boost::system::system_category());
      } else {
        peer.resize(length);
      }
      // Signalled, but the connection went before it was taken (or another
      // accept thread took it).
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      // Gone before it was taken: the next one is taken at once, with no
      // line and no pause, so a client that resets its connections as it
      // makes them delays nobody else.
      if (OnlyThatConnection(ec)) continue;
      if (ec) {
        if (!OnAcceptError(ec, delay)) break;
        continue;
      }
      delay = std::chrono::milliseconds(0);
      if (unlogged_.load(std::memory_order_relaxed) != 0) LogAcceptError({});
      // The event is the server's, and never throws (it catches for the
      // connection it makes): nothing a connection does ends this loop.
      events_.connection(socket, peer);
    } catch (const std::exception& e) {
      QV_LOG(std::string("http: panic accepting: ") + e.what());
      if (!wait_.Sleep(std::chrono::seconds(1))) break;
    }
  }
  if (--loops_ == 0) {
    // Only ever after Stop or a failure (the first loop ends on nothing
    // else), so no loop starts any more: the last one closes the listener.
    error_code ignored;
    acceptor_.close(ignored);
    events_.ended();
  }
}

bool Listener::OnAcceptError(const error_code& ec, std::chrono::milliseconds& delay) {
  if (stopped_) return false;
  // Errors that mean the listener itself is gone end serving; anything
  // else (no buffers, too many open files, an aborted handshake) passes.
  if (ec == asio::error::bad_descriptor || ec == asio::error::not_socket || ec == asio::error::invalid_argument ||
      ec == asio::error::fault) {
    Stop();  // the other accept threads
    events_.failed(Fail("accept tcp " + where_ + ": " + ErrorText(ec)));
    return false;
  }
  delay = NextAcceptDelay(delay);
  LogAcceptError("http: Accept error: " + ErrorText(ec) + "; retrying in " +
                 FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
  return wait_.Sleep(delay);
}

void Listener::LogAcceptError(const std::string& line) {
  std::string out;
  {
    std::lock_guard<std::mutex> hold(log_m_);
    const auto now = std::chrono::steady_clock::now();
    const bool due = !last_line_ || now - *last_line_ >= kAcceptLogEvery;
    if (line.empty()) {
      // Accepting works again: what was not logged is summarised, once
      // the minute since the last line is over.
      if (!due || unlogged_ == 0) return;
      out = "http: " + std::to_string(unlogged_.load()) + " more accept errors not logged";
    } else if (!due) {
      ++unlogged_;
      return;
    } else {
      out = line;
      if (unlogged_ != 0) out += " (" + std::to_string(unlogged_.load()) + " more since the last such line not logged)";
    }
    unlogged_ = 0;
    last_line_ = now;
  }
  // Failures that a client can cause count against the budget of those
  // without the token (no peer: none was accepted), so they never crowd
  // the token holder's lines out of the log file.
  log::WriteFromOutsider(QV_LOG_HERE, out, {});
}

}  // namespace quorvel::http
