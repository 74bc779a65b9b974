#include <windows.h>

#include <vector>

#include "fs.h"
#include "handle_windows.h"
#include "syserror.h"
#include "wide_windows.h"

namespace quorvel::fs {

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

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  ScopedKernelHandle file(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return std::nullopt;
    if (got == 0) return out;
    out.append(buf, got);
    if (out.size() > limit) return std::nullopt;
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

}  // namespace quorvel::fs
