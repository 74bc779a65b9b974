#include "http_session.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "http_body.h"
#include "log.h"

namespace quorvel::http {

namespace asio = boost::asio;
using boost::system::error_code;
using State = Session::State;

namespace {

// What one read of a request head asks for: room for a typical head and a
// few pipelined ones behind it.
constexpr std::size_t kHeadReadChunk = 8 * 1024;
// The most one read of a body asks for: one read ahead before its
// handler, and one a handler on a worker waits for. A read asks for no more
// than has arrived of that body so far (and kHeadReadChunk at first), so
// room grows with what the client sent, never with what it announced.
constexpr std::size_t kPreReadChunk = 16 * 1024;
// Beast takes what the buffer has room for; a large body read a few
// kilobytes at a time takes thousands of reads (each a round trip through
// the system's I/O completion machinery).
constexpr std::size_t kBodyReadChunk = 256 * 1024;
// What a connection ended after its last reply reads and drops, at most,
// and for how long, before it closes all the same.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// The most a connection's buffer holds. A head is bounded by header_limit
// and a body read ahead by preread_limit, but the parser takes a chunk-size
// line or a chunked body's trailer only whole, and has no bound of its own
// for either: a client that sends one without end would have the buffer
// grow for as long as it sends. Past this a body is bad (the read fails
// with buffer_overflow, the reply goes out and the connection closes).
// Far above anything the layer takes in one piece (a 64 KiB head, a 256 KiB
// read ahead, a 256 KiB body read).
constexpr std::size_t kMaxBuffered = 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);
// Requests served back to back on one thread (from bytes already buffered,
// or taken by a plain read) after the one a turn began with, before the
// session lets the stack unwind through the I/O queue, which also gives the
// thread's other connections their turn: many when there are no more
// connections than I/O threads (nobody can be waiting for this one), one
// otherwise. The port hands out completions oldest first, so short turns
// serve the connections about in the order their requests came: with 16
// busy connections on 4 threads, turns of up to 1 + 4 requests made the
// slowest 1% of replies wait 2x as long as a thread-per-connection
// server's, turns of up to 1 + 1 about as long (for a few % of throughput:
// a completion more for every second request, when its successor had
// already arrived).
// One connection alone served a turn of one request at a time made 0.74x
// the floor's requests a second, against 1.12x (paired bench run, docs/benchmarks.md).
constexpr int kMaxTurnAlone = 32;
constexpr int kMaxTurnCrowded = 1;

bool WouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

std::size_t GrowingChunk(std::size_t arrived, std::size_t most) { return std::clamp(arrived, kHeadReadChunk, most); }

}  // namespace

bool PrereadBudget::Take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

Session::Session(std::shared_ptr<SessionHost> host, std::uintptr_t native, const asio::ip::tcp::endpoint& peer)
    : host_(std::move(host)),
      strand_(asio::make_strand(host_->io())),
      socket_(host_->io(), native, peer.protocol()),
      remote_(peer.address().to_string() + ":" + std::to_string(peer.port())),
      buffer_(kMaxBuffered) {}

// A client sends its request right after connecting, so by now it has
// usually arrived: taking it with a plain read spares the completion round
// trip (and the hop to another thread) of an asynchronous one.
void Session::Start() { Run(State::kReadHeadNow); }

void Session::Run(State next) noexcept {
  for (;;) {
    try {
      while (next != State::kPending) {
        state_ = next;
        next = Step(next);
      }
      return;
    } catch (const std::exception& e) {
      try {
        QV_LOG(std::string("http: panic serving ") + remote_ + ": " + e.what());
      } catch (...) {
      }
    } catch (...) {
    }
    next = AfterFault(state_);
  }
}

State Session::AfterFault(State s) noexcept {
  switch (s) {
    case State::kReadAhead:  // the thread rule
    case State::kDispatch:
    case State::kRunHandler:
    case State::kRunHandlerOnWorker:
    case State::kSkipBody:
    case State::kWriteReply:
      // Nothing of the reply has gone yet (it is buffered until the
      // handler returns): the client is told, and the connection ends, so
      // it cannot take the silence for a lost connection and send the
      // request again. A fault in the 500 itself ends the connection.
      if (ex_ && !ex_->sending && ex_->refusal != 500) {
        ex_->request.body = nullptr;
        ex_->refusal = 500;
        return State::kWriteReply;
      }
      break;
    case State::kSendContinue:
    case State::kReadBody:
      // A handler waits for this body: it gets an error, and its reply
      // goes nowhere.
      Close();
      if (body_done_) {
        read_error_ = asio::error::operation_aborted;
        return State::kBodyFailed;
      }
      break;
    case State::kClose:
      // The close itself failed: nothing is left to try.
      return State::kPending;
    default:
      break;
  }
  return State::kClose;
}

State Session::Step(State s) {
  switch (s) {
    case State::kReadHeadNow: return DoReadHead(/*read_now=*/true);
    case State::kReadHead: return DoReadHead(/*read_now=*/false);
    case State::kReadAhead: return DoReadAhead();
    case State::kDispatch: return DoDispatch();
    case State::kRunHandler: return DoRunHandler(/*on_worker=*/false);
    case State::kRunHandlerOnWorker: return DoRunHandler(/*on_worker=*/true);
    case State::kSendContinue: return DoSendContinue();
    case State::kReadBody: return DoReadBody();
    case State::kBodyFailed: return FinishBody(read_error_);
    case State::kSkipBody: return DoSkipBody();
    case State::kWriteReply: return DoWriteReply();
    case State::kNextRequest: return DoNextRequest();
    case State::kEndReply: return DoEndReply();
    case State::kDrain: return DoDrain();
    case State::kClose: return DoClose();
    case State::kPending: break;
  }
  return State::kPending;
}

void Session::BeginOperation() {
  [[maybe_unused]] const int pending = ++pending_;
  assert(pending == 1 && "a session has at most one operation pending");
}

void Session::EndOperation() { --pending_; }

template <class Job>
void Session::PostToStrand(Job&& job) {
  BeginOperation();
  asio::post(strand_, [self = shared_from_this(), job = std::forward<Job>(job)]() mutable {
    self->EndOperation();
    job(*self);
  });
}

bool Session::WaitOnClient() {
  if (!Traits(state_).waits_on_client) return true;
  told_waiting_ = true;
  return host_->registry().Wait(*this);
}

bool Session::ResumeServing() {
  // Closed meanwhile (Close, or a close the registry made outside its
  // queue): nothing is handled after that, even what was read already.
  if (host_->registry().stage() == ConnectionRegistry::Stage::kClosed || !socket_.is_open()) return false;
  if (!std::exchange(told_waiting_, false)) return true;
  return host_->registry().Resume(*this);
}

State Session::ReadMore(std::size_t chunk, State then, State failed) {
  // Full: what is buffered is one piece the parser still waits to end.
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    read_error_ = bhttp::error::buffer_overflow;
    return failed;
  }
  if (!WaitOnClient()) return State::kClose;
  BeginOperation();
  // A body read for a waiting handler ends when a shutdown begins: the
  // handler replies, and its reply goes out (ConnectionSocket::Interrupt).
  socket_.AsyncReadSome(buffer_.prepare(std::min(chunk, room)),
                        asio::bind_executor(strand_, [self = shared_from_this(), then, failed](error_code ec, std::size_t n) {
                          self->EndOperation();
                          self->buffer_.commit(n);
                          if (self->ex_) self->ex_->arrived += n;
                          self->read_error_ = ec;
                          // A completion ends the turn: it came through the I/O queue.
                          self->turn_ = 0;
                          self->Run(ec ? failed : then);
                        }),
                        /*interruptible=*/state_ == State::kReadBody);
  return State::kPending;
}

State Session::Write(std::string_view bytes, State then, State failed) {
  std::size_t sent = 0;
  error_code ec;
  while (sent < bytes.size() && !ec) {
    std::size_t n = socket_.SendNow(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    if (n == 0 && !ec) ec = asio::error::would_block;
    sent += n;
  }
  if (WouldBlock(ec)) {
    if (!WaitOnClient()) return State::kClose;
    BeginOperation();
    asio::async_write(socket_.stream(/*interruptible=*/state_ == State::kSendContinue),
                      asio::buffer(bytes.data() + sent, bytes.size() - sent),
                      asio::bind_executor(strand_, [self = shared_from_this(), then, failed](error_code e, std::size_t) {
                        self->EndOperation();
                        self->read_error_ = e;
                        self->Run(e ? failed : then);
                      }));
    return State::kPending;
  }
  read_error_ = ec;
  return ec ? failed : then;
}

State Session::DoReadHead(bool read_now) {
  if (!ex_) {
    // A new request; none begins once a shutdown has (the connection
    // said keep-alive before it began).
    if (host_->registry().stage() != ConnectionRegistry::Stage::kServing) return State::kClose;
    ex_ = std::make_unique<Exchange>(host_->preread());
    // A large body made the buffer grow; an idle connection keeps little.
    if (buffer_.size() == 0 && buffer_.capacity() > kHeadReadChunk * 4) buffer_.shrink_to_fit();
    ex_->head.emplace();
    ex_->head->header_limit(static_cast<std::uint32_t>(host_->options().header_limit));
    // The bound is set by whoever reads the body.
    ex_->head->body_limit((std::numeric_limits<std::uint64_t>::max)());
  }
  // One empty line before a request line is ignored (RFC 9112 section
  // 2.2): some clients send one after a body.
  if (!ex_->line_taken && !ex_->blank_skipped && buffer_.size() > 0) {
    auto data = buffer_.cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (bytes.starts_with("\r\n") || bytes.starts_with("\n")) {
      buffer_.consume(bytes[0] == '\r' ? 2 : 1);
      ex_->blank_skipped = true;
    } else if (bytes != "\r") {
      ex_->blank_skipped = true;
    }
  }
  // The parser takes the request line only whole, so until it has taken
  // anything the buffer begins with it.
  if (!ex_->line_taken && RequestLineTooLong(buffer_, host_->options().request_line_limit)) return Refuse(414);
  const std::size_t buffered = buffer_.size();
  error_code ec = Feed(*ex_->head, buffer_);
  ex_->line_taken = ex_->line_taken || buffer_.size() != buffered;
  if (ec == bhttp::error::need_more) {
    if (std::size_t end = HeadEnd(buffer_))
      ec = end > host_->options().header_limit ? bhttp::error::header_limit : bhttp::error::bad_version;
  }
  if (ec == bhttp::error::need_more) {
    // Only with a head bound above the buffer's: the head is too large.
    if (buffer_.size() == buffer_.max_size()) return Refuse(431);
    if (!read_now) return ReadMore(kHeadReadChunk, State::kReadHead, State::kClose);
    auto space = buffer_.prepare(std::min(kHeadReadChunk, buffer_.max_size() - buffer_.size()));
    buffer_.commit(socket_.ReceiveNow(space, ec));
    if (WouldBlock(ec)) return ReadMore(kHeadReadChunk, State::kReadHead, State::kClose);
    // The client has gone, between requests or half-way through a head.
    return ec ? State::kClose : State::kReadHead;
  }
  if (ec) return Refuse(ec == bhttp::error::header_limit ? 431 : 400);

  ex_->request.remote_addr = remote_;
  switch (ReadRequestHead(*ex_->head, ex_->request, ex_->facts)) {
    case HeadKind::kBad:
      return Refuse(400);
    case HeadKind::kServerOptions:
      // It never reaches a handler.
      if (!ResumeServing()) return State::kClose;
      ex_->reply.Header().Set("Content-Length", "0");
      ex_->reply.WriteHeader(200);
      return State::kSkipBody;
    case HeadKind::kRequest:
      break;
  }
  return State::kReadAhead;
}

// A small body announced by length arrives before the handler runs, for a
// handler that may wait, so a client that stalls in it holds its buffer
// rather than a worker. One held back for 100-continue, a chunked one and a
// large one are left to the handler. A request whose handler never waits
// (every one without the token: the health check, 401, 404) is answered
// from its head and what has arrived with it, so a client that announces a
// body and never sends it holds nothing read ahead.
State Session::DoReadAhead() {
  if (!ex_->may_wait) {
    const auto& may_block = host_->options().may_block;
    ex_->may_wait = !may_block || may_block(ex_->request);
    const auto& trusted = host_->options().trusted;
    if (!trusted_ && trusted) trusted_ = trusted(ex_->request);
  }
  if (!*ex_->may_wait) return State::kDispatch;
  const auto announced = ex_->head->content_length();
  // Never more than the layer would skip of an unread body: a larger one is
  // answered at once and the connection closed.
  const auto bound = std::min(host_->options().preread_limit, host_->options().discard_limit);
  if (ex_->facts.expect_continue || !announced || *announced > bound || buffer_.size() >= *announced)
    return State::kDispatch;
  // Room grows with what arrives, not with what was announced; past the
  // limit of all connections together the handler reads the rest itself.
  const auto want = std::min(static_cast<std::size_t>(*announced) - buffer_.size(),
                             GrowingChunk(ex_->arrived, kPreReadChunk));
  if (!ex_->preread.Take(want)) return State::kDispatch;
  return ReadMore(want, State::kReadAhead, State::kClose);
}

State Session::DoDispatch() {
  // A close that came while the request was read ends it here, and so does
  // the bound having chosen this connection while it waited: nothing is
  // handled after either, even what was buffered or read already.
  if (!ResumeServing()) return State::kClose;
  if (!*ex_->may_wait) return State::kRunHandler;
  BeginOperation();
  if (!host_->PostToWorker([self = shared_from_this()] {
        self->EndOperation();
        self->Run(State::kRunHandlerOnWorker);
      })) {
    EndOperation();
    // Logged as a handler's reply is (the request log), and the last on
    // this connection.
    ex_->last = true;
    host_->ServeBusy(ex_->reply, ex_->request);
    return State::kWriteReply;
  }
  return State::kPending;
}

State Session::DoRunHandler(bool on_worker) {
  // Waited in line for a worker: a close may have come meanwhile.
  if (on_worker && !ResumeServing()) return State::kClose;
  RequestBody body({*this, buffer_, ex_->head, ex_->facts}, on_worker);
  ex_->request.body = &body;
  host_->Serve(ex_->reply, ex_->request);
  ex_->request.body = nullptr;
  return State::kSkipBody;
}

// On the handler's worker, inside ReadAll: the strand reads the body
// (kSendContinue, kReadBody) and hands over the outcome, after which it
// touches nothing of the session until the handler's thread goes on.
error_code Session::AwaitBody(BodyParser& parser) {
  // None is read once a shutdown has begun: the handler replies at once
  // (and a client waiting for 100 Continue is not told to send it).
  if (host_->registry().stage() != ConnectionRegistry::Stage::kServing) return asio::error::operation_aborted;
  std::promise<error_code> done;
  auto outcome = done.get_future();
  RequestFacts& facts = ex_->facts;
  State first = State::kReadBody;
  if (facts.expect_continue && !facts.continue_sent) {
    facts.continue_sent = true;
    first = State::kSendContinue;
  }
  body_parser_ = &parser;
  body_done_ = &done;
  ex_->arrived = 0;
  try {
    PostToStrand([first](Session& self) { self.Run(first); });
  } catch (...) {
    EndOperation();
    body_parser_ = nullptr;
    body_done_ = nullptr;
    throw;
  }
  // Ends when the body is in, or the read fails: a close (Close, the
  // bound, or a shutdown's fallback) makes the pending read fail.
  return outcome.get();
}

State Session::DoSendContinue() { return Write(kContinueBytes, State::kReadBody, State::kBodyFailed); }

State Session::DoReadBody() {
  error_code ec = Feed(*body_parser_, buffer_);
  if (ec == bhttp::error::need_more)
    return ReadMore(GrowingChunk(ex_->arrived, kBodyReadChunk), State::kReadBody, State::kBodyFailed);
  return FinishBody(ec);
}

State Session::FinishBody(error_code ec) {
  // The read failed with no error of its own (a full buffer, say).
  if (!ec) ec = body_parser_->is_done() ? error_code() : error_code(bhttp::error::partial_message);
  body_parser_ = nullptr;
  std::exchange(body_done_, nullptr)->set_value(ec);
  // The handler goes on, on its worker, and this step touches the session
  // no more.
  return State::kPending;
}

// Once the handler has returned: what has arrived of a body it did not read
// is dropped, so the connection can carry the next request. Nothing is
// waited for: when the rest has not arrived, the request is not whole, so
// the reply goes out at once and ends the connection, and the drain drops
// what still comes.
State Session::DoSkipBody() {
  RequestFacts& facts = ex_->facts;
  if (facts.body_taken || !ex_->head) return State::kWriteReply;
  if (ex_->head->is_done()) {
    facts.request_whole = true;
    return State::kWriteReply;
  }
  // The client has not sent the body and will not until told to; or it is
  // too large to skip: either way the request is not whole.
  if (facts.expect_continue && !facts.continue_sent) return State::kWriteReply;
  auto announced = ex_->head->content_length();
  if (announced && *announced > host_->options().discard_limit) return State::kWriteReply;
  DiscardParser discard(std::move(*ex_->head));
  ex_->head.reset();
  discard.body_limit(host_->options().discard_limit);
  facts.request_whole = !Feed(discard, buffer_);
  return State::kWriteReply;
}

// Answers a request the layer refuses by itself, then ends the connection.
State Session::Refuse(int status) {
  ex_->refusal = status;
  return State::kWriteReply;
}

// Decides whether the connection goes on, then writes what the socket
// takes at once, the rest asynchronously.
State Session::DoWriteReply() {
  const RequestFacts& facts = ex_->facts;
  // The one place this is decided: the client lets the connection go on,
  // its request was read to the end and framed soundly, the layer did not
  // answer it itself, and no shutdown has begun.
  const bool keep = facts.client_keeps && facts.request_whole && !facts.framing_faulty && ex_->refusal == 0 &&
                    !ex_->last && host_->registry().stage() == ConnectionRegistry::Stage::kServing;
  const State then = keep ? State::kNextRequest : State::kEndReply;
  ex_->head.reset();
  std::string& out = ex_->out;
  out = ex_->refusal ? RefusalBytes(ex_->refusal) : ReplyBytes(ex_->reply, facts.version, keep, facts.head_only);
  ex_->sending = true;
  return Write(out, then, State::kClose);
}

// The next request: from what is buffered, else after a read.
State Session::DoNextRequest() {
  ex_.reset();
  const bool crowded = host_->Crowded();
  if (++turn_ <= (crowded ? kMaxTurnCrowded : kMaxTurnAlone)) {
    // A busy client sends its next request as soon as it has read the
    // reply, so it has often arrived by now.
    return State::kReadHeadNow;
  }
  turn_ = 0;
  // Connections take turns on too few threads: one more, while allowed.
  if (crowded) host_->AddIoThread();
  // A pipeline served from the buffer unwinds through the I/O queue before
  // it goes on; otherwise the asynchronous read of kReadHead ends the turn,
  // its completion queued behind those of the other connections.
  if (buffer_.size() == 0) return State::kReadHead;
  PostToStrand([](Session& self) { self.Run(State::kReadHead); });
  return State::kPending;
}

// Ends the connection after its last reply. A close while the client's
// bytes are still unread makes the system send a reset, and a reset can
// destroy replies the client has not read yet (the answers to pipelined
// requests before a bad one, a 413 to a body still arriving). So the
// sending side is shut first, and what the client still sends is read and
// dropped until it closes too: kDrainLimit bytes and kDrainTime at most.
// Meanwhile the connection waits on its client: the bound on connections
// may close it, and so does a shutdown that finds it.
State Session::DoEndReply() {
  const bool client_done = !ex_->facts.client_keeps && ex_->facts.request_whole && ex_->refusal == 0;
  ex_.reset();
  // The client asked for the close and has sent all it may send (nothing
  // after such a request), so nothing unread can turn the close into a
  // reset.
  if (client_done && buffer_.size() == 0) return State::kClose;
  error_code ec;
  socket_.ShutdownSend(ec);
  if (ec) return State::kClose;
  // On the strand, so it never runs beside a step; it only closes the
  // socket, which ends the drain's pending read.
  if (!drain_timer_) drain_timer_.emplace(strand_);
  drain_timer_->expires_after(kDrainTime);
  drain_timer_->async_wait([self = shared_from_this()](error_code e) {
    if (!e) self->Close();
  });
  return State::kDrain;
}

State Session::DoDrain() {
  drained_ += buffer_.size();
  buffer_.consume(buffer_.size());
  if (drained_ > kDrainLimit) return State::kClose;
  return ReadMore(kHeadReadChunk, State::kDrain, State::kClose);
}

// The connection's end: the socket closes, and the connection leaves the
// registry. The registry's reference is let go of here, outside its lock;
// it is never the last one, since whoever runs the steps holds another.
State Session::DoClose() {
  Close();
  if (drain_timer_) drain_timer_->cancel();
  ConnectionRegistry::Reference registered = host_->registry().Remove(*this);
  return State::kPending;
}

}  // namespace quorvel::http
