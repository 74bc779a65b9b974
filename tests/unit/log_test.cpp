#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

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

// The log file's sink keeps no lock of its own: the logger calls it one
// whole line at a time. A test override, while set, takes the lines instead.
TEST(Log, TheSinkGetsWholeLinesOneAtATime) {
  static std::vector<std::string>* lines = new std::vector<std::string>;
  static std::string* overridden = new std::string;
  SetSink([](std::string_view line) { lines->emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) QV_LOG("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  SetSinkForTesting([](std::string_view line) { *overridden = line; });
  QV_LOG("to the override");
  SetSinkForTesting(nullptr);
  SetSink(nullptr);

  ASSERT_EQ(lines->size(), 800u);
  for (const auto& line : *lines) {
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    ASSERT_NE(line.find(" log_test.cpp:"), std::string::npos) << line;
  }
  EXPECT_NE(overridden->find("to the override\n"), std::string::npos);
  for (const auto& line : *lines) EXPECT_EQ(line.find("override"), std::string::npos);
}

// The first write to standard error that fails hands that line, and every
// later one, to the sink the handler gives; the handler is asked once.
TEST(Log, AFailedWriteToStandardErrorMovesThatLineAndTheRestToTheFallback) {
  static std::vector<std::string>* lines = new std::vector<std::string>;
  static int* asked = new int(0);
  SetStderrFailureHandler([]() -> Sink {
    ++*asked;
    return [](std::string_view line) { lines->emplace_back(line); };
  });
  QV_LOG("while standard error works (this line is expected in the test output)");
  EXPECT_EQ(*asked, 0);

  // A descriptor open for reading only in place of fd 2: every write fails.
  int saved = dup(2);
  int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(read_only, 0);
  ASSERT_EQ(dup2(read_only, 2), 2);
  QV_LOG("refused");
  QV_LOG("after");
  dup2(saved, 2);
  close(saved);
  close(read_only);
  QV_LOG("standard error works again, but the lines stay with the fallback");
  SetSink(nullptr);

  EXPECT_EQ(*asked, 1);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_NE((*lines)[0].find(": refused\n"), std::string::npos) << (*lines)[0];
  EXPECT_NE((*lines)[1].find(": after\n"), std::string::npos) << (*lines)[1];
}

}  // namespace
}  // namespace quorvel::log
