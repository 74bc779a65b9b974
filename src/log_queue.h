// The logger's line queue: a thread that logs only adds its line to a
// bounded queue, and one writer thread of the queue's own hands the lines,
// whole and in order, to a sink that may block (a standard error that
// nobody reads, a console whose text is being selected). Nothing that
// serves or stops the daemon ever waits for the sink. Past the bound a line
// is dropped and counted, and the next line that is queued carries that
// count, with the time of the first line lost, to the sink, which says so
// before the line. Lines of outsiders (requests without the token) may
// fill only part of the queue, so that a flood of them leaves room for the
// daemon's own lines and the token holder's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log.h"
#include "sync.h"

namespace quorvel::log {

class LineQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the writer thread only, one line at a time: `lost_before`
  // lines were dropped between the line before and this one. The line is
  // empty when it only carries the count (the last one, at Close); the
  // deferred line and the count are the daemon's own.
  using Writer = std::function<void(std::string_view line, const LostLines& lost_before, LineKind kind)>;

  // An outsider's line (either kind) is dropped once the queue holds half
  // its bound (in lines or bytes); the daemon's own may use all of it.
  using Kind = LineKind;

  // At most `max_lines` lines and `max_bytes` bytes wait at once (the line
  // being written not counted). The writer thread starts here and sleeps
  // on a condition variable while nothing is queued: an idle logger costs
  // no wakeup.
  LineQueue(Writer writer, std::size_t max_lines, std::size_t max_bytes);
  // Ends the writer thread after it has written what is queued, however
  // long that takes: call Close first to bound it.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues the line that `make` returns, never waiting for the writer.
  // `make` runs under the queue's lock, so lines stand in the order their
  // makers ran (a time stamp taken in it never goes backwards); it is not
  // called when the queue is full or closed. Returns false when the line
  // was dropped (and counted).
  template <typename MakeLine>
  bool Push(MakeLine&& make, Kind kind = Kind::kOwn) {
    std::lock_guard<sync::Mutex> hold(mu_);
    const std::size_t lines = kind == Kind::kOwn ? max_lines_ : max_lines_ / 2;
    const std::size_t bytes = kind == Kind::kOwn ? max_bytes_ : max_bytes_ / 2;
    if (stage_ != Stage::kOpen || lines_.size() >= lines) return Drop();
    std::string line = make();
    if (bytes_ + line.size() > bytes) return Drop();
    return Queue(std::move(line), kind);
  }

  // One line that is due later: at `due`, or at Close if that comes first,
  // the writer thread calls `make` under the queue's lock (so its time
  // stamp keeps the order) and writes what it returns after the lines
  // queued before. While one is pending, another is not taken (returns
  // false). For a summary that must come even when nothing else is logged.
  bool Defer(Clock::time_point due, std::function<std::string()> make);

  // Waits until every line queued before the call has been handed to the
  // writer and it has returned, or until `deadline`; returns whether that
  // happened in time.
  bool Flush(Clock::time_point deadline);

  // Takes no more lines and gives the writer until `deadline` to write what
  // is queued, the deferred line, and then, when lines were dropped since
  // the last line queued, an empty line that carries their count; what is
  // still queued at the deadline is dropped. Returns whether
  // everything was written. The writer thread is joined when it has ended
  // in time; otherwise it is left blocked in the sink until the destructor
  // (or the end of the process) and writes nothing more once it returns.
  bool Close(Clock::time_point deadline);

  // Lines dropped and not yet reported to the writer.
  std::uint64_t dropped() const;

 private:
  struct Entry {
    std::string line;
    LostLines lost_before;
    Kind kind = Kind::kOwn;
    bool queued = true;  // one of lines_ (not the deferred line or the last count)
  };
  // What the writer thread does next: take lines; after Close, write what
  // is left and end; after a Close that ran out of time, end without
  // writing.
  enum class Stage { kOpen, kDraining, kAbandoned };

  // How long the writer waits, once the queue is empty, before it asks to
  // be woken by the next line. A wake-up per line (one connection served
  // back to back logs a line every few hundred microseconds) took one
  // connection's rate down by about 10 % under Wine in a virtual machine;
  // lines that come within the nap are written together after it, a line
  // after a quiet spell at once.
  static constexpr std::chrono::milliseconds kBatchNap{2};

  bool Drop();
  bool Queue(std::string line, Kind kind);
  void Run();
  // The writer's next entry, taken under the lock: a queued line, else the
  // deferred one when due (or draining), else, when draining, the last
  // count; false when there is none.
  bool Next(Entry& entry);

  const Writer writer_;
  const std::size_t max_lines_, max_bytes_;

  // Win32's own on Windows: each line is handed to the writer through
  // these, and the C++ runtime's would cost wineserver requests there.
  mutable sync::Mutex mu_;
  sync::ConditionVariable queued_;   // a line was queued, or the stage changed
  sync::ConditionVariable written_;  // the writer returned from a line
  Stage stage_ = Stage::kOpen;       // under mu_
  std::deque<Entry> lines_;          // under mu_
  std::size_t bytes_ = 0;            // of lines_, under mu_
  LostLines dropped_;                // since the last queued line, under mu_
  // The deferred line, when one is pending, and when it is due; under mu_.
  std::function<std::string()> deferred_;
  Clock::time_point deferred_due_{};
  std::uint64_t queued_count_ = 0;   // lines queued ever, under mu_
  std::uint64_t done_count_ = 0;     // lines the writer finished or Close dropped, under mu_
  bool writer_asleep_ = false;       // waits for a wake-up from the next line, under mu_
  bool writer_done_ = false;         // the writer thread has ended its loop, under mu_
  std::thread thread_;               // last: starts once the rest is set
};

}  // namespace quorvel::log
