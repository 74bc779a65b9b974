// Waiting helpers for the HTTP layer's tests: a gate a test opens to let
// blocked handlers or jobs go on, and a bounded poll for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::http {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Waits until Open, 10 s at most.
  void Wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(m);
    open = true;
    cv.notify_all();
  }
};

// Whether `pred` holds within 5 s.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace quorvel::http
