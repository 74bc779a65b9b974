// The HTTP layer's thread pool: its bounds, and that posting never waits
// for a thread to start or end.
#include "http_pool.h"
#include "wait_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, GrowsToItsBoundQueuesThenRefuses) {
  ThreadPool pool({.max_threads = 2, .max_queued = 1, .idle = 10s});
  Gate gate;
  std::atomic<int> ran{0};
  auto job = [&] {
    gate.Wait();
    ++ran;
  };
  EXPECT_TRUE(pool.Post(job));
  EXPECT_TRUE(pool.Post(job));
  EXPECT_TRUE(pool.Post(job)) << "queued";
  EXPECT_FALSE(pool.Post(job)) << "past the queue's bound";
  EXPECT_EQ(pool.threads(), 2u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran == 3; }));
  EXPECT_TRUE(pool.Post(job)) << "room again once the queue has drained";
  EXPECT_TRUE(Eventually([&] { return ran == 4; }));
  EXPECT_EQ(pool.threads(), 2u) << "idle threads are reused, not added";
  pool.Stop();
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.Post(job)) << "stopped";
}

// A thread whose end takes long (its thread-local objects are destroyed
// then) must not hold up a Post: the I/O and accept threads post, and they
// must never block.
thread_local struct SlowExit {
  bool armed = false;
  ~SlowExit() {
    if (armed) std::this_thread::sleep_for(1500ms);
  }
} slow_exit;

// A thread that cannot be started (the system's thread limit) makes Post
// refuse the job, and leaves no slot that would count as a thread.
TEST(ThreadPool, AThreadThatCannotStartIsARefusal) {
  static std::atomic<bool> fail{true};
  ThreadPool pool({.max_threads = 2,
                   .max_queued = 4,
                   .idle = 10s,
                   .start = [](std::function<void()> run) {
                     if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                     return std::thread(std::move(run));
                   }});
  std::atomic<int> ran{0};
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(pool.threads(), 0u) << "a failed start leaves no slot behind";
  fail = false;
  EXPECT_TRUE(pool.Post([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran == 1; }));
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ThreadPool, PostNeverWaitsForAnEndingThread) {
#ifdef _WIN32
  // There a thread's thread-local objects are destroyed under a lock that
  // every thread start takes too, so a slow one holds up any Post that
  // starts a thread, whatever the pool does: this fixture shows nothing.
  GTEST_SKIP() << "thread-local destructors block every thread start on Windows";
#endif
  ThreadPool pool({.max_threads = 4, .max_queued = 4, .idle = 0ms});
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] {
    slow_exit.armed = true;
    ran = true;
  }));
  ASSERT_TRUE(Eventually([&] { return ran && pool.threads() == 0; })) << "an idle thread ends";
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pool.Post([] {}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "Post waited for a thread's end";
    std::this_thread::sleep_for(50ms);
  }
  pool.Stop();  // waits for every end, the slow one included
}

// A job goes to the thread that went idle last, so after a burst a steady
// stream keeps one thread busy (two at a moment's overlap) and lets the
// others reach their idle end. Handed to whichever waiter a shared
// condition woke, the stream kept all 16 alive.
TEST(ThreadPool, AfterABurstASteadyStreamKeepsOneOrTwoThreads) {
  ThreadPool pool({.max_threads = 16, .max_queued = 16, .idle = 300ms});
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(pool.Post([&] {
    ++started;
    gate.Wait();
  }));
  ASSERT_TRUE(Eventually([&] { return started == 16; }));
  EXPECT_EQ(pool.threads(), 16u);
  gate.Open();
  std::atomic<int> ran{0};
  const auto until = std::chrono::steady_clock::now() + 3s;  // ten idle spells
  std::size_t threads = 16;
  while (std::chrono::steady_clock::now() < until && (threads = pool.threads()) > 2) {
    ASSERT_TRUE(pool.Post([&] { ++ran; }));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(threads, 2u) << ran << " jobs run";
  EXPECT_GE(threads, 1u);
}

// The pool's last owner may let go of it inside one of its own jobs.
TEST(ThreadPool, StoppedFromItsOwnJob) {
  auto pool = std::make_unique<ThreadPool>(ThreadPool::Limits{.max_threads = 2, .max_queued = 2, .idle = 10s});
  std::atomic<bool> done{false};
  ThreadPool* raw = pool.release();
  ASSERT_TRUE(raw->Post([raw, &done] {
    delete raw;
    done = true;
  }));
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  std::this_thread::sleep_for(100ms);  // the detached thread ends on its own
}

}  // namespace
}  // namespace quorvel::http
