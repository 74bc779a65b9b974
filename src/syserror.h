// The one place where system error codes become text.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// On Windows: the system's message for a Win32 error code from the system
// message table (inserts ignored), in US English if the system has it, else
// in its default language, with trailing CR/LF removed; "winapi error #N"
// when the system has no message. On Linux: strerror's text.
std::string SystemErrorText(std::uint32_t code);

}  // namespace quorvel
