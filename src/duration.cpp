#include "duration.h"

#include <cstdint>

namespace quorvel {
namespace {

// Appends v / 10^digits as "integer[.fraction]" with the fraction's trailing
// zeros (and then the point) dropped.
void AppendScaled(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string FormatDuration(std::int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  std::string out;
  // Work on the magnitude in unsigned arithmetic so that INT64_MIN is safe.
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out += '-';
    u = ~u + 1;
  }
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMilli) {
    AppendScaled(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < kSecond) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    std::uint64_t seconds = u / kSecond;
    std::uint64_t hours = seconds / 3600;
    std::uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (seconds >= 60) out += std::to_string(minutes) + "m";
    AppendScaled(out, u % (60 * kSecond), 9);
    out += 's';
  }
  return out;
}

}  // namespace quorvel
