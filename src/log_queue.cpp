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
  // The notice that tells these lines carries the time of the first one:
  // taken under the lock like every line's, so it never runs backwards.
  if (dropped_.count == 0) dropped_.since = Now();
  ++dropped_.count;
  return false;
}

bool LineQueue::Queue(std::string line, Kind kind) {
  bytes_ += line.size();
  lines_.push_back({std::move(line), std::exchange(dropped_, {}), kind});
  ++queued_count_;
  // Under the lock: the writer cannot miss it between its check and its
  // wait. A writer that naps between batches wakes by itself.
  if (writer_asleep_) queued_.notify_one();
  return true;
}

bool LineQueue::Defer(Clock::time_point due, std::function<std::string()> make) {
  std::lock_guard<sync::Mutex> hold(mu_);
  if (stage_ != Stage::kOpen || deferred_) return false;
  deferred_ = std::move(make);
  deferred_due_ = due;
  // A writer asleep without a timeout must wait again with this one.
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
  // The writer ends its loop once it has written the queue, the deferred
  // line and the last count.
  bool drained = written_.wait_until(hold, deadline, [&] { return writer_done_; });
  if (!drained) {
    // The sink is stuck: what it has not taken yet is given up, and the
    // writer ends as soon as the sink lets it go.
    stage_ = Stage::kAbandoned;
    done_count_ += lines_.size();
    dropped_.count += lines_.size();
    lines_.clear();
    bytes_ = 0;
    deferred_ = nullptr;
    written_.notify_all();
    return false;
  }
  hold.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard<sync::Mutex> hold(mu_);
  return dropped_.count;
}

bool LineQueue::Next(Entry& entry) {
  if (!lines_.empty()) {
    entry = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= entry.line.size();
    return true;
  }
  if (deferred_ && (stage_ != Stage::kOpen || Clock::now() >= deferred_due_)) {
    entry.line = std::exchange(deferred_, nullptr)();
    entry.lost_before = std::exchange(dropped_, {});
    entry.kind = Kind::kOwn;
    entry.queued = false;
    return true;
  }
  if (stage_ == Stage::kDraining && dropped_.count > 0) {
    // The drops after the last line: nothing else would ever tell them.
    entry.line.clear();
    entry.lost_before = std::exchange(dropped_, {});
    entry.queued = false;
    return true;
  }
  return false;
}

void LineQueue::Run() {
  std::unique_lock<sync::Mutex> hold(mu_);
  const auto has_work = [&] { return !lines_.empty() || stage_ != Stage::kOpen; };
  for (;;) {
    Entry entry;
    if (stage_ == Stage::kAbandoned || !Next(entry)) {
      if (stage_ != Stage::kOpen) break;
      // First a nap that no logger ends: under a steady load the next
      // lines come within it, and their loggers skip the wake-up.
      queued_.wait_for(hold, kBatchNap, [&] { return stage_ != Stage::kOpen; });
      if (!has_work()) {
        // Then the deferred line's time, or no timeout at all: with
        // nothing queued the thread sleeps until a line comes, and the
        // first line wakes it.
        writer_asleep_ = true;
        if (deferred_) {
          queued_.wait_until(hold, deferred_due_, has_work);
        } else {
          queued_.wait(hold, [&] { return has_work() || deferred_ != nullptr; });
        }
        writer_asleep_ = false;
      }
      continue;
    }
    hold.unlock();
    try {
      writer_(entry.line, entry.lost_before, entry.kind);
    } catch (...) {
      // The thread's boundary: a sink that threw (out of memory) loses
      // that line only, and the writer goes on with the next.
    }
    hold.lock();
    if (entry.queued) ++done_count_;
    written_.notify_all();
  }
  writer_done_ = true;
  written_.notify_all();
}

}  // namespace quorvel::log
