/*
 * Hands each write to one pump thread through mu_ and changed_, which also wake Write when the
 * thread takes the bytes, finishes, or the limit changes; one write is under way at a time.
 */
#include "log_stderr.h"

#include <mutex>
#include <utility>

namespace quorvel::log {

StderrPump::StderrPump(WriteFn write, Clock::duration limit)
    : write_(write), limit_(limit), thread_([this] { Run(); }) {}

StderrPump::~StderrPump() {
  {
    std::lock_guard<sync::Mutex> hold(mu_);
    next_ = Next::kEnd;
  }
  changed_.notify_all();
  thread_.join();
}

StderrPump::Result StderrPump::Write(std::string bytes) {
  std::unique_lock<sync::Mutex> hold(mu_);
  // A write still under way keeps its bytes; new ones are refused, not queued.
  if (writing_ || next_ == Next::kEnd) return Result::kBlocked;
  bytes_ = std::move(bytes);
  writing_ = true;
  began_.reset();
  next_ = Next::kWrite;
  changed_.notify_all();
  const Clock::time_point handed = Clock::now();
  // The limit may shrink, and the thread take the bytes, while this waits:
  // the wait is taken again with what changed.
  for (;;) {
    const Clock::duration limit = limit_;
    const bool taken = began_.has_value();
    // Before the thread takes the bytes the deadline is handed + 10 s + limit, after it began_ +
    // limit: limit 2 s, taken at t=1 s, blocked at t=3 s.
    const Clock::time_point until = (taken ? *began_ : handed + kHandOverBound) + limit;
    // Any change the deadline depends on wakes this early, and the loop recomputes it.
    if (changed_.wait_until(hold, until, [&] { return !writing_ || limit_ != limit || began_.has_value() != taken; })) {
      if (!writing_) return ok_ ? Result::kWritten : Result::kFailed;
      continue;
    }
    return Result::kBlocked;
  }
}

bool StderrPump::busy() const {
  std::lock_guard<sync::Mutex> hold(mu_);
  return writing_;
}

void StderrPump::SetLimit(Clock::duration limit) {
  {
    std::lock_guard<sync::Mutex> hold(mu_);
    limit_ = limit;
  }
  changed_.notify_all();
}

void StderrPump::Run() {
  std::unique_lock<sync::Mutex> hold(mu_);
  for (;;) {
    changed_.wait(hold, [&] { return next_ != Next::kWait; });
    if (next_ == Next::kEnd) return;
    // Reset before the write so the loop does not write the same request twice; a kEnd set
    // meanwhile is seen next pass.
    next_ = Next::kWait;
    std::string bytes = std::move(bytes_);
    began_ = Clock::now();
    changed_.notify_all();
    hold.unlock();
    const bool ok = write_(bytes);
    hold.lock();
    ok_ = ok;
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace quorvel::log
