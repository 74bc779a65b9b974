// wait_exit.exe PID OUTFILE: watches another process of the same Wine
// prefix. Once it holds the process it creates OUTFILE.ready; when the
// process ends it writes "exit=<code>\nended=<system time, 100 ns units>\n"
// to OUTFILE. Gives up after 10 minutes (exit code 3); exit code 2 when the
// process cannot be opened.
#include <windows.h>

#include "atomic_write.h"
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {


}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 3) return 2;
  DWORD pid = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  std::wstring out = argv[2];
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    WriteFileAtomically(out, "open_error=" + std::to_string(::GetLastError()) + "\n");
    return 2;
  }
  WriteFileAtomically(out + L".ready", "");
  if (::WaitForSingleObject(process, 10 * 60 * 1000) != WAIT_OBJECT_0) return 3;
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  std::uint64_t ended = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  WriteFileAtomically(out, "exit=" + std::to_string(code) + "\nended=" + std::to_string(ended) + "\n");
  return 0;
}
