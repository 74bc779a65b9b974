// Process figures from inside a Wine prefix, for the soak driver.
//   proc_stats.exe NAME...       one line per running process with one of
//                                the names: "NAME pid=N threads=N handles=N"
//   proc_stats.exe kill NAME     terminates (exit code 9) every process
//                                with that name; prints "killed=N"
// Names are matched without regard to case ("quorvel-daemon.exe").
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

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

// Every process with its thread count, from the system's process list
// (what CreateToolhelp32Snapshot reads too). Its handle counts are of no
// use under Wine (the size of each process's handle table, 64 for the
// daemon whatever it holds), so CountHandles counts them.
// Empty when the list cannot be read.
std::vector<Proc> Processes() {
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<Proc> out;
  std::vector<unsigned char> buf(256 * 1024);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    LONG st = ::NtQuerySystemInformation(SystemProcessInformation, buf.data(), static_cast<ULONG>(buf.size()),
                                         &needed);
    if (st == kInfoLengthMismatch) {
      buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 4096));
      continue;
    }
    if (st < 0) return out;
    for (std::size_t at = 0;;) {
      const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + at);
      std::wstring name = p->ImageName.Buffer ? std::wstring(p->ImageName.Buffer, p->ImageName.Length / sizeof(wchar_t))
                                              : std::wstring();
      out.push_back({name, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(p->UniqueProcessId)), p->NumberOfThreads});
      if (p->NextEntryOffset == 0) return out;
      at += p->NextEntryOffset;
    }
  }
  return out;
}

// The handles `pid` holds, found by duplicating each handle value in turn
// (and closing the copy at once), from the first up to 4096 values past
// the last one that named an object; 0 when the process cannot be opened.
// Wine's GetProcessHandleCount answers 0, and the system handle table
// (SystemHandleInformation) is not asked for: Wine's server walks every
// process's handle table to answer it, and crashes doing so while another
// process's table is being made (see the README's "Soak run"). A value is
// looked up in this one process's table only, within its bounds.
DWORD CountHandles(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!process) return 0;
  constexpr ULONG_PTR kGap = 4 * 4096, kLast = 4 * (1 << 20);
  DWORD n = 0;
  for (ULONG_PTR value = 4, last_hit = 0; value < kLast && value - last_hit <= kGap; value += 4) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(process, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      ::CloseHandle(copy);
    } else if (::GetLastError() != ERROR_ACCESS_DENIED) {
      continue;  // no object under this value
    }
    ++n;
    last_hit = value;
  }
  ::CloseHandle(process);
  return n;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return 2;
  if (argc == 3 && std::wstring(argv[1]) == L"kill") {
    int killed = 0;
    for (const Proc& p : Processes()) {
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
  for (const Proc& p : Processes()) {
    for (int i = 1; i < argc; ++i) {
      if (_wcsicmp(p.name.c_str(), argv[i]) != 0) continue;
      std::printf("%ls pid=%lu threads=%lu handles=%lu\n", p.name.c_str(), p.pid, p.threads, CountHandles(p.pid));
    }
  }
  return 0;
}
