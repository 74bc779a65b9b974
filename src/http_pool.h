// The one thread-pool type of the HTTP layer. The workers that run handlers
// which may wait, the extra I/O threads and the accept threads are each a
// pool of this type; they differ only in their bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace quorvel::http {

class ThreadPool {
 public:
  struct Limits {
    // Most threads at once.
    std::size_t max_threads = 1;
    // Most jobs waiting for a thread; a Post beyond it is refused.
    std::size_t max_queued = 0;
    // A thread with nothing to do for this long ends.
    std::chrono::milliseconds idle{0};
    // Starts a thread (tests make it fail); null: std::thread.
    std::thread (*start)(std::function<void()> run) = nullptr;
  };

  explicit ThreadPool(Limits limits);
  // Stop.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `job` on the thread that went idle last, else on a new one while there are fewer
  // than max_threads, else queues it. False, and `job` dropped, when the
  // queue is full, the pool has stopped or no thread could be started (the
  // pool is then as before the call). Never throws, and never waits: neither for a
  // thread's start nor for another's end, so the I/O and accept threads may
  // call it.
  bool Post(std::function<void()> job) noexcept;

  // Runs what is queued, then ends every thread and waits for their ends.
  // Called from one of the pool's own jobs (its last owner let go of it
  // there), it leaves that one thread to finish its job and end by itself:
  // the thread keeps the pool's state alive until then.
  void Stop();

  // Threads alive now (tests).
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::http
