// The fuzz targets' client end of a loopback TCP connection, the same calls
// on Linux (loopback_client_posix.cpp) and Windows (loopback_client_windows.cpp),
// so a target drives the server through the platform's own socket code.
//
// Every call that a signal can interrupt (libFuzzer's timer signal arrives
// every second) is retried, and so is a connect interrupted half-way: an
// interrupted call is no finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::fuzz {

class LoopbackClient {
 public:
  enum class Connected { kYes, kNoLocalPort, kFailed };

  LoopbackClient();
  ~LoopbackClient();  // closes with a reset (no lingering, no TIME_WAIT)
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Connects to 127.0.0.1:port, waiting at most `timeout_ms`. kNoLocalPort:
  // every local port is taken (connections closed a moment ago wait out
  // TIME_WAIT); `why` says what failed otherwise.
  Connected Connect(std::uint16_t port, int timeout_ms, std::string& why);

  // Waits up to `timeout_ms` until the socket can be read (or has ended) or,
  // with `want_write`, written. Returns false on a time-out.
  struct Ready {
    bool read = false, write = false;
  };
  bool Wait(bool want_write, int timeout_ms, Ready& ready);

  // What a send took (0 when none could be sent now), or -1 once the
  // connection is gone.
  long Send(const char* data, std::size_t size);
  // What was read; 0 at the server's end; -2 when nothing can be read now;
  // -1 on a reset, with `why` set.
  long Receive(char* data, std::size_t size, std::string& why);
  void ShutdownSend();

 private:
  std::uintptr_t socket_;
};

}  // namespace quorvel::fuzz
