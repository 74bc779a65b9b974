// One connection's read–handle–write loop, as a state machine.
#pragma once

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http.h"
#include "http_message.h"
#include "http_server.h"
#include "http_socket.h"

namespace quorvel::http {

class Session;

// What a session needs of the server that owns it. A session holds it by
// shared_ptr, so the server's state lives while any connection does.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual const ServerOptions& options() const = 0;
  virtual boost::asio::io_context& io() = 0;
  // The server's handler (the request log around the route table).
  virtual void Serve(ResponseWriter& w, Request& r) = 0;
  // A shutdown or close has begun: replies end their connection.
  virtual bool closing() const = 0;
  // Close has begun: no request is handled from now on.
  virtual bool closed() const = 0;
  // Runs `job` on a worker; false when too many wait for one already.
  virtual bool PostToWorker(std::function<void()> job) = 0;
  // Whether connections outnumber the I/O threads, which then take turns.
  virtual bool Crowded() const = 0;
  // One more I/O thread, while the bound allows.
  virtual void AddIoThread() = 0;
  virtual void Unregister(Session* s) = 0;
};

// Its phases, each waiting for at most one socket operation:
//
//   kHead ──> kReadAhead ──> kHandler ──> [kSkipBody] ──> kReply ──> kHead
//     │                                                     │
//     └─ a bad or too large head ──> kReply (refusal) ──────┴──> kDrain ──> closed
//
// A step runs on an I/O thread, on the accept thread that took the
// connection (its first steps), or on the worker that ran the handler; the
// steps follow one another, so the session's own fields need no lock. The
// only other party is a close from another thread (a shutdown, Close),
// which the socket's lock orders against every operation.
//
// Bytes already buffered are parsed in place, a request that has already
// arrived is taken with a plain read, and replies are first written
// straight to the non-blocking socket: a busy connection costs one read and
// one send a request, with no completion queued for either.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<SessionHost> host, std::uintptr_t native, const boost::asio::ip::tcp::endpoint& peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads and serves the first request (on the accepting thread).
  void Start();
  // From any thread.
  void Close() { socket_.Close(); }
  // From any thread: closes the connection if it waits for a new request
  // (or drains after its last reply), so no request is cut short.
  void CloseIfIdle() { socket_.CloseIfIdle(); }

 private:
  using error_code = boost::system::error_code;
  enum class Phase {
    kHead,       // reading a request head (or waiting for one)
    kReadAhead,  // reading a small body announced by length before the handler runs
    kHandler,    // the handler runs (inline, or queued for or on a worker)
    kSkipBody,   // reading and dropping a body the handler did not read
    kReply,      // writing the reply
    kDrain,      // after the last reply: dropping what the client still sends
  };

  void NextRequest(bool after_reply);
  void ReadHead(bool try_plain_read);
  void OnHead();
  void ReadAhead();
  void Dispatch();
  void RunHandler(bool on_worker);
  void Finish();
  void SkipBody();
  void SendReply();
  void Refuse(int status);
  void Write(std::string bytes);
  void AfterReply(error_code ec);
  void CloseAfterReply();
  void Drain();

  // Reads up to `chunk` more bytes into buffer_, then goes on in OnRead.
  void ReadMore(std::size_t chunk, ConnectionSocket::Wait wait);
  void OnRead(error_code ec);
  // What has arrived, into buffer_, without waiting.
  void ReadNow(ConnectionSocket::Wait wait, error_code& ec);

  const std::shared_ptr<SessionHost> host_;
  ConnectionSocket socket_;
  const std::string remote_;
  Phase phase_ = Phase::kHead;
  boost::beast::flat_buffer buffer_;
  // Requests served back to back on this thread (see NextRequest).
  int chain_ = 0;
  // Bytes dropped after the last reply.
  std::size_t drained_ = 0;

  // The request in hand; each begins with fresh ones.
  std::optional<HeadParser> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> discard_;
  Request request_;
  Exchange ex_;
  std::optional<BufferedWriter> reply_;
  std::string out_;  // the reply's bytes while an asynchronous write sends them
};

}  // namespace quorvel::http
