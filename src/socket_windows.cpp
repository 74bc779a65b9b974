#include <winsock2.h>
#include <windows.h>

#include "http_server.h"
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

// Without SO_EXCLUSIVEADDRUSE another local program could bind the same
// address with SO_REUSEADDR and receive the clients' requests and tokens.
Error PrepareListener(std::uintptr_t s) {
  BOOL one = TRUE;
  if (::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return Fail("setsockopt: " + SystemErrorText(static_cast<std::uint32_t>(::WSAGetLastError())));
  return {};
}

}  // namespace quorvel::http
