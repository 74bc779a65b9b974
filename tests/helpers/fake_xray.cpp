// Stand-in for the proxy core. Writes what it was given to
// fake_xray-<pid>.txt beside itself, one "key=value" line each:
//   pid, commandline (as the system passed it), argc, arg0.., cwd,
//   startup_flags and show_window (from its STARTUPINFO), std_output and
//   std_error (what it was given: none, disk, char, pipe or unknown),
//   started (system time in 100 ns units), sockets (how many of its handles
//   are bound sockets, -1 when Winsock cannot start), environment
//   (its environment block, one NAME=value line each, in hex), privileges
//   (the names of those its token holds, comma-separated), config_size,
//   config_fnv1a (the 64-bit FNV-1a hash of the whole file after "-config",
//   in hex, at any size) and config (its bytes in hex, when at most 1 MiB),
//   or config_error.
// Then it says "fake_xray: running pid=N" on its standard error and stays
// alive until killed, at most 10 minutes; a configuration that holds
// "fake-exit-after-ms=N" makes it exit by itself with code 0 after N ms.
#include <winsock2.h>
#include <windows.h>

#include "atomic_write.h"
#include "token_privileges.h"
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const wchar_t* w, int n = -1) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(len > 0 ? len : 0, '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  if (n < 0 && !out.empty()) out.pop_back();  // the terminating NUL
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool ReadWhole(const std::wstring& path, std::string& out, DWORD& error) {
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ::ReadFile(f, buf, sizeof buf, &got, nullptr)) && got > 0) out.append(buf, got);
  if (!ok) error = ::GetLastError();
  ::CloseHandle(f);
  return ok;
}

std::string HandleKind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

// How many of this process's handles are sockets, or -1. A socket the
// daemon let its child inherit would keep the daemon's port or a client's
// connection open for as long as the core runs. Those are all bound, and
// getsockname answers for a bound socket only: for anything else it fails
// (under Wine with WSAENOTSOCK, WSAEOPNOTSUPP for a pipe, WSAEINVAL for the
// null device and for a socket not bound). Wine's getsockopt would not do:
// it refuses a socket that this process did not create.
// The handles are found by trying each handle value in turn, from the
// first up to 4096 values past the last one that named an object (an
// inherited handle keeps the value it had in the daemon). The system handle
// table (SystemHandleInformation) is not asked for: Wine's server walks
// every process's table to answer it, and crashes doing so while another
// process is being created (see "Soak run" in docs/testing.md).
int CountSockets() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
  constexpr ULONG_PTR kGap = 4 * 4096, kLast = 4 * (1 << 20);
  int sockets = 0;
  for (ULONG_PTR value = 4, last_hit = 0; value < kLast && value - last_hit <= kGap; value += 4) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
    last_hit = value;
    sockaddr_storage address{};
    int len = sizeof address;
    if (::getsockname(static_cast<SOCKET>(value), reinterpret_cast<sockaddr*>(&address), &len) == 0) ++sockets;
  }
  return sockets;
}

// FNV-1a, 64 bits: enough to tell a configuration read back from one that
// lost or changed a byte anywhere.
std::uint64_t Fnv1a(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex64(std::uint64_t v) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 15];
  return out;
}

std::uint64_t Now() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}


}  // namespace

int main() {
  std::uint64_t started = Now();
  DWORD pid = ::GetCurrentProcessId();
  const wchar_t* command_line = ::GetCommandLineW();
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(command_line, &argc);

  std::string report = "pid=" + std::to_string(pid) + "\n";
  report += "commandline=" + Utf8(command_line) + "\n";
  report += "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; argv && i < argc; ++i)
    report += "arg" + std::to_string(i) + "=" + Utf8(argv[i]) + "\n";

  wchar_t cwd[MAX_PATH * 4];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  report += "cwd=" + Utf8(cwd, static_cast<int>(n)) + "\n";

  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  report += "startup_flags=" + std::to_string(si.dwFlags) + "\n";
  report += "show_window=" + std::to_string(si.wShowWindow) + "\n";
  report += "std_output=" + HandleKind(::GetStdHandle(STD_OUTPUT_HANDLE)) + "\n";
  report += "std_error=" + HandleKind(::GetStdHandle(STD_ERROR_HANDLE)) + "\n";
  report += "started=" + std::to_string(started) + "\n";
  report += "sockets=" + std::to_string(CountSockets()) + "\n";
  report += "privileges=" + TokenPrivilegeNames() + "\n";
  // The whole environment block, one variable per line.
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    std::string env;
    for (const wchar_t* v = block; *v; v += wcslen(v) + 1) env += Utf8(v) + "\n";
    ::FreeEnvironmentStringsW(block);
    report += "environment=" + Hex(env) + "\n";
  }

  std::string config;
  if (argv && argc >= 3 && std::wstring(argv[1]) == L"-config") {
    DWORD error = 0;
    if (ReadWhole(argv[2], config, error)) {
      report += "config_size=" + std::to_string(config.size()) + "\n";
      report += "config_fnv1a=" + Hex64(Fnv1a(config)) + "\n";
      if (config.size() <= (1u << 20)) report += "config=" + Hex(config) + "\n";
    } else {
      report += "config_error=" + std::to_string(error) + "\n";
    }
  }

  wchar_t self[MAX_PATH * 4];
  DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring dir(self, len);
  dir.resize(dir.find_last_of(L'\\') + 1);
  WriteFileAtomically(dir + L"fake_xray-" + std::to_wstring(pid) + L".txt", report);

  std::string hello = "fake_xray: running pid=" + std::to_string(pid) + "\n";
  DWORD wrote = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), hello.data(), static_cast<DWORD>(hello.size()),
              &wrote, nullptr);

  const std::string kExitAfter = "fake-exit-after-ms=";
  if (auto at = config.find(kExitAfter); at != std::string::npos) {
    ::Sleep(static_cast<DWORD>(std::strtoul(config.c_str() + at + kExitAfter.size(), nullptr, 10)));
    return 0;
  }
  ::Sleep(10 * 60 * 1000);
  return 3;
}
