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

std::size_t ConnectionSocket::ReceiveNow(asio::mutable_buffer into, error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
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

std::size_t ConnectionSocket::SendNow(asio::const_buffer bytes, error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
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

void ConnectionSocket::ShutdownSend(error_code& ec) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (Attach(ec)) socket_.shutdown(tcp::socket::shutdown_send, ec);
}

bool ConnectionSocket::Begin(bool interruptible, error_code& ec) {
  pending_interruptible_ = interruptible;
  if (interruptible && interrupted_) {
    ec = asio::error::operation_aborted;
    return false;
  }
  return Attach(ec);
}

void ConnectionSocket::Interrupt() {
  std::lock_guard<std::mutex> hold(mutex_);
  interrupted_ = true;
  // Only one operation is ever pending on a connection's socket, so this
  // cancels that one alone. One that has completed already is not undone;
  // the next interruptible one fails at its start.
  error_code ignored;
  if (pending_interruptible_ && handle_ == Handle::kAttached) socket_.cancel(ignored);
}

bool ConnectionSocket::is_open() {
  std::lock_guard<std::mutex> hold(mutex_);
  return handle_ != Handle::kClosed;
}

void ConnectionSocket::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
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
}

}  // namespace quorvel::http
