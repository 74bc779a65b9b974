// One connection's read–handle–write loop, as a state machine.
#pragma once

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <atomic>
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
#include "http_registry.h"
#include "http_server.h"
#include "http_socket.h"
#include "http_state.h"

namespace quorvel::http {

class Session;

// Bytes read ahead of their handlers for all connections together, within
// a limit (ServerOptions::preread_total_limit).
class PrereadBudget {
 public:
  explicit PrereadBudget(std::size_t limit) : limit_(limit) {}
  // False when `n` more would pass the limit.
  bool Take(std::size_t n);
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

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
  // The connections: the bound, the queue of those that wait on their
  // client, the shutdown's stage.
  virtual ConnectionRegistry& registry() = 0;
  virtual PrereadBudget& preread() = 0;
  // Runs `job` on a worker; false when too many wait for one already.
  virtual bool PostToWorker(std::function<void()> job) = 0;
  // Whether the open connections outnumber the I/O threads, which then
  // take turns.
  virtual bool Crowded() const = 0;
  // One more I/O thread, while the bound allows.
  virtual void AddIoThread() = 0;
};

// The state is what runs next (`State`, http_state.h): each step does its
// work and returns the next state, or kPending when it has started the one
// socket operation (or worker job) whose completion resumes the loop in the
// state the step chose for it. The state of the step that runs, or that
// started the pending operation, is `state_`. Every edge:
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
// Every entry (the accepting thread's start, each socket completion, a
// worker's job, and the steps that read a body for a handler) goes through
// Run, the one place that catches: a fault in any step is logged and ends
// this connection alone. A fault before any byte of the reply has gone (in
// the handler, the thread rule, building the reply) is answered 500 with
// the connection's end, so no client sends a request again unknowingly; a
// fault while a handler's body is read tells the waiting handler
// (AfterFault). The layer's other catch sites are the entries of its
// threads (the I/O loops, the pool's jobs, the accept loop) and the two
// calls that hand a connection over before its first step (StartSession);
// ThreadPool::Post turns its own failures into a refusal.
//
// A step runs on an I/O thread, on the accept thread that took the
// connection (its first steps), or on the worker that runs the handler.
// Every completion and timer of a connection runs on its strand, and at
// most one operation whose completion resumes the loop is pending at a
// time (checked in debug builds), so no two steps ever run at once and the
// session's own fields need no lock: a handler waiting for its body blocks
// until the strand has finished with it, and the drain's timer only closes
// the socket. The other parties are a close from another thread (a
// shutdown, Close, the bound on connections), which the socket's lock
// orders against every operation, and the registry, which the session
// tells when it begins to wait on its client (Wait, read from `state_`
// through the state table) and when its handler is about to run (Resume),
// and which it leaves in kClose.
//
// Bytes already buffered are parsed in place, a request that has already
// arrived is taken with a plain read, and replies are first written
// straight to the non-blocking socket: a busy connection costs one read and
// one send a request, with no completion queued for either.
class Session final : public std::enable_shared_from_this<Session>, public RegisteredConnection, BodyWaiter {
 public:
  using State = SessionState;

  Session(std::shared_ptr<SessionHost> host, std::uintptr_t native, const boost::asio::ip::tcp::endpoint& peer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads and serves the first request (on the accepting thread), once the
  // registry has taken the connection.
  void Start();
  // From any thread: a pending operation fails, and the steps end.
  void Close() { socket_.Close(); }

  // RegisteredConnection
  void CloseForRegistry() noexcept override { socket_.Close(); }
  void InterruptForRegistry() noexcept override { socket_.Interrupt(); }
  State state() const override { return state_; }
  bool trusted() const override { return trusted_; }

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
  State DoClose();
  State Refuse(int status);

  // Reads up to `chunk` more bytes into buffer_; the loop goes on with
  // `then`, or `failed` when the read fails (read_error_ says why).
  State ReadMore(std::size_t chunk, State then, State failed);
  // Writes `bytes` (which live until the write ends): what the socket takes
  // at once, the rest asynchronously; goes on with `then`, or `failed`.
  State Write(std::string_view bytes, State then, State failed);
  // Before an operation that waits on the client (the state says so):
  // tells the registry; false when the connection must close instead.
  bool WaitOnClient();
  // Before a handler runs: false when the registry closed the connection.
  bool ResumeServing();
  // An operation whose completion resumes the loop begins, or has ended.
  void BeginOperation();
  void EndOperation();
  // `job` runs on the strand, after the steps now running have returned.
  template <class Job>
  void PostToStrand(Job&& job);

  // What a request's read-ahead holds of the server's PrereadBudget, given
  // back when its exchange ends.
  class PrereadCharge {
   public:
    explicit PrereadCharge(PrereadBudget& budget) : budget_(budget) {}
    ~PrereadCharge() { budget_.Give(held_); }
    PrereadCharge(const PrereadCharge&) = delete;
    PrereadCharge& operator=(const PrereadCharge&) = delete;
    bool Take(std::size_t n) {
      if (!budget_.Take(n)) return false;
      held_ += n;
      return true;
    }

   private:
    PrereadBudget& budget_;
    std::size_t held_ = 0;
  };

  struct Exchange {
    explicit Exchange(PrereadBudget& budget) : preread(budget) {}
    std::optional<HeadParser> head;  // until the body reader or kSkipBody takes it
    Request request;
    RequestFacts facts;
    BufferedWriter reply;
    bool line_taken = false;  // the head parser has taken the request line
    bool blank_skipped = false;  // the empty line a client may send before it
    // The handler may wait (ServerOptions::may_block): it runs on a worker,
    // and its small body is read ahead. Every other request is answered
    // from its head and what has arrived with it. Asked once, when the head
    // is whole.
    std::optional<bool> may_wait;
    // The layer's own answer instead of a handler's (RefusalBytes), which
    // ends the connection.
    int refusal = 0;
    bool last = false;     // the reply (the layer's own 503) ends the connection
    bool sending = false;  // bytes of the reply may have gone
    std::size_t arrived = 0;  // bytes read in this request's current part (ReadMore's growth)
    PrereadCharge preread;
    std::string out;  // the reply's bytes while an asynchronous write sends them
  };

  const std::shared_ptr<SessionHost> host_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  ConnectionSocket socket_;
  const std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Exchange> ex_;
  State state_ = State::kReadHeadNow;
  // A request on this connection has passed ServerOptions::trusted.
  bool trusted_ = false;
  // The session has told the registry that it waits, and not since that
  // its handler is about to run (so Resume has a queue place to give up).
  bool told_waiting_ = false;
  // Requests served back to back in this turn on this thread (DoNextRequest).
  int turn_ = 0;
  // Bytes dropped after the last reply.
  std::size_t drained_ = 0;
  // Why the last read failed.
  error_code read_error_;
  // Ends the drain: closes the socket, which ends the drain's read. Made on
  // first use: Asio's first timer on an io_context starts a thread of its
  // own (on Windows), which a daemon that never needs one is spared.
  std::optional<boost::asio::steady_timer> drain_timer_;
  // While a handler waits for its body (AwaitBody): the parser it is read
  // into, and where the outcome goes.
  BodyParser* body_parser_ = nullptr;
  std::promise<error_code>* body_done_ = nullptr;
  // Operations pending whose completion resumes the loop: never more than one.
  std::atomic<int> pending_{0};
};

}  // namespace quorvel::http
