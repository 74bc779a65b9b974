// The daemon's own log file, for runs that have no standard error (a
// service always; a console run started with standard error closed): the
// log lines, as they are, appended to quorvel-daemon.log beside the
// executable. At the size bound the file is renamed to
// quorvel-daemon.log.1 (replacing an older one) and a new one is started,
// so the two together stay within about twice the bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "handle_windows.h"

namespace quorvel::log {

constexpr char kLogFileName[] = "quorvel-daemon.log";
constexpr std::uint64_t kLogFileRotateSize = 10 * 1024 * 1024;

// The rights the log file gets, as SDDL: full access for SYSTEM (the
// service's account) and Administrators, read for Users, nothing inherited
// from the folder ("P"). Nobody else can write, so nobody else can forge
// the daemon's lines. Users may read: a user who sees the service stop
// should be able to read why, and the lines hold nothing secret (the token
// is never logged; a request is logged by status, method, path, peer and
// duration only).
inline constexpr wchar_t kLogFileSecurity[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

// Whether standard error is a handle that lines can be written to: set,
// and naming an open object.
bool StderrUsable();

// Decides, once and before the first line, where the log lines go: to
// standard error as always when it is usable and this is no service run,
// else to the log file beside the executable (opened with the first line).
// When the executable's path cannot be read the lines stay where they were
// (dropped without a standard error).
void UseLogFileUnlessStderr(bool service_mode);

// One log file and its rotation. Not thread-safe: the logger calls it
// under its own lock.
class LogFile {
 public:
  // Nothing is opened before the first line. `rotate_size` is the bound in
  // bytes (kLogFileRotateSize for the daemon).
  LogFile(std::wstring path, std::uint64_t rotate_size);

  // Appends `line` whole with one write, first renaming a file that the
  // line would take past the bound (a line longer than the bound still
  // goes whole into an empty file). Returns false when the line was not
  // written. The first failure to open, secure, rename or write gives the
  // file up for the rest of the run: later lines are dropped at once, so a
  // broken file is never retried and never stops the caller.
  bool Append(std::string_view line);

  bool given_up() const { return given_up_; }

 private:
  bool Open();
  bool Rotate();
  bool GiveUp();

  std::wstring path_, rotated_path_;
  std::uint64_t rotate_size_;
  std::uint64_t size_ = 0;  // of the open file, as far as this process has written it
  ScopedKernelHandle file_;
  bool given_up_ = false;
};

}  // namespace quorvel::log
