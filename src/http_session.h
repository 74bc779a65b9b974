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
  // Close has begun: no request is handled from now on. (A shutdown marks
  // each connection to close when idle instead: ConnectionSocket.)
  virtual bool closed() const = 0;
  // Runs `job` on a worker; false when too many wait for one already.
  virtual bool PostToWorker(std::function<void()> job) = 0;
  // Whether connections outnumber the I/O threads, which then take turns.
  virtual bool Crowded() const = 0;
  // One more I/O thread, while the bound allows.
  virtual void AddIoThread() = 0;
  virtual void Unregister(Session* s) = 0;
};

// The state is what runs next (`State`): each step does its work and
// returns the next state, or kPending when it has started the one socket
// operation (or worker job) whose completion resumes the loop in the state
// the step chose for it. Every edge:
//
//   kReadHeadNow, kReadHead -> kReadAhead (the head is whole)
//                            | kReadHead (after a read: plain for kReadHeadNow, else a wait)
//                            | kSkipBody (OPTIONS *: the layer's own 200)
//                            | kWriteReply (refused: 400, 414, 431)
//                            | kClose (the client has gone, or Close came)
//   kReadAhead              -> kReadAhead (after a wait) | kDispatch | kClose
//   kDispatch               -> kRunHandler | kRunHandlerOnWorker (when a worker takes it)
//                            | kWriteReply (refused: 503, the worker line is full) | kClose
//   kRunHandler[OnWorker]   -> kSkipBody | kClose (Close came while it waited for a worker)
//   kSkipBody               -> kSkipBody (after a wait) | kWriteReply
//   kWriteReply             -> kNextRequest (the connection is kept) | kEndReply | kClose
//   kNextRequest            -> kReadHeadNow (the turn goes on) | kReadHead (the turn is over)
//   kEndReply               -> kClose (the client asked for it and sent all) | kDrain
//   kDrain                  -> kDrain (after a wait) | kClose
//
// Per-request state (the head parser, the Request, the reply, the facts the
// head and body readers report) is one Exchange, made when a head begins
// and dropped after its reply. Whether the connection carries another
// request is decided once, in kWriteReply, from those facts.
//
// Every entry (the accepting thread's start, a completion, a worker's job)
// goes through Run, the one place that catches: a fault in any step is
// logged and ends this connection alone.
//
// A step runs on an I/O thread, on the accept thread that took the
// connection (its first steps), or on the worker that runs the handler; the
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
  enum class State {
    kReadHeadNow,         // a head: what is buffered, then a plain read, then a wait
    kReadHead,            // a head: what is buffered, then a wait
    kReadAhead,           // a small body announced by length, before the handler runs
    kDispatch,            // the handler runs here, or on a worker
    kRunHandler,          // the handler, here: it gets only a body that has arrived
    kRunHandlerOnWorker,  // the handler, on a worker: it may wait for its body
    kSkipBody,            // reading and dropping a body the handler did not read
    kWriteReply,          // the reply (or the layer's refusal) goes out
    kNextRequest,         // the reply has gone and the connection goes on
    kEndReply,            // the last reply has gone
    kDrain,               // after the last reply: dropping what the client still sends
    kClose,
    kPending,             // an operation is under way; its completion goes on
  };

  Session(std::shared_ptr<SessionHost> host, std::uintptr_t native, const boost::asio::ip::tcp::endpoint& peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads and serves the first request (on the accepting thread).
  void Start();
  // From any thread.
  void Close() { socket_.Close(); }
  // From any thread: closes the connection now if it waits for a new
  // request, else once it does (a shutdown: no request is cut short).
  void CloseWhenIdle() { socket_.CloseWhenIdle(); }
  // Since when the connection has waited for its client, if it does
  // (between requests, in a head or in a body read before its handler).
  std::optional<std::chrono::steady_clock::time_point> waiting_since() { return socket_.waiting_since(); }

 private:
  using error_code = boost::system::error_code;

  // The one exception boundary: runs the steps from `next` on.
  void Run(State next) noexcept;
  State Step(State s);

  State DoReadHead(bool read_now);
  State DoReadAhead();
  State DoDispatch();
  State DoRunHandler(bool on_worker);
  State DoSkipBody();
  State DoWriteReply();
  State DoNextRequest();
  State DoEndReply();
  State DoDrain();
  State Refuse(int status);

  // Reads up to `chunk` more bytes into buffer_; the loop goes on with
  // `then`, or `failed` when the read fails.
  State ReadMore(std::size_t chunk, ConnectionSocket::Wait wait, State then, State failed);

  struct Exchange {
    std::optional<HeadParser> head;  // until the body reader or kSkipBody takes it
    std::optional<bhttp::request_parser<bhttp::string_body>> discard;
    Request request;
    RequestFacts facts;
    BufferedWriter reply;
    bool line_taken = false;  // the head parser has taken the request line
    int refusal = 0;          // the layer's own answer instead of a handler's
    std::string out;  // the reply's bytes while an asynchronous write sends them
  };

  const std::shared_ptr<SessionHost> host_;
  ConnectionSocket socket_;
  const std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Exchange> ex_;
  // Requests served back to back in this turn on this thread (DoNextRequest).
  int turn_ = 0;
  // Bytes dropped after the last reply.
  std::size_t drained_ = 0;
};

}  // namespace quorvel::http
