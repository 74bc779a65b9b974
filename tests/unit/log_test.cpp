#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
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
  SetSink([](std::string_view line, std::uint64_t) { lines->emplace_back(line); });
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
    return [](std::string_view line, std::uint64_t) { lines->emplace_back(line); };
  });
  QV_LOG("while standard error works (this line is expected in the test output)");
  ASSERT_TRUE(Flush(std::chrono::seconds(10)));
  EXPECT_EQ(*asked, 0);

  // A descriptor open for reading only in place of fd 2: every write fails.
  int saved = dup(2);
  int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(read_only, 0);
  ASSERT_EQ(dup2(read_only, 2), 2);
  QV_LOG("refused");
  QV_LOG("after");
  // Written by the logger's own thread: both lines have gone before fd 2
  // is given back.
  EXPECT_TRUE(Flush(std::chrono::seconds(10)));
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

// Standard error is a pipe that nobody reads (a parent that stopped
// draining it): logging goes on without waiting, the lines past the
// queue's bound are dropped, and once the pipe is read again the first
// line written says how many. What arrives is whole lines, in order.
TEST(Log, AStandardErrorThatBlocksHoldsUpNoCaller) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);  // the smallest: full after a few dozen lines
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  close(fds[1]);
  const int kLines = 3 * static_cast<int>(kMaxQueuedLines);
  // Each of these would wait for the pipe if logging waited for its sink
  // (the test would then never get past them).
  for (int i = 0; i < kLines; ++i) QV_LOG("line " + std::to_string(i));
  EXPECT_FALSE(Flush(std::chrono::milliseconds(100))) << "the pipe took everything: nothing was blocked";

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  // Room again once the queue has gone out; then one line more, which
  // carries the count.
  EXPECT_TRUE(Flush(std::chrono::seconds(30)));
  QV_LOG("last");
  EXPECT_TRUE(Flush(std::chrono::seconds(30)));
  dup2(saved, 2);  // the pipe's last write end goes: the reader sees its end
  close(saved);
  reader.join();
  close(fds[0]);

  const std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const std::regex logged(prefix + R"(log_test\.cpp:\d+: line (\d+))");
  const std::regex notice(prefix + R"(log\.cpp:\d+: Log lines lost before this one: (\d+))");
  // Each notice counts exactly the lines missing between the line before
  // it and the one after it.
  std::istringstream in(got);
  std::string line;
  int next = 0, pending = 0, lost = 0, notices = 0;
  bool last = false;
  std::smatch m;
  while (std::getline(in, line)) {
    ASSERT_FALSE(last) << "after the last line: " << line;
    if (std::regex_match(line, m, logged)) {
      ASSERT_EQ(std::stoi(m[1]), next + pending) << line;
      next += pending + 1;
      pending = 0;
    } else if (std::regex_match(line, m, notice)) {
      ++notices;
      pending += std::stoi(m[1]);
      lost += std::stoi(m[1]);
    } else {
      ASSERT_TRUE(std::regex_match(line, std::regex(prefix + R"(log_test\.cpp:\d+: last)"))) << line;
      EXPECT_EQ(next + pending, kLines);
      last = true;
    }
  }
  EXPECT_TRUE(last) << got.size() << " bytes, ending: " << got.substr(got.size() > 500 ? got.size() - 500 : 0);
  EXPECT_EQ(got.back(), '\n');
  // More than one notice when the writer got ahead for a moment while the
  // lines came.
  EXPECT_GE(notices, 1);
  EXPECT_GT(lost, 0);
}

}  // namespace
}  // namespace quorvel::log
