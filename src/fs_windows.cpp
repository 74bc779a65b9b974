#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "fs.h"
#include "fs_windows.h"
#include "handle_windows.h"
#include "syserror.h"
#include "trust_windows.h"
#include "wide_windows.h"
#include "winpath.h"

namespace quorvel::fs {
namespace {

Failure PathFailure(const char* op, const std::string& path, DWORD code) {
  return Failure{std::string(op) + " " + path + ": " + SystemErrorText(code)};
}

// The attributes of what `path` leads to: for a link, those of its target.
// INVALID_FILE_ATTRIBUTES, with the reason in GetLastError(), when nothing
// is there, a link whose target is missing included.
DWORD TargetAttributes(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return attrs;
  ScopedKernelHandle target(::CreateFileW(path.c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr));
  if (!target) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(target.get(), &info)) return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

bool IsFolder(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The private access list: SYSTEM, Administrators and the account the
// daemon runs as, full control, nobody else, and protected, so that
// nothing is inherited from the folder above (under Program Files every
// local account may read). A folder hands the same list down to what is
// made in it. Null (GetLastError() says why) when it cannot be built.
SecurityDescriptor PrivateSecurity(bool folder) {
  const std::wstring flags = folder ? L"OICI" : L"";
  std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  wchar_t* self = nullptr;
  if (PSID account = DaemonAccount(); account && ::ConvertSidToStringSidW(account, &self)) {
    sddl += L"(A;" + flags + L";FA;;;" + self + L")";
    ::LocalFree(self);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  return SecurityDescriptor(sd);
}

}  // namespace

std::string WriteThroughRefusal(const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return "refusing to write through a reparse point (a link to another place)";
  if (info.nNumberOfLinks > 1) return "refusing to write a file that has other names (hard links)";
  return {};
}

namespace {

// The same for the folder that `path` lies in: "" when it is a plain
// folder, or cannot be opened (then opening the file says why), else the
// reason.
std::string FolderRefusal(const std::string& path) {
  const std::string dir = winpath::Dir(path);
  ScopedKernelHandle folder(::CreateFileW(WideFromUtf8(dir).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!folder) return {};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return SystemErrorText(::GetLastError());
  // Wine opens a folder's symbolic link as its target and says so only
  // when asked by name.
  const DWORD by_name = ::GetFileAttributesW(WideFromUtf8(dir).c_str());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (by_name != INVALID_FILE_ATTRIBUTES && (by_name & FILE_ATTRIBUTE_REPARSE_POINT)))
    return "refusing to write through a reparse point (a link to another place): " + dir;
  return {};
}

// Writes all of `data` at the file's position.
Error WriteAll(HANDLE file, const std::string& path, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file, data.data() + done, chunk, &wrote, nullptr))
      return PathFailure("write", path, ::GetLastError());
    if (wrote == 0) return PathFailure("write", path, ERROR_WRITE_FAULT);
    done += wrote;
  }
  return {};
}

// The last element of `path`.
std::string BaseName(const std::string& path) {
  std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Why the open `file` is not the entry at `path` itself, or empty. A file
// opened without following a reparse point is that entry on Windows; Wine
// follows a file's symbolic link all the same, so the path the system
// reports for what was opened is compared with the one that was meant.
std::string ElsewhereRefusal(HANDLE file, const std::string& path) {
  const std::string dir = winpath::Dir(path);
  ScopedKernelHandle folder(::CreateFileW(WideFromUtf8(dir).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) return "cannot find where it lies: " + SystemErrorText(::GetLastError());
  ErrorOr<std::wstring> folder_path = LongFinalPath(folder.get(), dir);
  if (!folder_path) return "cannot find where it lies: " + folder_path.error_text();
  ErrorOr<std::wstring> file_path = LongFinalPath(file, path);
  if (!file_path) return "cannot find where it lies: " + file_path.error_text();
  const std::wstring meant = *folder_path + L"\\" + WideFromUtf8(BaseName(path));
  if (::CompareStringOrdinal(meant.c_str(), static_cast<int>(meant.size()), file_path->c_str(),
                             static_cast<int>(file_path->size()), TRUE) != CSTR_EQUAL)
    return "refusing to write through a reparse point (a link to another place)";
  return {};
}

// Whether an existing file may be rewritten in place.
enum class InPlace {
  kAlways,
  // Only when no untrusted account may read it (EntryRole::kHeldSecret):
  // the program that holds it may have opened it while it could.
  kIfUnreadable,
};

// Writes `data` into the file at `path`, created with the private list if
// missing, truncated and given the private list if there (see
// WriteWholeFile and ReplaceWholeFile).
Error WriteInPlace(const std::string& path, std::string_view data, InPlace rule) {
  if (std::string why = FolderRefusal(path); !why.empty()) return Failure{"open " + path + ": " + why};
  SecurityDescriptor sd = PrivateSecurity(/*folder=*/false);
  if (!sd) return PathFailure("open", path, ::GetLastError());
  // Not inheritable: no child may hold it. Opened without truncating and
  // without following a reparse point, so that a link is refused before a
  // byte of what it leads to changes; a new file gets the private list.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  ScopedKernelHandle file(::CreateFileW(WideFromUtf8(path).c_str(),
                                        GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return PathFailure("open", path, ::GetLastError());
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return PathFailure("open", path, ::GetLastError());
  if (std::string why = WriteThroughRefusal(info); !why.empty()) return Failure{"open " + path + ": " + why};
  if (std::string why = ElsewhereRefusal(file.get(), path); !why.empty())
    return Failure{"open " + path + ": " + why};
  if (existed) {
    if (rule == InPlace::kIfUnreadable) {
      if (Error e = CheckOpenEntry(file.get(), EntryRole::kHeldSecret, path))
        return Failure{"open " + path + ": refusing to write into a file that another program holds: " + e->text};
    }
    // A file that could not be replaced is rewritten in place: it gets the
    // private list too, since it will hold the new configuration.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted))
      return PathFailure("open", path, ::GetLastError());
    DWORD rc = ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return PathFailure("open", path, rc);
    if (!::SetEndOfFile(file.get())) return PathFailure("open", path, ::GetLastError());
  }
  if (Error e = WriteAll(file.get(), path, data)) return e;
  // Closed here rather than by the owner: a failed close is reported.
  if (!::CloseHandle(file.release())) return PathFailure("close", path, ::GetLastError());
  return {};
}

// Renames the open file `file` (opened with DELETE) to `path`, replacing
// what is there; 0 or the system error code.
DWORD RenameOver(HANDLE file, const std::string& path) {
  const std::wstring target = WideFromUtf8(path);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  return ::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buf.size()))
             ? 0
             : ::GetLastError();
}

}  // namespace

ErrorOr<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Failure{SystemErrorText(::GetLastError())};
    if (n < buf.size()) return Utf8FromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Failure{SystemErrorText(ERROR_INSUFFICIENT_BUFFER)};
    buf.resize(buf.size() * 2);
  }
}

ErrorOr<std::string> WorkingDirectory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return Failure{SystemErrorText(::GetLastError())};
  std::wstring buf(n, L'\0');
  DWORD m = ::GetCurrentDirectoryW(n, buf.data());
  if (m == 0 || m >= n) return Failure{SystemErrorText(::GetLastError())};
  buf.resize(m);
  return Utf8FromWide(buf);
}

ErrorOr<std::optional<std::string>> ReadSmallFile(const std::string& path, std::size_t limit) {
  ScopedKernelHandle file(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return std::optional<std::string>();
    return PathFailure("open", path, code);
  }
  auto content = ReadAllFrom(file.get(), path, limit);
  if (!content) return content.failure();
  return std::optional<std::string>(std::move(*content));
}

ErrorOr<std::string> ReadAllFrom(HANDLE file, const std::string& path, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buf, sizeof buf, &got, nullptr)) return PathFailure("read", path, ::GetLastError());
    if (got == 0) return out;
    out.append(buf, got);
    if (out.size() > limit)
      return Failure{"read " + path + ": larger than " + std::to_string(limit) + " bytes"};
  }
}

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = WideFromUtf8(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  DWORD m = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (m >= n) return std::nullopt;
  buf.resize(m);
  return Utf8FromWide(buf);
}

void UnsetEnv(const std::string& name) { ::SetEnvironmentVariableW(WideFromUtf8(name).c_str(), nullptr); }

Error Stat(const std::string& path) {
  if (TargetAttributes(WideFromUtf8(path)) == INVALID_FILE_ATTRIBUTES)
    return PathFailure("stat", path, ::GetLastError());
  return {};
}

bool IsFile(const std::string& path) {
  DWORD attrs = TargetAttributes(WideFromUtf8(path));
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Error MkdirAll(const std::string& path, Rights rights) {
  // Up to the deepest entry that exists, then the missing folders downwards.
  std::vector<std::string> missing;
  std::string p = path;
  for (;;) {
    DWORD attrs = ::GetFileAttributesW(WideFromUtf8(p).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) break;
      // What CreateDirectoryW would say about it.
      return PathFailure("mkdir", p, ERROR_ALREADY_EXISTS);
    }
    missing.push_back(p);
    std::string parent = winpath::Dir(p);
    if (parent.size() >= p.size()) break;  // a root or "." that is not there
    p = std::move(parent);
  }
  SecurityDescriptor sd;
  if (rights == Rights::kPrivate && !missing.empty()) {
    sd = PrivateSecurity(/*folder=*/true);
    if (!sd) return PathFailure("mkdir", missing.back(), ::GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::wstring wide = WideFromUtf8(*it);
    if (::CreateDirectoryW(wide.c_str(), sd ? &sa : nullptr)) continue;
    DWORD code = ::GetLastError();
    if (IsFolder(wide)) continue;  // made by someone else meanwhile
    return PathFailure("mkdir", *it, code);
  }
  return {};
}

Error MakeFolderPrivate(const std::string& path) {
  SecurityDescriptor sd = PrivateSecurity(/*folder=*/true);
  if (!sd) return PathFailure("protect", path, ::GetLastError());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted))
    return PathFailure("protect", path, ::GetLastError());
  // By name, not by handle: only this form hands the list down to what is
  // already in the folder.
  std::wstring wide = WideFromUtf8(path);
  DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return PathFailure("protect", path, rc);
  return {};
}

bool RemoveEntry(const std::string& path) {
  std::wstring wide = WideFromUtf8(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }
  // A link to a folder is a folder entry: RemoveDirectoryW takes the link
  // away and leaves its target alone.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ::RemoveDirectoryW(wide.c_str()) != 0;
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    DWORD cleared = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (!::SetFileAttributesW(wide.c_str(), cleared ? cleared : FILE_ATTRIBUTE_NORMAL)) return false;
  }
  // A file that another program holds open without delete sharing stays.
  // Its read-only mark stays cleared all the same, so that the caller can
  // still truncate and write it in place.
  return ::DeleteFileW(wide.c_str()) != 0;
}

Error WriteWholeFile(const std::string& path, std::string_view data) {
  return WriteInPlace(path, data, InPlace::kAlways);
}

Error ReplaceWholeFile(const std::string& path, std::string_view data) {
  if (std::string why = FolderRefusal(path); !why.empty()) return Failure{"open " + path + ": " + why};
  SecurityDescriptor sd = PrivateSecurity(/*folder=*/false);
  if (!sd) return PathFailure("open", path, ::GetLastError());
  // Beside the old file, so that the rename stays on its volume; a new
  // name each time, shared with nobody while it is written.
  static std::atomic<unsigned> counter{0};
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  ScopedKernelHandle fresh;
  for (int attempt = 0; attempt < 8 && !fresh; ++attempt) {
    const std::string name = path + ".new-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1));
    fresh.reset(::CreateFileW(WideFromUtf8(name).c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fresh && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!fresh) return PathFailure("open", path, ::GetLastError());
  // Whatever happens below, the new file does not stay under its own name.
  struct Remover {
    HANDLE file;
    bool keep = false;
    ~Remover() {
      if (keep) return;
      FILE_DISPOSITION_INFO gone{TRUE};
      ::SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
    }
  } remover{fresh.get()};
  if (Error e = WriteAll(fresh.get(), path, data)) return e;

  const std::wstring wide = WideFromUtf8(path);
  DWORD code = RenameOver(fresh.get(), path);
  DWORD cleared = 0;  // the read-only mark taken away, to be put back
  if (code != 0) {
    // The rename takes neither a read-only file nor a folder.
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      // A link to a folder is a folder entry: RemoveDirectoryW takes the
      // link away and leaves its target alone.
      if (::RemoveDirectoryW(wide.c_str())) code = RenameOver(fresh.get(), path);
    } else if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
      const DWORD plain = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (::SetFileAttributesW(wide.c_str(), plain ? plain : FILE_ATTRIBUTE_NORMAL)) {
        cleared = attrs;
        code = RenameOver(fresh.get(), path);
      }
    }
  }
  if (code == 0) {
    remover.keep = true;
    if (!::CloseHandle(fresh.release())) return PathFailure("close", path, ::GetLastError());
    return {};
  }
  // Held by another program: in place, if that cannot give away what is
  // written.
  Error e = WriteInPlace(path, data, InPlace::kIfUnreadable);
  if (e && cleared) ::SetFileAttributesW(wide.c_str(), cleared);
  return e;
}

}  // namespace quorvel::fs
