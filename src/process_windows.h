// Starting child processes with CreateProcessW, shared by the proxy core
// supervisor and the command runner.
#pragma once

#include <windows.h>

#include <string>

#include "error.h"
#include "handle_windows.h"

namespace quorvel {

struct LaunchSpec {
  std::wstring application;   // full path; never searched for
  std::wstring command_line;  // built with JoinCommandLine
  std::wstring working_dir;   // empty: the daemon's own
  // Standard handles for the child; null where the child gets none. The
  // child inherits copies of these and no other handle of the daemon; a
  // handle that cannot be copied fails the launch.
  HANDLE std_input = nullptr;
  HANDLE std_output = nullptr;
  HANDLE std_error = nullptr;
  // Added to CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT.
  DWORD extra_creation_flags = 0;
  // STARTF_USESHOWWINDOW with SW_HIDE.
  bool hide_window = false;
};

struct Launched {
  ScopedKernelHandle process;
  DWORD pid = 0;
};

// Starts the child. On failure the text is the system error text of the
// failing call (callers put "fork/exec <path>: " in front).
ErrorOr<Launched> LaunchProcess(const LaunchSpec& spec);

// Opens the null device for reading or writing. The handle is not
// inheritable itself: LaunchProcess hands the child an inheritable copy.
ScopedKernelHandle OpenNullDevice(bool for_write);

}  // namespace quorvel
