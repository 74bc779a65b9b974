#include "trust_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

#include "fs_windows.h"
#include "handle_windows.h"
#include "syserror.h"
#include "trust.h"
#include "wide_windows.h"
#include "winpath.h"

namespace quorvel {

struct HeldFile {
  ScopedKernelHandle handle;
  std::string path;  // as the system reports it for the handle
};

void HeldFileDeleter::operator()(HeldFile* f) const { delete f; }

namespace {

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kTrustedInstaller[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// CREATOR OWNER and CREATOR GROUP stand for whoever creates a child entry
// and are never in anybody's token: on the entry itself they grant nothing.
// OWNER RIGHTS grants to the owner, who has been checked before.
constexpr char kCreatorOwner[] = "S-1-3-0";
constexpr char kCreatorGroup[] = "S-1-3-1";
constexpr char kOwnerRights[] = "S-1-3-4";

struct NamedRight {
  DWORD mask;
  const char* words;
};

// The rights that let an account change what the daemon runs or reads,
// per role, in the order the reasons name them.
std::vector<NamedRight> DangerousRights(EntryRole role) {
  const NamedRight kRights = {WRITE_DAC, "change its rights"};
  const NamedRight kOwner = {WRITE_OWNER, "change its owner"};
  switch (role) {
    case EntryRole::kProgram:
      return {{FILE_WRITE_DATA, "write it"}, {FILE_APPEND_DATA, "append to it"},
              {DELETE, "delete it"}, kRights, kOwner};
    case EntryRole::kProgramFolder:
      return {{FILE_ADD_FILE, "add files to it"}, {FILE_ADD_SUBDIRECTORY, "add folders to it"},
              {FILE_DELETE_CHILD, "delete entries in it"}, {DELETE, "delete or rename it"},
              kRights, kOwner};
    case EntryRole::kFolderAbove:
      return {{FILE_DELETE_CHILD, "delete entries in it"}, {DELETE, "delete or rename it"},
              kRights, kOwner};
    case EntryRole::kSecret:
      return {{FILE_READ_DATA, "read it"}, {FILE_WRITE_DATA, "write it"},
              {FILE_APPEND_DATA, "append to it"}, {DELETE, "delete it"}, kRights, kOwner};
    case EntryRole::kHeldSecret:
      return {{FILE_READ_DATA, "read it"}, kRights, kOwner};
  }
  return {};
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return "an unreadable account";
  std::string out = Utf8FromWide(text);
  ::LocalFree(text);
  return out;
}

// "Everyone (S-1-1-0)": the account's name as the system gives it (in its
// own language) and the SID, which is the same everywhere.
std::string AccountText(PSID sid) {
  std::string sid_text = SidText(sid);
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    return sid_text;
  std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return Utf8FromWide(full) + " (" + sid_text + ")";
}

bool IsTrusted(PSID sid, EntryRole role, PSID self) {
  if (self && ::EqualSid(sid, self)) return true;
  std::string text = SidText(sid);
  if (text == kSystem || text == kAdministrators) return true;
  // TrustedInstaller owns the system's own programs; it has no say over a
  // secret of the daemon's.
  return text == kTrustedInstaller && role != EntryRole::kSecret && role != EntryRole::kHeldSecret;
}

bool GrantsNothing(PSID sid) {
  std::string text = SidText(sid);
  return text == kCreatorOwner || text == kCreatorGroup || text == kOwnerRights;
}

// The SID of an allow entry; nullptr for entries that allow nothing.
PSID AllowedSid(const ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      // Same layout: header, mask, SID.
      return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // The two GUIDs are there only when their flags say so.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->ObjectType);
      if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
      if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
      return const_cast<BYTE*>(sid);
    }
    default:
      return nullptr;
  }
}

// The entry's allowed rights with generic rights spelled out.
DWORD AllowedMask(const ACE_HEADER* header) {
  DWORD mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  ::MapGenericMask(&mask, &mapping);
  return mask;
}

// The serial number of the volume that holds `h`, or of the volume whose
// root is `root`; 0 when it cannot be read.
DWORD VolumeSerial(HANDLE h) {
  DWORD serial = 0;
  return ::GetVolumeInformationByHandleW(h, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ? serial : 0;
}
DWORD VolumeSerial(const std::string& root) {
  DWORD serial = 0;
  return ::GetVolumeInformationW(WideFromUtf8(root).c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)
             ? serial
             : 0;
}

struct Security {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Security() {
    if (sd) ::LocalFree(sd);
  }
};

// The owner and DACL of an open entry; fails with the system error text.
Error ReadSecurity(HANDLE h, Security& out) {
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, nullptr, nullptr, &out.sd);
  if (rc != ERROR_SUCCESS) return Fail(SystemErrorText(rc));
  return {};
}

}  // namespace

Error CheckEntrySecurity(PSECURITY_DESCRIPTOR sd, EntryRole role, PSID self, const std::string& name) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner)
    return Fail(name + " has no owner that the daemon can read");
  if (!IsTrusted(owner, role, self))
    return Fail(name + " is owned by " + AccountText(owner) + ", which is not trusted");
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return Fail(name + " has an access list that the daemon cannot read");
  if (!present || !dacl) return Fail(name + " has no access list, so everyone may do anything with it");
  const std::vector<NamedRight> rights = DangerousRights(role);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return Fail(name + " has an access list that the daemon cannot read");
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // only for entries made inside it
    PSID sid = AllowedSid(header);
    if (!sid || IsTrusted(sid, role, self) || GrantsNothing(sid)) continue;
    DWORD mask = AllowedMask(header);
    std::string granted;
    for (const NamedRight& right : rights) {
      if ((mask & right.mask) == 0) continue;
      granted += granted.empty() ? "" : ", ";
      granted += right.words;
    }
    if (!granted.empty()) return Fail(name + " lets " + AccountText(sid) + " " + granted);
  }
  return {};
}

PSID DaemonAccount() {
  static const std::vector<unsigned char> account = [] {
    std::vector<unsigned char> sid;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return sid;
    ScopedKernelHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return sid;
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    sid.resize(::GetLengthSid(user));
    if (!::CopySid(static_cast<DWORD>(sid.size()), sid.data(), user)) sid.clear();
    return sid;
  }();
  return account.empty() ? nullptr : const_cast<unsigned char*>(account.data());
}

Error CheckOpenEntry(HANDLE h, EntryRole role, const std::string& name) {
  Security security;
  if (Error e = ReadSecurity(h, security)) return Fail("cannot read the rights of " + name + ": " + e->text);
  return CheckEntrySecurity(security.sd, role, DaemonAccount(), name);
}

std::string ShownPath(const std::wstring& long_path) {
  if (long_path.rfind(L"\\\\?\\UNC\\", 0) == 0) return Utf8FromWide(L"\\\\" + long_path.substr(8));
  if (long_path.rfind(L"\\\\?\\", 0) == 0) return Utf8FromWide(long_path.substr(4));
  return Utf8FromWide(long_path);
}

std::wstring LongParent(const std::wstring& long_path) {
  // The root: "\\?\C:\" or "\\?\UNC\server\share\" (or the path as it is
  // when it has neither form).
  std::size_t root = 0;
  if (long_path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    std::size_t server_end = long_path.find(L'\\', 8);
    std::size_t share_end = server_end == std::wstring::npos ? server_end : long_path.find(L'\\', server_end + 1);
    root = share_end == std::wstring::npos ? long_path.size() : share_end + 1;
  } else if (long_path.rfind(L"\\\\?\\", 0) == 0) {
    std::size_t volume_end = long_path.find(L'\\', 4);
    root = volume_end == std::wstring::npos ? long_path.size() : volume_end + 1;
  }
  std::wstring path = long_path;
  while (path.size() > root && path.back() == L'\\') path.pop_back();
  std::size_t cut = path.rfind(L'\\');
  if (cut == std::wstring::npos || cut + 1 <= root) return long_path.substr(0, root);
  return path.substr(0, cut);
}

ErrorOr<std::wstring> LongFinalPath(HANDLE file, const std::string& path) {
  std::vector<wchar_t> buf(32768);  // the longest path the system has
  DWORD n = ::GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > 0 && n < buf.size()) return std::wstring(buf.data(), n);
  const DWORD code = n == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER;
  // Wine answers ERROR_MORE_DATA for a path longer than MAX_PATH, whatever
  // the buffer. The same path without its volume still comes with the
  // file's name information; its volume is that of `path` when the two
  // volumes are one.
  std::vector<unsigned char> info(sizeof(FILE_NAME_INFO) + buf.size() * sizeof(wchar_t));
  auto* name = reinterpret_cast<FILE_NAME_INFO*>(info.data());
  const std::string volume(winpath::VolumeName(path));
  if (volume.size() != 2 ||  // a drive letter: the name information of a UNC file differs
      !::GetFileInformationByHandleEx(file, FileNameInfo, name, static_cast<DWORD>(info.size())))
    return Failure{SystemErrorText(code)};
  const DWORD serial = VolumeSerial(file);
  if (serial == 0 || serial != VolumeSerial(volume + "\\")) return Failure{SystemErrorText(code)};
  return L"\\\\?\\" + WideFromUtf8(volume) +
         std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
}

namespace {

// Checks `long_dir` for `role` and every folder above it as a folder
// above; `refusal` leads every failure.
Error CheckFolderChain(std::wstring long_dir, EntryRole role, const std::string& refusal) {
  for (;; role = EntryRole::kFolderAbove) {
    const std::string shown = ShownPath(long_dir);
    ScopedKernelHandle folder(::CreateFileW(long_dir.c_str(), READ_CONTROL,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder)
      return Fail(refusal + "cannot read the rights of " + shown + ": " + SystemErrorText(::GetLastError()));
    if (Error e = CheckOpenEntry(folder.get(), role, shown)) return Fail(refusal + e->text);
    std::wstring parent = LongParent(long_dir);
    if (parent.size() >= long_dir.size()) return {};  // the root
    long_dir = std::move(parent);
  }
}

// How far the walk of the core's folder goes: far beyond a core's DLLs and
// rule files, and short enough that a link to a large tree (or a loop of
// links) ends it quickly.
constexpr int kMaxDepth = 8;
constexpr int kMaxEntries = 4096;

bool SameName(const wchar_t* a, const std::wstring& b) {
  return ::CompareStringOrdinal(a, -1, b.c_str(), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Checks every entry in `long_dir` (the program's folder at depth 0, but
// for `skip`) and below: files by the program's rule, folders by its
// folder's rule. `seen` counts the entries of the whole walk.
Error CheckEntriesIn(const std::wstring& long_dir, int depth, const std::vector<std::wstring>& skip,
                     int& seen) {
  WIN32_FIND_DATAW data{};
  HANDLE raw = ::FindFirstFileExW((long_dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, 0);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return {};
    return Fail("cannot list " + ShownPath(long_dir) + ": " + SystemErrorText(code));
  }
  struct FindCloser {
    HANDLE h;
    ~FindCloser() { ::FindClose(h); }
  } closer{raw};
  do {
    if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
    bool skipped = false;
    for (const std::wstring& name : skip) skipped = skipped || (depth == 0 && SameName(data.cFileName, name));
    if (skipped) continue;
    const std::wstring entry = long_dir + L"\\" + data.cFileName;
    const std::string shown = ShownPath(entry);
    if (++seen > kMaxEntries)
      return Fail(ShownPath(long_dir) + " holds more than " + std::to_string(kMaxEntries) +
                  " entries in all, beyond what is checked");
    // By its target: what the core would read through a link.
    ScopedKernelHandle h(::CreateFileW(entry.c_str(), READ_CONTROL,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return Fail("cannot read the rights of " + shown + ": " + SystemErrorText(::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info))
      return Fail("cannot read the rights of " + shown + ": " + SystemErrorText(::GetLastError()));
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (Error e = CheckOpenEntry(h.get(), folder ? EntryRole::kProgramFolder : EntryRole::kProgram, shown))
      return e;
    if (!folder) continue;
    if (depth + 1 > kMaxDepth)
      return Fail(shown + " lies more than " + std::to_string(kMaxDepth) + " folders deep, beyond what is checked");
    if (Error e = CheckEntriesIn(entry, depth + 1, skip, seen)) return e;
  } while (::FindNextFileW(raw, &data));
  const DWORD code = ::GetLastError();
  if (code != ERROR_NO_MORE_FILES) return Fail("cannot list " + ShownPath(long_dir) + ": " + SystemErrorText(code));
  return {};
}

// The last element of a long-form path.
std::wstring LongBaseName(const std::wstring& long_path) {
  std::size_t cut = long_path.rfind(L'\\');
  return cut == std::wstring::npos ? long_path : long_path.substr(cut + 1);
}

// How to launch the held file: as shown, unless the system's normalisation
// would make another path of that (a name that ends in a dot or a space,
// or is a device name), then in the long form, which it takes as it is.
std::string LaunchPath(const std::wstring& long_path, const std::string& shown) {
  const std::wstring wide = WideFromUtf8(shown);
  std::vector<wchar_t> full(32768);
  DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size() && std::wstring(full.data(), n) == wide) return shown;
  return Utf8FromWide(long_path);
}

}  // namespace

ErrorOr<HeldProgram> HoldTrustedProgram(const std::string& path, FolderEntries entries) {
  // Shared for reading only: the program can be started (that opens it for
  // reading and executing) but not written, replaced or deleted while held.
  ScopedKernelHandle file(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | READ_CONTROL,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  // What starting it would have said: the file is missing, say.
  if (!file) return Failure{"fork/exec " + path + ": " + SystemErrorText(::GetLastError())};
  const std::string refusal = "refusing to run " + path + ": ";
  ErrorOr<std::wstring> real = LongFinalPath(file.get(), path);
  if (!real) return Failure{refusal + "cannot find where it lies: " + real.error_text()};
  const std::string shown = ShownPath(*real);
  if (Error e = CheckOpenEntry(file.get(), EntryRole::kProgram, shown)) return Failure{refusal + e->text};
  const std::wstring folder = LongParent(*real);
  if (Error e = CheckFolderChain(folder, EntryRole::kProgramFolder, refusal)) return e.value();
  if (entries == FolderEntries::kChecked) {
    int seen = 0;
    if (Error e = CheckEntriesIn(folder, 0, {LongBaseName(*real), L"config.json"}, seen))
      return Failure{refusal + e->text};
  }
  return HeldProgram(new HeldFile{std::move(file), LaunchPath(*real, shown)});
}

const std::string& HeldProgramPath(const HeldProgram& program) { return program->path; }

Error CheckProgramFolder(const std::string& path) {
  const std::string refusal = "refusing to run " + path + ": ";
  EntryRole role = EntryRole::kProgramFolder;
  // Up to the nearest folder that exists; what is missing the daemon makes
  // itself.
  for (std::string dir = winpath::Dir(path);; role = EntryRole::kFolderAbove) {
    ScopedKernelHandle folder(::CreateFileW(WideFromUtf8(dir).c_str(), READ_CONTROL,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder) {
      ErrorOr<std::wstring> real = LongFinalPath(folder.get(), dir);
      if (!real) return Fail(refusal + "cannot find where " + dir + " lies: " + real.error_text());
      return CheckFolderChain(*real, role, refusal);
    }
    const DWORD code = ::GetLastError();
    std::string parent = winpath::Dir(dir);
    if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) || parent.size() >= dir.size())
      return Fail(refusal + "cannot read the rights of " + dir + ": " + SystemErrorText(code));
    dir = std::move(parent);
  }
}

ErrorOr<std::optional<std::string>> ReadPrivateFile(const std::string& path, std::size_t limit) {
  ScopedKernelHandle file(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | READ_CONTROL,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  if (!file) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return Failure{"open " + path + ": " + SystemErrorText(code)};
  }
  if (Error e = CheckOpenEntry(file.get(), EntryRole::kSecret, "it"))
    return Failure{path + " is refused: " + e->text +
                   "; only SYSTEM, Administrators and the account the daemon runs as may read or change it"};
  auto content = fs::ReadAllFrom(file.get(), path, limit);
  if (!content) return content.failure();
  return std::optional<std::string>(std::move(*content));
}

}  // namespace quorvel
