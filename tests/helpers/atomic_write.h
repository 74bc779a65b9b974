// For the stand-in programs: files the tests poll for are written under a
// temporary name and then renamed, so that a reader never sees half of one.
#pragma once

#include <windows.h>

#include <string>

inline void WriteFileAtomically(const std::wstring& path, const std::string& text) {
  std::wstring tmp = path + L".tmp";
  HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD wrote = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  ::CloseHandle(f);
  ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}
