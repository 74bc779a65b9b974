#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quorvel::log {
namespace {

std::mutex& Mutex() {
  // Never destroyed: threads may still log while the process exits.
  static auto* m = new std::mutex;
  return *m;
}

Sink g_sink = nullptr;                                // under Mutex()
Sink g_test_sink = nullptr;                           // under Mutex()
StderrFailureHandler g_on_stderr_failure = nullptr;  // under Mutex()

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

void Write(Location where, std::string_view message) {
  std::lock_guard<std::mutex> hold(Mutex());
  // The time is taken under the lock so that lines stand in time order.
  std::string line = FormatLine(Now(), where, message);
  if (g_test_sink) {
    g_test_sink(line);
  } else if (g_sink) {
    g_sink(line);
  } else if (!WriteToStderr(line) && g_on_stderr_failure) {
    // Asked once: from this line on, the failed one first, the lines go
    // where the handler says.
    g_sink = std::exchange(g_on_stderr_failure, nullptr)();
    if (g_sink) g_sink(line);
  }
}

void Fatal(Location where, std::string_view message) {
  Write(where, message);
  ExitNow(1);
}

void SetSink(Sink sink) {
  std::lock_guard<std::mutex> hold(Mutex());
  g_sink = sink;
}

void SetStderrFailureHandler(StderrFailureHandler handler) {
  std::lock_guard<std::mutex> hold(Mutex());
  g_on_stderr_failure = handler;
}

void SetSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> hold(Mutex());
  g_test_sink = sink;
}

}  // namespace quorvel::log
