#include "log_queue.h"

#include <utility>

namespace quorvel::log {

LineQueue::LineQueue(Writer writer, std::size_t max_lines, std::size_t max_bytes)
    : writer_(std::move(writer)), max_lines_(max_lines), max_bytes_(max_bytes), thread_([this] { Run(); }) {}

LineQueue::~LineQueue() {
  {
    std::lock_guard<sync::Mutex> hold(mu_);
    if (stage_ == Stage::kOpen) stage_ = Stage::kDraining;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LineQueue::Drop() {
  ++dropped_;
  return false;
}

bool LineQueue::Queue(std::string line) {
  bytes_ += line.size();
  lines_.push_back({std::move(line), std::exchange(dropped_, 0)});
  ++queued_count_;
  // Under the lock: the writer cannot miss it between its check and its
  // wait. A writer that naps between batches wakes by itself.
  if (writer_asleep_) queued_.notify_one();
  return true;
}

bool LineQueue::Flush(Clock::time_point deadline) {
  std::unique_lock<sync::Mutex> hold(mu_);
  const std::uint64_t target = queued_count_;
  return written_.wait_until(hold, deadline, [&] { return done_count_ >= target; });
}

bool LineQueue::Close(Clock::time_point deadline) {
  std::unique_lock<sync::Mutex> hold(mu_);
  if (stage_ == Stage::kOpen) stage_ = Stage::kDraining;
  queued_.notify_all();
  const std::uint64_t target = queued_count_;
  bool drained = written_.wait_until(hold, deadline, [&] { return done_count_ >= target; });
  if (!drained) {
    // The sink is stuck: what it has not taken yet is given up, and the
    // writer ends as soon as the sink lets it go.
    stage_ = Stage::kAbandoned;
    done_count_ += lines_.size();
    dropped_ += lines_.size();
    lines_.clear();
    bytes_ = 0;
    written_.notify_all();
    return false;
  }
  hold.unlock();
  // Drained: the writer has seen, or is about to see, an empty queue in
  // the draining stage, and ends without calling the sink again.
  if (thread_.joinable()) thread_.join();
  return true;
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard<sync::Mutex> hold(mu_);
  return dropped_;
}

void LineQueue::Run() {
  std::unique_lock<sync::Mutex> hold(mu_);
  const auto has_work = [&] { return !lines_.empty() || stage_ != Stage::kOpen; };
  for (;;) {
    if (!has_work()) {
      // First a nap that no logger ends: under a steady load the next
      // lines come within it, and their loggers skip the wake-up.
      queued_.wait_for(hold, kBatchNap, [&] { return stage_ != Stage::kOpen; });
    }
    if (!has_work()) {
      // Then no timeout: with nothing queued the thread sleeps until a
      // line comes, and the first line wakes it.
      writer_asleep_ = true;
      queued_.wait(hold, has_work);
      writer_asleep_ = false;
    }
    if (stage_ == Stage::kAbandoned || lines_.empty()) return;
    Entry entry = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= entry.line.size();
    hold.unlock();
    try {
      writer_(entry.line, entry.lost_before);
    } catch (...) {
      // The thread's boundary: a sink that threw (out of memory) loses
      // that line only, and the writer goes on with the next.
    }
    hold.lock();
    ++done_count_;
    written_.notify_all();
  }
}

}  // namespace quorvel::log
