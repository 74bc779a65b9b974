#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "handle_windows.h"
#include "http_net.h"
#include "syserror.h"

namespace quorvel::http {

// Winsock sockets are inheritable by default; the proxy core and the reg
// commands must never hold the control API's port or a client connection.
// Both flags are given (neither is wanted): with only one, the other has to
// be read first, which under Wine is one more server round trip for every
// accepted connection.
void MakeSocketNonInheritable(std::uintptr_t s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
}

// Nothing to set. The listener takes Windows' default: since Windows
// Server 2003 a socket of another account cannot bind an address already
// bound, SO_REUSEADDR or not (WSAEACCES), so no standard user can take the
// service's port or its clients' requests and tokens, and without
// SO_REUSEADDR on our side no program can share it with the daemon run from
// a console either (what a program of the same account could do by that
// road it can do to the daemon directly). SO_EXCLUSIVEADDRUSE would add
// nothing for other accounts, and it keeps the port from being bound again
// while connections the earlier listener accepted are still closing
// (TIME_WAIT after the server's own close): a restart right after traffic
// would fail to listen and the service exit 1.
// The rule on other accounts is Microsoft's documented "enhanced socket
// security" (the article on SO_REUSEADDR and SO_EXCLUSIVEADDRUSE); Wine
// runs every process as one account, so it has not been seen at work here.
Error PrepareListener(std::uintptr_t) { return {}; }

std::uintptr_t AcceptConnection(std::uintptr_t listener, void* address, std::size_t& length, int& error) {
  int size = static_cast<int>(length);
  SOCKET s = ::accept(static_cast<SOCKET>(listener), static_cast<sockaddr*>(address), &size);
  if (s == INVALID_SOCKET) {
    error = ::WSAGetLastError();
    return 0;
  }
  error = 0;
  length = static_cast<std::size_t>(size);
  return static_cast<std::uintptr_t>(s);
}

void CloseSocket(std::uintptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }

std::size_t ReceiveSome(std::uintptr_t s, void* data, std::size_t size, int& error) {
  int n = ::recv(static_cast<SOCKET>(s), static_cast<char*>(data),
                 static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n == SOCKET_ERROR) {
    error = ::WSAGetLastError();
    return 0;
  }
  error = 0;
  return static_cast<std::size_t>(n);
}

std::size_t SendSome(std::uintptr_t s, const SendBuffer* buffers, std::size_t count, int& error) {
  WSABUF bufs[kMaxSendBuffers];
  count = std::min(count, kMaxSendBuffers);
  for (std::size_t i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(const_cast<void*>(buffers[i].data));
    bufs[i].len = static_cast<ULONG>(std::min<std::size_t>(buffers[i].size, ULONG_MAX / 2));
  }
  DWORD sent = 0;
  if (::WSASend(static_cast<SOCKET>(s), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) ==
      SOCKET_ERROR) {
    error = ::WSAGetLastError();
    return 0;
  }
  error = 0;
  return sent;
}

// The listener's FD_ACCEPT signals `ready` (auto-reset): a wait, then one
// accept, is two system calls a connection, and while connections are still
// queued accept itself signals `ready` again. Accepted sockets inherit the
// selection, which never fires for them (FD_ACCEPT alone), and with it the
// non-blocking mode the session wants anyway.
struct ConnectionWait::State {
  ScopedKernelHandle ready{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  ScopedKernelHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  DWORD create_error = ready && stop ? 0 : ::GetLastError();
};

ConnectionWait::ConnectionWait() : state_(std::make_unique<State>()) {}
ConnectionWait::~ConnectionWait() = default;

Error ConnectionWait::Watch(std::uintptr_t listener) {
  if (state_->create_error) return Fail("CreateEvent: " + SystemErrorText(state_->create_error));
  if (::WSAEventSelect(static_cast<SOCKET>(listener), state_->ready.get(), FD_ACCEPT) != 0)
    return Fail("WSAEventSelect: " + SystemErrorText(static_cast<std::uint32_t>(::WSAGetLastError())));
  return {};
}

ConnectionWait::Result ConnectionWait::Wait(std::string& why,
                                            std::optional<std::chrono::milliseconds> timeout) {
  // The stop event first: when both are set, the lower index is reported.
  HANDLE events[2] = {state_->stop.get(), state_->ready.get()};
  switch (::WaitForMultipleObjects(2, events, FALSE, timeout ? static_cast<DWORD>(timeout->count()) : INFINITE)) {
    case WAIT_OBJECT_0:
      return Result::kInterrupted;
    case WAIT_OBJECT_0 + 1:
      return Result::kReady;
    case WAIT_TIMEOUT:
      return Result::kTimedOut;
    default:
      why = "wait: " + SystemErrorText(::GetLastError());
      return Result::kFailed;
  }
}

bool ConnectionWait::Sleep(std::chrono::milliseconds delay) {
  return ::WaitForSingleObject(state_->stop.get(), static_cast<DWORD>(delay.count())) != WAIT_OBJECT_0;
}

void ConnectionWait::Interrupt() { ::SetEvent(state_->stop.get()); }

}  // namespace quorvel::http
