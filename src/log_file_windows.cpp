#include "log_file_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "fs.h"
#include "log.h"
#include "syserror.h"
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
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(LogFileSecurityText().c_str(), SDDL_REVISION_1,
                                                             &sd, nullptr))
    return nullptr;
  return SecurityDescriptor(sd);
}

// The process's user SID, in a buffer that holds it.
std::unique_ptr<BYTE[]> ProcessUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
  ScopedKernelHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<BYTE[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

PSID UserSid(const std::unique_ptr<BYTE[]>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.get())->User.Sid;
}

// Makes the process's account the owner of the open file `file`. The
// right to do so (WRITE_OWNER) is asked for only now, on the same file
// through the handle, once the rights just set grant it; the logging
// handle does not hold it. Where it fails the owner stays as it was: the
// rights alone keep others out of writing.
void TakeOwnership(HANDLE file) {
  auto user = ProcessUser();
  if (!user) return;
  ScopedKernelHandle owner_handle(
      ::ReOpenFile(file, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!owner_handle) return;
  ::SetSecurityInfo(owner_handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, UserSid(user), nullptr,
                    nullptr, nullptr);
}

std::string WhyText(const std::string& what, DWORD error) { return what + ": " + SystemErrorText(error); }

// Set once, before the logger may call FileSink or AbandonStderr, and never
// freed: threads may log while the process exits. Used only on the
// logger's writer thread.
LogFile* g_file = nullptr;

void FileSink(std::string_view line, std::uint64_t lost_before) { g_file->Append(line, lost_before); }

// The first write to standard error failed. The handle is replaced by none
// rather than closed: it is not ours to close, and a core launched before
// this may hold a copy. The daemon writes its first line before it serves,
// so every core launched through the API gets none.
Sink AbandonStderr() {
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  return g_file ? FileSink : nullptr;
}

}  // namespace

std::wstring ProcessUserSid() {
  auto user = ProcessUser();
  wchar_t* text = nullptr;
  if (!user || !::ConvertSidToStringSidW(UserSid(user), &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

std::wstring LogFileSecurityText() {
  std::wstring text = kLogFileSecurity;
  std::wstring sid = ProcessUserSid();
  if (!sid.empty()) text += L"(A;;FA;;;" + sid + L")";
  return text;
}

void SayOutsideTheLog(std::string_view line) {
  if (WriteToStderr(line)) return;
  ::OutputDebugStringW(WideFromUtf8(line).c_str());
}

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

LogFile::LogFile(std::wstring path, std::uint64_t rotate_size, ClockFn now, SayFn say)
    : path_(std::move(path)), rotated_path_(path_ + L".1"), rotate_size_(rotate_size), now_(now), say_(say) {}

bool LogFile::Append(std::string_view line, std::uint64_t lost_before) {
  lost_ += lost_before;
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
  if (!sd) {
    why_ = WhyText("cannot be opened", ::GetLastError());
    return false;
  }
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
  if (!file) {
    why_ = WhyText("cannot be opened", ::GetLastError());
    return false;
  }
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    why_ = WhyText("cannot be opened", ::GetLastError());
    return false;
  }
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
    why_ = "refused: " + refusal;
    return false;
  }
  if (existed) {
    // The descriptor above applies only to a file that CreateFile makes. A
    // file that was there already (left by another program, copied in,
    // made with the folder's inherited rights) gets the same rights now; if
    // that fails, who else may write to it is unknown, so it is not used.
    // Its owner is not checked: the folder beside the executable is the
    // installation folder, and whoever can plant files there can replace
    // the executable itself. It is set, where the process may: an owner
    // may always rewrite the rights, so a file left by another account
    // would otherwise stay theirs to open up again.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present) {
      why_ = WhyText("cannot be opened", ::GetLastError());
      return false;
    }
    DWORD rc = ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
      why_ = WhyText("cannot be given the daemon's rights", rc);
      return false;
    }
    TakeOwnership(file.get());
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
  // A file that is gone from the path already (removed or renamed by an
  // administrator) needs no rename; the next line begins a new one.
  if (!StillAtPath()) {
    file_.reset();
    rotate_at_ = {};
    return true;
  }
  // Renamed through the open handle, never by path: what is renamed is the
  // file this handle writes, even if another file has taken the name in
  // the meantime. The logging handle stays open across the rename: it
  // shares delete, so it is never what stands in the way, and if the
  // rename fails (a reader holding the file, or the .1 name, without
  // delete sharing; a .1 that is read-only or a folder) writing goes on
  // through it. Delete access, which a rename needs, is asked for only
  // here: a logging handle that held it would keep such a reader from
  // opening the file, and the daemon from opening it while one holds it.
  const std::string failed = "cannot be renamed to " + Utf8FromWide(rotated_path_);
  ScopedKernelHandle mover(
      ::ReOpenFile(file_.get(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!mover) {
    why_ = WhyText(failed, ::GetLastError());
    return false;
  }
  // The name is also read up to its terminating NUL (it is a DOS path that
  // the system turns into its own form), so the zeroed buffer has room for
  // one after it.
  const std::size_t name_bytes = rotated_path_.size() * sizeof(wchar_t);
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, rotated_path_.data(), name_bytes);
  if (!::SetFileInformationByHandle(mover.get(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
    why_ = WhyText(failed, ::GetLastError());
    return false;
  }
  file_.reset();
  rotate_at_ = {};
  return true;
}

bool LogFile::Write(std::string_view line) {
  // What goes before the line, in the same write: a line feed that ends
  // the piece of a line a failed write left, and the count of lost lines.
  std::string before;
  if (cut_line_) before.push_back('\n');
  if (lost_ > 0) before += LostLinesLine(lost_);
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
    const BOOL ok = ::WriteFile(file_.get(), out.data() + done, chunk, &written, nullptr);
    if (!ok || written == 0) {
      // A write that succeeds and takes nothing has found no room.
      why_ = WhyText("cannot be written", ok ? ERROR_DISK_FULL : ::GetLastError());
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
  // Once a run, with the first line lost: later losses are told by the
  // notice in the file, and the reason seldom changes.
  if (!silence_reported_) {
    silence_reported_ = true;
    say_(FormatLine(Now(), QV_LOG_HERE, "Log file " + Utf8FromWide(path_) + " " + why_));
  }
  return false;
}

}  // namespace quorvel::log
