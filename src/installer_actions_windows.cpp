// Custom actions of the Windows Installer package (packaging/quorvel-daemon.wxs).
// They are built into quorvel-installer-actions.dll, which the package
// carries in its Binary table and never installs. Windows Installer has no
// condition on a service's state nor on a file that the package does not
// own, and it cannot tell an upgrade's removal of the old version from an
// uninstall in its own file removal; the three decisions that need that are
// made here, and the service's image path is written as the install verb
// writes it:
//   RecordServiceState   immediate, before the old version is removed: sets
//                        QUORVEL_SERVICE_WAS_RUNNING to 1 when the service runs.
//   QuoteImagePath       deferred, as LocalSystem, after InstallServices: sets
//                        the image path to the executable's path that
//                        CustomActionData names, quoted as one command-line
//                        argument. Wine's installer writes it unquoted; with
//                        the space in "Program Files" the system would then
//                        try C:\Program.exe first.
//   StartServiceIfToken  deferred, as LocalSystem, after StartServices: starts
//                        the service when the file `token` is in the folder
//                        that CustomActionData names. Without it the service
//                        would stop at once (it has no token to serve with).
//   RemoveCredentials    deferred, as LocalSystem, scheduled on uninstall only:
//                        deletes config.json (the user's server credentials)
//                        in the folder that CustomActionData names.
// Each entry point is an exception boundary: what it did or why it failed goes
// to the installer's log, and a failure returns ERROR_INSTALL_FAILURE.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <exception>
#include <string>

#include "cmdline.h"
#include "handle_windows.h"
#include "syserror.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

constexpr wchar_t kServiceName[] = L"QuorvelVPNDaemon";

struct MsiHandleTraits {
  using Handle = MSIHANDLE;
  static Handle Null() { return 0; }
  static bool IsValid(Handle h) { return h != 0; }
  static void Close(Handle h) { ::MsiCloseHandle(h); }
};
using ScopedMsiHandle = ScopedHandle<MsiHandleTraits>;

// One line in the installer's log. The text goes in as field 1 of a "[1]"
// template, so brackets in a path are not read as installer formatting.
void Note(MSIHANDLE install, const std::wstring& text) {
  ScopedMsiHandle record(::MsiCreateRecord(1));
  if (!record) return;
  ::MsiRecordSetStringW(record.get(), 0, L"[1]");
  ::MsiRecordSetStringW(record.get(), 1, text.c_str());
  ::MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.get());
}

std::wstring SystemText(DWORD code) { return WideFromUtf8(SystemErrorText(code)); }

// What a deferred action was given; the immediate action that schedules it
// sets it to a folder path that ends with a backslash.
std::wstring CustomActionData(MSIHANDLE install) {
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (::MsiGetPropertyW(install, L"CustomActionData", none, &size) != ERROR_MORE_DATA) return L"";
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, L"CustomActionData", value.data(), &size) != ERROR_SUCCESS) return L"";
  value.resize(size);
  return value;
}

// Runs one action; an exception (no memory) fails it, it never crosses into
// the installer.
template <typename Action>
UINT Guarded(MSIHANDLE install, const wchar_t* name, Action action) {
  try {
    return action();
  } catch (const std::exception& e) {
    Note(install, std::wstring(name) + L" failed: " + WideFromUtf8(e.what()));
  } catch (...) {
    Note(install, std::wstring(name) + L" failed");
  }
  return ERROR_INSTALL_FAILURE;
}

UINT RecordState(MSIHANDLE install) {
  ScopedServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    DWORD code = ::GetLastError();
    Note(install, L"RecordServiceState: cannot connect to the service manager: " + SystemText(code));
    return ERROR_INSTALL_FAILURE;
  }
  ScopedServiceHandle service(::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_STATUS));
  if (!service) {
    DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
      Note(install, L"RecordServiceState: the service is not installed");
      return ERROR_SUCCESS;
    }
    Note(install, L"RecordServiceState: cannot open the service: " + SystemText(code));
    return ERROR_INSTALL_FAILURE;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    DWORD code = ::GetLastError();
    Note(install, L"RecordServiceState: cannot query the service: " + SystemText(code));
    return ERROR_INSTALL_FAILURE;
  }
  // A service on its way down was stopped on purpose; every other state
  // but stopped is one the administrator left it running in.
  bool running = status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING;
  if (running) ::MsiSetPropertyW(install, L"QUORVEL_SERVICE_WAS_RUNNING", L"1");
  Note(install, running ? L"RecordServiceState: the service runs; it is started again after the install"
                        : L"RecordServiceState: the service is not running");
  return ERROR_SUCCESS;
}

UINT QuotePath(MSIHANDLE install) {
  std::wstring imagePath = WideFromUtf8(EscapeArg(Utf8FromWide(CustomActionData(install))));
  ScopedServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    DWORD code = ::GetLastError();
    Note(install, L"QuoteImagePath: cannot connect to the service manager: " + SystemText(code));
    return ERROR_INSTALL_FAILURE;
  }
  ScopedServiceHandle service(::OpenServiceW(scm.get(), kServiceName, SERVICE_CHANGE_CONFIG));
  if (!service || !::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                          imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr)) {
    DWORD code = ::GetLastError();
    Note(install, L"QuoteImagePath: cannot set the image path: " + SystemText(code));
    return ERROR_INSTALL_FAILURE;
  }
  Note(install, L"QuoteImagePath: the image path is " + imagePath);
  return ERROR_SUCCESS;
}

UINT StartIfToken(MSIHANDLE install) {
  std::wstring token = CustomActionData(install) + L"token";
  DWORD attributes = ::GetFileAttributesW(token.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Note(install, L"StartServiceIfToken: no token file at " + token +
                      L"; the service is not started (the client's installer writes the token, then starts it)");
    return ERROR_SUCCESS;
  }
  ScopedServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    DWORD code = ::GetLastError();
    Note(install, L"StartServiceIfToken: cannot connect to the service manager: " + SystemText(code));
    return ERROR_INSTALL_FAILURE;
  }
  ScopedServiceHandle service(::OpenServiceW(scm.get(), kServiceName, SERVICE_START));
  if (!service || !::StartServiceW(service.get(), 0, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SUCCESS;
    Note(install, L"StartServiceIfToken: cannot start the service: " + SystemText(code));
    return ERROR_INSTALL_FAILURE;
  }
  Note(install, L"StartServiceIfToken: the service was started");
  return ERROR_SUCCESS;
}

UINT RemoveConfig(MSIHANDLE install) {
  std::wstring config = CustomActionData(install) + L"config.json";
  if (::DeleteFileW(config.c_str())) {
    Note(install, L"RemoveCredentials: deleted " + config);
    return ERROR_SUCCESS;
  }
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
  // Held open by a program that outlived the service: gone at the next
  // restart, as the installer does with its own files in use.
  if (::MoveFileExW(config.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    Note(install, L"RemoveCredentials: " + config + L" cannot be deleted now (" + SystemText(code) +
                      L"); it is deleted at the next restart");
    return ERROR_SUCCESS;
  }
  Note(install, L"RemoveCredentials: cannot delete " + config + L": " + SystemText(code));
  return ERROR_INSTALL_FAILURE;
}

}  // namespace
}  // namespace quorvel

extern "C" __declspec(dllexport) UINT __stdcall RecordServiceState(MSIHANDLE install) {
  return quorvel::Guarded(install, L"RecordServiceState", [&] { return quorvel::RecordState(install); });
}

extern "C" __declspec(dllexport) UINT __stdcall QuoteImagePath(MSIHANDLE install) {
  return quorvel::Guarded(install, L"QuoteImagePath", [&] { return quorvel::QuotePath(install); });
}

extern "C" __declspec(dllexport) UINT __stdcall StartServiceIfToken(MSIHANDLE install) {
  return quorvel::Guarded(install, L"StartServiceIfToken", [&] { return quorvel::StartIfToken(install); });
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveCredentials(MSIHANDLE install) {
  return quorvel::Guarded(install, L"RemoveCredentials", [&] { return quorvel::RemoveConfig(install); });
}
