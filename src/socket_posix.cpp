#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "http_server.h"
#include "syserror.h"

namespace quorvel::http {

void MakeSocketNonInheritable(std::uintptr_t s) {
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

}  // namespace quorvel::http
