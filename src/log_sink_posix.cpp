/*
 * POSIX forms of the logger's platform calls: looping writes to descriptor 2, a check for a
 * standard error that may block, local time, and an exit that runs no atexit handlers.
 */
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <unistd.h>

#include "log.h"

namespace quorvel::log {

bool WriteToStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool StderrMayStayBlocked() {
  struct stat st {};
  // Only a regular file counts as never blocking; a failed fstat counts as may block.
  return ::fstat(2, &st) != 0 || !S_ISREG(st.st_mode);
}

LocalTime Now() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void EndProcess(int status) { std::_Exit(status); }

}  // namespace quorvel::log
