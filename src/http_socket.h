// One connection's socket, and the one lock that orders every operation on
// it with its close.
//
// The socket is used from several threads in turn (the accept thread that
// took it, I/O threads, the worker that runs a handler), and closed from
// any thread (a shutdown, a Close). Windows reuses socket handle values at
// once, so an operation that a close overtook could act on another
// connection's socket. Hence every operation, each step of a composed
// asynchronous one included (through Stream), takes the lock and finds the
// socket either open, and runs, or closed, and fails with
// operation_aborted: nothing touches the handle after the close.
//
// The native handle is handed to Asio, which ties it to the completion port
// (under Wine one more server round trip), only before the first
// asynchronous operation: a connection answered with plain reads and sends
// alone never needs that.
#pragma once

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http_net.h"

namespace quorvel::http {

// The text of a socket or parser error: the system's message for a system
// code (the daemon's one error-text function), Asio's and Beast's own for
// theirs.
std::string ErrorText(const boost::system::error_code& ec);

class ConnectionSocket {
 public:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;

  ConnectionSocket(boost::asio::io_context& io, std::uintptr_t native, tcp protocol)
      : socket_(io), native_(native), protocol_(protocol) {}
  ~ConnectionSocket() { Close(); }
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }

  // What has arrived, without waiting (the socket is non-blocking):
  // would_block when nothing has, eof at the peer's end, operation_aborted
  // once closed.
  std::size_t ReceiveNow(boost::asio::mutable_buffer into, error_code& ec);

  // Sends what the socket takes now of `bytes`: would_block for the rest.
  std::size_t SendNow(boost::asio::const_buffer bytes, error_code& ec);

  // One asynchronous read or write; `handler` runs on its associated
  // executor (the session's strand), with operation_aborted when the socket
  // is (or gets) closed, or when the operation is `interruptible` and
  // Interrupt has come (before or after it began).
  template <class Buffers, class Handler>
  void AsyncReadSome(const Buffers& buffers, Handler&& handler, bool interruptible = false) {
    std::lock_guard<std::mutex> hold(mutex_);
    error_code ec;
    if (!Begin(interruptible, ec)) return Complete(ec, std::forward<Handler>(handler));
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void AsyncWriteSome(const Buffers& buffers, Handler&& handler, bool interruptible = false) {
    std::lock_guard<std::mutex> hold(mutex_);
    error_code ec;
    if (!Begin(interruptible, ec)) return Complete(ec, std::forward<Handler>(handler));
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The socket as a stream for Asio's composed operations (async_write):
  // each of their steps goes through the lock like any other operation.
  // They hold on to the stream by reference, so it is the socket's own.
  class Stream {
   public:
    using executor_type = ConnectionSocket::executor_type;
    explicit Stream(ConnectionSocket& s) : s_(&s) {}
    executor_type get_executor() { return s_->get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
      return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
          [s = s_, i = interruptible_](auto handler, const Buffers& b) { s->AsyncReadSome(b, std::move(handler), i); },
          token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
      return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
          [s = s_, i = interruptible_](auto handler, const Buffers& b) { s->AsyncWriteSome(b, std::move(handler), i); },
          token, buffers);
    }

   private:
    friend class ConnectionSocket;
    ConnectionSocket* s_;
    bool interruptible_ = false;
  };
  // One composed operation runs at a time, so the stream's one flag is its.
  Stream& stream(bool interruptible = false) {
    stream_.interruptible_ = interruptible;
    return stream_;
  }

  // Shuts the sending side: what was written goes out, then the FIN.
  void ShutdownSend(error_code& ec);

  // From any thread. A plain close: what was written still goes out before
  // the FIN, and a pending operation ends with operation_aborted.
  void Close();
  bool is_open();
  // From any thread, for good: the pending operation, if it was started
  // interruptible, ends with operation_aborted, and so does every
  // interruptible one started later; the socket stays open, and the other
  // operations go on. A shutdown's way to tell a handler waiting for a body
  // that none will come, so that its reply still goes out.
  void Interrupt();

 private:
  // Under mutex_.
  bool Attach(error_code& ec);
  // Under mutex_: an asynchronous operation may begin (attached, and not
  // interrupted when `interruptible`), and it is the pending one.
  bool Begin(bool interruptible, error_code& ec);
  template <class Handler>
  void Complete(error_code ec, Handler&& handler) {
    // On the handler's own executor, never inline: the caller holds mutex_.
    auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
    boost::asio::post(ex, boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, std::size_t{0}));
  }

  std::mutex mutex_;  // guards everything below, and every use of the socket
  enum class Handle { kNative, kAttached, kClosed };
  Handle handle_ = Handle::kNative;
  bool interrupted_ = false;
  bool pending_interruptible_ = false;  // of the operation begun last
  tcp::socket socket_;     // holds native_ once attached
  std::uintptr_t native_;  // the connection's socket
  tcp protocol_;
  Stream stream_{*this};
};

}  // namespace quorvel::http
