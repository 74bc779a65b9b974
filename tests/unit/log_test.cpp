#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_budget.h"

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
  SetSink([](std::string_view line, const LostLines&, LineKind) { lines->emplace_back(line); });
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
    return [](std::string_view line, const LostLines&, LineKind) { lines->emplace_back(line); };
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

// The outsiders' budget: its share of a window's bytes is written (the
// rest of the window kept for the summary), the rest is counted by peer
// until the summary is taken, however late that comes; the next line
// after it begins a new window.
TEST(OutsiderBudget, WritesItsShareOfBytesThenCountsByPeerUntilTheSummary) {
  using Clock = OutsiderBudget::Clock;
  using V = OutsiderBudget::Verdict;
  OutsiderBudget budget(400, 100, std::chrono::seconds(60));
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  const LocalTime wall{2026, 12, 17, 23, 5, 9};
  struct Step {
    const char* peer;
    std::size_t bytes;
    int at;  // seconds after t0
    V::What what;
    int due;  // for kCountFirst: when the summary is due
  } steps[] = {
      {"127.0.0.1:1", 100, 0, V::kWrite, 0},
      {"127.0.0.1:1", 150, 1, V::kWrite, 0},
      {"127.0.0.1:2", 50, 2, V::kWrite, 0},        // 300: the share is used up
      {"127.0.0.1:2", 1, 3, V::kCountFirst, 60},   // not even a byte more
      {"127.0.0.1:1", 1, 4, V::kCount, 0},
      {"127.0.0.1:2", 10, 5, V::kCount, 0},
      // The window is over, but its summary has not been taken yet.
      {"", 10, 61, V::kCount, 0},
  };
  for (const auto& s : steps) {
    V v = budget.Take(s.peer, s.bytes, t0 + std::chrono::seconds(s.at), wall);
    EXPECT_EQ(v.what, s.what) << s.peer << " at " << s.at;
    if (s.what == V::kCountFirst) {
      EXPECT_EQ(v.summary_due, t0 + std::chrono::seconds(s.due));
    }
  }
  EXPECT_EQ(budget.TakeSummary(1000),
            "Lines of clients without the token not written since 23:05:09 (at most 400 bytes of theirs a "
            "minute are written): 4, from 127.0.0.1:2 (2), 127.0.0.1:1 (1), connections not accepted (1)");
  EXPECT_EQ(budget.TakeSummary(1000), "");

  // The next line begins a new window. A line that does not fit ends what
  // the window writes, though smaller ones would fit after it; a summary
  // taken within the window (at the exit) leaves it as it is.
  const auto t1 = t0 + std::chrono::seconds(62);
  EXPECT_EQ(budget.Take("p", 200, t1, wall).what, V::kWrite);
  V first = budget.Take("p", 101, t1, wall);
  EXPECT_EQ(first.what, V::kCountFirst);
  EXPECT_EQ(first.summary_due, t1 + std::chrono::seconds(60));
  EXPECT_EQ(budget.Take("p", 1, t1, wall).what, V::kCount);
  EXPECT_NE(budget.TakeSummary(1000), "");
  EXPECT_EQ(budget.Take("p", 1, t1 + std::chrono::seconds(1), wall).what, V::kCountFirst);

  // Peers past the named ones are counted together, and so are those the
  // summary's share has no room for.
  budget.TakeSummary(1000);
  for (std::size_t i = 0; i < OutsiderBudget::kMaxNamedPeers + 5; ++i)
    budget.Take("127.0.0.1:" + std::to_string(1000 + i), 1, t1 + std::chrono::seconds(2), wall);
  std::string summary = budget.TakeSummary(1000);
  EXPECT_NE(summary.find(": 13, from 127.0.0.1:1000 (1), "), std::string::npos) << summary;
  EXPECT_EQ(summary.find("127.0.0.1:1008"), std::string::npos) << summary;
  EXPECT_NE(summary.find("127.0.0.1:1007 (1) and at most 5 other peers (5)"), std::string::npos) << summary;
  for (std::size_t i = 0; i < OutsiderBudget::kMaxNamedPeers; ++i)
    budget.Take("[fe80::1234:5678:9abc:def0%25]:" + std::to_string(50000 + i), 1, t1 + std::chrono::seconds(3), wall);
  summary = budget.TakeSummary(300);
  EXPECT_LE(summary.size(), 300u) << summary;
  EXPECT_NE(summary.find("other peers ("), std::string::npos) << summary;
}

// Standard error blocked for longer than the limit: the lines go to the
// blocked sink, after a line that says so, until standard error moves
// again; it then gets a line that says how many went there.
TEST(Log, AStandardErrorBlockedForLongHandsTheLinesToTheFileUntilItMoves) {
  static std::mutex* mu = new std::mutex;
  static std::vector<std::string>* diverted = new std::vector<std::string>;
  SetStderrBlockedSink([](std::string_view line, const LostLines&, LineKind) {
    std::lock_guard<std::mutex> hold(*mu);
    diverted->emplace_back(line);
  });
  auto diverted_now = [] {
    std::lock_guard<std::mutex> hold(*mu);
    return *diverted;
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  int saved = dup(2);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  close(fds[1]);
  for (int i = 0; i < 200; ++i) QV_LOG("filler " + std::to_string(i) + std::string(60, '.'));
  const auto limit = kStderrBlockLimit + std::chrono::seconds(10);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (diverted_now().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 5; ++i) QV_LOG("while blocked " + std::to_string(i));
  EXPECT_TRUE(Flush(std::chrono::seconds(10)));
  std::vector<std::string> during = diverted_now();
  ASSERT_FALSE(during.empty()) << "nothing went to the file";
  EXPECT_NE(during[0].find("log.cpp:"), std::string::npos) << during[0];
  EXPECT_NE(during[0].find(": Standard error has been blocked for "), std::string::npos) << during[0];
  EXPECT_NE(during.back().find(": while blocked 4\n"), std::string::npos) << during.back();

  std::mutex got_mu;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> hold(got_mu);
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::string notice = ": Log lines written to the log file while standard error was blocked: ";
  bool moved = false;
  for (int i = 0; i < 500 && !moved; ++i) {
    QV_LOG("probe " + std::to_string(i));
    Flush(std::chrono::seconds(10));
    std::lock_guard<std::mutex> hold(got_mu);
    moved = got.find(notice) != std::string::npos;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dup2(saved, 2);
  close(saved);
  reader.join();
  close(fds[0]);
  SetStderrBlockedSink(nullptr);
  ASSERT_TRUE(moved) << "standard error never said where the lines went";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, std::regex(notice + R"((\d+)\n)")));
  // Every line the file took, but its own notice.
  EXPECT_EQ(std::stoul(m[1]), diverted_now().size() - 1);
  std::string file;
  for (const auto& line : diverted_now()) file += line;
  for (int i = 0; i < 200; ++i) {
    const std::string line = ": filler " + std::to_string(i) + ".";
    EXPECT_TRUE(got.find(line) != std::string::npos || file.find(line) != std::string::npos) << "lost: " << line;
  }
}

}  // namespace
}  // namespace quorvel::log
