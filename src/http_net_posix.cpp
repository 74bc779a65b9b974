/*
 * Linux versions of the platform calls, each one system call on a file descriptor held in a
 * uintptr_t, returning 0 with errno in `error` when it fails. ConnectionWait polls the listener
 * together with the read end of a pipe; Interrupt writes one byte that nothing reads, so every
 * later Wait and Sleep ends at once. Watch must run before Wait, and it is where a pipe that
 * failed to open in the constructor is reported.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http_net.h"
#include "syserror.h"

namespace quorvel::http {

void MakeSocketNonInheritable(std::uintptr_t s) {
  // F_GETFD is read first so that the other descriptor flags are kept when FD_CLOEXEC is added.
  int fd = static_cast<int>(s);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// On Linux SO_REUSEADDR only lets a restarted daemon bind while old
// connections sit in TIME_WAIT; it does not let two listeners share a port.
Error PrepareListener(std::uintptr_t s) {
  int one = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Fail("setsockopt: " + SystemErrorText(static_cast<std::uint32_t>(errno)));
  return {};
}

std::uintptr_t AcceptConnection(std::uintptr_t listener, void* address, std::size_t& length, int& error) {
  socklen_t size = static_cast<socklen_t>(length);
  // accept4 makes the socket non-blocking and close-on-exec in the same call, so no further fcntl
  // is needed for either.
  int fd = ::accept4(static_cast<int>(listener), static_cast<sockaddr*>(address), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return 0;
  }
  error = 0;
  // `length` is updated only on success, to the size of the peer address actually written.
  length = size;
  return static_cast<std::uintptr_t>(fd);
}

void CloseSocket(std::uintptr_t s) { ::close(static_cast<int>(s)); }

std::size_t ReceiveSome(std::uintptr_t s, void* data, std::size_t size, int& error) {
  ssize_t n = ::recv(static_cast<int>(s), data, size, 0);
  if (n < 0) {
    error = errno;
    return 0;
  }
  error = 0;
  return static_cast<std::size_t>(n);
}

std::size_t SendSome(std::uintptr_t s, const SendBuffer* buffers, std::size_t count, int& error) {
  iovec iov[kMaxSendBuffers];
  // Buffers past kMaxSendBuffers are not sent in this call; the caller learns this from the byte
  // count returned.
  count = std::min(count, kMaxSendBuffers);
  for (std::size_t i = 0; i < count; ++i) iov[i] = {const_cast<void*>(buffers[i].data), buffers[i].size};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  // A peer that has gone gives an error, not SIGPIPE.
  ssize_t n = ::sendmsg(static_cast<int>(s), &msg, MSG_NOSIGNAL);
  if (n < 0) {
    error = errno;
    return 0;
  }
  error = 0;
  return static_cast<std::size_t>(n);
}

// The listener polled together with a pipe that Interrupt writes to.
struct ConnectionWait::State {
  // wake[0] is polled and wake[1] written; `error` keeps a failed pipe()'s errno until Watch
  // reports it.
  int wake[2] = {-1, -1};
  int error = 0;
  int listener = -1;
  ~State() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

ConnectionWait::ConnectionWait() : state_(std::make_unique<State>()) {
  if (::pipe(state_->wake) != 0) {
    state_->error = errno;
    return;
  }
  for (int fd : state_->wake) MakeSocketNonInheritable(static_cast<std::uintptr_t>(fd));
  ::fcntl(state_->wake[1], F_SETFL, ::fcntl(state_->wake[1], F_GETFL) | O_NONBLOCK);
}

ConnectionWait::~ConnectionWait() = default;

Error ConnectionWait::Watch(std::uintptr_t listener) {
  if (state_->error) return Fail("pipe: " + SystemErrorText(static_cast<std::uint32_t>(state_->error)));
  state_->listener = static_cast<int>(listener);
  if (::fcntl(state_->listener, F_SETFL, ::fcntl(state_->listener, F_GETFL) | O_NONBLOCK) != 0)
    return Fail("fcntl: " + SystemErrorText(static_cast<std::uint32_t>(errno)));
  return {};
}

ConnectionWait::Result ConnectionWait::Wait(std::string& why,
                                            std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[2] = {{state_->wake[0], POLLIN, 0}, {state_->listener, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1);
  if (n == 0) return Result::kTimedOut;
  if (n < 0) {
    if (errno == EINTR) return Result::kReady;  // the accept finds nothing and waits again
    why = "poll: " + SystemErrorText(static_cast<std::uint32_t>(errno));
    return Result::kFailed;
  }
  // The pipe is checked before the listener, so an interrupt wins even when a connection is also
  // queued.
  if (fds[0].revents) return Result::kInterrupted;
  return Result::kReady;
}

bool ConnectionWait::Sleep(std::chrono::milliseconds delay) {
  pollfd fd{state_->wake[0], POLLIN, 0};
  // True when the delay passed or poll failed; false only when the pipe has its byte.
  return ::poll(&fd, 1, static_cast<int>(delay.count())) <= 0 || !fd.revents;
}

void ConnectionWait::Interrupt() {
  // The byte stays in the pipe, so every later wait ends at once too.
  ssize_t ignored = ::write(state_->wake[1], "x", 1);
  (void)ignored;
}

}  // namespace quorvel::http
