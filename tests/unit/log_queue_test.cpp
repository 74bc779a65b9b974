// The logger's line queue: callers never wait for a sink that blocks,
// lines stay whole and in order, lines past the bound are dropped and the
// count reaches the sink with the next line (or at the end), outsiders'
// lines leave room for the rest, a deferred line comes when due, and the
// end is bounded. Also the pump that writes standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_queue.h"
#include "log_stderr.h"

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
    LocalTime since;
  };

  LineQueue::Writer writer() {
    return [this](std::string_view line, const LostLines& lost_before, LineKind) {
      std::unique_lock<std::mutex> hold(mu_);
      ++entered_;
      changed_.notify_all();
      // Bounded so that a broken test ends: the tests open the gate well
      // before this.
      changed_.wait_for(hold, 60s, [&] { return open_; });
      got_.push_back({std::string(line), lost_before.count, lost_before.since});
      changed_.notify_all();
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
  // Waits until the sink has taken `n` lines in all.
  bool Received(std::size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, bound, [&] { return got_.size() >= n; });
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

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound) {
  const auto end = LineQueue::Clock::now() + bound;
  while (!pred()) {
    if (LineQueue::Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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

// Outsiders' lines may fill half the queue: a flood of them leaves the
// other half to the daemon's own lines and the token holder's.
TEST(LineQueue, OutsidersFillOnlyHalfTheQueue) {
  struct Case {
    const char* what;
    std::size_t max_lines, max_bytes, outsider_line;
  } cases[] = {
      {"lines", 8, 1 << 20, 1},
      {"bytes", 1000, 100, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sink sink;
    sink.Shut();
    LineQueue q(sink.writer(), c.max_lines, c.max_bytes);
    ASSERT_TRUE(Push(q, "held"));
    ASSERT_TRUE(sink.Entered(1));
    const std::string outsider(c.outsider_line, 'o');
    int taken = 0;
    while (q.Push([&] { return outsider; }, LineQueue::Kind::kOutsider)) ++taken;
    EXPECT_EQ(taken, 4) << "outsiders took " << taken << " of the room";
    int own = 0;
    while (Push(q, outsider)) ++own;
    EXPECT_EQ(own, 4) << "the daemon's own lines found room for " << own;
    sink.Open();
    ASSERT_TRUE(q.Flush(In(10s)));
  }
}

// Lines dropped after the last line queued reach the sink at the end, as
// an empty line that carries their count; the notice's time is that of
// the first line dropped, not of the line that carries it.
TEST(LineQueue, TheLastDropsReachTheSinkAtCloseWithTheTimeOfTheFirst) {
  Sink sink;
  sink.Shut();
  LineQueue q(sink.writer(), 1, 1 << 20);
  ASSERT_TRUE(Push(q, "held"));
  ASSERT_TRUE(sink.Entered(1));
  ASSERT_TRUE(Push(q, "queued"));
  EXPECT_FALSE(Push(q, "dropped"));
  // The wall clock's second changes before the next drop and the line
  // that carries the count.
  const LocalTime dropped = Now();
  ASSERT_TRUE(WaitFor([&] { return Now().second != dropped.second; }, 5s));
  EXPECT_FALSE(Push(q, "dropped too"));
  sink.Open();
  ASSERT_TRUE(q.Flush(In(10s)));
  sink.Shut();
  const LocalTime later = Now();
  ASSERT_TRUE(Push(q, "after"));
  ASSERT_TRUE(sink.Entered(3));  // "after" is in the sink: the queue is empty
  ASSERT_TRUE(Push(q, "last"));
  EXPECT_FALSE(Push(q, "dropped at the end"));
  EXPECT_FALSE(Push(q, "dropped at the end"));
  sink.Open();
  EXPECT_TRUE(q.Close(In(10s)));
  std::vector<Sink::Got> got = sink.got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].line, "after");
  EXPECT_EQ(got[2].lost_before, 2u);
  EXPECT_NE(got[2].since.second, later.second) << "the notice has the time of a later line";
  EXPECT_EQ(got[3].line, "last");
  EXPECT_EQ(got[4].line, "");
  EXPECT_EQ(got[4].lost_before, 2u) << "the drops before the end never reached the sink";
}

// A deferred line comes at its time though nothing else is logged, after
// the lines queued before it; at Close it comes at once. Only one waits.
TEST(LineQueue, ADeferredLineComesWhenDueOrAtClose) {
  Sink sink;
  LineQueue q(sink.writer(), 100, 1 << 20);
  int made = 0;
  ASSERT_TRUE(Push(q, "before"));
  ASSERT_TRUE(q.Defer(In(300ms), [&] { return "due " + std::to_string(++made); }));
  EXPECT_FALSE(q.Defer(In(1ms), [] { return std::string("second"); }));
  ASSERT_TRUE(sink.Received(2)) << "the deferred line never came";
  EXPECT_EQ(made, 1);

  ASSERT_TRUE(q.Defer(In(1h), [] { return std::string("at close"); }));
  ASSERT_TRUE(Push(q, "queued"));
  ASSERT_TRUE(q.Flush(In(10s)));
  EXPECT_EQ(sink.got().size(), 3u) << "written before it was due";
  EXPECT_TRUE(q.Close(In(10s)));
  std::vector<Sink::Got> got = sink.got();
  ASSERT_EQ(got.size(), 4u);
  const char* lines[] = {"before", "due 1", "queued", "at close"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].line, lines[i]);
}

// The pump's write: a slow one is waited for, one that stays blocked
// beyond the limit is reported while it goes on, and the pump takes
// nothing more until it has returned.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
bool g_write_ok = true;
std::vector<std::string> g_written;

bool GatedWrite(std::string_view bytes) {
  std::unique_lock<std::mutex> hold(g_gate_mu);
  g_gate_cv.wait_for(hold, 60s, [] { return g_gate_open; });
  g_written.emplace_back(bytes);
  return g_write_ok;
}

void SetGate(bool open, bool ok = true) {
  std::lock_guard<std::mutex> hold(g_gate_mu);
  g_gate_open = open;
  g_write_ok = ok;
  g_gate_cv.notify_all();
}

TEST(StderrPump, AWriteBlockedPastTheLimitIsReportedAndFinishedLater) {
  g_written.clear();
  StderrPump pump(GatedWrite, 200ms);
  EXPECT_EQ(pump.Write("one\n"), StderrPump::Result::kWritten);
  SetGate(true, false);
  EXPECT_EQ(pump.Write("refused\n"), StderrPump::Result::kFailed);

  SetGate(false);
  const auto t0 = StderrPump::Clock::now();
  EXPECT_EQ(pump.Write("stuck\n"), StderrPump::Result::kBlocked);
  EXPECT_GE(StderrPump::Clock::now() - t0, 200ms);
  EXPECT_TRUE(pump.busy());
  EXPECT_EQ(pump.Write("not taken\n"), StderrPump::Result::kBlocked);
  SetGate(true);
  ASSERT_TRUE(WaitFor([&] { return !pump.busy(); }, 10s));
  EXPECT_EQ(pump.Write("two\n"), StderrPump::Result::kWritten);

  // A shorter limit applies to a write already waiting.
  StderrPump slow(GatedWrite, 1h);
  SetGate(false);
  std::thread shorten([&] {
    std::this_thread::sleep_for(100ms);
    slow.SetLimit(50ms);
  });
  EXPECT_EQ(slow.Write("at the exit\n"), StderrPump::Result::kBlocked);
  shorten.join();
  SetGate(true);
  ASSERT_TRUE(WaitFor([&] { return !slow.busy(); }, 10s));

  std::lock_guard<std::mutex> hold(g_gate_mu);
  const std::vector<std::string> expected = {"one\n", "refused\n", "stuck\n", "two\n", "at the exit\n"};
  EXPECT_EQ(g_written, expected);
}

}  // namespace
}  // namespace quorvel::log
