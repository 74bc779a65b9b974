#include "log_file_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <initializer_list>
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

// Set once, before the logger may call FileSink or AbandonStderr, and never
// freed: threads may log while the process exits. Used only under the
// logger's lock.
LogFile* g_file = nullptr;

void FileSink(std::string_view line) { g_file->Append(line); }

// The first write to standard error failed. The handle is replaced by none
// rather than closed: it is not ours to close, and a core launched before
// this may hold a copy. The daemon writes its first line before it serves,
// so every core launched through the API gets none.
Sink AbandonStderr() {
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  return g_file ? FileSink : nullptr;
}

}  // namespace

bool StdHandleUsable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  // A handle value that names no open object (the parent passed a stale
  // one) makes GetFileType fail; an unknown type alone is still a handle.
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

void DropUnusableStdHandles() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h != nullptr && !StdHandleUsable(h)) ::SetStdHandle(which, nullptr);
  }
}

void UseLogFileUnlessStderr(bool service_mode) {
  DropUnusableStdHandles();
  // Beside the executable, never the working folder: a service runs in
  // the system folder.
  if (auto exe = fs::ExecutablePath()) {
    std::string path = winpath::Join({winpath::Dir(*exe), kLogFileName});
    static LogFile* file = new LogFile(WideFromUtf8(path), kLogFileRotateSize);
    g_file = file;
  }
  // In service mode the file is used whatever standard error holds: a
  // service's standard error, if it has one at all, has no reader.
  if (service_mode || !StdHandleUsable(::GetStdHandle(STD_ERROR_HANDLE))) {
    if (g_file) SetSink(FileSink);
    return;
  }
  SetStderrFailureHandler(AbandonStderr);
}

LogFile::Clock::time_point LogFile::SteadyNow() { return Clock::now(); }

LogFile::LogFile(std::wstring path, std::uint64_t rotate_size, ClockFn now)
    : path_(std::move(path)), rotated_path_(path_ + L".1"), rotate_size_(rotate_size), now_(now) {}

bool LogFile::Append(std::string_view line) {
  const Clock::time_point now = now_();
  if (retry_at_) {
    if (now < *retry_at_) return Lose();
    retry_at_.reset();
  }
  if (file_ && now >= check_at_) {
    check_at_ = now + kLogFileRetryInterval;
    if (!StillAtPath()) file_.reset();
  }
  if (!file_ && !Open(now)) return Fail(now);
  if (size_ > 0 && size_ + line.size() > rotate_size_) {
    if (now >= rotate_at_) {
      if (Rotate()) {
        if (!Open(now)) return Fail(now);
      } else {
        rotate_at_ = now + kLogFileRetryInterval;
      }
    }
    // Not renamed (now or before): the file goes on up to twice the bound.
    if (size_ > 0 && size_ + line.size() > 2 * rotate_size_) return Lose();
  }
  if (!Write(line)) return Fail(now);
  return true;
}

bool LogFile::Open(Clock::time_point now) {
  SecurityDescriptor sd = LogFileSecurity();
  if (!sd) return false;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.get();
  sa.bInheritHandle = FALSE;  // the core and the commands never get it
  // Append-only access: every write lands at the current end, whole, even
  // if another process of the daemon appends to the same file. Sharing
  // lets users read it (and admins rename or delete it) while it is open.
  // A reparse point (a symbolic link, a junction) is opened as itself,
  // never followed, so that it can be refused below.
  ScopedKernelHandle file(::CreateFileW(path_.c_str(),
                                        FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  if (!file) return false;
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return false;
  // The daemon runs as SYSTEM: writing through a link, or setting the
  // rights below on a file that has another name, would let whoever made
  // the link have the daemon rewrite the rights of, and append to, a file
  // of their choice.
  std::string refusal;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    refusal = "it is a reparse point (a link)";
  } else if (info.nNumberOfLinks > 1) {
    refusal = "it has " + std::to_string(info.nNumberOfLinks) + " hard links";
  }
  if (!refusal.empty()) {
    // Once a run: the open is tried again every interval. Standard error
    // is usually none here, and then the line goes nowhere.
    if (!refusal_reported_)
      WriteToStderr(FormatLine(Now(), QV_LOG_HERE, "Log file " + Utf8FromWide(path_) + " refused: " + refusal));
    refusal_reported_ = true;
    return false;
  }
  if (existed) {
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
  file_ = std::move(file);
  size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  cut_line_ = false;
  check_at_ = now + kLogFileRetryInterval;
  return true;
}

bool LogFile::StillAtPath() const {
  // Deleted by the classic rule: the name stays until every handle is
  // closed, ours included, and no new file can be made under it before.
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(file_.get(), FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending)
    return false;
  ScopedKernelHandle there(::CreateFileW(path_.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!there) {
    DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  // Renamed, and perhaps another file put in its place.
  BY_HANDLE_FILE_INFORMATION mine{}, theirs{};
  if (!::GetFileInformationByHandle(file_.get(), &mine) || !::GetFileInformationByHandle(there.get(), &theirs))
    return true;  // cannot tell: keep what works
  return mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == theirs.nFileIndexHigh && mine.nFileIndexLow == theirs.nFileIndexLow;
}

bool LogFile::Rotate() {
  // The handle stays open across the rename: it shares delete, so it is
  // never what stands in the way, and if the rename fails (a reader holding
  // the file without delete sharing, something in the way of the .1 name)
  // writing goes on through it. A file that is gone already (removed by an
  // administrator) needs no rename.
  if (!::MoveFileExW(path_.c_str(), rotated_path_.c_str(), MOVEFILE_REPLACE_EXISTING) &&
      ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return false;
  file_.reset();
  rotate_at_ = {};
  return true;
}

bool LogFile::Write(std::string_view line) {
  // What goes before the line, in the same write: a line feed that ends
  // the piece of a line a failed write left, and the count of lost lines.
  std::string before;
  if (cut_line_) before.push_back('\n');
  if (lost_ > 0) before += FormatLine(Now(), QV_LOG_HERE, kLostLinesNotice + std::to_string(lost_));
  std::string joined;
  std::string_view out = line;
  if (!before.empty()) {
    joined = before;
    joined.append(line);
    out = joined;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t left = out.size() - done;
    DWORD chunk = left > 1u << 30 ? 1u << 30 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file_.get(), out.data() + done, chunk, &written, nullptr) || written == 0) {
      // A full disk can take part of a write (under Wine: up to the last
      // free block), so the file may now end inside a line. A notice that
      // made it whole has told its count; only this line is lost now.
      if (done > 0) cut_line_ = out[done - 1] != '\n';
      if (done >= before.size()) lost_ = 0;
      return false;
    }
    done += written;
    size_ += written;
  }
  cut_line_ = false;
  lost_ = 0;
  return true;
}

bool LogFile::Fail(Clock::time_point now) {
  retry_at_ = now + kLogFileRetryInterval;
  return Lose();
}

bool LogFile::Lose() {
  ++lost_;
  return false;
}

}  // namespace quorvel::log
