// The HTTP/1.x layer of the control API, on Boost.Beast and Asio.
//
// Four parts, each with one job:
//   - a few I/O threads run every socket operation and never block: they
//     read request heads and small bodies and write replies (more start
//     while connections outnumber them, and end once idle);
//   - accept threads wait for connections and take them one at a time,
//     reading and, where it may be answered at once, answering a new
//     connection's first request themselves; one always waits, more start
//     while connections queue up, and end once idle;
//   - handlers that may wait (on the daemon's lock, a child process or the
//     request body) run on a worker pool that starts a thread only when a
//     handler is queued and every worker is busy, up to `max_workers`, and
//     lets idle ones end; further handlers queue, holding no thread;
//   - every other handler (the health check, a 401, a 404) runs at once on
//     the thread that read its request (an I/O or accept thread), with no
//     hand-over.
// A connection costs its buffers: idle keep-alive connections, and clients
// that stall half-way through a head or a small body, hold no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "http.h"

namespace quorvel::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 15555;
  // Request line and header block together; larger requests get 431.
  std::size_t header_limit = 64 * 1024;
  // A body the handler did not read is read and dropped up to this size so
  // the connection can carry the next request; a larger one closes it.
  std::size_t discard_limit = 1024 * 1024;
  // A body announced with a length up to this size is read before the
  // handler runs (unless the client waits for 100-continue), so a client
  // that stalls in it costs its buffer, not a thread.
  std::size_t preread_limit = 256 * 1024;
  // Threads that run socket operations (and the handlers that never wait),
  // always; a few more start while connections outnumber them.
  std::size_t io_threads = 2;
  // Most threads the worker pool grows to; handlers beyond that wait in
  // line for a worker.
  std::size_t max_workers = 64;
  // Whether a request's handler may wait. Those run on a worker; the others
  // on the thread that read the request (an I/O or accept thread), so they
  // must neither block nor read a body beyond what has arrived (such a read
  // returns an error). Not set: every handler runs on a worker.
  std::function<bool(const Request&)> may_block;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown or Close; returns no error then (the
  // closed result), also when one of them came first. Otherwise returns the
  // listen or accept error ("listen tcp 127.0.0.1:15555: bind: ...").
  Error ListenAndServe();

  // Stops accepting, closes idle connections and waits until the requests in
  // flight are answered and their connections closed. Returns an error when
  // `deadline` passes first; the remaining connections stay open then.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Closes the listener and every connection at once. Handlers still
  // running finish; their replies go nowhere.
  void Close();

  // The port actually bound (for tests that ask for port 0), or 0.
  std::uint16_t bound_port() const;
  // Threads the worker pool holds now (tests).
  std::size_t worker_threads() const;

  struct Impl;  // defined with the connection code in http_server.cpp

 private:
  void CloseListener();
  std::shared_ptr<Impl> impl_;
};

// The pause before the next accept after a failure: 5 ms after the first,
// doubled after each further one, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// Platform pieces (socket_windows.cpp / socket_posix.cpp) for a native
// socket handle: no child process may inherit it, and a listener is bound so
// that no other socket can share its address.
void MakeSocketNonInheritable(std::uintptr_t socket);
Error PrepareListener(std::uintptr_t socket);

// Takes one queued connection from a non-blocking listener: its socket,
// non-blocking too, or `error` set to the system's code (would-block when
// none is queued).
std::uintptr_t AcceptConnection(std::uintptr_t listener, void* address, std::size_t& length, int& error);
void CloseSocket(std::uintptr_t socket);

// Plain reads and writes on an accepted (non-blocking) socket, the system
// call alone: `error` is the system's code (would-block when nothing can be
// read or written now); a read of 0 bytes without one is the peer's end.
// A write sends what it can of up to kMaxSendBuffers buffers at once.
std::size_t ReceiveSome(std::uintptr_t socket, void* data, std::size_t size, int& error);
struct SendBuffer {
  const void* data;
  std::size_t size;
};
constexpr std::size_t kMaxSendBuffers = 16;
std::size_t SendSome(std::uintptr_t socket, const SendBuffer* buffers, std::size_t count, int& error);

// What the threads that accept wait on: the listener's next connection, or
// Interrupt from any other thread, which ends this wait and every later one.
class ConnectionWait {
 public:
  enum class Result { kReady, kInterrupted, kTimedOut, kFailed };
  ConnectionWait();
  ~ConnectionWait();
  ConnectionWait(const ConnectionWait&) = delete;
  ConnectionWait& operator=(const ConnectionWait&) = delete;

  // Watches `listener` (which stays the caller's) and makes it
  // non-blocking, since a connection seen may be gone when it is accepted.
  Error Watch(std::uintptr_t listener);
  // kReady may come without a connection to accept; kFailed sets `why`.
  // No `timeout`: no time limit.
  Result Wait(std::string& why, std::optional<std::chrono::milliseconds> timeout);
  // Waits `delay`; false when interrupted first.
  bool Sleep(std::chrono::milliseconds delay);
  void Interrupt();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::http
