// A mutex and a condition variable built on Win32's slim reader/writer lock
// and condition variable. mingw-w64's C++ runtime builds std::mutex and
// std::condition_variable on winpthreads, whose waits and wakes are
// semaphores and events: under Wine each is a request to the wineserver,
// and handing every log line to the writer thread through them cost about
// 2.8 such requests per HTTP request (release_semaphore, select,
// event_op). Wine serves these two without its server (a futex on Linux),
// and so does Windows, where MSVC's runtime builds its own on them too.
// Same shape as the standard types, so code and tests use either.
#pragma once

#include <windows.h>

#include <chrono>
#include <mutex>
#include <utility>

namespace quorvel::sync {

class SrwMutex {
 public:
  SrwMutex() = default;
  SrwMutex(const SrwMutex&) = delete;
  SrwMutex& operator=(const SrwMutex&) = delete;

  void lock() noexcept { ::AcquireSRWLockExclusive(&lock_); }
  bool try_lock() noexcept { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() noexcept { ::ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() noexcept { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class SrwConditionVariable {
 public:
  SrwConditionVariable() = default;
  SrwConditionVariable(const SrwConditionVariable&) = delete;
  SrwConditionVariable& operator=(const SrwConditionVariable&) = delete;

  void notify_one() noexcept { ::WakeConditionVariable(&cv_); }
  void notify_all() noexcept { ::WakeAllConditionVariable(&cv_); }

  template <typename Predicate>
  void wait(std::unique_lock<SrwMutex>& hold, Predicate done) {
    while (!done()) Sleep(hold, INFINITE);
  }

  // Returns done() as it stands when the wait ends, in time or not.
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::unique_lock<SrwMutex>& hold, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate done) {
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // Rounded up, so a wait never ends just short of the deadline and
      // spins; capped below INFINITE, which would mean no deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      Sleep(hold, ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms));
    }
    return true;
  }

  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::unique_lock<SrwMutex>& hold, const std::chrono::duration<Rep, Period>& d, Predicate done) {
    return wait_until(hold, std::chrono::steady_clock::now() + d, std::move(done));
  }

 private:
  // A wake may come early or for nothing; the callers' loops look again.
  void Sleep(std::unique_lock<SrwMutex>& hold, DWORD ms) {
    ::SleepConditionVariableSRW(&cv_, hold.mutex()->native(), ms, 0);
  }

  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

using Mutex = SrwMutex;
using ConditionVariable = SrwConditionVariable;

}  // namespace quorvel::sync
