// The service control verbs: install, uninstall, start, stop, restart.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cmdline.h"
#include "fs.h"
#include "handle_windows.h"
#include "service_mode.h"
#include "service_windows.h"
#include "syserror.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kEventLogApplication[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr wchar_t kControlKey[] = L"SYSTEM\\CurrentControlSet\\Control";
constexpr wchar_t kWaitToKillValue[] = L"WaitToKillServiceTimeout";

// What start, stop and restart need, and no more.
constexpr DWORD kManagerControlAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;  // 0x5
constexpr DWORD kServiceControlAccess =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;  // 0x35

constexpr auto kStopPollInterval = 50ms;
constexpr auto kStopGrace = 100ms;

// The text of the code that the failing call left; call it right after.
Failure LastErrorFailure() { return Failure{SystemErrorText(::GetLastError())}; }

LONG SetDword(HKEY key, const wchar_t* name, DWORD value) {
  return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG SetExpandString(HKEY key, const wchar_t* name, std::wstring_view value) {
  std::wstring data(value);  // with its terminating NUL
  return ::RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

// Registers `source` under the Application log. A key left from earlier is
// kept as it is. Returns a Win32 code.
LONG SetupEventLogSource(const std::wstring& source) {
  ScopedRegKey app;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogApplication, 0, KEY_CREATE_SUB_KEY, app.receive());
  if (rc != ERROR_SUCCESS) return rc;
  ScopedRegKey key;
  DWORD disposition = 0;
  rc = ::RegCreateKeyExW(app.get(), source.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                         nullptr, key.receive(), &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition == REG_OPENED_EXISTING_KEY) return ERROR_SUCCESS;
  rc = SetDword(key.get(), L"CustomSource", 1);
  if (rc == ERROR_SUCCESS) rc = SetExpandString(key.get(), L"EventMessageFile", kEventMessageFile);
  if (rc == ERROR_SUCCESS)
    rc = SetDword(key.get(), L"TypesSupported",
                  EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
  if (rc != ERROR_SUCCESS) {
    // A half-written key would count as "left from earlier" at the next
    // install and never be completed: take it away again.
    key.reset();
    ::RegDeleteKeyW(app.get(), source.c_str());
  }
  return rc;
}

LONG RemoveEventLogSource(const std::wstring& source) {
  ScopedRegKey app;
  LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogApplication, 0, KEY_SET_VALUE, app.receive());
  if (rc != ERROR_SUCCESS) return rc;
  return ::RegDeleteKeyW(app.get(), source.c_str());
}

// "WaitToKillServiceTimeout" as text; nullopt when the key or the value is
// missing or the value is not a string.
std::optional<std::string> ReadWaitToKillTimeout() {
  ScopedRegKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_READ, key.receive()) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key.get(), kWaitToKillValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  if (size > 1024) return std::string("not a number");  // no count of milliseconds is this long
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key.get(), kWaitToKillValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &got) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  data.resize(got / sizeof(wchar_t));
  return Utf8FromWide(data);
}

Error Install(const ServiceConfig& config) {
  ErrorOr<std::string> exe = fs::ExecutablePath();
  if (!exe) return exe.failure();
  // The image path is a command line of one argument: quoted when the
  // path holds a space or a tab, else unchanged.
  std::wstring imagePath = WideFromUtf8(EscapeArg(*exe));
  std::wstring name = WideFromUtf8(config.name);
  std::wstring displayName = WideFromUtf8(config.display_name);
  std::wstring description = WideFromUtf8(config.description);

  ScopedServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return LastErrorFailure();
  if (ScopedServiceHandle existing(::OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS)); existing)
    return Fail("service " + config.name + " already exists");

  ScopedServiceHandle service(::CreateServiceW(
      scm.get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, imagePath.c_str(), nullptr, nullptr, nullptr,
      nullptr /* LocalSystem */, nullptr));
  if (!service) return LastErrorFailure();

  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    DWORD code = ::GetLastError();
    ::DeleteService(service.get());
    return Fail(SystemErrorText(code));
  }
  if (LONG rc = SetupEventLogSource(name); rc != ERROR_SUCCESS) {
    ::DeleteService(service.get());
    return Fail("SetupEventLogSource() failed: " + SystemErrorText(static_cast<DWORD>(rc)));
  }
  return {};
}

Error Uninstall(const ServiceConfig& config) {
  std::wstring name = WideFromUtf8(config.name);
  ScopedServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return LastErrorFailure();
  ScopedServiceHandle service(::OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return Fail("service " + config.name + " is not installed");
  // A running service keeps running; the SCM removes it once it stops.
  if (!::DeleteService(service.get())) return LastErrorFailure();
  if (LONG rc = RemoveEventLogSource(name); rc != ERROR_SUCCESS)
    return Fail("RemoveEventLogSource() failed: " + SystemErrorText(static_cast<DWORD>(rc)));
  return {};
}

// The SCM connection and the service, opened for start and stop. The
// service handle is declared last so that it is closed first.
struct ControlHandles {
  ScopedServiceHandle scm;
  ScopedServiceHandle service;
};

ErrorOr<ControlHandles> OpenForControl(const ServiceConfig& config) {
  ControlHandles h;
  h.scm.reset(::OpenSCManagerW(nullptr, nullptr, kManagerControlAccess));
  if (!h.scm) return LastErrorFailure();
  h.service.reset(::OpenServiceW(h.scm.get(), WideFromUtf8(config.name).c_str(), kServiceControlAccess));
  if (!h.service) return LastErrorFailure();
  return h;
}

Error StartIt(SC_HANDLE service) {
  // No arguments, and no wait for the running state.
  if (!::StartServiceW(service, 0, nullptr)) return LastErrorFailure();
  return {};
}

// Sends the stop control and waits, polling, until the service reports
// stopped or the system's stop time-out (plus a little) has passed. Giving
// up at the limit is not a failure.
Error StopAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!::ControlService(service, SERVICE_CONTROL_STOP, &status)) return LastErrorFailure();
  auto limit = std::chrono::steady_clock::now() + StopTimeout(ReadWaitToKillTimeout()) + kStopGrace;
  DWORD state = status.dwCurrentState;
  while (state != SERVICE_STOPPED) {
    auto now = std::chrono::steady_clock::now();
    if (now >= limit) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStopPollInterval, limit - now));
    SERVICE_STATUS_PROCESS current{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&current),
                                sizeof current, &needed))
      return LastErrorFailure();
    state = current.dwCurrentState;
  }
  return {};
}

}  // namespace

Error RunVerb(const std::string& verb, const ServiceConfig& config) {
  if (verb == "install") return Install(config);
  if (verb == "uninstall") return Uninstall(config);
  if (verb == "start" || verb == "stop" || verb == "restart") {
    ErrorOr<ControlHandles> h = OpenForControl(config);
    if (!h) return h.failure();
    if (verb == "start") return StartIt(h->service.get());
    if (Error e = StopAndWait(h->service.get())) return e;
    if (verb == "restart") return StartIt(h->service.get());
    return {};
  }
  return Fail("Unknown action " + verb);
}

}  // namespace quorvel
