#include "privilege_windows.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <iterator>

#include "handle_windows.h"
#include "syserror.h"
#include "wide_windows.h"

namespace quorvel {
namespace {

// Everything the daemon does once started needs none of the others: SECURITY.md
// ("Privileges") goes through it step by step. A step added later that needs
// another one fails with access denied (a removed privilege cannot be enabled
// again), and adds it here, with its reason.
constexpr KeptPrivilege kKept[] = {
    {L"SeChangeNotifyPrivilege",
     "traverse checking: without it every path the daemon opens (its log, the token file, config.json, "
     "the core and every folder the trust checks read) needs the traverse right on each folder above "
     "it; every account holds it, and the system expects it"},
};

Failure SystemFailure(const std::string& step, DWORD code) {
  return Failure{step + ": " + SystemErrorText(code), static_cast<int>(code)};
}

// TOKEN_PRIVILEGES of `token`, in a buffer aligned for it.
ErrorOr<std::vector<std::uint64_t>> ReadPrivileges(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  // The count can only shrink between the two calls (nothing adds a
  // privilege to a token), so one retry with the new size is enough; two
  // bound it anyway.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (size == 0) break;
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    if (::GetTokenInformation(token, TokenPrivileges, buffer.data(), bytes, &size)) return buffer;
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return SystemFailure("read the token's privileges", ::GetLastError());
}

const TOKEN_PRIVILEGES& View(const std::vector<std::uint64_t>& buffer) {
  return *reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
}

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// The LUIDs of the kept privileges this system knows.
std::vector<LUID> KeptLuids() {
  std::vector<LUID> luids;
  for (const KeptPrivilege& kept : kKept) {
    LUID luid{};
    if (::LookupPrivilegeValueW(nullptr, kept.name, &luid)) luids.push_back(luid);
  }
  return luids;
}

bool IsKept(const LUID& luid, const std::vector<LUID>& kept) {
  for (const LUID& k : kept)
    if (SameLuid(k, luid)) return true;
  return false;
}

std::string NameOf(const LUID& luid) {
  wchar_t name[128];
  DWORD length = static_cast<DWORD>(std::size(name));
  LUID copy = luid;
  if (::LookupPrivilegeNameW(nullptr, &copy, name, &length)) return Utf8FromWide(std::wstring_view(name, length));
  return "privilege " + std::to_string(luid.HighPart) + ":" + std::to_string(luid.LowPart);
}

}  // namespace

std::span<const KeptPrivilege> KeptPrivileges() { return kKept; }

Error RemoveUnusedPrivileges(HANDLE token) {
  auto held = ReadPrivileges(token);
  if (!held) return held.failure();
  const std::vector<LUID> kept = KeptLuids();
  const TOKEN_PRIVILEGES& current = View(*held);
  std::vector<LUID> removed;
  for (DWORD i = 0; i < current.PrivilegeCount; ++i)
    if (!IsKept(current.Privileges[i].Luid, kept)) removed.push_back(current.Privileges[i].Luid);
  if (removed.empty()) return {};

  std::vector<std::uint64_t> buffer(
      (offsetof(TOKEN_PRIVILEGES, Privileges) + removed.size() * sizeof(LUID_AND_ATTRIBUTES) +
       sizeof(std::uint64_t) - 1) /
      sizeof(std::uint64_t));
  auto* request = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
  request->PrivilegeCount = static_cast<DWORD>(removed.size());
  for (std::size_t i = 0; i < removed.size(); ++i) {
    request->Privileges[i].Luid = removed[i];
    request->Privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
  }
  // Success with ERROR_NOT_ALL_ASSIGNED means some were left as they were.
  if (!::AdjustTokenPrivileges(token, FALSE, request, 0, nullptr, nullptr))
    return SystemFailure("remove the privileges", ::GetLastError());
  if (DWORD code = ::GetLastError(); code != ERROR_SUCCESS) return SystemFailure("remove the privileges", code);

  // A system that takes the call and keeps the privileges all the same
  // would otherwise pass unnoticed.
  auto after = ReadPrivileges(token);
  if (!after) return after.failure();
  std::string left;
  const TOKEN_PRIVILEGES& now = View(*after);
  for (DWORD i = 0; i < now.PrivilegeCount; ++i) {
    if (IsKept(now.Privileges[i].Luid, kept)) continue;
    left += (left.empty() ? "" : ", ") + NameOf(now.Privileges[i].Luid);
  }
  if (!left.empty()) return Fail("remove the privileges: still held after their removal: " + left);
  return {};
}

Error RemoveUnusedPrivileges() {
  ScopedKernelHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, token.receive()))
    return SystemFailure("open the process's token", ::GetLastError());
  return RemoveUnusedPrivileges(token.get());
}

ErrorOr<std::vector<std::string>> PrivilegeNames(HANDLE token) {
  auto held = ReadPrivileges(token);
  if (!held) return held.failure();
  std::vector<std::string> names;
  const TOKEN_PRIVILEGES& privileges = View(*held);
  for (DWORD i = 0; i < privileges.PrivilegeCount; ++i) names.push_back(NameOf(privileges.Privileges[i].Luid));
  return names;
}

}  // namespace quorvel
