#include "log_file_windows.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "fs.h"
#include "log.h"
#include "wide_windows.h"
#include "winpath.h"

namespace quorvel::log {
namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

SecurityDescriptor LogFileSecurity() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFileSecurity, SDDL_REVISION_1, &sd,
                                                             nullptr))
    return nullptr;
  return SecurityDescriptor(sd);
}

// Set once, before SetSink installs FileSink, and never freed: threads may
// log while the process exits. Used only under the logger's lock.
LogFile* g_file = nullptr;

void FileSink(std::string_view line) { g_file->Append(line); }

}  // namespace

bool StderrUsable() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  // A handle value that names no open object (the parent passed a stale
  // one) makes GetFileType fail; an unknown type alone is still a handle.
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

void UseLogFileUnlessStderr(bool service_mode) {
  // In service mode the file is used whatever standard error holds: a
  // service's standard error, if it has one at all, has no reader.
  if (!service_mode && StderrUsable()) return;
  // Beside the executable, never the working folder: a service runs in
  // the system folder.
  auto exe = fs::ExecutablePath();
  if (!exe) return;
  std::string path = winpath::Join({winpath::Dir(*exe), kLogFileName});
  static LogFile* file = new LogFile(WideFromUtf8(path), kLogFileRotateSize);
  g_file = file;
  SetSink(FileSink);
}

LogFile::LogFile(std::wstring path, std::uint64_t rotate_size)
    : path_(std::move(path)), rotated_path_(path_ + L".1"), rotate_size_(rotate_size) {}

bool LogFile::Append(std::string_view line) {
  if (given_up_) return false;
  if (!file_ && !Open()) return GiveUp();
  if (size_ > 0 && size_ + line.size() > rotate_size_ && !Rotate()) return GiveUp();
  while (!line.empty()) {
    DWORD chunk = line.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(line.size());
    DWORD written = 0;
    if (!::WriteFile(file_.get(), line.data(), chunk, &written, nullptr) || written == 0)
      return GiveUp();
    size_ += written;
    line.remove_prefix(written);
  }
  return true;
}

bool LogFile::Open() {
  SecurityDescriptor sd = LogFileSecurity();
  if (!sd) return false;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.get();
  sa.bInheritHandle = FALSE;  // the core and the commands never get it
  // Append-only access: every write lands at the current end, whole, even
  // if another process of the daemon appends to the same file. Sharing
  // lets users read it (and admins rename or delete it) while it is open.
  ScopedKernelHandle file(::CreateFileW(path_.c_str(),
                                        FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // The descriptor above applies only to a file that CreateFile makes. A
    // file that was there already (left by another program, copied in,
    // made with the folder's inherited rights) gets the same rights now; if
    // that fails, who else may write to it is unknown, so it is not used.
    // Its owner is not checked: the folder beside the executable is the
    // installation folder, and whoever can plant files there can replace
    // the executable itself.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present) return false;
    if (::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, dacl, nullptr) != ERROR_SUCCESS)
      return false;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  file_ = std::move(file);
  return true;
}

bool LogFile::Rotate() {
  // Closed first: the rename must not depend on how this handle shares. A
  // rename that fails (a reader holding the file without delete sharing,
  // something in the way of the .1 name) gives the file up rather than let
  // it grow past the bound.
  file_.reset();
  if (!::MoveFileExW(path_.c_str(), rotated_path_.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  return Open();
}

bool LogFile::GiveUp() {
  file_.reset();
  given_up_ = true;
  return false;
}

}  // namespace quorvel::log
