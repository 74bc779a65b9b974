#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loopback_client.h"

namespace quorvel::fuzz {
namespace {

constexpr std::uintptr_t kNone = ~std::uintptr_t{0};

int Fd(std::uintptr_t s) { return static_cast<int>(s); }

// poll, with the time an interrupted call already waited taken off.
int PollOnce(int fd, short events, int timeout_ms, short& revents) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0 || errno != EINTR) {
      revents = p.revents;
      return n;
    }
    // A signal: poll again for the whole time. The callers' own deadlines
    // bound the total.
  }
}

}  // namespace

LoopbackClient::LoopbackClient() : socket_(kNone) {}

LoopbackClient::~LoopbackClient() {
  if (socket_ == kNone) return;
  ::close(Fd(socket_));
}

LoopbackClient::Connected LoopbackClient::Connect(std::uint16_t port, int timeout_ms, std::string& why) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return Connected::kFailed;
  }
  socket_ = static_cast<std::uintptr_t>(fd);
  // The client's close resets the connection (after the server has ended
  // it), so neither end keeps it in TIME_WAIT.
  linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that a signal cannot cut a connect short: the attempt
  // goes on in the background and the wait below sees its end.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EADDRNOTAVAIL) return Connected::kNoLocalPort;
    if (errno != EINPROGRESS && errno != EINTR) {
      why = std::string("connect: ") + std::strerror(errno);
      return Connected::kFailed;
    }
    short revents = 0;
    if (PollOnce(fd, POLLOUT, timeout_ms, revents) <= 0) {
      why = "connect: no answer in time";
      return Connected::kFailed;
    }
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error == EADDRNOTAVAIL) return Connected::kNoLocalPort;
    if (error != 0) {
      why = std::string("connect: ") + std::strerror(error);
      return Connected::kFailed;
    }
  }
  return Connected::kYes;
}

bool LoopbackClient::Wait(bool want_write, int timeout_ms, Ready& ready) {
  short revents = 0;
  int n = PollOnce(Fd(socket_), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), timeout_ms, revents);
  if (n <= 0) return false;
  ready.read = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  ready.write = (revents & POLLOUT) != 0;
  return true;
}

long LoopbackClient::Send(const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(Fd(socket_), data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

long LoopbackClient::Receive(char* data, std::size_t size, std::string& why) {
  for (;;) {
    ssize_t n = ::recv(Fd(socket_), data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      why.clear();
      return -2;
    }
    why = std::strerror(errno);
    return -1;
  }
}

void LoopbackClient::ShutdownSend() { ::shutdown(Fd(socket_), SHUT_WR); }

}  // namespace quorvel::fuzz
