// One connection's read–handle–write loop, as a state machine.
#pragma once

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"
#include "http_body.h"
#include "http_message.h"
#include "http_server.h"
#include "http_socket.h"
#include "http_state.h"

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
  // The layer's own 503 to a request read whole (the worker line is full),
  // wrapped as ServerOptions::wrap_own_reply says (the request log).
  virtual void ServeBusy(ResponseWriter& w, Request& r) = 0;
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

// The state is what runs next (`State`, http_state.h): each step does its
// work and returns the next state, or kPending when it has started the one
// socket operation (or worker job) whose completion resumes the loop in the
// state the step chose for it. Every edge:
//
//   kReadHeadNow, kReadHead -> kReadAhead (the head is whole)
//                            | kReadHead (after a read: plain for kReadHeadNow, else a wait)
//                            | kSkipBody (OPTIONS *: the layer's own 200)
//                            | kWriteReply (refused: 400, 414, 431)
//                            | kClose (the client has gone, or Close came)
//   kReadAhead              -> kReadAhead (after a wait) | kDispatch | kClose
//   kDispatch               -> kRunHandler | kRunHandlerOnWorker (when a worker takes it)
//                            | kWriteReply (the layer's own 503: the worker line is full) | kClose
//   kRunHandler[OnWorker]   -> kSkipBody | kClose (Close came while it waited for a worker)
//   (while the handler on a worker waits for its body, on an I/O thread:)
//   kSendContinue           -> kReadBody | kBodyFailed
//   kReadBody               -> kReadBody (after a wait) | kBodyFailed (the read failed)
//                            | kPending (the handler has its body, or the error)
//   kBodyFailed             -> kPending (the handler has the error)
//   kSkipBody               -> kWriteReply
//   kWriteReply             -> kNextRequest (the connection is kept) | kEndReply | kClose
//   kNextRequest            -> kReadHeadNow (the turn goes on) | kReadHead (the turn is over)
//   kEndReply               -> kClose (the client asked for it and sent all) | kDrain
//   kDrain                  -> kDrain (after a wait) | kClose
//
// Reply first: a body the handler did not read is dropped as far as it has
// arrived (kSkipBody never waits); when the rest has not, the reply goes
// out at once and ends the connection, and the drain drops what still
// comes, within its bounds. A client that never sends its body holds no
// more than a small buffer, and hears its answer at once.
//
// Per-request state (the head parser, the Request, the reply, the facts the
// head and body readers report) is one Exchange, made when a head begins
// and dropped after its reply. Whether the connection carries another
// request is decided once, in kWriteReply, from those facts.
//
// Every entry (the accepting thread's start, each socket completion, the
// drain's timer, a worker's job, and the steps that read a body for a
// handler) goes through Run, the one place that catches: a fault in any
// step is logged and ends this connection alone. A fault before any byte
// of the reply has gone (in the handler, the thread rule, building the
// reply) is answered 500 with the connection's end, so no client sends a
// request again unknowingly; a fault while a handler's body is read tells
// the waiting handler (AfterFault).
//
// The HTTP layer catches at nine sites, each an entry of its own: Run
// here (every step of a connection); Server's StartSession, twice (making
// and registering a session, before its first step); the I/O threads' two
// loops (what Asio itself might throw: no completion of the layer's own
// reaches them); the thread pool's job loop (the accept loops and extra
// I/O threads; a session's worker job is Run, which never throws); the
// listener's accept loop; and ThreadPool::Post, twice, which turns a
// failure to queue or to start a thread into a refusal. (AwaitBody also undoes its hand-over when
// posting the read fails, and lets the fault go on to Run.)
//
// A step runs on an I/O thread, on the accept thread that took the
// connection (its first steps), or on the worker that runs the handler; the
// steps follow one another (a handler waiting for its body blocks until the
// I/O side has finished with it), so the session's own fields need no lock.
// The only other party is a close from another thread (a shutdown, Close,
// the bound on connections), which the socket's lock orders against every
// operation.
//
// Bytes already buffered are parsed in place, a request that has already
// arrived is taken with a plain read, and replies are first written
// straight to the non-blocking socket: a busy connection costs one read and
// one send a request, with no completion queued for either.
class Session final : public std::enable_shared_from_this<Session>, BodyWaiter {
 public:
  using State = SessionState;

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
  // (Traits: waits_on_client).
  std::optional<std::chrono::steady_clock::time_point> waiting_since() { return socket_.waiting_since(); }
  // From any thread: closes the connection if it still waits since `since`
  // (the bound on connections); its state ends in kClose.
  bool CloseIfWaitingSince(std::chrono::steady_clock::time_point since) {
    return socket_.CloseIfWaitingSince(since);
  }

 private:
  using error_code = boost::system::error_code;

  // The one exception boundary: runs the steps from `next` on.
  void Run(State next) noexcept;
  State Step(State s);
  // What follows a fault in the step of state `s`.
  State AfterFault(State s) noexcept;

  // BodyWaiter, on the handler's worker.
  error_code AwaitBody(BodyParser& parser) override;

  State DoReadHead(bool read_now);
  State DoReadAhead();
  State DoDispatch();
  State DoRunHandler(bool on_worker);
  State DoSendContinue();
  State DoReadBody();
  State FinishBody(error_code ec);
  State DoSkipBody();
  State DoWriteReply();
  State DoNextRequest();
  State DoEndReply();
  State DoDrain();
  State Refuse(int status);

  // Reads up to `chunk` more bytes into buffer_, in state `in`; the loop
  // goes on with `then`, or `failed` when the read fails (read_error_ says
  // why).
  State ReadMore(std::size_t chunk, State in, State then, State failed);
  // Writes `bytes` (which live until the write ends), in state `in`: what
  // the socket takes at once, the rest asynchronously; goes on with
  // `then`, or `failed`.
  State Write(std::string_view bytes, State in, State then, State failed);

  struct Exchange {
    std::optional<HeadParser> head;  // until the body reader or kSkipBody takes it
    std::optional<bhttp::request_parser<bhttp::string_body>> discard;
    Request request;
    RequestFacts facts;
    BufferedWriter reply;
    bool line_taken = false;  // the head parser has taken the request line
    bool blank_skipped = false;  // the empty line a client may send before it
    // The layer's own answer instead of a handler's (RefusalBytes), which
    // ends the connection.
    int refusal = 0;
    bool last = false;     // the reply (the layer's own 503) ends the connection
    bool sending = false;  // bytes of the reply may have gone
    std::size_t arrived = 0;  // bytes read in this request's current part (ReadMore's growth)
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
  // Why the last read failed.
  error_code read_error_;
  // While a handler waits for its body (AwaitBody): the parser it is read
  // into, and where the outcome goes.
  BodyParser* body_parser_ = nullptr;
  std::promise<error_code>* body_done_ = nullptr;
};

}  // namespace quorvel::http
