// A child process of the daemon as the proxy core supervisor keeps it: a
// record of what the launch is given and, once launched, the process. The
// system calls are in child_windows.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace quorvel {

// The system's handle of a launched process.
struct ProcessHandle;
struct ProcessHandleDeleter {
  void operator()(ProcessHandle* p) const;
};

// Where one of the child's standard handles comes from.
enum class StdSource {
  kNullDevice,  // the null device
  kDaemon,      // the daemon's own handle; none where the daemon has none
};

// Attributes of the child's start that only Windows has.
struct SysProcAttr {
  bool hide_window = false;  // STARTF_USESHOWWINDOW with SW_HIDE
};

// Made for one launch and never reused.
struct ChildRecord {
  std::string path;               // the program, by its full path; never searched for
  std::vector<std::string> args;  // the command line's arguments, the program path first
  std::string dir;                // working folder
  StdSource std_input = StdSource::kNullDevice;
  StdSource std_output = StdSource::kDaemon;
  StdSource std_error = StdSource::kDaemon;
  SysProcAttr sys_proc_attr;

  // Set by a successful launch. The handle stays open as long as the record
  // lives, so a kill never reaches another process that got the same id.
  int pid = 0;
  std::unique_ptr<ProcessHandle, ProcessHandleDeleter> process;
  // Set by a successful launch whose process could not join the daemon's
  // job: why. That process runs, but will not end with the daemon.
  Error outside_job;
};

// Creates the process `c` describes; the command line is `c.args` quoted by
// the Windows rules. The process joins the daemon's job before it runs, so
// the system ends it when the daemon's process ends, however that ends; if
// it cannot join, it is started all the same and `c.outside_job` says why.
// On success sets `c.pid` and `c.process`. On failure returns the system
// error text of the failing call.
Error LaunchChild(ChildRecord& c);

// Terminates the process at once with `exit_code`; does not wait for it to
// end. Does nothing to a process that has already ended.
void TerminateChild(const ProcessHandle& p, unsigned exit_code);

// Blocks until the process has ended.
void WaitForChild(const ProcessHandle& p);

}  // namespace quorvel
