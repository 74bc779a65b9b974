// The HTTP/1.x layer of the control API, on Boost.Beast and Asio.
//
// Sockets are served asynchronously by a small pool of I/O threads; a
// handler runs on one of them. Handlers may block (the control routes wait
// on the daemon's lock for seconds), so before a handler starts the pool
// makes sure at least one thread stays free for everything else: threads
// are added when all are busy and reused afterwards, never one per
// connection. Idle keep-alive connections cost no thread at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Most threads the pool grows to.
  std::size_t max_threads = 256;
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

}  // namespace quorvel::http
