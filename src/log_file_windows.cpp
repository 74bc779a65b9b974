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

// Why the opened entry is not used, or "". The daemon runs as SYSTEM:
// writing through a link, or setting the log file's rights on a file that
// has another name, would let whoever made the link have the daemon
// rewrite the rights of, and append to, a file of their choice.
std::string LinkRefusal(const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a reparse point (a link)";
  if (info.nNumberOfLinks > 1) return "it has " + std::to_string(info.nNumberOfLinks) + " hard links";
  return {};
}

// Gives a file that was there already the rights of `sd`, and the owner,
// or says why not. The descriptor applies only to a file that CreateFile
// makes; one that was there (left by another program, copied in, made
// with the folder's inherited rights) gets the same rights now. If that
// fails, who else may write to it is unknown, so it is not used. Its owner
// is not checked: the folder beside the executable is the installation
// folder, and whoever can plant files there can replace the executable
// itself. It is set, where the process may: an owner may always rewrite
// the rights, so a file left by another account would otherwise stay
// theirs to open up again.
std::string GiveDaemonRights(HANDLE file, PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present)
    return WhyText("cannot be opened", ::GetLastError());
  DWORD rc = ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return WhyText("cannot be given the daemon's rights", rc);
  TakeOwnership(file);
  return {};
}

// Set once, before the logger may call FileSink or AbandonStderr, and never
// freed: threads may log while the process exits. Used only on the
// logger's writer thread.
LogFile* g_file = nullptr;

void FileSink(std::string_view line, const LostLines& lost_before) { g_file->Append(line, lost_before); }

// Renames the file `file` names to `to` through a handle of its own with
// delete access (asked for only here: a logging handle that held it would
// keep readers that do not share delete from opening the file, and the
// daemon from opening it while one holds it). Returns the system's error,
// or ERROR_SUCCESS.
DWORD RenameThrough(HANDLE file, const std::wstring& to, bool replace) {
  ScopedKernelHandle mover(
      ::ReOpenFile(file, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (!mover) return ::GetLastError();
  // The name is also read up to its terminating NUL (it is a DOS path that
  // the system turns into its own form), so the zeroed buffer has room for
  // one after it.
  const std::size_t name_bytes = to.size() * sizeof(wchar_t);
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, to.data(), name_bytes);
  if (!::SetFileInformationByHandle(mover.get(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
    return ::GetLastError();
  return ERROR_SUCCESS;
}

// The loss of one line, with its time.
LostLines OneLine(std::string_view line) {
  if (line.empty()) return {};
  return {1, LineTime(line).value_or(Now())};
}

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
  // Never a write that could block for good: the file may be taking the
  // lines because standard error is blocked.
  if (SayOnStderr(line)) return;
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
  if (g_file) SetStderrBlockedSink(FileSink);
}

LogFile::Clock::time_point LogFile::SteadyNow() { return Clock::now(); }

LogFile::LogFile(std::wstring path, std::uint64_t rotate_size, ClockFn now, SayFn say)
    : path_(std::move(path)),
      rotated_path_(path_ + L".1"),
      overflow_path_(path_ + kOverflowSuffix),
      rotate_size_(rotate_size),
      now_(now),
      say_(say) {}

bool LogFile::Append(std::string_view line, const LostLines& lost_before) {
  lost_.Add(lost_before);
  const Clock::time_point now = now_();
  if (retry_at_) {
    if (now < *retry_at_) return Lose(line);
    retry_at_.reset();
  }
  if (main_.file && now >= check_at_) {
    check_at_ = now + kLogFileRetryInterval;
    if (!StillAtPath()) main_.file.reset();
  }
  // In the overflow: once the file is renamed (or gone), the overflow
  // takes its place.
  if (overflow_.file && now >= rotate_at_) {
    if (!main_.file || Rotate()) {
      MoveOverflowIn(now);
    } else {
      rotate_at_ = now + kLogFileRetryInterval;
    }
  }
  if (!overflow_.file) {
    if (!main_.file) {
      if (!Open(path_, main_)) return Fail(now, line);
      check_at_ = now + kLogFileRetryInterval;
    }
    if (main_.counted() > 0 && main_.counted() + line.size() > rotate_size_) {
      if (now >= rotate_at_) {
        if (Rotate()) {
          if (!Open(path_, main_)) return Fail(now, line);
          check_at_ = now + kLogFileRetryInterval;
        } else {
          rotate_at_ = now + kLogFileRetryInterval;
        }
      }
      // Not renamed (now or before): the file goes on up to twice the
      // bound, then the overflow takes the lines.
      if (main_.counted() > 0 && main_.counted() + line.size() > 2 * rotate_size_ && !BeginOverflow(line))
        return Fail(now, line);
    }
  }
  Target& to = overflow_.file ? overflow_ : main_;
  if (&to == &overflow_ && to.counted() > 0 && to.counted() + line.size() > rotate_size_) {
    why_ = "cannot be renamed, and its overflow " + Utf8FromWide(overflow_path_) + " is full";
    return Lose(line);
  }
  if (!Write(to, line)) return Fail(now, line);
  return true;
}

bool LogFile::BeginOverflow(std::string_view line) {
  const std::string blocked = why_;
  if (!Open(overflow_path_, overflow_)) {
    why_ = blocked + "; its overflow " + Utf8FromWide(overflow_path_) + " " + why_;
    return false;
  }
  const std::string said = "Log file " + Utf8FromWide(path_) + " " + blocked + "; the lines go on in " +
                           Utf8FromWide(overflow_path_);
  if (!overflow_reported_) {
    overflow_reported_ = true;
    say_(FormatLine(Now(), QV_LOG_HERE, said));
  }
  // The overflow says why it is there, stamped like the line that begins
  // it so that no time runs backwards. A failure here is the line's too.
  if (!Write(overflow_, FormatLine(LineTime(line).value_or(Now()), QV_LOG_HERE, said))) return false;
  overflow_.base = overflow_.size;
  return true;
}

void LogFile::MoveOverflowIn(Clock::time_point now) {
  // Never over a file that has taken the name meanwhile: the overflow then
  // stays as it is, with its lines, and a new file is begun.
  if (RenameThrough(overflow_.file.get(), path_, false) == ERROR_SUCCESS) {
    main_ = std::move(overflow_);
    main_.base = main_.size;
    check_at_ = now + kLogFileRetryInterval;
  } else {
    main_ = Target{};
  }
  overflow_ = Target{};
  rotate_at_ = {};
}

bool LogFile::Open(const std::wstring& path, Target& target) {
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
  ScopedKernelHandle file(::CreateFileW(path.c_str(),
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
  if (std::string refusal = LinkRefusal(info); !refusal.empty()) {
    why_ = "refused: " + refusal;
    return false;
  }
  if (existed) {
    if (std::string why = GiveDaemonRights(file.get(), sd.get()); !why.empty()) {
      why_ = std::move(why);
      return false;
    }
  }
  target.file = std::move(file);
  target.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  target.base = 0;
  target.cut_line = false;
  return true;
}

bool LogFile::StillAtPath() const {
  // Deleted by the classic rule: the name stays until every handle is
  // closed, ours included, and no new file can be made under it before.
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(main_.file.get(), FileStandardInfo, &standard, sizeof standard) &&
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
  if (!::GetFileInformationByHandle(main_.file.get(), &mine) || !::GetFileInformationByHandle(there.get(), &theirs))
    return true;  // cannot tell: keep what works
  return mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == theirs.nFileIndexHigh && mine.nFileIndexLow == theirs.nFileIndexLow;
}

bool LogFile::Rotate() {
  // A file that is gone from the path already (removed or renamed by an
  // administrator) needs no rename; the next line begins a new one.
  if (!StillAtPath()) {
    main_.file.reset();
    rotate_at_ = {};
    return true;
  }
  // Renamed through the open handle, never by path: what is renamed is the
  // file this handle writes, even if another file has taken the name in
  // the meantime. The logging handle stays open across the rename: it
  // shares delete, so it is never what stands in the way, and if the
  // rename fails (a reader holding the file, or the .1 name, without
  // delete sharing; a .1 that is read-only or a folder) writing goes on
  // through it.
  if (DWORD error = RenameThrough(main_.file.get(), rotated_path_, true); error != ERROR_SUCCESS) {
    why_ = WhyText("cannot be renamed to " + Utf8FromWide(rotated_path_), error);
    return false;
  }
  main_.file.reset();
  rotate_at_ = {};
  return true;
}

bool LogFile::Write(Target& target, std::string_view line) {
  // What goes before the line, in the same write: a line feed that ends
  // the piece of a line a failed write left, and the count of lost lines.
  std::string before;
  if (target.cut_line) before.push_back('\n');
  if (lost_.count > 0) before += LostLinesLine(lost_);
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
    const BOOL ok = ::WriteFile(target.file.get(), out.data() + done, chunk, &written, nullptr);
    if (!ok || written == 0) {
      // A write that succeeds and takes nothing has found no room.
      why_ = WhyText("cannot be written", ok ? ERROR_DISK_FULL : ::GetLastError());
      // A full disk can take part of a write (under Wine: up to the last
      // free block), so the file may now end inside a line. A notice that
      // made it whole has told its count; only this line is lost now.
      if (done > 0) target.cut_line = out[done - 1] != '\n';
      if (done >= before.size()) lost_ = {};
      return false;
    }
    done += written;
    target.size += written;
  }
  target.cut_line = false;
  lost_ = {};
  return true;
}

bool LogFile::Fail(Clock::time_point now, std::string_view line) {
  retry_at_ = now + kLogFileRetryInterval;
  return Lose(line);
}

bool LogFile::Lose(std::string_view line) {
  lost_.Add(OneLine(line));
  // Once a run, with the first line lost: later losses are told by the
  // notice in the file, and the reason seldom changes.
  if (!silence_reported_ && !line.empty()) {
    silence_reported_ = true;
    say_(FormatLine(Now(), QV_LOG_HERE, "Log file " + Utf8FromWide(path_) + " " + why_));
  }
  return false;
}

}  // namespace quorvel::log
