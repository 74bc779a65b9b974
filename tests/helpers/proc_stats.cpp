// Process figures from inside a Wine prefix, for the soak driver.
//   proc_stats.exe NAME...       one line per running process with one of
//                                the names: "NAME pid=N threads=N handles=N"
//   proc_stats.exe kill NAME     terminates (exit code 9) every process
//                                with that name; prints "killed=N"
// Names are matched without regard to case ("quorvel-daemon.exe").
// Exit status: 0 done; 1 a process of that name could not be ended;
// 2 bad arguments; 3 the process list could not be read; 4 the output
// could not be written. Standard error says why.
// A caller that finds no answer on standard output (a run that timed out
// or crashed) cannot tell from it whether anything was done.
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

enum Exit { kDone = 0, kNotEnded = 1, kUsage = 2, kNoList = 3, kNoOutput = 4 };

// Every process with its thread count, from the system's process list
// (what CreateToolhelp32Snapshot reads too). Its handle counts are of no
// use under Wine (the size of each process's handle table, 64 for the
// daemon whatever it holds), so CountHandles counts them.
// False, with the status on standard error, when the list cannot be read:
// an empty list would read as "no such process".
bool Processes(std::vector<Proc>& out) {
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buf(256 * 1024);
  LONG st = 0;
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    st = ::NtQuerySystemInformation(SystemProcessInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
    if (st == kInfoLengthMismatch) {
      buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 4096));
      continue;
    }
    if (st < 0) break;
    for (std::size_t at = 0;;) {
      const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + at);
      std::wstring name = p->ImageName.Buffer ? std::wstring(p->ImageName.Buffer, p->ImageName.Length / sizeof(wchar_t))
                                              : std::wstring();
      out.push_back({name, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(p->UniqueProcessId)), p->NumberOfThreads});
      if (p->NextEntryOffset == 0) return true;
      at += p->NextEntryOffset;
    }
  }
  std::fprintf(stderr, "proc_stats: cannot read the process list: status 0x%08lx\n", static_cast<unsigned long>(st));
  return false;
}

// The answer goes to a file or pipe, where the C runtime buffers it:
// flushed here, so that a write that fails is seen and reported in the
// exit status rather than lost at exit.
int Finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "proc_stats: cannot write the output\n");
    return kNoOutput;
  }
  return status;
}

// The handles `pid` holds, found by duplicating each handle value in turn
// (and closing the copy at once), from the first up to 4096 values past
// the last one that named an object; 0 when the process cannot be opened.
// Wine's GetProcessHandleCount answers 0, and the system handle table
// (SystemHandleInformation) is not asked for: Wine's server walks every
// process's handle table to answer it, and crashes doing so while another
// process's table is being made (see "Soak run" in docs/testing.md). A value is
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
  if (!argv || argc < 2) {
    std::fprintf(stderr, "usage: proc_stats.exe NAME... | proc_stats.exe kill NAME\n");
    return kUsage;
  }
  std::vector<Proc> procs;
  if (!Processes(procs)) return kNoList;
  if (argc == 3 && std::wstring(argv[1]) == L"kill") {
    int killed = 0, left = 0;
    for (const Proc& p : procs) {
      if (_wcsicmp(p.name.c_str(), argv[2]) != 0) continue;
      HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid);
      if (!h) {
        // Gone since the list was taken, or not ours to end.
        DWORD why = ::GetLastError();
        if (why == ERROR_INVALID_PARAMETER) continue;
        std::fprintf(stderr, "proc_stats: cannot open pid %lu: error %lu\n", p.pid, why);
        ++left;
        continue;
      }
      if (::TerminateProcess(h, 9)) {
        if (::WaitForSingleObject(h, 5000) != WAIT_OBJECT_0)
          std::fprintf(stderr, "proc_stats: pid %lu terminated but not ended within 5 s\n", p.pid);
        ++killed;
      } else {
        std::fprintf(stderr, "proc_stats: cannot terminate pid %lu: error %lu\n", p.pid, ::GetLastError());
        ++left;
      }
      ::CloseHandle(h);
    }
    std::printf("killed=%d\n", killed);
    return Finish(left ? kNotEnded : kDone);
  }
  for (const Proc& p : procs) {
    for (int i = 1; i < argc; ++i) {
      if (_wcsicmp(p.name.c_str(), argv[i]) != 0) continue;
      std::printf("%ls pid=%lu threads=%lu handles=%lu\n", p.name.c_str(), p.pid, p.threads, CountHandles(p.pid));
    }
  }
  return Finish(kDone);
}
