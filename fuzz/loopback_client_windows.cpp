/*
 * Client end of a loopback TCP connection over Winsock. The constructor starts Winsock once per
 * process. Connect makes a non-blocking socket with a zero linger and waits for the connect with
 * WSAPoll. Wait, Send and Receive then work on that socket without blocking, reporting a
 * would-block as 0 (Send) or -2 (Receive) and any other error as -1.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "loopback_client.h"

namespace quorvel::fuzz {
namespace {

SOCKET Sock(std::uintptr_t s) { return static_cast<SOCKET>(s); }

// Winsock for the whole process; never cleaned up, as the server also
// keeps it.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string Code(int error) { return "Winsock error " + std::to_string(error); }

}  // namespace

LoopbackClient::LoopbackClient() : socket_(static_cast<std::uintptr_t>(INVALID_SOCKET)) { StartWinsock(); }

LoopbackClient::~LoopbackClient() {
  if (Sock(socket_) != INVALID_SOCKET) ::closesocket(Sock(socket_));
}

LoopbackClient::Connected LoopbackClient::Connect(std::uint16_t port, int timeout_ms, std::string& why) {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    why = "socket: " + Code(::WSAGetLastError());
    return Connected::kFailed;
  }
  socket_ = static_cast<std::uintptr_t>(s);
  // The client's close resets the connection, so no TIME_WAIT is left.
  linger no_wait{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&no_wait), sizeof no_wait);
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int error = ::WSAGetLastError();
    // WSAENOBUFS counts, like WSAEADDRNOTAVAIL, as running out of local ports, so the caller gets
    // kNoLocalPort rather than a failure.
    if (error == WSAEADDRNOTAVAIL || error == WSAENOBUFS) return Connected::kNoLocalPort;
    if (error != WSAEWOULDBLOCK) {
      why = "connect: " + Code(error);
      return Connected::kFailed;
    }
    // A non-blocking connect reports WSAEWOULDBLOCK. The socket turns writable when the attempt
    // ends, whether it succeeded or failed, and SO_ERROR below tells which.
    WSAPOLLFD p{s, POLLWRNORM, 0};
    if (::WSAPoll(&p, 1, timeout_ms) <= 0) {
      why = "connect: no answer in time";
      return Connected::kFailed;
    }
    int so_error = 0;
    int len = sizeof so_error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    if (so_error == WSAEADDRNOTAVAIL) return Connected::kNoLocalPort;
    if (so_error != 0) {
      why = "connect: " + Code(so_error);
      return Connected::kFailed;
    }
  }
  return Connected::kYes;
}

bool LoopbackClient::Wait(bool want_write, int timeout_ms, Ready& ready) {
  WSAPOLLFD p{Sock(socket_), static_cast<SHORT>(POLLRDNORM | (want_write ? POLLWRNORM : 0)), 0};
  if (::WSAPoll(&p, 1, timeout_ms) <= 0) return false;
  // A hang-up or error counts as readable, so the caller's next Receive sees the end (0) or the
  // reset (-1).
  ready.read = (p.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  ready.write = (p.revents & POLLWRNORM) != 0;
  return true;
}

long LoopbackClient::Send(const char* data, std::size_t size) {
  // The size is capped at 1 << 30 so it fits the int that send takes. A larger buffer goes out in
  // part, and the caller sees the count taken.
  int n = ::send(Sock(socket_), data, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

long LoopbackClient::Receive(char* data, std::size_t size, std::string& why) {
  int n = ::recv(Sock(socket_), data, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
  if (n >= 0) return n;
  int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return -2;
  why = Code(error);
  return -1;
}

void LoopbackClient::ShutdownSend() { ::shutdown(Sock(socket_), SD_SEND); }

}  // namespace quorvel::fuzz
