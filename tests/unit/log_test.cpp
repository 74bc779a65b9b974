#include <gtest/gtest.h>

#include "log.h"

namespace quorvel::log {
namespace {

TEST(Log, LineFormat) {
  LocalTime t{2026, 3, 7, 9, 5, 1};
  EXPECT_EQ(FormatLine(t, {"main.cpp", 42}, "Service stopping..."),
            "2026/03/07 09:05:01 main.cpp:42: Service stopping...\n");
  // A message that ends with a line feed gets no second one.
  EXPECT_EQ(FormatLine(t, {"x.cpp", 1}, "done\n"), "2026/03/07 09:05:01 x.cpp:1: done\n");
  EXPECT_EQ(FormatLine(t, {"x.cpp", 1}, ""), "2026/03/07 09:05:01 x.cpp:1: \n");
}

TEST(Log, LocationIsBaseNameAndLine) {
  static std::string captured;
  SetSinkForTesting([](std::string_view line) { captured = line; });
  int line = __LINE__ + 1;
  QV_LOG("hello");
  SetSinkForTesting(nullptr);
  EXPECT_NE(captured.find(" log_test.cpp:" + std::to_string(line) + ": hello\n"), std::string::npos)
      << captured;
  EXPECT_EQ(captured.find('/'), 4u);  // only the date has slashes
}

}  // namespace
}  // namespace quorvel::log
