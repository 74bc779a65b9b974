/*
 * Checks FormatDuration against a table of nanosecond counts and their expected text: zero, each
 * unit boundary, compound hour, minute and second forms, a negative value and both int64 extremes.
 */
#include "duration.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Duration, Forms) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {12000, "12\xC2\xB5s"},
      {85300, "85.3\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {1000000, "1ms"},
      {2000000, "2ms"},
      {41208703, "41.208703ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {123250000000, "2m3.25s"},
      {3600000000000, "1h0m0s"},
      {3720000000001, "1h2m0.000000001s"},
      {-1500000000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  // Streaming c.ns names the failing row. For example, 123250000000 ns is 123.25 s, which is 2
  // minutes and 3.25 s, giving "2m3.25s".
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.text) << c.ns;
}

}  // namespace
}  // namespace quorvel
