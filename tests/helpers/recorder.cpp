// Stand-in for a console command (copied as reg.exe, ipconfig.exe, ...).
// It appends its command line, as received, to calls.log in its own folder,
// writes the privileges its token holds (comma-separated names) to
// STEM.privileges there, replacing what an earlier call wrote, then acts on
// the first line of rules.txt in that folder that matches:
//
//   STEM PATTERN ACTION
//
// STEM is the copy's name without ".exe" ("reg"), PATTERN "*" or text that
// the command line must contain, ACTION one of
//   NUMBER  exit with that code (decimal, or 0x hex)
//   hang    write the process id to STEM.pid and sleep (10 minutes at most)
//   pass    run the real STEM.exe of the system folder with the same
//           command line and exit with its code
//   probe   write what the child was given (window, standard handles,
//           whether it runs in a job) to probe.txt, then exit 0
// Without a matching line it exits 0.
#include <windows.h>

#include "atomic_write.h"
#include "token_privileges.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

void Append(const std::wstring& path, const std::string& line) {
  HANDLE f = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string data = line + "\n";
  DWORD written = 0;
  ::WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  ::CloseHandle(f);
}

const char* FileType(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

int Probe(const std::wstring& dir) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  char buf[16];
  DWORD got = 1;
  BOOL read_ok = ::ReadFile(in, buf, sizeof buf, &got, nullptr);
  std::ostringstream o;
  o << "show=" << ((si.dwFlags & STARTF_USESHOWWINDOW) ? static_cast<int>(si.wShowWindow) : -1)
    << " stdin=" << FileType(in) << " stdout=" << FileType(out) << " stderr=" << FileType(err)
    << " stdin_read=" << (read_ok && got == 0 ? "eof" : "data")
    << " separate=" << (in != out && out != err && in != err ? 1 : 0);
  BOOL in_job = FALSE;
  o << " job=" << (::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) ? (in_job ? 1 : 0) : -1);
  std::ofstream(std::filesystem::path(dir + L"\\probe.txt"), std::ios::binary | std::ios::trunc) << o.str();
  return 0;
}

int Pass(const std::wstring& stem) {
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 90;
  std::wstring app = std::wstring(sys) + L"\\" + stem + L".exe";
  std::wstring cmd = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
    return 91;
  ::CloseHandle(pi.hThread);
  DWORD code = 92;
  if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 99;
  std::wstring path(self, n);
  auto slash = path.find_last_of(L"\\/");
  std::wstring dir = path.substr(0, slash);
  std::wstring stem = path.substr(slash + 1);
  if (stem.size() > 4 && _wcsicmp(stem.c_str() + stem.size() - 4, L".exe") == 0)
    stem.resize(stem.size() - 4);

  const std::string command_line = Utf8(::GetCommandLineW());
  Append(dir + L"\\calls.log", command_line);
  WriteFileAtomically(dir + L"\\" + stem + L".privileges", TokenPrivilegeNames());

  const std::string my_stem = Utf8(stem);
  std::ifstream rules(std::filesystem::path(dir + L"\\rules.txt"));
  std::string line;
  while (std::getline(rules, line)) {
    std::istringstream fields(line);
    std::string who, pattern, action;
    if (!(fields >> who >> pattern >> action)) continue;
    if (_stricmp(who.c_str(), my_stem.c_str()) != 0) continue;
    if (pattern != "*" && command_line.find(pattern) == std::string::npos) continue;
    if (action == "hang") {
      std::ofstream(std::filesystem::path(dir + L"\\" + stem + L".pid"), std::ios::trunc) << ::GetCurrentProcessId();
      ::Sleep(10 * 60 * 1000);
      return 98;
    }
    if (action == "pass") return Pass(stem);
    if (action == "probe") return Probe(dir);
    ::ExitProcess(static_cast<UINT>(std::strtoul(action.c_str(), nullptr, 0)));
  }
  return 0;
}
