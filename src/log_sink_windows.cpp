#include <windows.h>

#include <cstdlib>

#include "log.h"

namespace quorvel::log {

// Written straight to the handle: the C runtime's text mode would turn each
// line feed into CR LF and may split a line into several writes.
void WriteToStderr(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;  // a failed log write is dropped
    }
    bytes.remove_prefix(written);
  }
}

LocalTime Now() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// TerminateProcess on the process itself rather than ExitProcess: the
// latter first stops the other threads and runs every DLL's detach code,
// which can stall behind a thread blocked in the system (under Wine the
// process was then seen killed instead of exiting with its status).
void ExitNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace quorvel::log
