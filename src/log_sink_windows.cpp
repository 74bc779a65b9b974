#include <windows.h>

#include <cstdlib>

#include "log.h"

namespace quorvel::log {

// Written straight to the handle: the C runtime's text mode would turn each
// line feed into CR LF and may split a line into several writes.
bool WriteToStderr(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool StderrMayStayBlocked() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) != FILE_TYPE_DISK;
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
void EndProcess(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace quorvel::log
