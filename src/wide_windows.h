// UTF-8 <-> UTF-16 for the Win32 "W" APIs. Invalid input is replaced by
// U+FFFD rather than rejected.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace quorvel
