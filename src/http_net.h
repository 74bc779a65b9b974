// The platform pieces the HTTP layer stands on, for a native socket handle
// (http_net_windows.cpp on Winsock, http_net_posix.cpp on Linux): the few
// system calls that Asio would make more expensive under Wine, or does not
// offer. Each is the system call alone, with its error as the system's code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"

namespace quorvel::http {

// No child process may inherit the socket (the proxy core and the reg
// commands must never hold the control API's port or a client connection).
void MakeSocketNonInheritable(std::uintptr_t socket);
// Readies a listener before its bind: the port binds again at once after a
// restart, while connections of the earlier listener are still closing, and
// no other account can share it (see each platform's file).
Error PrepareListener(std::uintptr_t socket);

// Takes one queued connection from a non-blocking listener: its socket,
// non-blocking too, or `error` set to the system's code (would-block when
// none is queued).
std::uintptr_t AcceptConnection(std::uintptr_t listener, void* address, std::size_t& length, int& error);
void CloseSocket(std::uintptr_t socket);

// Plain reads and writes on an accepted (non-blocking) socket: `error` is
// the system's code (would-block when nothing can be read or written now);
// a read of 0 bytes without one is the peer's end. A write sends what it can
// of up to kMaxSendBuffers buffers at once.
std::size_t ReceiveSome(std::uintptr_t socket, void* data, std::size_t size, int& error);
struct SendBuffer {
  const void* data;
  std::size_t size;
};
constexpr std::size_t kMaxSendBuffers = 16;
std::size_t SendSome(std::uintptr_t socket, const SendBuffer* buffers, std::size_t count, int& error);

// What the threads that accept wait on: the listener's next connection, or
// Interrupt from any other thread, which ends this wait and every later one.
class ConnectionWait {
 public:
  enum class Result { kReady, kInterrupted, kTimedOut, kFailed };
  ConnectionWait();
  ~ConnectionWait();
  ConnectionWait(const ConnectionWait&) = delete;
  ConnectionWait& operator=(const ConnectionWait&) = delete;

  // Watches `listener` (which stays the caller's) and makes it
  // non-blocking, since a connection seen may be gone when it is accepted.
  Error Watch(std::uintptr_t listener);
  // kReady may come without a connection to accept; kFailed sets `why`.
  // No `timeout`: no time limit.
  Result Wait(std::string& why, std::optional<std::chrono::milliseconds> timeout);
  // Waits `delay`; false when interrupted first.
  bool Sleep(std::chrono::milliseconds delay);
  void Interrupt();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::http
