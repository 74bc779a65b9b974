#include "http_socket.h"

#include "syserror.h"

namespace quorvel::http {

namespace asio = boost::asio;
using boost::system::error_code;

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return SystemErrorText(static_cast<std::uint32_t>(ec.value()));
  return ec.message();
}

bool ConnectionSocket::Attach(error_code& ec) {
  switch (handle_) {
    case Handle::kAttached:
      return true;
    case Handle::kClosed:
      ec = asio::error::operation_aborted;
      return false;
    case Handle::kNative:
      break;
  }
  socket_.assign(protocol_, static_cast<tcp::socket::native_handle_type>(native_), ec);
  if (ec) return false;
  handle_ = Handle::kAttached;
  return true;
}

std::size_t ConnectionSocket::ReceiveNow(asio::mutable_buffer into, State in, error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
  Enter(in);
  if (handle_ == Handle::kClosed) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  int error = 0;
  std::size_t n = ReceiveSome(native_, into.data(), into.size(), error);
  if (error) {
    ec = error_code(error, boost::system::system_category());
  } else if (n == 0) {
    ec = asio::error::eof;
  } else {
    ec = {};
  }
  return n;
}

std::size_t ConnectionSocket::SendNow(asio::const_buffer bytes, State in, error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
  Enter(in);
  if (handle_ == Handle::kClosed) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  const SendBuffer buffer{bytes.data(), bytes.size()};
  int error = 0;
  std::size_t sent = SendSome(native_, &buffer, 1, error);
  ec = error ? error_code(error, boost::system::system_category()) : error_code();
  return sent;
}

bool ConnectionSocket::BeginRequest(State in) {
  std::lock_guard<std::mutex> hold(mutex_);
  Enter(in);
  return handle_ != Handle::kClosed;
}

void ConnectionSocket::Enter(State in) {
  if (handle_ == Handle::kClosed) return;
  if (in != in_) {
    in_ = in;
    since_ = std::chrono::steady_clock::now();
  }
  if (close_when_idle_ && Traits(in).idle) CloseLocked();
}

bool ConnectionSocket::close_when_idle() {
  std::lock_guard<std::mutex> hold(mutex_);
  return close_when_idle_;
}

std::optional<std::chrono::steady_clock::time_point> ConnectionSocket::waiting_since() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (handle_ == Handle::kClosed || !Traits(in_).waits_on_client) return std::nullopt;
  return since_;
}

bool ConnectionSocket::CloseIfWaitingSince(std::chrono::steady_clock::time_point since) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (handle_ == Handle::kClosed || !Traits(in_).waits_on_client || since_ != since) return false;
  CloseLocked();
  return true;
}

void ConnectionSocket::ShutdownSend(error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (Attach(ec)) socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void ConnectionSocket::CloseAt(std::chrono::steady_clock::time_point deadline, std::function<void()> on_time) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (handle_ == Handle::kClosed) return;
  // Made on first use: Asio's first timer on an io_context starts a thread
  // of its own (on Windows), which a daemon that never needs one is spared.
  if (!close_timer_) close_timer_.emplace(socket_.get_executor());
  close_timer_->expires_at(deadline);
  close_timer_->async_wait([on_time = std::move(on_time)](error_code ec) {
    if (!ec) on_time();
  });
}

void ConnectionSocket::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  CloseLocked();
}

void ConnectionSocket::CloseWhenIdle() {
  std::lock_guard<std::mutex> hold(mutex_);
  close_when_idle_ = true;
  if (Traits(in_).idle) CloseLocked();
}

void ConnectionSocket::CloseLocked() {
  error_code ignored;
  switch (handle_) {
    case Handle::kClosed:
      return;
    case Handle::kAttached:
      // Pending operations are cancelled first: Wine does not end an
      // overlapped send still waiting for room when its socket is closed,
      // and such an operation would keep the server serving for ever.
      socket_.cancel(ignored);
      socket_.close(ignored);
      break;
    case Handle::kNative:
      CloseSocket(native_);
      break;
  }
  handle_ = Handle::kClosed;
  in_ = State::kClose;
  if (close_timer_) close_timer_->cancel();
}

}  // namespace quorvel::http
