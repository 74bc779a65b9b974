#include "http_server.h"

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_listener.h"
#include "http_pool.h"
#include "http_session.h"
#include "log.h"

namespace quorvel::http {

namespace asio = boost::asio;

namespace {

// An idle worker ends after this long without work.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// I/O threads beyond ServerOptions::io_threads that start while connections
// outnumber the I/O threads and keep them all busy, each ending after this
// long without anything to run (under Wine a thread costs about a megabyte
// of resident memory, so none is kept idle).
// Without them 16 keep-alive connections were served at 0.64-0.67x the
// rate with them (paired bench runs, docs/benchmarks.md); one I/O thread and up to
// three more served as two and up to two more did, within the runs' noise,
// for a megabyte less when idle.
constexpr std::size_t kMaxExtraIoThreads = 3;
constexpr auto kExtraIoIdle = std::chrono::seconds(10);

void LogPanic(const std::exception& e) { QV_LOG(std::string("http: panic serving: ") + e.what()); }

// The layer's own 503, in a handler's shape so that it can be wrapped as
// the server's handler is.
void Busy(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  w.Write("503 " + std::string(StatusText(503)));
}

}  // namespace

// The server's state. Every thread that serves (the I/O threads, each job of
// the pools) and every connection holds it by shared_ptr, so it outlives
// them all, whoever lets go of it last.
struct Server::Impl final : SessionHost, std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions o, Handler h)
      : options_(std::move(o)),
        handler(std::move(h)),
        busy(options_.wrap_own_reply ? options_.wrap_own_reply(Busy) : Handler(Busy)),
        workers({.max_threads = options_.max_workers, .max_queued = options_.max_queued, .idle = kWorkerIdle}),
        extra_io({.max_threads = kMaxExtraIoThreads, .max_queued = kMaxExtraIoThreads}),
        listener(io_) {}

  // SessionHost
  const ServerOptions& options() const override { return options_; }
  asio::io_context& io() override { return io_; }
  void Serve(ResponseWriter& w, Request& r) override { handler(w, r); }
  void ServeBusy(ResponseWriter& w, Request& r) override { busy(w, r); }
  bool closed() const override { return state == State::kClosed; }
  bool PostToWorker(std::function<void()> job) override {
    // The guard keeps serving alive until this handler has replied.
    return workers.Post([job = std::move(job), work = asio::make_work_guard(io_)] { job(); });
  }
  bool Crowded() const override {
    return live_sessions.load(std::memory_order_relaxed) >
           options_.io_threads + extra_io_threads.load(std::memory_order_relaxed);
  }
  void AddIoThread() override;
  void Unregister(Session* s) override;

  void RunIo();
  void RunExtraIo();
  void StartSession(std::uintptr_t native, const asio::ip::tcp::endpoint& peer) noexcept;
  // False when the server is closed, or the connection is past the bound
  // and no other can be closed in its place.
  bool Register(const std::shared_ptr<Session>& s);
  // Under `m`: closes the registered connection other than `newcomer` that
  // has waited longest for its client, and forgets it; false when none
  // waits. What it looked at is put in `seen`, to be let go of outside `m`.
  bool CloseLongestWaiting(Session* newcomer, std::vector<std::shared_ptr<Session>>& seen);
  // Shutdown's first step: stop accepting, close idle connections now and
  // busy ones once idle.
  void BeginShutdown();
  // Close (no error) or an accept failure: serving ends with `e`.
  void CloseAll(Error e);

  const ServerOptions options_;
  const Handler handler;
  const Handler busy;
  asio::io_context io_;
  ThreadPool workers;
  ThreadPool extra_io;  // runs RunExtraIo
  std::atomic<std::size_t> extra_io_threads{0};
  Listener listener;
  // Serving, then (Shutdown) letting the requests in flight finish, then
  // (Close, or accepting failed) handling nothing more; never back. Read
  // without `m` before a request is handled; written under it, and read
  // under it when a connection registers, so each connection either is
  // registered before the change (and found by it) or sees it.
  enum class State { kServing, kShuttingDown, kClosed };
  std::atomic<State> state{State::kServing};
  // sessions.size(), readable without `m`.
  std::atomic<std::size_t> live_sessions{0};

  mutable std::mutex m;  // guards everything below
  // Keeps the I/O threads in io.run() while serving, even at moments with
  // no operation pending. Each handler on a worker and each accept thread
  // holds a guard of its own, so serving ends only after the last of them.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::condition_variable changed;  // a connection or the listener went
  bool listening = false;           // the listener is open and its accept threads run
  Error serve_error;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::thread> threads;  // the I/O threads but the caller's
};

void Server::Impl::RunIo() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // A completion escaped the session's own catch; keep the thread serving.
      LogPanic(e);
    }
  }
}

// Like RunIo, until nothing has come to run for kExtraIoIdle (or serving
// has ended).
void Server::Impl::RunExtraIo() {
  for (;;) {
    try {
      while (io_.run_one_for(kExtraIoIdle) != 0) {
      }
      break;
    } catch (const std::exception& e) {
      LogPanic(e);
    }
  }
  --extra_io_threads;
}

void Server::Impl::AddIoThread() {
  std::size_t n = extra_io_threads.load();
  while (n < kMaxExtraIoThreads && !extra_io_threads.compare_exchange_weak(n, n + 1)) {
  }
  if (n >= kMaxExtraIoThreads) return;
  if (!extra_io.Post([self = shared_from_this()] { self->RunExtraIo(); })) --extra_io_threads;
}

void Server::Impl::StartSession(std::uintptr_t native, const asio::ip::tcp::endpoint& peer) noexcept {
  std::shared_ptr<Session> session;
  try {
    MakeSocketNonInheritable(native);
    session = std::make_shared<Session>(shared_from_this(), native, peer);
  } catch (const std::exception& e) {
    CloseSocket(native);
    LogPanic(e);
    return;
  }
  try {
    if (!Register(session)) return session->Close();
  } catch (const std::exception& e) {
    LogPanic(e);
    return session->Close();
  }
  session->Start();
}

bool Server::Impl::Register(const std::shared_ptr<Session>& s) {
  // Declared before the lock, so let go of after it: the last owner of a
  // session runs its destructor, which unregisters it under `m`.
  std::vector<std::shared_ptr<Session>> seen;
  std::lock_guard<std::mutex> hold(m);
  if (state == State::kClosed) return false;
  // A shutdown began while this connection was being accepted: it is
  // marked as those the shutdown found.
  if (state == State::kShuttingDown) s->CloseWhenIdle();
  sessions.emplace(s.get(), s);
  // Every choice is made under `m`, so two connections registering at once
  // never pick the same one to close, and the count holds exactly.
  bool in = true;
  while (in && sessions.size() > options_.max_connections) {
    if (!CloseLongestWaiting(s.get(), seen)) {
      sessions.erase(s.get());
      in = false;
    }
  }
  live_sessions.store(sessions.size(), std::memory_order_relaxed);
  return in;
}

// As nginx does with its reusable connections: the connection that has
// waited longest for its client goes. A scan, but only past the bound.
bool Server::Impl::CloseLongestWaiting(Session* newcomer, std::vector<std::shared_ptr<Session>>& seen) {
  // A connection may leave its waiting state between the scan and the close
  // (its handler begins, or a busy one moves on to its next request): the
  // close then does nothing, and the next longest waiting is tried. A scan
  // in which every one moved on is made again, a few times at most.
  using Waiting = std::pair<std::chrono::steady_clock::time_point, Session*>;
  std::vector<Waiting> waiting;
  for (int scan = 0; scan < 4; ++scan) {
    waiting.clear();
    const std::size_t first = seen.size();
    for (auto& [ptr, weak] : sessions) {
      if (ptr == newcomer) continue;
      auto live = weak.lock();
      if (!live) continue;
      if (auto since = live->waiting_since()) {
        waiting.emplace_back(*since, ptr);
        seen.push_back(std::move(live));
      }
    }
    if (waiting.empty()) return false;
    // Oldest first; `seen` from `first` on holds them in scan order.
    std::vector<std::size_t> order(waiting.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return waiting[a].first < waiting[b].first; });
    for (std::size_t i : order) {
      if (seen[first + i]->CloseIfWaitingSince(waiting[i].first)) {
        // Closed: it no longer counts, though its last completion is still
        // to run (its destructor's Unregister then finds nothing).
        sessions.erase(waiting[i].second);
        return true;
      }
    }
  }
  return false;
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard<std::mutex> hold(m);
  sessions.erase(s);
  live_sessions.store(sessions.size(), std::memory_order_relaxed);
  changed.notify_all();
}

void Server::Impl::BeginShutdown() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> hold(m);
    if (state == State::kServing) state = State::kShuttingDown;
    work.reset();
    for (auto& [ptr, weak] : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  listener.Stop();
  for (auto& s : live) s->CloseWhenIdle();
}

void Server::Impl::CloseAll(Error e) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> hold(m);
    if (e && !serve_error) serve_error = std::move(e);
    state = State::kClosed;
    work.reset();
    for (auto& [ptr, weak] : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  listener.Stop();
  for (auto& s : live) s->Close();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Close(); }

std::uint16_t Server::bound_port() const { return impl_->listener.port(); }

std::size_t Server::worker_threads() const { return impl_->workers.threads(); }

Error Server::ListenAndServe() {
  const std::shared_ptr<Impl> s = impl_;
  {
    std::lock_guard<std::mutex> hold(s->m);
    if (s->state != Impl::State::kServing) return {};
    if (Error e = s->listener.Listen(s->options_.address, s->options_.port)) return e;
    s->work.emplace(s->io_.get_executor());
    // This thread is one of the I/O threads.
    for (std::size_t i = 1; i < s->options_.io_threads; ++i) s->threads.emplace_back([s] { s->RunIo(); });
    // The events run on accept threads, whose jobs hold `s`.
    Impl* self = s.get();
    s->listening = true;
    s->listener.Start({.connection = [self](std::uintptr_t socket,
                                            const Listener::Endpoint& peer) { self->StartSession(socket, peer); },
                       .failed = [self](Error e) { self->CloseAll(std::move(e)); },
                       .ended =
                           [self] {
                             std::lock_guard<std::mutex> hold(self->m);
                             self->listening = false;
                             self->changed.notify_all();
                           }},
                      s);
  }
  s->RunIo();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(s->m);
    threads.swap(s->threads);
  }
  for (auto& t : threads) t.join();
  // Every handler has replied (each held the I/O context's work), and no
  // accept thread is waiting any more (each held it too); the threads end.
  s->workers.Stop();
  s->extra_io.Stop();
  std::lock_guard<std::mutex> hold(s->m);
  return s->serve_error;
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  // Idle connections close now, busy ones once their reply has gone (the
  // mark is sticky); done when every connection and the listener are gone.
  s.BeginShutdown();
  std::unique_lock<std::mutex> lock(s.m);
  if (!s.changed.wait_until(lock, deadline, [&] { return s.sessions.empty() && !s.listening; }))
    return Fail("context deadline exceeded");
  return {};
}

void Server::Close() { impl_->CloseAll({}); }

}  // namespace quorvel::http
