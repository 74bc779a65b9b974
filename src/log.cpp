#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "log_budget.h"
#include "log_queue.h"
#include "log_stderr.h"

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
Sink g_blocked_sink = nullptr;                        // under Mutex()
// Standard error is blocked and its lines go to g_blocked_sink; set and
// cleared by the writer thread, under Mutex().
bool g_diverted = false;

OutsiderBudget& Budget() {
  static auto* budget = new OutsiderBudget(kOutsiderBytesPerWindow, kOutsiderSummaryBytes, kOutsiderWindow);
  return *budget;
}

StderrPump& Pump() {
  // Never destroyed, like the queue: its thread may be blocked in a write
  // when the process ends.
  static auto* pump = new StderrPump(WriteToStderr, kStderrBlockLimit);
  return *pump;
}

// A standard error that is a file on disk takes a write or fails it, but
// never stays blocked, so it needs no pump: the writer writes it itself,
// and a run that logs there costs neither the pump's thread nor a hand-off
// a line. Decided once: the handle does not change.
bool NeedsPump() {
  static const bool needs = StderrMayStayBlocked();
  return needs;
}

StderrPump::Result WriteStderr(std::string bytes) {
  if (!NeedsPump()) return WriteToStderr(bytes) ? StderrPump::Result::kWritten : StderrPump::Result::kFailed;
  return Pump().Write(std::move(bytes));
}

bool PumpBusy() { return NeedsPump() && Pump().busy(); }

// What the lines that standard error did not take while it was blocked
// became: written to the blocked sink, or (without one) lost. Writer
// thread only.
struct Blocked {
  bool now = false;
  LostLines moved, lost;
};
Blocked& StderrBlocked() {
  static auto* blocked = new Blocked;
  return *blocked;
}

void SetDiverted(bool diverted) {
  std::lock_guard<std::mutex> hold(Mutex());
  g_diverted = diverted;
}

LostLines OneLine(std::string_view line) {
  if (line.empty()) return {};
  return {1, LineTime(line).value_or(Now())};
}

// A line that standard error cannot take now, while it is blocked.
void Divert(std::string_view line, const LostLines& lost_before, LineKind kind, Sink to) {
  Blocked& blocked = StderrBlocked();
  if (to) {
    to(line, lost_before, kind);
    // The file counts such a line as lost, and says so itself.
    if (kind != LineKind::kOutsiderInFull) blocked.moved.Add(OneLine(line));
  } else {
    blocked.lost.Add(lost_before);
    blocked.lost.Add(OneLine(line));
  }
}

// The writer thread's side: one line to standard error, or where its
// lines go while it is blocked.
void ToStderr(std::string_view line, const LostLines& lost_before, LineKind kind, Sink blocked_sink) {
  Blocked& blocked = StderrBlocked();
  if (blocked.now) {
    if (PumpBusy()) return Divert(line, lost_before, kind, blocked_sink);
    blocked.now = false;
    SetDiverted(false);
  }
  // What goes before the line, in the same write: what became of the lines
  // while standard error was blocked, then the lines lost, each notice
  // with the time of the first line it stands for.
  std::string out;
  if (blocked.moved.count > 0)
    out += FormatLine(blocked.moved.since, QV_LOG_HERE,
                      "Log lines written to the log file while standard error was blocked: " +
                          std::to_string(blocked.moved.count));
  LostLines lost = std::exchange(blocked.lost, {});
  lost.Add(lost_before);
  if (lost.count > 0) out += LostLinesLine(lost);
  blocked.moved = {};
  out.append(line);
  if (out.empty()) return;
  switch (WriteStderr(std::move(out))) {
    case StderrPump::Result::kWritten:
      return;
    case StderrPump::Result::kBlocked: {
      // The pump keeps this write and finishes it once standard error
      // moves; until then the lines go elsewhere, this one too (it may
      // then stand in both places).
      blocked.now = true;
      SetDiverted(blocked_sink != nullptr);
      if (blocked_sink)
        blocked_sink(FormatLine(Now(), QV_LOG_HERE,
                                "Standard error has been blocked for " +
                                    std::to_string(kStderrBlockLimit.count()) +
                                    "s: the log lines go here until it moves again"),
                     {}, LineKind::kOwn);
      return Divert(line, lost, kind, blocked_sink);
    }
    case StderrPump::Result::kFailed:
      break;
  }
  StderrFailureHandler handler;
  {
    std::lock_guard<std::mutex> hold(Mutex());
    handler = std::exchange(g_on_stderr_failure, nullptr);
  }
  if (!handler) return;
  // Asked once: from this line on, the failed one first, the lines go
  // where the handler says.
  Sink sink = handler();
  {
    std::lock_guard<std::mutex> hold(Mutex());
    g_sink = sink;
  }
  if (sink) sink(line, lost, kind);
}

}  // namespace

bool SayOnStderr(std::string_view line) {
  Blocked& blocked = StderrBlocked();
  if (blocked.now || PumpBusy()) return false;
  switch (WriteStderr(std::string(line))) {
    case StderrPump::Result::kWritten:
      return true;
    case StderrPump::Result::kBlocked: {
      // The lines that follow go where they go while standard error is
      // blocked (without the line that says so: this is a sink's call).
      Sink sink;
      {
        std::lock_guard<std::mutex> hold(Mutex());
        sink = g_blocked_sink;
      }
      blocked.now = true;
      SetDiverted(sink != nullptr);
      return false;
    }
    case StderrPump::Result::kFailed:
      break;
  }
  return false;
}

namespace {

void WriteOut(std::string_view line, const LostLines& lost_before, LineKind kind) {
  Sink sink, blocked_sink;
  {
    std::lock_guard<std::mutex> hold(Mutex());
    sink = g_sink;
    blocked_sink = g_blocked_sink;
  }
  if (sink) return sink(line, lost_before, kind);
  ToStderr(line, lost_before, kind, blocked_sink);
}

LineQueue& Lines() {
  // Never destroyed, like the lock: its writer thread may be blocked in a
  // write when the process ends.
  static auto* queue = new LineQueue(WriteOut, kMaxQueuedLines, kMaxQueuedBytes);
  return *queue;
}

void Queue(Location where, std::string_view message, LineKind kind) {
  // The time is taken under the queue's lock so that lines stand in time
  // order.
  Lines().Push([&] { return FormatLine(Now(), where, message); }, kind);
}

int Digits(std::string_view text, std::size_t at, std::size_t n) {
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Ends the process with `status` once the lines logged before have been
// written or `budget` has passed. A write to standard error blocked for
// `stderr_limit` now is given up on (the lines go to the log file), so
// that the last lines are written within the budget. A sink that stays
// blocked keeps the writer: the lines it has not written by then are given
// up, and nothing can say so (the place to say it is the one that is
// stuck).
[[noreturn]] void EndAfterFlush(int status, std::chrono::milliseconds budget,
                                std::chrono::milliseconds stderr_limit) {
  if (NeedsPump()) Pump().SetLimit(stderr_limit);
  Lines().Close(LineQueue::Clock::now() + budget);
  EndProcess(status);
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

std::optional<LocalTime> LineTime(std::string_view line) {
  // YYYY/MM/DD HH:MM:SS and a space.
  if (line.size() < 20) return std::nullopt;
  const std::size_t at[] = {4, 7, 10, 13, 16, 19};
  const char sep[] = {'/', '/', ' ', ':', ':', ' '};
  for (int i = 0; i < 6; ++i)
    if (line[at[i]] != sep[i]) return std::nullopt;
  LocalTime t{Digits(line, 0, 4), Digits(line, 5, 2),  Digits(line, 8, 2),
              Digits(line, 11, 2), Digits(line, 14, 2), Digits(line, 17, 2)};
  if (t.year < 0 || t.month < 0 || t.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0) return std::nullopt;
  return t;
}

std::string LostLinesLine(const LostLines& lost) {
  return FormatLine(lost.since, QV_LOG_HERE, kLostLinesNotice + std::to_string(lost.count));
}

void Write(Location where, std::string_view message) {
  {
    std::lock_guard<std::mutex> hold(Mutex());
    if (g_test_sink) return g_test_sink(FormatLine(Now(), where, message));
  }
  Queue(where, message, LineKind::kOwn);
}

void WriteFromOutsider(Location where, std::string_view message, std::string_view brief, std::string_view peer) {
  bool to_file;
  {
    std::lock_guard<std::mutex> hold(Mutex());
    if (g_test_sink) return g_test_sink(FormatLine(Now(), where, message));
    to_file = g_sink != nullptr || g_diverted;
  }
  // Standard error keeps one line a request: the budget is the file's.
  if (!to_file) return Queue(where, message, LineKind::kOutsiderInFull);
  // Counted as the bytes the line will take, whatever they are: a line of
  // escaped bytes is several times its request's size.
  OutsiderBudget::Verdict verdict =
      Budget().Take(peer, FormattedSize(where, brief), OutsiderBudget::Clock::now(), Now());
  if (verdict.what == OutsiderBudget::Verdict::kCountFirst)
    Lines().Defer(verdict.summary_due, [] {
      // The budget keeps the summary within its share of the window.
      return FormatLine(Now(), QV_LOG_HERE, Budget().TakeSummary(kOutsiderSummaryBytes - FormattedSize(QV_LOG_HERE, "")));
    });
  if (verdict.what != OutsiderBudget::Verdict::kWrite) return;
  Queue(where, brief, LineKind::kOutsider);
}

void WriteFromOutsider(Location where, std::string_view message, std::string_view peer) {
  WriteFromOutsider(where, message, message, peer);
}

std::size_t FormattedSize(Location where, std::string_view message) {
  // "YYYY/MM/DD HH:MM:SS " and "file:LINE: ", as FormatLine writes them.
  const std::size_t size = 20 + where.file.size() + 1 + std::to_string(where.line).size() + 2 + message.size();
  return message.empty() || message.back() != '\n' ? size + 1 : size;
}

void Fatal(Location where, std::string_view message) {
  Write(where, message);
  // The line is all a failed run leaves to say why (a verb's one line on
  // standard error): a loaded machine whose writer and pump threads have
  // not run within the usual exit budget must not lose it. A standard
  // error that stays blocked still gives way at its usual limit, and the
  // line goes to the log file.
  EndAfterFlush(1, kFatalFlushBudget, kStderrBlockLimit);
}

bool Flush(std::chrono::milliseconds bound) { return Lines().Flush(LineQueue::Clock::now() + bound); }

void ExitNow(int status) { EndAfterFlush(status, kExitFlushBudget, kStderrBlockedAtExit); }

void SetSink(Sink sink) {
  Flush(kExitFlushBudget);
  std::lock_guard<std::mutex> hold(Mutex());
  g_sink = sink;
}

void SetStderrFailureHandler(StderrFailureHandler handler) {
  std::lock_guard<std::mutex> hold(Mutex());
  g_on_stderr_failure = handler;
}

void SetStderrBlockedSink(Sink sink) {
  std::lock_guard<std::mutex> hold(Mutex());
  g_blocked_sink = sink;
}

void SetSinkForTesting(TestSink sink) {
  Flush(kExitFlushBudget);
  std::lock_guard<std::mutex> hold(Mutex());
  g_test_sink = sink;
}

}  // namespace quorvel::log
