#include "http_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "http_body.h"
#include "log.h"

namespace quorvel::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Wait = ConnectionSocket::Wait;

namespace {

// What one read of a request head asks for: room for a typical head and a
// few pipelined ones behind it.
constexpr std::size_t kHeadReadChunk = 8 * 1024;
// One read of a body read ahead, and of one skipped.
constexpr std::size_t kPreReadChunk = 16 * 1024;
constexpr std::size_t kSkipReadChunk = 256 * 1024;
// What a connection ended after its last reply reads and drops, at most,
// and for how long, before it closes all the same.
constexpr std::size_t kDrainLimit = 1024 * 1024;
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
constexpr int kMaxSyncChainAlone = 32;
constexpr int kMaxSyncChainShared = 1;

bool WouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

Session::Session(std::shared_ptr<SessionHost> host, std::uintptr_t native, const asio::ip::tcp::endpoint& peer)
    : host_(std::move(host)),
      socket_(host_->io(), native, peer.protocol()),
      remote_(peer.address().to_string() + ":" + std::to_string(peer.port())) {}

Session::~Session() { host_->Unregister(this); }

void Session::Start() {
  // A client sends its request right after connecting, so by now it has
  // usually arrived: taking it with a plain read spares the completion
  // round trip (and the hop to another thread) of an asynchronous one.
  error_code ec;
  ReadNow(Wait::kIdle, ec);
  if (ec && !WouldBlock(ec)) {
    Close();
    return;
  }
  ReadHead(/*try_plain_read=*/false);
}

void Session::ReadNow(Wait wait, error_code& ec) {
  auto space = buffer_.prepare(kHeadReadChunk);
  buffer_.commit(socket_.ReceiveNow(space, wait, ec));
}

void Session::ReadMore(std::size_t chunk, Wait wait) {
  socket_.AsyncReadSome(buffer_.prepare(chunk), wait, [self = shared_from_this()](error_code ec, std::size_t n) {
    self->buffer_.commit(n);
    self->chain_ = 0;
    self->OnRead(ec);
  });
}

void Session::OnRead(error_code ec) {
  switch (phase_) {
    case Phase::kHead:
      // The client has gone, between requests or half-way through a head.
      if (ec) return Close();
      return ReadHead(false);
    case Phase::kReadAhead:
      if (ec) return Close();
      return ReadAhead();
    case Phase::kSkipBody:
      if (ec) {
        ex_.keep_alive = false;
        discard_.reset();
        return SendReply();
      }
      return SkipBody();
    case Phase::kDrain:
      if (ec) return Close();
      return Drain();
    case Phase::kHandler:
    case Phase::kReply:
      break;  // these phases read through the body reader, or not at all
  }
  Close();
}

// The next request: from what is buffered, else after a read.
void Session::NextRequest(bool after_reply) {
  phase_ = Phase::kHead;
  const bool crowded = host_->Crowded();
  const bool turn_over = after_reply && ++chain_ > (crowded ? kMaxSyncChainShared : kMaxSyncChainAlone);
  if (turn_over) {
    chain_ = 0;
    // Connections take turns on too few threads: one more, while allowed.
    if (crowded) host_->AddIoThread();
    if (buffer_.size() != 0) {
      // A pipeline served from the buffer: unwind before going on.
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->NextRequest(true); });
      return;
    }
    // Otherwise the asynchronous read in ReadHead ends the turn: its
    // completion queues behind those of the other connections.
  }
  // A busy client sends its next request as soon as it has read the reply,
  // so it has often arrived by now.
  ReadHead(/*try_plain_read=*/after_reply && !turn_over);
}

void Session::ReadHead(bool try_plain_read) {
  if (!head_) {
    // A new request.
    request_ = Request{};
    ex_ = Exchange{};
    // A large body made the buffer grow; an idle connection keeps little.
    if (buffer_.size() == 0 && buffer_.capacity() > kHeadReadChunk * 4) buffer_.shrink_to_fit();
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(host_->options().header_limit));
    // The bound is set by whoever reads the body.
    head_->body_limit((std::numeric_limits<std::uint64_t>::max)());
  }
  error_code ec = Feed(*head_, buffer_);
  if (ec == bhttp::error::need_more) {
    if (std::size_t end = HeadEnd(buffer_))
      ec = end > host_->options().header_limit ? bhttp::error::header_limit : bhttp::error::bad_version;
  }
  if (ec == bhttp::error::need_more && try_plain_read) {
    ReadNow(Wait::kIdle, ec);
    if (!WouldBlock(ec)) return OnRead(ec);
  }
  if (ec == bhttp::error::need_more || WouldBlock(ec)) return ReadMore(kHeadReadChunk, Wait::kIdle);
  if (ec) return Refuse(ec == bhttp::error::header_limit ? 431 : 400);
  OnHead();
}

void Session::OnHead() {
  request_.remote_addr = remote_;
  switch (ReadRequestHead(*head_, request_, ex_)) {
    case HeadKind::kBad:
      return Refuse(400);
    case HeadKind::kServerOptions:
      // It never reaches a handler.
      if (host_->closed() || !socket_.BeginRequest()) return;
      phase_ = Phase::kHandler;
      reply_.emplace();
      reply_->Header().Set("Content-Length", "0");
      reply_->WriteHeader(200);
      return Finish();
    case HeadKind::kRequest:
      break;
  }
  ReadAhead();
}

// A small body announced by length arrives before the handler runs; a
// client that stalls in it holds only its buffer. One held back for
// 100-continue, a chunked one and a large one are left to the handler.
void Session::ReadAhead() {
  phase_ = Phase::kReadAhead;
  const auto announced = head_->content_length();
  // Never more than the layer would skip of an unread body: a larger one is
  // answered at once and the connection closed.
  const auto bound = std::min(host_->options().preread_limit, host_->options().discard_limit);
  if (!ex_.expect_continue && announced && *announced <= bound && buffer_.size() < *announced) {
    // Room grows with what arrives, not with what was announced.
    auto want = static_cast<std::size_t>(*announced) - buffer_.size();
    return ReadMore(std::min(want, kPreReadChunk), Wait::kBusy);
  }
  Dispatch();
}

void Session::Dispatch() {
  // A close that came while the request was read ends it here: nothing is
  // handled after Close, even what was buffered or read already. (Close
  // marks the server closed before it closes the connections one by one.)
  if (host_->closed() || !socket_.BeginRequest()) return;
  phase_ = Phase::kHandler;
  const auto& may_block = host_->options().may_block;
  if (may_block && !may_block(request_)) return RunHandler(/*on_worker=*/false);
  if (!host_->PostToWorker([self = shared_from_this()] { self->RunHandler(/*on_worker=*/true); }))
    Refuse(503);
}

void Session::RunHandler(bool on_worker) {
  // Waited in line for a worker: a close may have come meanwhile.
  if (on_worker && (host_->closed() || !socket_.BeginRequest())) return;
  reply_.emplace();
  {
    RequestBody body({socket_, buffer_, head_, ex_}, on_worker);
    request_.body = &body;
    try {
      host_->Serve(*reply_, request_);
    } catch (const std::exception& e) {
      QV_LOG(std::string("http: panic serving ") + remote_ + ": " + e.what());
      ex_.keep_alive = false;
      if (reply_->body().empty()) {
        reply_.emplace();
        reply_->WriteHeader(500);
      }
    }
    request_.body = nullptr;
  }
  Finish();
}

// Once the handler has returned: skip an unread body, then send.
void Session::Finish() {
  if (!ex_.body_taken && head_) ex_.request_whole = head_->is_done();
  bool body_pending = !ex_.body_taken && head_ && !head_->is_done();
  if (body_pending && ex_.expect_continue && !ex_.continue_sent) {
    // The client has not sent the body and will not until told to.
    ex_.keep_alive = false;
    body_pending = false;
  }
  if (body_pending) {
    auto announced = head_->content_length();
    if (announced && *announced > host_->options().discard_limit) {
      ex_.keep_alive = false;
      body_pending = false;
    }
  }
  if (!body_pending) return SendReply();
  discard_.emplace(std::move(*head_));
  head_.reset();
  discard_->body_limit(host_->options().discard_limit);
  SkipBody();
}

void Session::SkipBody() {
  phase_ = Phase::kSkipBody;
  error_code ec = Feed(*discard_, buffer_);
  if (ec == bhttp::error::need_more) return ReadMore(kSkipReadChunk, Wait::kBusy);
  if (ec) {
    ex_.keep_alive = false;
  } else {
    ex_.request_whole = true;
  }
  discard_.reset();
  SendReply();
}

void Session::SendReply() {
  head_.reset();
  if (host_->closing()) ex_.keep_alive = false;
  Write(ReplyBytes(*reply_, ex_.version, ex_.keep_alive, ex_.head_only));
}

// Answers a request the layer refuses by itself, then ends the connection.
void Session::Refuse(int status) {
  ex_.keep_alive = false;
  ex_.head_only = false;
  Write(RefusalBytes(status));
}

// Writes what the socket takes at once, the rest asynchronously.
void Session::Write(std::string bytes) {
  phase_ = Phase::kReply;
  reply_.reset();
  out_ = std::move(bytes);
  std::size_t sent = 0;
  error_code ec;
  while (sent < out_.size() && !ec) {
    std::size_t n = socket_.SendNow(asio::buffer(out_.data() + sent, out_.size() - sent), ec);
    if (n == 0 && !ec) ec = asio::error::would_block;
    sent += n;
  }
  if (WouldBlock(ec)) {
    asio::async_write(socket_.stream(), asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this()](error_code e, std::size_t) { self->AfterReply(e); });
    return;
  }
  AfterReply(ec);
}

void Session::AfterReply(error_code ec) {
  out_ = std::string();
  if (ec) return Close();
  if (ex_.keep_alive) return NextRequest(/*after_reply=*/true);
  if (ex_.client_close && ex_.request_whole && buffer_.size() == 0) {
    // The client asked for the close and has sent all it may send (nothing
    // after such a request), so nothing unread can turn the close into a
    // reset.
    return Close();
  }
  CloseAfterReply();
}

// Ends the connection after its last reply. A close while the client's
// bytes are still unread makes the system send a reset, and a reset can
// destroy replies the client has not read yet (the answers to pipelined
// requests before a bad one, a 413 to a body still arriving). So the
// sending side is shut first, and what the client still sends is read and
// dropped until it closes too: kDrainLimit bytes and kDrainTime at most.
// Meanwhile the connection counts as idle: a shutdown closes it at once.
void Session::CloseAfterReply() {
  phase_ = Phase::kDrain;
  error_code ec;
  socket_.ShutdownSend(ec);
  if (ec) return Close();
  socket_.CloseAt(std::chrono::steady_clock::now() + kDrainTime, shared_from_this());
  Drain();
}

void Session::Drain() {
  drained_ += buffer_.size();
  buffer_.consume(buffer_.size());
  if (drained_ > kDrainLimit) return Close();
  ReadMore(kHeadReadChunk, Wait::kIdle);
}

}  // namespace quorvel::http
