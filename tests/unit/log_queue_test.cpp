// The logger's line queue: callers never wait for a sink that blocks,
// lines stay whole and in order, lines past the bound are dropped and the
// count reaches the sink with the next line, and the end is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_queue.h"

namespace quorvel::log {
namespace {

using namespace std::chrono_literals;

// A sink that records what it gets and, while shut, holds the writer in
// the call (as a standard error that nobody reads does).
class Sink {
 public:
  struct Got {
    std::string line;
    std::uint64_t lost_before;
  };

  LineQueue::Writer writer() {
    return [this](std::string_view line, std::uint64_t lost_before) {
      std::unique_lock<std::mutex> hold(mu_);
      ++entered_;
      changed_.notify_all();
      // Bounded so that a broken test ends: the tests open the gate well
      // before this.
      changed_.wait_for(hold, 60s, [&] { return open_; });
      got_.push_back({std::string(line), lost_before});
    };
  }
  void Shut() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the writer has entered the sink `n` times in all.
  bool Entered(int n) {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, 10s, [&] { return entered_ >= n; });
  }
  std::vector<Got> got() {
    std::lock_guard<std::mutex> hold(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<Got> got_;
};

bool Push(LineQueue& q, const std::string& line) {
  return q.Push([&] { return line; });
}

LineQueue::Clock::time_point In(std::chrono::milliseconds d) { return LineQueue::Clock::now() + d; }

TEST(LineQueue, LinesFromManyThreadsArriveWholeAndInTheirOrder) {
  Sink sink;
  LineQueue q(sink.writer(), 100000, 1 << 24);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&q, t] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(Push(q, std::to_string(t) + " " + std::to_string(i) + "\n"));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(q.Flush(In(30s)));
  std::vector<Sink::Got> got = sink.got();
  ASSERT_EQ(got.size(), 2000u);
  int next[4] = {0, 0, 0, 0};
  for (const auto& g : got) {
    EXPECT_EQ(g.lost_before, 0u);
    int t = g.line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << g.line;
    EXPECT_EQ(g.line, std::to_string(t) + " " + std::to_string(next[t]) + "\n");
    ++next[t];
  }
}

// The sink blocks on the first line: callers go on, the queue fills to
// its bound, the rest is counted, and once the sink lets go the count
// comes with the next line queued.
TEST(LineQueue, ABlockedSinkNeverHoldsACallerAndLinesPastTheBoundAreCounted) {
  Sink sink;
  sink.Shut();
  LineQueue q(sink.writer(), 3, 1 << 20);
  ASSERT_TRUE(Push(q, "first"));
  ASSERT_TRUE(sink.Entered(1));  // the writer holds "first" in the sink
  EXPECT_TRUE(Push(q, "a"));
  EXPECT_TRUE(Push(q, "b"));
  EXPECT_TRUE(Push(q, "c"));
  bool made = false;
  EXPECT_FALSE(q.Push([&] {
    made = true;
    return std::string("d");
  }));
  EXPECT_FALSE(made) << "a line that cannot be queued is still formatted";
  EXPECT_FALSE(Push(q, "e"));
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_FALSE(q.Flush(In(50ms))) << "flushed while the sink is blocked";

  sink.Open();
  ASSERT_TRUE(q.Flush(In(10s)));
  EXPECT_TRUE(Push(q, "after"));
  EXPECT_EQ(q.dropped(), 0u);
  ASSERT_TRUE(q.Flush(In(10s)));
  std::vector<Sink::Got> got = sink.got();
  ASSERT_EQ(got.size(), 5u);
  const char* lines[] = {"first", "a", "b", "c", "after"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].line, lines[i]);
    EXPECT_EQ(got[i].lost_before, i == 4 ? 2u : 0u) << lines[i];
  }
}

TEST(LineQueue, TheByteBoundCountsTheLinesWaiting) {
  Sink sink;
  sink.Shut();
  LineQueue q(sink.writer(), 100, 10);
  ASSERT_TRUE(Push(q, "held"));  // in the sink: not counted
  ASSERT_TRUE(sink.Entered(1));
  EXPECT_TRUE(Push(q, "123456"));
  EXPECT_FALSE(Push(q, "12345"));  // 11 bytes would wait
  EXPECT_TRUE(Push(q, "1234"));    // 10: carries the count of one
  EXPECT_FALSE(Push(q, "1"));
  EXPECT_EQ(q.dropped(), 1u);
  sink.Open();
  ASSERT_TRUE(q.Flush(In(10s)));
  EXPECT_TRUE(Push(q, "1234567890"));  // the room is back
  ASSERT_TRUE(q.Flush(In(10s)));
  std::vector<Sink::Got> got = sink.got();
  ASSERT_EQ(got.size(), 4u);
  const char* lines[] = {"held", "123456", "1234", "1234567890"};
  const std::uint64_t lost[] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].line, lines[i]);
    EXPECT_EQ(got[i].lost_before, lost[i]) << lines[i];
  }
}

TEST(LineQueue, CloseWritesWhatIsQueuedAndTakesNoMore) {
  Sink sink;
  sink.Shut();
  LineQueue q(sink.writer(), 100, 1 << 20);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Push(q, std::to_string(i)));
  ASSERT_TRUE(sink.Entered(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    sink.Open();
  });
  EXPECT_TRUE(q.Close(In(30s)));
  opener.join();
  EXPECT_EQ(sink.got().size(), 10u);
  EXPECT_FALSE(Push(q, "late"));
  EXPECT_EQ(q.dropped(), 1u);
}

// The end of the process: a sink that stays blocked gets until the
// deadline, the lines it has not taken are given up, and the writer
// writes nothing more once the sink lets it go.
TEST(LineQueue, CloseGivesUpAtTheDeadlineWhileTheSinkIsBlocked) {
  Sink sink;
  sink.Shut();
  {
    LineQueue q(sink.writer(), 100, 1 << 20);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Push(q, std::to_string(i)));
    ASSERT_TRUE(sink.Entered(1));
    const auto deadline = In(200ms);
    EXPECT_FALSE(q.Close(deadline));
    EXPECT_GE(LineQueue::Clock::now(), deadline);
    EXPECT_EQ(q.dropped(), 9u);
    EXPECT_FALSE(Push(q, "late"));
    sink.Open();  // the destructor joins the writer once it is let go
  }
  std::vector<Sink::Got> got = sink.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, "0");
}

}  // namespace
}  // namespace quorvel::log
