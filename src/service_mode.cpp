/*
 * Makes the service host's pure decisions: whether the parent process makes this run a service,
 * and how long a stop may wait. DecideRunMode returns console at the first failed condition, and
 * StopTimeout parses a decimal registry string, falling back to 20 seconds.
 */
#include "service_mode.h"

#include <limits>

namespace quorvel {
namespace {

// Only A to Z are folded; other bytes compare as they are, so no locale affects the match.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace

RunMode DecideRunMode(bool parent_found, std::string_view parent_image_name,
                      std::uint32_t parent_session, bool under_wine) {
  if (!parent_found) return RunMode::kConsole;
  if (!EqualsIgnoringAsciiCase(parent_image_name, "services.exe")) return RunMode::kConsole;
  // E.g. a services.exe parent in session 1 gives console mode, but under Wine it gives service
  // mode.
  if (parent_session != 0 && !under_wine) return RunMode::kConsole;
  return RunMode::kService;
}

std::chrono::milliseconds StopTimeout(std::optional<std::string_view> registry_text) {
  constexpr std::chrono::milliseconds kDefault{20000};
  if (!registry_text) return kDefault;
  std::string_view text = *registry_text;
  // Registry strings are often stored with their terminating NULs.
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty()) return kDefault;
  // The limit is added to a steady_clock time point in nanoseconds; keep
  // well clear of overflowing it.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000 / 4;
  std::int64_t value = 0;
  for (char c : text) {
    // A sign, a space or any other non-digit gives the default, so "-5" and " 5" are refused.
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the next multiply never overflows; e.g. "1500" followed by NULs
    // gives 1500 ms.
    if (value > kMax) return kDefault;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace quorvel
