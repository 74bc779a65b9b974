// new_group.exe PROGRAM: starts PROGRAM (no arguments) in a new process
// group, as a parent does with CREATE_NEW_PROCESS_GROUP, with this
// program's standard handles, and exits with its exit code once it has
// ended (10 minutes at most, then exit code 3). Exit code 2 when it cannot
// be started.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 2;
  std::wstring command_line = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
    return 2;
  ::CloseHandle(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, 10 * 60 * 1000) != WAIT_OBJECT_0) return 3;
  DWORD code = 3;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
