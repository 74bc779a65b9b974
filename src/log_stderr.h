// Standard error, written on a thread of its own so that the logger's
// writer can tell a write that is slow from one that stays blocked (a
// console window paused by a selection, a pipe that nobody reads): the
// writer waits for a write only up to a limit, and the write goes on
// meanwhile, however long it takes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sync.h"

namespace quorvel::log {

class StderrPump {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes all of its bytes or returns false (WriteToStderr).
  using WriteFn = bool (*)(std::string_view bytes);

  // The thread starts here and sleeps until a write is handed over.
  StderrPump(WriteFn write, Clock::duration limit);
  // Ends the thread once its write has returned: a pump whose write stays
  // blocked is never destroyed (the logger's lives as long as the process).
  ~StderrPump();
  StderrPump(const StderrPump&) = delete;
  StderrPump& operator=(const StderrPump&) = delete;

  enum class Result { kWritten, kFailed, kBlocked };
  static constexpr std::chrono::seconds kHandOverBound{10};
  // Hands `bytes` over and waits until they are written (kWritten), the
  // write failed (kFailed), or the write has been under way for the limit
  // (kBlocked: the bytes stay with the pump, which writes them when
  // standard error moves again). The limit counts from the moment the
  // pump's thread takes the bytes: a thread that a loaded machine has not
  // run yet has not found standard error blocked. Taking them may last
  // kHandOverBound at most before the write counts as blocked all the
  // same. While an earlier write is still under way, returns kBlocked at
  // once and takes nothing.
  Result Write(std::string bytes);

  // Whether a write handed over earlier is still under way.
  bool busy() const;

  // A new limit, for the writes under way too (the exit shortens it).
  void SetLimit(Clock::duration limit);

 private:
  void Run();

  const WriteFn write_;
  mutable sync::Mutex mu_;
  sync::ConditionVariable changed_;
  // All under mu_. What the thread does next: nothing, write `bytes_`, end.
  enum class Next { kWait, kWrite, kEnd } next_ = Next::kWait;
  Clock::duration limit_;
  std::string bytes_;
  bool writing_ = false;  // handed over and not yet returned
  std::optional<Clock::time_point> began_;  // when the thread took the bytes of the write under way
  bool ok_ = true;        // how the last write ended
  std::thread thread_;    // last: starts once the rest is set
};

}  // namespace quorvel::log
