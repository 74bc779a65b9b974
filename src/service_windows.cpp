#include "service_windows.h"

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "handle_windows.h"
#include "log.h"
#include "syserror.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

// ---- Mode decision --------------------------------------------------------

// The layouts below are the documented ones; they are declared here because
// the SDK headers of different compilers hide different fields of them.
struct BasicProcessInformation {
  LONG ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};

struct CountedUnicodeString {
  USHORT Length;  // bytes
  USHORT MaximumLength;
  PWSTR Buffer;
};

// The leading fields of SYSTEM_PROCESS_INFORMATION.
struct ProcessEntry {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  BYTE Reserved[48];
  CountedUnicodeString ImageName;
  LONG BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
};

// Only these offsets are read; they are the system's, for 64- and 32-bit
// processes alike, and a change to the declarations above must keep them.
constexpr bool k64Bit = sizeof(void*) == 8;
static_assert(offsetof(BasicProcessInformation, InheritedFromUniqueProcessId) ==
              (k64Bit ? 0x28 : 0x14));
static_assert(sizeof(BasicProcessInformation) == (k64Bit ? 0x30 : 0x18),
              "the size is passed to NtQueryInformationProcess, which wants it exact");
static_assert(offsetof(ProcessEntry, NextEntryOffset) == 0);
static_assert(offsetof(ProcessEntry, ImageName) == 0x38);
static_assert(offsetof(CountedUnicodeString, Length) == 0);
static_assert(offsetof(CountedUnicodeString, Buffer) == (k64Bit ? 0x08 : 0x04));
static_assert(offsetof(ProcessEntry, UniqueProcessId) == (k64Bit ? 0x50 : 0x44));
static_assert(offsetof(ProcessEntry, SessionId) == (k64Bit ? 0x64 : 0x50));

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kSystemProcessInformation = 5;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

template <typename Fn>
Fn NtdllFunction(HMODULE ntdll, const char* name) {
  // The cast through a generic function pointer is the documented way to
  // use GetProcAddress's result.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, name)));
}

struct ParentInfo {
  bool found = false;
  std::string image_name;
  std::uint32_t session = 0;
};

ParentInfo FindParent(HMODULE ntdll) {
  ParentInfo parent;
  auto queryProcess = NtdllFunction<NtQueryInformationProcessFn>(ntdll, "NtQueryInformationProcess");
  auto querySystem = NtdllFunction<NtQuerySystemInformationFn>(ntdll, "NtQuerySystemInformation");
  if (!queryProcess || !querySystem) return parent;

  BasicProcessInformation basic{};
  if (queryProcess(::GetCurrentProcess(), kProcessBasicInformation, &basic, sizeof basic, nullptr) < 0)
    return parent;
  ULONG_PTR parentId = basic.InheritedFromUniqueProcessId;

  // 8-byte elements keep the entries aligned. The list can grow between two
  // calls, so the size is retried a bounded number of times.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  ULONG used = 0;
  LONG status = kStatusInfoLengthMismatch;
  for (int attempt = 0; attempt < 16; ++attempt) {
    ULONG bytes = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    ULONG needed = 0;
    status = querySystem(kSystemProcessInformation, buffer.data(), bytes, &needed);
    if (status != kStatusInfoLengthMismatch) {
      used = needed;
      break;
    }
    std::size_t grown = needed > bytes ? needed : std::size_t{bytes} * 2;
    if (grown > 256u * 1024 * 1024) return parent;  // no sane process list is this large
    buffer.resize((grown + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  }
  if (status < 0) return parent;
  std::size_t size = buffer.size() * sizeof(std::uint64_t);
  if (used != 0 && used < size) size = used;

  const auto* base = reinterpret_cast<const BYTE*>(buffer.data());
  std::size_t offset = 0;
  while (offset + sizeof(ProcessEntry) <= size) {
    const auto* entry = reinterpret_cast<const ProcessEntry*>(base + offset);
    if (reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId) == parentId) {
      parent.found = true;
      if (entry->ImageName.Buffer)
        parent.image_name = Utf8FromWide(
            std::wstring_view(entry->ImageName.Buffer, entry->ImageName.Length / sizeof(wchar_t)));
      parent.session = entry->SessionId;
      return parent;
    }
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  return parent;
}

// ---- Console mode ---------------------------------------------------------

// Set once before the handler is installed; the handler only signals it.
HANDLE g_interrupt = nullptr;

BOOL WINAPI ConsoleHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    // The first interrupt starts the stop; later ones are swallowed so they
    // neither stop twice nor end the process while Stop runs.
    ::SetEvent(g_interrupt);
    return TRUE;
  }
  // Closing the console, logoff and shutdown keep the system's handling:
  // the process ends at once.
  return FALSE;
}

// ---- Service mode ---------------------------------------------------------

// Shared by the service-main thread, which reports every status and runs
// the program, and the control handler, which the dispatcher calls on the
// main thread and which only queues the request and wakes the other.
struct ServiceHost {
  ServiceProgram* program = nullptr;
  std::wstring name;
  SERVICE_STATUS_HANDLE status_handle = nullptr;  // not closed: the SCM owns it
  SERVICE_STATUS last{};                          // service-main thread only

  std::mutex mu;
  std::condition_variable wake;
  std::deque<DWORD> controls;  // under mu
};

ServiceHost* g_host = nullptr;

void Report(ServiceHost& host, DWORD state, DWORD accepted, DWORD win32_exit = NO_ERROR,
            DWORD specific_exit = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = win32_exit;
  s.dwServiceSpecificExitCode = specific_exit;
  s.dwCheckPoint = 0;
  s.dwWaitHint = 0;
  host.last = s;
  if (!::SetServiceStatus(host.status_handle, &host.last))
    QV_LOG("SetServiceStatus: " + SystemErrorText(::GetLastError()));
}

DWORD NextControl(ServiceHost& host) {
  std::unique_lock<std::mutex> hold(host.mu);
  // Unbounded on purpose: the service runs until the SCM asks it to stop.
  host.wake.wait(hold, [&] { return !host.controls.empty(); });
  DWORD control = host.controls.front();
  host.controls.pop_front();
  return control;
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  try {
    auto* host = static_cast<ServiceHost*>(context);
    {
      std::lock_guard<std::mutex> hold(host->mu);
      // Stop and shutdown are always kept; a flood of other requests is
      // cut off rather than queued without limit.
      bool ending = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
      if (ending || host->controls.size() < 64) host->controls.push_back(control);
    }
    host->wake.notify_one();
  } catch (...) {
    // Nothing may cross back into the dispatcher.
  }
  return NO_ERROR;
}

void Serve(ServiceHost& host) {
  host.status_handle = ::RegisterServiceCtrlHandlerExW(host.name.c_str(), ControlHandler, &host);
  // Without a status handle nothing can be reported and the dispatcher
  // would wait for this service forever: end the process instead.
  if (!host.status_handle)
    QV_FATAL("RegisterServiceCtrlHandlerEx: " + SystemErrorText(::GetLastError()));

  Report(host, SERVICE_START_PENDING, 0);
  if (Error e = host.program->Prepare()) {
    // Stopped with a reason of its own, so that `sc query` shows why,
    // rather than serving without a token.
    QV_LOG(e->text);
    Report(host, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1);
    return;
  }
  host.program->Start();
  Report(host, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  for (;;) {
    DWORD control = NextControl(host);
    if (control == SERVICE_CONTROL_INTERROGATE) {
      if (!::SetServiceStatus(host.status_handle, &host.last))
        QV_LOG("SetServiceStatus: " + SystemErrorText(::GetLastError()));
    } else if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
      Report(host, SERVICE_STOP_PENDING, 0);
      host.program->Stop();
      break;
    }
  }
  // Last: once STOPPED is reported the dispatcher returns and the process
  // exits.
  Report(host, SERVICE_STOPPED, 0);
}

// Runs on a thread that the dispatcher creates and owns.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ServiceHost& host = *g_host;
  try {
    Serve(host);
  } catch (const std::exception& e) {
    QV_LOG(std::string("service: ") + e.what());
    if (host.status_handle) Report(host, SERVICE_STOPPED, 0, ERROR_EXCEPTION_IN_SERVICE);
  } catch (...) {
    if (host.status_handle) Report(host, SERVICE_STOPPED, 0, ERROR_EXCEPTION_IN_SERVICE);
  }
}

}  // namespace

RunMode DetectRunMode() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");  // always loaded; not ours to free
  if (!ntdll) return RunMode::kConsole;
  bool underWine = ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  ParentInfo parent = FindParent(ntdll);
  return DecideRunMode(parent.found, parent.image_name, parent.session, underWine);
}

Error RunConsole(ServiceProgram& program) {
  if (Error e = program.Prepare()) return e;
  ScopedKernelHandle interrupt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!interrupt) return Fail(SystemErrorText(::GetLastError()));
  g_interrupt = interrupt.get();
  program.Start();
  // A parent that made this process with CREATE_NEW_PROCESS_GROUP passes
  // on "ignore Ctrl+C", and the system then never calls a handler for it:
  // only Ctrl+Break would stop the run. Clear that first.
  if (!::SetConsoleCtrlHandler(nullptr, FALSE)) return Fail(SystemErrorText(::GetLastError()));
  if (!::SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return Fail(SystemErrorText(::GetLastError()));
  // Waiting for the user has no bound: serving until interrupted is the job.
  ::WaitForSingleObject(interrupt.get(), INFINITE);
  program.Stop();
  // The event stays alive (released only with the process): the handler may
  // still be called for a late interrupt.
  interrupt.release();
  return {};
}

Error RunService(ServiceProgram& program, const ServiceConfig& config) {
  // Never freed: the dispatcher's threads may use it until the process ends.
  static ServiceHost* host = new ServiceHost;
  host->program = &program;
  host->name = WideFromUtf8(config.name);
  g_host = host;
  SERVICE_TABLE_ENTRYW table[] = {{host->name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return Fail(SystemErrorText(::GetLastError()));
  return {};
}

}  // namespace quorvel
