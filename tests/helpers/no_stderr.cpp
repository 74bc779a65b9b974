// no_stderr.exe PROGRAM [ARGUMENTS...]: runs PROGRAM with the rest of its
// own command line as it was given, with no standard handles at all (the
// way a program runs whose parent closed them), waits for it and exits
// with its exit code. Exit code 200 when it cannot be started; gives up
// waiting after 10 minutes (exit code 201).
#include <windows.h>

#include <string>

namespace {

// The command line without its first argument, which is this program.
std::wstring RestOfCommandLine() {
  const wchar_t* p = ::GetCommandLineW();
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace

int main() {
  std::wstring command = RestOfCommandLine();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = nullptr;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 200;
  ::CloseHandle(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, 10 * 60 * 1000) != WAIT_OBJECT_0) return 201;
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
