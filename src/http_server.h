// The HTTP/1.x server of the control API, on Boost.Beast and Asio.
//
// Its parts, a file each:
//   - http_server: this facade, its lifetime, the registry of connections
//     and the I/O threads;
//   - http_listener: the listener and the accept threads;
//   - http_session: one connection's read–handle–write loop;
//   - http_socket: a connection's socket and the lock that orders every
//     operation on it with its close;
//   - http_body: the body reader a handler gets;
//   - http_message: head reading, framing rules and reply bytes, without
//     sockets;
//   - http_pool: the one thread-pool type (workers, extra I/O threads,
//     accept threads);
//   - http_net_*: the platform's socket calls.
//
// The threads, each with one job:
//   - a few I/O threads run every socket operation and never block: they
//     read request heads and small bodies and write replies (more start
//     while connections outnumber them, and end once idle);
//   - accept threads wait for connections and take them one at a time,
//     reading and, where it may be answered at once, answering a new
//     connection's first request themselves;
//   - handlers that may wait (on the daemon's lock, a child process or the
//     request body) run on a worker pool that starts a thread only when a
//     handler is queued and every worker is busy, up to `max_workers`, and
//     lets idle ones end; a bounded number more wait in line, holding no
//     thread, and beyond that a request gets 503;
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
#include <string>

#include "error.h"
#include "http.h"

namespace quorvel::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 15555;
  // Request line and header block together; larger requests get 431 (a
  // request line alone beyond request_line_limit gets 414).
  std::size_t header_limit = 64 * 1024;
  // The request line alone (method, target and version, without the line
  // end); a longer one gets 414: what makes a request line long is its
  // target, and 414 says so, where 431 would send the client looking among
  // its header fields. 8 KiB, as common servers take, also keeps every
  // redirect's Location (up to 3 bytes an escaped byte) far below the 64 KiB
  // a reply's header field may hold, past which building the reply fails.
  std::size_t request_line_limit = 8 * 1024;
  // Connections open at once, as the registry counts them. Past it, the
  // one that has waited longest for its client (between requests, in a
  // head, in a body its handler has not seen, in the drain after its last
  // reply, or in a reply it does not take) is closed, and the new one only
  // when no other can be: so a new client always gets in while one local
  // process cannot hold memory without limit. About a thousand: far more
  // than the client's few.
  std::size_t max_connections = 1024;
  // A body the handler did not read is dropped up to this size, if it has
  // arrived by the time the handler returns, so the connection can carry
  // the next request; otherwise the reply goes out at once and ends the
  // connection.
  std::size_t discard_limit = 1024 * 1024;
  // A body announced with a length up to this size is read before the
  // handler runs (unless the client waits for 100-continue), so a client
  // that stalls in it costs its buffer, not a thread.
  std::size_t preread_limit = 256 * 1024;
  // The bytes read ahead of their handlers for all connections together;
  // past it, a handler reads the rest of its body itself (on its worker).
  // Only a request whose handler may wait is read ahead (may_block).
  std::size_t preread_total_limit = 16 * 1024 * 1024;
  // What a shutdown leaves a reply that the client does not take, before it
  // closes the connection.
  std::chrono::milliseconds shutdown_reply_grace{1000};
  // Threads that run socket operations (and the handlers that never wait),
  // always; a few more start while connections outnumber them. One: the
  // UI's few connections need no more, and under Wine each thread holds
  // about a megabyte even while it waits.
  std::size_t io_threads = 1;
  // Most threads the worker pool grows to; handlers beyond that wait in
  // line for a worker.
  std::size_t max_workers = 64;
  // Most handlers waiting in that line; a request beyond it gets 503 at
  // once (each one waiting holds its connection and up to preread_limit of
  // body).
  std::size_t max_queued = 256;
  // Whether a request's handler may wait. Those run on a worker; the others
  // on the thread that read the request (an I/O or accept thread), so they
  // must neither block nor read a body beyond what has arrived (such a read
  // returns an error). Not set: every handler runs on a worker.
  std::function<bool(const Request&)> may_block;
  // A connection that has carried a request passing this test (the daemon:
  // one with the right token) is closed by the bound on connections only
  // when no connection without such a request waits on its client, so a
  // flood of other connections never closes the UI's own keep-alive ones.
  // Not set: no connection has that standing.
  std::function<bool(const Request&)> trusted;
  // Wraps the layer's own answer to a request it has read whole but hands
  // to no handler (503: the worker line is full) as the handler given to
  // Server is wrapped: the daemon passes its request log (Logger), so such
  // a request is logged as every other. Not set: not wrapped.
  std::function<Handler(Handler)> wrap_own_reply;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Close; threads still serving keep the server's state until they end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown or Close; returns no error then (the
  // closed result), also when one of them came first. Otherwise returns the
  // listen or accept error ("listen tcp 127.0.0.1:15555: bind: ...").
  Error ListenAndServe();

  // Stops accepting and closes at once every connection that waits on its
  // client before a handler (a head, a body read ahead) or after its last
  // reply (the drain); lets the handlers that run or wait for a worker
  // finish and their replies go out (a reply the client does not take gets
  // shutdown_reply_grace), each connection closing after its reply. Returns
  // an error when `deadline` passes first; the remaining connections stay
  // open then.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Closes the listener and every connection at once. Handlers still
  // running finish; their replies go nowhere, and no request read before
  // the close is handled after it.
  void Close();

  // The port actually bound (for tests that ask for port 0), or 0.
  std::uint16_t bound_port() const;
  // Threads the worker pool holds now (tests).
  std::size_t worker_threads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::http
