#include <windows.h>

#include <optional>

#include "cmdline.h"
#include "duration.h"
#include "exec_search.h"
#include "fs.h"
#include "handle_windows.h"
#include "log.h"
#include "process_windows.h"
#include "proxy_windows.h"
#include "syserror.h"
#include "trust.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

constexpr DWORD INTERNET_OPTION_REFRESH = 37;
constexpr DWORD INTERNET_OPTION_SETTINGS_CHANGED = 39;

// After TerminateProcess the child is gone almost at once; this only bounds
// the wait for the system to confirm it.
constexpr DWORD kTerminateWaitMs = 5000;

std::vector<std::string> RegAdd(const char* value, const char* type, std::string data) {
  return {"add", kInternetSettingsKey, "/v", value, "/t", type, "/d", std::move(data), "/f"};
}

// Both file checks of the program search follow links, as CreateProcessW
// does when it starts what the search found: a link counts by its target
// (fs::IsFile), and two paths are the same file when they lead to it.

// Volume serial and file index: the identity of a file whatever path (case,
// short name, link) reaches it.
std::optional<BY_HANDLE_FILE_INFORMATION> FileIdentity(const std::string& path) {
  ScopedKernelHandle file(::CreateFileW(WideFromUtf8(path).c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return info;
}

bool SameFile(const std::string& a, const std::string& b) {
  auto ia = FileIdentity(a);
  auto ib = FileIdentity(b);
  return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

using InternetSetOptionWFunc = BOOL(WINAPI*)(void* handle, DWORD option, void* buffer,
                                             DWORD length);

struct WinInet {
  ScopedLibrary module;
  InternetSetOptionWFunc set_option = nullptr;
};

// Loaded on first use and kept until the process ends. Only the system
// folder is searched: the default order would prefer a wininet.dll planted
// beside the daemon.
const WinInet& LoadWinInet() {
  static const WinInet* loaded = [] {
    auto* w = new WinInet;
    w->module.reset(::LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!w->module) {
      DWORD code = ::GetLastError();
      QV_LOG("Cannot load wininet.dll: " + SystemErrorText(code) + "; proxy refresh skipped");
      return w;
    }
    FARPROC proc = ::GetProcAddress(w->module.get(), "InternetSetOptionW");
    if (!proc) {
      DWORD code = ::GetLastError();
      QV_LOG("Cannot find InternetSetOptionW: " + SystemErrorText(code) +
             "; proxy refresh skipped");
      return w;
    }
    // Through void(*)(): the one function-pointer cast compilers accept
    // without a warning.
    w->set_option =
        reinterpret_cast<InternetSetOptionWFunc>(reinterpret_cast<void (*)()>(proc));
    return w;
  }();
  return *loaded;
}

// The command `name` as the system's search finds it, from the daemon's
// own environment.
ErrorOr<std::string> FindCommand(std::string_view name) {
  ProgramSearchEnv search;
  search.path_ext = fs::GetEnv("PATHEXT");
  search.path = fs::GetEnv("PATH");
  search.no_current_directory = fs::GetEnv("NoDefaultCurrentDirectoryInExePath").has_value();
  search.is_file = fs::IsFile;
  search.same_file = SameFile;
  return FindProgram(name, search);
}

// Waits for the command `name` (found at `program`) to end, at most
// `timeout`; one still running then is ended. Fails unless it exited 0.
Error WaitForCommand(HANDLE process, const std::string& program, std::string_view name,
                     std::chrono::milliseconds timeout) {
  auto ms = timeout.count() < 0 ? 0 : timeout.count();
  DWORD wait_ms = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  DWORD waited = ::WaitForSingleObject(process, wait_ms);
  if (waited == WAIT_FAILED) {
    DWORD code = ::GetLastError();
    ::TerminateProcess(process, 1);
    return Fail("wait " + program + ": " + SystemErrorText(code));
  }
  if (waited == WAIT_TIMEOUT) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, kTerminateWaitMs);
    return Fail("exec: \"" + std::string(name) + "\": timed out after " + FormatDuration(timeout));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    DWORD error = ::GetLastError();
    return Fail("wait " + program + ": " + SystemErrorText(error));
  }
  if (code != 0) return Fail(ExitStatusText(code));
  return {};
}

}  // namespace

Error run(std::string_view name, const std::vector<std::string>& args,
          std::chrono::milliseconds timeout) {
  ErrorOr<std::string> program = FindCommand(name);
  if (!program) return program.failure();
  // What the search found runs as the daemon (SYSTEM, as a service): only
  // if no other account can change it, held so from here to its start.
  ErrorOr<HeldProgram> held = HoldTrustedProgram(*program);
  if (!held) return held.failure();

  // The command line starts with the bare name, not the path found.
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());

  // Three separate handles: input for reading, output and error for
  // writing. Output is discarded and a command that reads sees end of input.
  ScopedKernelHandle null_std[3];
  for (int i = 0; i < 3; ++i) {
    null_std[i] = OpenNullDevice(i != 0);
    if (!null_std[i]) {
      DWORD code = ::GetLastError();
      return Fail("open NUL: " + SystemErrorText(code));
    }
  }

  LaunchSpec spec;
  // The file that was checked: a link that the search went through could
  // be pointed elsewhere once the check is done, the held file cannot.
  spec.application = WideFromUtf8(HeldProgramPath(*held));
  spec.command_line = WideFromUtf8(JoinCommandLine(argv));
  spec.std_input = null_std[0].get();
  spec.std_output = null_std[1].get();
  spec.std_error = null_std[2].get();
  spec.extra_creation_flags = CREATE_NO_WINDOW;
  spec.hide_window = true;
  // The bound below holds only while the daemon lives: in its job, a
  // command still running when the daemon's process ends ends with it.
  // One that cannot join runs all the same and unlogged (outside_job is not
  // looked at): the bound holds while the daemon lives, and a line for
  // every command would only repeat what a core's start logs.
  spec.in_daemon_job = true;
  ErrorOr<Launched> child = LaunchProcess(spec);
  for (auto& h : null_std) h.reset();  // the child holds its own copies
  if (!child) return Fail("fork/exec " + *program + ": " + child.error_text());
  return WaitForCommand(child->process.get(), *program, name, timeout);
}

void refreshSystemProxy() {
  const WinInet& wininet = LoadWinInet();
  if (!wininet.set_option) return;
  // Results ignored: a refresh that does not take is not worth failing a
  // registry change that did.
  wininet.set_option(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  wininet.set_option(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

Error EnableProxy(int port) {
  if (Error e = run("reg", RegAdd("ProxyEnable", "REG_DWORD", "1"))) return e;
  std::string proxyAddr = "127.0.0.1:" + std::to_string(port);
  if (Error e = run("reg", RegAdd("ProxyServer", "REG_SZ", proxyAddr))) return e;
  if (Error e = run("reg", RegAdd("ProxyOverride", "REG_SZ", ""))) return e;
  refreshSystemProxy();
  return {};
}

Error DisableProxy() {
  if (Error e = run("reg", RegAdd("ProxyEnable", "REG_DWORD", "0"))) return e;
  if (Error e = run("reg", RegAdd("ProxyOverride", "REG_SZ", ""))) return e;
  refreshSystemProxy();
  return {};
}

}  // namespace quorvel
