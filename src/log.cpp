#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "log_queue.h"

namespace quorvel::log {
namespace {

std::mutex& Mutex() {
  // Never destroyed: threads may still log while the process exits.
  static auto* m = new std::mutex;
  return *m;
}

// Held only to read or change these, never across a write.
Sink g_sink = nullptr;                                // under Mutex()
TestSink g_test_sink = nullptr;                       // under Mutex()
StderrFailureHandler g_on_stderr_failure = nullptr;  // under Mutex()

// The writer thread's side: one line to wherever lines go now.
void WriteOut(std::string_view line, std::uint64_t lost_before) {
  Sink sink;
  {
    std::lock_guard<std::mutex> hold(Mutex());
    sink = g_sink;
  }
  if (sink) return sink(line, lost_before);
  std::string joined;
  std::string_view out = line;
  if (lost_before > 0) {
    joined = LostLinesLine(lost_before);
    joined.append(line);
    out = joined;
  }
  if (WriteToStderr(out)) return;
  StderrFailureHandler handler;
  {
    std::lock_guard<std::mutex> hold(Mutex());
    handler = std::exchange(g_on_stderr_failure, nullptr);
  }
  if (!handler) return;
  // Asked once: from this line on, the failed one first, the lines go
  // where the handler says.
  sink = handler();
  {
    std::lock_guard<std::mutex> hold(Mutex());
    g_sink = sink;
  }
  if (sink) sink(line, lost_before);
}

LineQueue& Lines() {
  // Never destroyed, like the lock: its writer thread may be blocked in a
  // write when the process ends.
  static auto* queue = new LineQueue(WriteOut, kMaxQueuedLines, kMaxQueuedBytes);
  return *queue;
}

}  // namespace

std::string FormatLine(const LocalTime& t, Location where, std::string_view message) {
  char prefix[40];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year,
                        t.month, t.day, t.hour, t.minute, t.second);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + where.file.size() + message.size() + 16);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(where.file);
  line.push_back(':');
  line.append(std::to_string(where.line));
  line.append(": ");
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

std::string LostLinesLine(std::uint64_t lost) {
  return FormatLine(Now(), QV_LOG_HERE, kLostLinesNotice + std::to_string(lost));
}

void Write(Location where, std::string_view message) {
  {
    std::lock_guard<std::mutex> hold(Mutex());
    if (g_test_sink) return g_test_sink(FormatLine(Now(), where, message));
  }
  // The time is taken under the queue's lock so that lines stand in time
  // order.
  Lines().Push([&] { return FormatLine(Now(), where, message); });
}

void Fatal(Location where, std::string_view message) {
  Write(where, message);
  ExitNow(1);
}

bool Flush(std::chrono::milliseconds bound) { return Lines().Flush(LineQueue::Clock::now() + bound); }

void ExitNow(int status) {
  // A standard error that nobody reads keeps the writer blocked: the lines
  // it has not written by then are given up, and nothing can say so (the
  // place to say it is the one that is stuck).
  Lines().Close(LineQueue::Clock::now() + kExitFlushBudget);
  EndProcess(status);
}

void SetSink(Sink sink) {
  Flush(kExitFlushBudget);
  std::lock_guard<std::mutex> hold(Mutex());
  g_sink = sink;
}

void SetStderrFailureHandler(StderrFailureHandler handler) {
  std::lock_guard<std::mutex> hold(Mutex());
  g_on_stderr_failure = handler;
}

void SetSinkForTesting(TestSink sink) {
  Flush(kExitFlushBudget);
  std::lock_guard<std::mutex> hold(Mutex());
  g_test_sink = sink;
}

}  // namespace quorvel::log
