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
  switch (state_) {
    case State::kAttached:
      return true;
    case State::kClosed:
      ec = asio::error::operation_aborted;
      return false;
    case State::kNative:
      break;
  }
  socket_.assign(protocol_, static_cast<tcp::socket::native_handle_type>(native_), ec);
  if (ec) return false;
  state_ = State::kAttached;
  return true;
}

std::size_t ConnectionSocket::ReceiveNow(asio::mutable_buffer into, Wait wait, error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (state_ == State::kClosed) {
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
  SetWait(n == 0 ? wait : Wait::kBusy);
  return n;
}

std::size_t ConnectionSocket::SendNow(asio::const_buffer bytes, error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
  SetWait(Wait::kBusy);
  if (state_ == State::kClosed) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  const SendBuffer buffer{bytes.data(), bytes.size()};
  int error = 0;
  std::size_t sent = SendSome(native_, &buffer, 1, error);
  ec = error ? error_code(error, boost::system::system_category()) : error_code();
  return sent;
}

bool ConnectionSocket::BeginRequest() {
  std::lock_guard<std::mutex> hold(mutex_);
  SetWait(Wait::kBusy);
  return state_ != State::kClosed;
}

void ConnectionSocket::SetWait(Wait wait) {
  if (wait != wait_) {
    wait_ = wait;
    waiting_since_ = std::chrono::steady_clock::now();
  }
  if (wait == Wait::kIdle && close_when_idle_) CloseLocked();
}

bool ConnectionSocket::close_when_idle() {
  std::lock_guard<std::mutex> hold(mutex_);
  return close_when_idle_;
}

std::optional<std::chrono::steady_clock::time_point> ConnectionSocket::waiting_since() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (state_ == State::kClosed || wait_ == Wait::kBusy) return std::nullopt;
  return waiting_since_;
}

void ConnectionSocket::ShutdownSend(error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (Attach(ec)) socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void ConnectionSocket::CloseAt(std::chrono::steady_clock::time_point deadline, std::shared_ptr<void> owner) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (state_ == State::kClosed) return;
  // Made on first use: Asio's first timer on an io_context starts a thread
  // of its own (on Windows), which a daemon that never needs one is spared.
  if (!close_timer_) close_timer_.emplace(socket_.get_executor());
  close_timer_->expires_at(deadline);
  close_timer_->async_wait([this, owner = std::move(owner)](error_code ec) {
    if (!ec) Close();
  });
}

void ConnectionSocket::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  CloseLocked();
}

void ConnectionSocket::CloseWhenIdle() {
  std::lock_guard<std::mutex> hold(mutex_);
  close_when_idle_ = true;
  if (wait_ == Wait::kIdle) CloseLocked();
}

void ConnectionSocket::CloseLocked() {
  error_code ignored;
  switch (state_) {
    case State::kClosed:
      return;
    case State::kAttached:
      // Pending operations are cancelled first: Wine does not end an
      // overlapped send still waiting for room when its socket is closed,
      // and such an operation would keep the server serving for ever.
      socket_.cancel(ignored);
      socket_.close(ignored);
      break;
    case State::kNative:
      CloseSocket(native_);
      break;
  }
  state_ = State::kClosed;
  if (close_timer_) close_timer_->cancel();
}

}  // namespace quorvel::http
