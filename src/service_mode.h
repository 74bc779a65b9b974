// Pure decisions of the service host, kept free of Win32 so that they can
// be tested on any platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

enum class RunMode { kConsole, kService };

// Service mode only when the parent process was found, its image name is
// "services.exe" (ASCII case-insensitive) and it runs in session 0. Under
// Wine every process, the service manager included, lives in session 1, so
// there a services.exe parent in any session counts.
RunMode DecideRunMode(bool parent_found, std::string_view parent_image_name,
                      std::uint32_t parent_session, bool under_wine);

// The stop verbs' time-out from the "WaitToKillServiceTimeout" registry
// string (decimal milliseconds). nullopt (no key, no value, not a string)
// and text that is not a plain non-negative decimal integer fitting the
// clock give 20 seconds. A negative count is refused too: it would end the
// wait before the service had any chance to stop.
std::chrono::milliseconds StopTimeout(std::optional<std::string_view> registry_text);

}  // namespace quorvel
