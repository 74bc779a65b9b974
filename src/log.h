// The daemon's logger. Every line is
//   YYYY/MM/DD HH:MM:SS file.cpp:LINE: message\n
// in local time. A logging thread only queues its line (log_queue.h): one
// writer thread writes each line whole, with a single write, in the order
// the lines were logged, so lines from different threads never mix and no
// thread that serves or stops waits for standard error. The lines go to
// standard error, or to the sink set with SetSink (the daemon's log file
// when standard error is not there or refuses a write: log_file_windows.h).
// Lines past the queue's bound are dropped and counted; the next line
// written comes after a line of its own that gives their number.
//
// Lines written on behalf of outsiders (clients without the access token)
// get a budget in bytes while the lines go to the log file: a flood of
// them must not push the daemon's own lines and the token holder's out of
// the file's bound.
// A standard error that stays blocked hands the lines to the log file
// until it moves again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::log {

// Where a logging statement stands: the base name of its source file and its line.
struct Location {
  std::string_view file;
  int line;
};

constexpr std::string_view BaseName(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// Formats one line (prefix, message, and a line feed unless the message ends
// with one) for the given local time. Exposed for tests.
struct LocalTime {
  int year, month, day, hour, minute, second;
};
std::string FormatLine(const LocalTime& t, Location where, std::string_view message);

// The time stamp at the head of a line in the form above, or nullopt.
std::optional<LocalTime> LineTime(std::string_view line);

// Lines that were lost, and the local time of the first of them: the
// notice that tells them carries that time, so that no time stamp in a
// log runs backwards.
struct LostLines {
  std::uint64_t count = 0;
  LocalTime since{};
  // Adds later losses: the time stays that of the first.
  void Add(const LostLines& later) {
    if (later.count == 0) return;
    if (count == 0) since = later.since;
    count += later.count;
  }
};

// The message of the line that goes before the first line written after
// lines were lost; the count follows it.
constexpr char kLostLinesNotice[] = "Log lines lost before this one: ";

// How many lines, and how many bytes of them, may wait for the writer.
// About a thousand requests' lines: a burst the writer catches up with
// later is kept whole, a sink that stays blocked costs at most this.
constexpr std::size_t kMaxQueuedLines = 1024;
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

// How long the lines still queued at the end of the process are given;
// after a fatal line (Fatal), which is often the only word a failed run
// leaves, longer: a loaded machine may not have run the writer yet.
constexpr std::chrono::seconds kExitFlushBudget{1};
constexpr std::chrono::seconds kFatalFlushBudget{15};

// Whose line it is. An outsider's (a client without the token, or a
// connection that was never accepted) has a budget in the log file, may
// fill only part of the queue and of the file, and never its overflow;
// the daemon's own lines and the token holder's may use all of it. An
// outsider's line in full, queued for standard error, has not been
// through the file's budget: the file never takes it (a standard error
// that blocks or fails hands the later lines to the file), it only
// counts it as lost.
enum class LineKind { kOwn, kOutsider, kOutsiderInFull };

// The outsiders' budget in the log file, in bytes of whole lines as
// written, the summary included: at most this much in a window of a
// minute, so at most twice that in any minute (a window's end and the next
// one's start) and about 10 MiB a day. The rest are counted by peer, and
// one line at the window's end (or at the exit) says how many came and
// from where; kOutsiderSummaryBytes of the window are kept for it.
constexpr std::size_t kOutsiderBytesPerWindow = 7 * 1024;
constexpr std::size_t kOutsiderSummaryBytes = 1024;
constexpr std::chrono::seconds kOutsiderWindow{60};

// How long one write to standard error may stay blocked before standard
// error counts as blocked (a paused console window): the lines then go to
// the log file until it moves again. At the exit, a write blocked for
// kStderrBlockedAtExit is given up on the same way, so that the last
// lines reach the file within the exit's flush budget.
constexpr std::chrono::seconds kStderrBlockLimit{3};
constexpr std::chrono::milliseconds kStderrBlockedAtExit{300};

// Queues the line; never waits for the sink.
void Write(Location where, std::string_view message);

// A line written on behalf of `peer`, a client without a valid token (a
// request's line, a 301, 401 or 404, a refusal of the HTTP layer), or of
// a connection that failed before it was accepted (`peer` empty): like
// Write, but it may fill only part of the queue, and while the lines go to
// the log file, `brief` goes there in its place, only within the
// outsiders' budget, and never past the file's bound. Standard error gets
// `message`, one line for each call.
void WriteFromOutsider(Location where, std::string_view message, std::string_view brief, std::string_view peer);
// The same with the same text in both places.
void WriteFromOutsider(Location where, std::string_view message, std::string_view peer);

// The size of the line FormatLine makes of `message` at `where`.
std::size_t FormattedSize(Location where, std::string_view message);

// Writes the line, gives it (and every line before it) kFatalFlushBudget,
// with standard error's usual kStderrBlockLimit, and ends the process with
// exit status 1.
[[noreturn]] void Fatal(Location where, std::string_view message);

// Where whole lines go in place of standard error. A sink is called on the
// logger's writer thread only, one line at a time, so it needs no lock of
// its own; it must not log. `lost_before` lines were dropped just before
// this one: the sink says so before the line (or counts them with its own
// losses). An empty line only carries such a count. `kind` says whose
// line it is (the log file keeps room for the daemon's own).
using Sink = void (*)(std::string_view line, const LostLines& lost_before, LineKind kind);

// Sends every later line to `sink`; nullptr sends them to standard error
// again. Lines logged before the call are written first (within the exit's
// flush budget). Set it before the first line that should reach it.
void SetSink(Sink sink);

// Called once, on the writer thread, by the first write to standard error
// that fails (while no sink is set); returns the sink that takes that line
// and every later one, or nullptr to keep trying standard error. Like a
// sink it must not log. Set it before the first line.
using StderrFailureHandler = Sink (*)();
void SetStderrFailureHandler(StderrFailureHandler handler);

// Where the lines go while standard error is blocked (kStderrBlockLimit):
// the sink gets a line that says so, the line standard error is stuck on,
// and every later line until standard error has taken that one. Standard
// error then gets a line that gives how many went there. Without it, such
// lines are dropped and counted. Set it before the first line.
void SetStderrBlockedSink(Sink sink);

// Overrides both standard error and the sink above, and the queue: while
// it is set, every line is handed to `sink` by the thread that logs it,
// under a lock, before the logging statement returns; tests only. nullptr
// removes the override.
using TestSink = void (*)(std::string_view line);
void SetSinkForTesting(TestSink sink);

// Waits until the lines logged before the call have been written, at most
// `bound`; returns whether they were.
bool Flush(std::chrono::milliseconds bound);

// Ends the process with `status` once the lines logged before have been
// written or kExitFlushBudget has passed (the rest are dropped): no static
// destructors, no DLL detach notifications. Other threads may still be at
// work (a request waiting for the lock, a waiter thread).
[[noreturn]] void ExitNow(int status);

// The lost-lines notice for `lost` lines, as the whole line it is, with
// the time of the first of them.
std::string LostLinesLine(const LostLines& lost);

// Writes `line` to standard error the way the logger does, waiting at most
// kStderrBlockLimit; returns false, writing nothing, while standard error
// is blocked, and false when it blocks now (it then counts as blocked).
// For what a sink must say outside itself; on the writer thread only.
bool SayOnStderr(std::string_view line);

// Platform pieces (log_sink_windows.cpp / log_sink_posix.cpp).
// Returns false when not all of `bytes` could be written (no standard
// error at all, or a write failed); what was written stays written. May
// block for as long as standard error does: only the writer thread, and
// the process's last moments, call it.
bool WriteToStderr(std::string_view bytes);
// Whether a write to standard error may stay blocked for good (a console,
// a pipe, anything but a file on disk).
bool StderrMayStayBlocked();
LocalTime Now();
// Ends the process at once with `status`, nothing flushed.
[[noreturn]] void EndProcess(int status);

}  // namespace quorvel::log

#define QV_LOG_HERE ::quorvel::log::Location{::quorvel::log::BaseName(__FILE__), __LINE__}
#define QV_LOG(message) ::quorvel::log::Write(QV_LOG_HERE, (message))
#define QV_FATAL(message) ::quorvel::log::Fatal(QV_LOG_HERE, (message))
