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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http_net.h"
#include "http_state.h"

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

  using State = SessionState;

  ConnectionSocket(boost::asio::io_context& io, std::uintptr_t native, tcp protocol)
      : socket_(io), native_(native), protocol_(protocol) {}
  ~ConnectionSocket() { Close(); }
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }

  // Every operation names the state of the step that starts it (`in`),
  // which the socket records: what the connection waits for is read from
  // it (Traits), and a connection marked by CloseWhenIdle closes once that
  // state is idle.

  // What has arrived, without waiting (the socket is non-blocking):
  // would_block when nothing has, eof at the peer's end, operation_aborted
  // once closed.
  std::size_t ReceiveNow(boost::asio::mutable_buffer into, State in, error_code& ec);

  // Sends what the socket takes now of `bytes`: would_block for the rest.
  std::size_t SendNow(boost::asio::const_buffer bytes, State in, error_code& ec);

  // One asynchronous read or write; `handler` runs on an I/O thread, with
  // operation_aborted when the socket is (or gets) closed.
  template <class Buffers, class Handler>
  void AsyncReadSome(const Buffers& buffers, State in, Handler&& handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    Enter(in);
    error_code ec;
    if (!Attach(ec)) return Complete(ec, std::forward<Handler>(handler));
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void AsyncWriteSome(const Buffers& buffers, State in, Handler&& handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    Enter(in);
    error_code ec;
    if (!Attach(ec)) return Complete(ec, std::forward<Handler>(handler));
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The socket as a stream for Asio's and Beast's composed operations
  // (async_write): each of their steps goes through the lock like any
  // other operation, in the state the stream was asked for. They hold on to
  // the stream by reference, so it is the socket's own (stream()); one
  // composed operation runs at a time.
  class Stream {
   public:
    using executor_type = ConnectionSocket::executor_type;
    explicit Stream(ConnectionSocket& s) : s_(&s) {}
    executor_type get_executor() { return s_->get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
      return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
          [s = s_, in = in_](auto handler, const Buffers& b) { s->AsyncReadSome(b, in, std::move(handler)); },
          token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
      return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
          [s = s_, in = in_](auto handler, const Buffers& b) { s->AsyncWriteSome(b, in, std::move(handler)); },
          token, buffers);
    }

   private:
    friend class ConnectionSocket;
    ConnectionSocket* s_;
    State in_ = State::kPending;
  };
  Stream& stream(State in) {
    stream_.in_ = in;
    return stream_;
  }

  // A request has been read and its handler is about to run (`in`): false
  // when the connection was closed meanwhile, so it does not.
  bool BeginRequest(State in);

  // Shuts the sending side: what was written goes out, then the FIN.
  void ShutdownSend(error_code& ec);

  // Runs `on_time` at `deadline` unless the socket is closed before (the
  // session closes itself then, through its own entry).
  void CloseAt(std::chrono::steady_clock::time_point deadline, std::function<void()> on_time);

  // From any thread. A plain close: what was written still goes out before
  // the FIN, and a pending operation ends with operation_aborted.
  void Close();
  // Marks the connection to close as soon as its state is idle (no
  // request under way: Traits): now if it is. The mark stays, so a
  // connection busy now closes when its reply has gone (a shutdown: no
  // request is cut short, none that is done waits).
  void CloseWhenIdle();
  bool close_when_idle();
  // Since when the connection has waited for its client (its state has
  // waits_on_client), if it does and is open.
  std::optional<std::chrono::steady_clock::time_point> waiting_since();
  // Closes the connection if it still waits for its client since `since`
  // (as waiting_since said): the check and the close are one step under
  // the lock, so a connection whose handler has begun since is never
  // closed. True when it closed it.
  bool CloseIfWaitingSince(std::chrono::steady_clock::time_point since);

 private:
  // Under mutex_.
  bool Attach(error_code& ec);
  // Under mutex_: the connection is in state `in` from now on (closed at
  // once when marked and `in` is idle).
  void Enter(State in);
  template <class Handler>
  void Complete(error_code ec, Handler&& handler) {
    boost::asio::post(socket_.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, std::size_t{0}));
  }
  void CloseLocked();

  std::mutex mutex_;  // guards everything below, and every use of the socket
  enum class Handle { kNative, kAttached, kClosed };
  Handle handle_ = Handle::kNative;
  State in_ = State::kReadHeadNow;  // kClose once closed
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();  // in_ was entered
  bool close_when_idle_ = false;
  tcp::socket socket_;     // holds native_ once attached
  std::uintptr_t native_;  // the connection's socket
  tcp protocol_;
  std::optional<boost::asio::steady_timer> close_timer_;
  Stream stream_{*this};
};

}  // namespace quorvel::http
