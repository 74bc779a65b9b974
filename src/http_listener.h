// Accepting: the listening socket and the threads that take its connections.
#pragma once

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "http_net.h"
#include "http_pool.h"

namespace quorvel::http {

// Connections are taken by threads that wait on the listener and accept one
// at a time: under Wine that costs a fraction of the system calls of an
// overlapped accept (no socket made in advance, no completion through the
// port), and the new connection's first request, which has usually arrived
// by then, is read and, when it may be answered at once, answered on the
// same thread, with no hand-over. One thread always waits; when connections
// queue up while none is waiting, another starts (up to kMaxAcceptThreads),
// so that connections are set up side by side, and the extra ones end once
// idle (under Wine a thread costs about a megabyte of resident memory).
class Listener {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;
  struct Events {
    // A connection taken, on the accept thread; it owns `socket` from then
    // on. It must not throw: an accept loop that ended would leave the
    // listener without its waiting thread.
    std::function<void(std::uintptr_t socket, const Endpoint& peer)> connection;
    // Accepting has ended for good with `error` (the listener is gone).
    std::function<void(Error error)> failed;
    // The last accept thread has ended and the listener is closed.
    std::function<void()> ended;
  };

  explicit Listener(boost::asio::io_context& io);
  ~Listener();

  // Opens, binds and listens: "listen tcp A:P: bind: <system text>" and the
  // like on failure.
  Error Listen(const std::string& address, std::uint16_t port);
  std::uint16_t port() const { return port_; }

  // Starts the first accept thread. Each accept thread keeps `owner` alive,
  // and `io`'s run going, while it runs.
  void Start(Events events, std::shared_ptr<void> owner);

  // Ends the accept threads' waits, now and later; the last of them closes
  // the listener and reports `ended`. From any thread.
  void Stop();

  // Accept threads running (0 once `ended` is reported, or before Start).
  std::size_t threads() const { return loops_; }

 private:
  void AcceptLoop(bool first);
  // False when accepting must end.
  bool OnAcceptError(const boost::system::error_code& ec, std::chrono::milliseconds& delay);
  void StartAnother();
  // Logs an accept failure's line, or counts it when one was logged less
  // than a minute ago; an empty `line` (accepting works again) logs how
  // many went unlogged, once that minute is over.
  void LogAcceptError(const std::string& line);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string where_;  // "127.0.0.1:15555"
  std::uintptr_t native_ = 0;
  std::atomic<std::uint16_t> port_{0};
  ConnectionWait wait_;
  ThreadPool threads_;
  Events events_;
  std::weak_ptr<void> owner_;  // weak: the owner owns this listener
  std::atomic<std::size_t> loops_{0};    // accept threads running
  std::atomic<std::size_t> waiting_{0};  // of those, waiting for a connection
  std::atomic<bool> stopped_{false};
  std::mutex log_m_;  // guards last_line_; unlogged_ is written under it
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::atomic<std::size_t> unlogged_{0};
};

// How the accept threads take a connection: AcceptConnection, unless a test
// has put a function of the same shape in its place (to make accepting fail,
// or pause with a connection taken, at a moment of its choosing); nullptr
// restores AcceptConnection.
using AcceptFunction = std::uintptr_t (*)(std::uintptr_t listener, void* address, std::size_t& length, int& error);
void SetAcceptForTesting(AcceptFunction accept);

// The pause before the next accept after a failure: 5 ms after the first,
// doubled after each further one, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace quorvel::http
