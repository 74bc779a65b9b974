// The text form of a duration used in log lines: 0s, 850ns, 85.3µs,
// 41.208703ms, 1.5s, 2m3.25s, 1h0m0s (the micro sign is U+00B5).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

std::string FormatDuration(std::int64_t nanoseconds);

inline std::string FormatDuration(std::chrono::nanoseconds d) { return FormatDuration(d.count()); }

}  // namespace quorvel
