/*
 * Looks up the code's message in the system table, in US English first and then the default
 * language, and falls back to a numbered text when neither has one.
 */
#include <windows.h>

#include "syserror.h"
#include "wide_windows.h"

namespace quorvel {

std::string SystemErrorText(std::uint32_t code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_ALLOCATE_BUFFER;
  for (DWORD lang : {DWORD{0x409}, DWORD{0}}) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(kFlags, nullptr, code, lang, reinterpret_cast<wchar_t*>(&buffer),
                               0, nullptr);
    // With no message in this language, the next one is tried.
    if (n == 0 || buffer == nullptr) continue;
    // Copied before LocalFree because the system allocated the buffer.
    std::wstring text(buffer, n);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return Utf8FromWide(text);
  }
  return "winapi error #" + std::to_string(code);
}

}  // namespace quorvel
