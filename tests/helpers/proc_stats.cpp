// Process figures from inside a Wine prefix, for the soak driver.
//   proc_stats.exe NAME...       one line per running process with one of
//                                the names: "NAME pid=N threads=N handles=N"
//   proc_stats.exe kill NAME     terminates (exit code 9) every process
//                                with that name; prints "killed=N"
// Names are matched without regard to case ("quorvel-daemon.exe").
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Proc {
  std::wstring name;
  DWORD pid;
  DWORD threads;
};

std::vector<Proc> Snapshot() {
  std::vector<Proc> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e))
    out.push_back({e.szExeFile, e.th32ProcessID, e.cntThreads});
  ::CloseHandle(snap);
  return out;
}

// The handles `pid` holds, from the system's handle table (Wine's
// GetProcessHandleCount answers 0); 0 when the table cannot be read.
struct HandleEntry {
  USHORT UniqueProcessId;
  USHORT CreatorBackTraceIndex;
  UCHAR ObjectTypeIndex;
  UCHAR HandleAttributes;
  USHORT HandleValue;
  PVOID Object;
  ULONG GrantedAccess;
};
struct HandleTable {
  ULONG NumberOfHandles;
  HandleEntry Handles[1];
};
extern "C" LONG NTAPI NtQuerySystemInformation(ULONG, PVOID, ULONG, PULONG);

DWORD CountHandles(DWORD pid) {
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buf(1 << 20);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    LONG st = NtQuerySystemInformation(kSystemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
    if (st == kInfoLengthMismatch) {
      buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 4096));
      continue;
    }
    if (st < 0) return 0;
    auto* table = reinterpret_cast<HandleTable*>(buf.data());
    DWORD n = 0;
    for (ULONG i = 0; i < table->NumberOfHandles; ++i)
      if (table->Handles[i].UniqueProcessId == static_cast<USHORT>(pid)) ++n;
    return n;
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return 2;
  if (argc == 3 && std::wstring(argv[1]) == L"kill") {
    int killed = 0;
    for (const Proc& p : Snapshot()) {
      if (_wcsicmp(p.name.c_str(), argv[2]) != 0) continue;
      HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid);
      if (!h) continue;
      if (::TerminateProcess(h, 9)) {
        ::WaitForSingleObject(h, 5000);
        ++killed;
      }
      ::CloseHandle(h);
    }
    std::printf("killed=%d\n", killed);
    return 0;
  }
  for (const Proc& p : Snapshot()) {
    for (int i = 1; i < argc; ++i) {
      if (_wcsicmp(p.name.c_str(), argv[i]) != 0) continue;
      DWORD handles = 0;
      HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
      if (h) {
        if (!::GetProcessHandleCount(h, &handles)) handles = 0;
        ::CloseHandle(h);
      }
      if (handles == 0) handles = CountHandles(p.pid);
      std::printf("%ls pid=%lu threads=%lu handles=%lu\n", p.name.c_str(), p.pid, p.threads, handles);
    }
  }
  return 0;
}
