// For the stand-in programs: the privileges of the process's own token, as
// the tests read them from a report.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The names of every privilege in the token, enabled or not, in the
// token's order, separated by commas; "error <code>" when the token cannot
// be read.
inline std::string TokenPrivilegeNames() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "error " + std::to_string(::GetLastError());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  if (size == 0 || !::GetTokenInformation(token, TokenPrivileges, buffer.data(),
                                         static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(token);
    return "error " + std::to_string(code);
  }
  ::CloseHandle(token);
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  std::string names;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    char name[128];
    DWORD length = sizeof name;
    LUID luid = privileges->Privileges[i].Luid;
    if (!names.empty()) names += ',';
    if (::LookupPrivilegeNameA(nullptr, &luid, name, &length))
      names.append(name, length);
    else
      names += "unknown " + std::to_string(luid.LowPart);
  }
  return names;
}
