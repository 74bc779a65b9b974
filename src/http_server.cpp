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

// How often a shutdown looks for replies whose grace is over.
constexpr auto kShutdownLook = std::chrono::milliseconds(100);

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
        registry_(options_.max_connections),
        preread_(options_.preread_total_limit),
        workers({.max_threads = options_.max_workers, .max_queued = options_.max_queued, .idle = kWorkerIdle}),
        extra_io({.max_threads = kMaxExtraIoThreads, .max_queued = kMaxExtraIoThreads}),
        listener(io_) {}

  // SessionHost
  const ServerOptions& options() const override { return options_; }
  asio::io_context& io() override { return io_; }
  void Serve(ResponseWriter& w, Request& r) override { handler(w, r); }
  void ServeBusy(ResponseWriter& w, Request& r) override { busy(w, r); }
  ConnectionRegistry& registry() override { return registry_; }
  PrereadBudget& preread() override { return preread_; }
  bool PostToWorker(std::function<void()> job) override {
    // The guard keeps serving alive until this handler has replied.
    return workers.Post([job = std::move(job), work = asio::make_work_guard(io_)] { job(); });
  }
  // Every open connection counts, idle ones too. Counting only those being
  // served (not waiting on their client) was tried: busy keep-alive
  // connections spend most of their time waiting for their next request,
  // so the count stayed low, turns grew to their longest and the slowest 1%
  // of replies over 16 connections took 5.9 times the floor server's
  // (docs/benchmarks.md).
  bool Crowded() const override {
    return registry_.open() > options_.io_threads + extra_io_threads.load(std::memory_order_relaxed);
  }
  void AddIoThread() override;

  void RunIo();
  void RunExtraIo();
  void StartSession(std::uintptr_t native, const asio::ip::tcp::endpoint& peer) noexcept;
  // Shutdown's first step: stop accepting, close at once the connections
  // that wait on their client before a handler or after their last reply.
  void BeginShutdown();
  // Close (no error) or an accept failure: serving ends with `e`.
  void CloseAll(Error e);

  const ServerOptions options_;
  const Handler handler;
  const Handler busy;
  asio::io_context io_;
  // The connections, and the stage of serving (serving, then letting the
  // requests in flight finish, then handling nothing more; never back).
  ConnectionRegistry registry_;
  PrereadBudget preread_;
  ThreadPool workers;
  ThreadPool extra_io;  // runs RunExtraIo
  std::atomic<std::size_t> extra_io_threads{0};
  Listener listener;

  mutable std::mutex m;  // guards everything below
  // Keeps the I/O threads in io.run() while serving, even at moments with
  // no operation pending. Each handler on a worker and each accept thread
  // holds a guard of its own, so serving ends only after the last of them.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::condition_variable changed;  // the listener went
  bool listening = false;           // the listener is open and its accept threads run
  Error serve_error;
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
    // Past the bound, the one that has waited longest on its client goes,
    // and this one only when none waits.
    if (!registry_.Add(session)) return session->Close();
  } catch (const std::exception& e) {
    LogPanic(e);
    return session->Close();
  }
  session->Start();
}

void Server::Impl::BeginShutdown() {
  {
    std::lock_guard<std::mutex> hold(m);
    work.reset();
  }
  listener.Stop();
  registry_.BeginShutdown();
}

void Server::Impl::CloseAll(Error e) {
  {
    std::lock_guard<std::mutex> hold(m);
    if (e && !serve_error) serve_error = std::move(e);
    work.reset();
  }
  listener.Stop();
  // Let go of here, outside the registry's lock.
  std::vector<ConnectionRegistry::Reference> closed = registry_.CloseAll();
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
    if (s->registry_.stage() != ConnectionRegistry::Stage::kServing) return {};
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
  const auto grace = s.options_.shutdown_reply_grace;
  s.BeginShutdown();
  // What remains: handlers that run or wait for a worker, replies going
  // out, drains begun since. A reply the client does not take gets
  // `grace`; everything else ends by itself or at the deadline.
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    s.registry_.CloseWaitingSince(now - grace);
    const auto until = std::min(deadline, now + kShutdownLook);
    if (s.registry_.WaitUntilEmpty(until)) break;
    if (until >= deadline) return Fail("context deadline exceeded");
  }
  std::unique_lock<std::mutex> lock(s.m);
  if (!s.changed.wait_until(lock, deadline, [&] { return !s.listening; })) return Fail("context deadline exceeded");
  return {};
}

void Server::Close() { impl_->CloseAll({}); }

}  // namespace quorvel::http
