// The daemon's logger. Every line is
//   YYYY/MM/DD HH:MM:SS file.cpp:LINE: message\n
// in local time, written with a single write under the logger's own lock,
// so lines from different threads never mix. The lines go to standard
// error, or to the sink set with SetSink (the daemon's log file when
// standard error is not there or refuses a write: log_file_windows.h).
#pragma once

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

void Write(Location where, std::string_view message);

// Writes the line and ends the process with exit status 1, without running
// static destructors (other threads may still be at work).
[[noreturn]] void Fatal(Location where, std::string_view message);

// Where whole lines go in place of standard error. A sink is called with
// the logger's lock held, one line at a time, so it needs no lock of its
// own; it must not log.
using Sink = void (*)(std::string_view line);

// Sends every later line to `sink`; nullptr sends them to standard error
// again. Set it before the first line that should reach it.
void SetSink(Sink sink);

// Called once, with the logger's lock held, by the first write to standard
// error that fails (while no sink is set); returns the sink that takes that
// line and every later one, or nullptr to keep trying standard error. Like
// a sink it must not log. Set it before the first line.
using StderrFailureHandler = Sink (*)();
void SetStderrFailureHandler(StderrFailureHandler handler);

// Overrides both standard error and the sink above; tests only. nullptr
// removes the override.
void SetSinkForTesting(Sink sink);

// Platform pieces (log_sink_windows.cpp / log_sink_posix.cpp).
// Returns false when not all of `bytes` could be written (no standard
// error at all, or a write failed); what was written stays written.
bool WriteToStderr(std::string_view bytes);
LocalTime Now();

// Ends the process at once with `status`: no static destructors, no DLL
// detach notifications. Other threads may still be at work (a request
// waiting for the lock, a waiter thread), and nothing is left to flush:
// log lines are written straight to the handle.
[[noreturn]] void ExitNow(int status);

}  // namespace quorvel::log

#define QV_LOG_HERE ::quorvel::log::Location{::quorvel::log::BaseName(__FILE__), __LINE__}
#define QV_LOG(message) ::quorvel::log::Write(QV_LOG_HERE, (message))
#define QV_FATAL(message) ::quorvel::log::Fatal(QV_LOG_HERE, (message))
