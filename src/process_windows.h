// Starting child processes with CreateProcessW, shared by the proxy core
// supervisor and the command runner, and the daemon's job object that binds
// their lives to the daemon's.
#pragma once

#include <windows.h>

#include <string>

#include "error.h"
#include "handle_windows.h"

namespace quorvel {

struct LaunchSpec {
  std::wstring application;   // full path; never searched for
  std::wstring command_line;  // built with JoinCommandLine
  std::wstring working_dir;   // empty: the daemon's own; fewer than MAX_PATH characters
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
  // Put the child in the daemon's job before it runs its first instruction:
  // it joins at creation (PROC_THREAD_ATTRIBUTE_JOB_LIST), and is created
  // suspended (CREATE_SUSPENDED on top of the flags above), assigned if it
  // did not join, and only then resumed.
  bool in_daemon_job = false;
};

struct Launched {
  ScopedKernelHandle process;
  DWORD pid = 0;
  // Set when the child was to join the daemon's job and did not: the job
  // could not be made ("create job object: ...", "set job limits: ...") or
  // the assignment failed ("assign to job: ..."). The child runs all the
  // same, outside the job, and will not end with the daemon.
  Error outside_job;
};

// Starts the child. On failure the text is the system error text of the
// failing call (callers put "fork/exec <path>: " in front); a failed job
// assignment is no failure (see Launched::outside_job).
ErrorOr<Launched> LaunchProcess(const LaunchSpec& spec);

// How a suspended child is put in the daemon's job: returns 0, or the
// system error code of the failure. Tests replace it to make assignments
// fail; nullptr restores AssignProcessToJobObject. Set it only while no
// launch runs.
using JobAssigner = DWORD (*)(HANDLE job, HANDLE process);
void SetJobAssignerForTesting(JobAssigner assigner);

// Whether children join the job at creation (true, the default) or only
// through the assignment after it. Tests turn it off to reach the
// assignment; set it only while no launch runs.
void SetJoinAtCreationForTesting(bool join);

// Every child is asked to load DLLs from the system folder first and none
// from a remote share (the process-creation mitigation policy); a system
// that refuses that gets children without it, and one log line. Tests make
// the refusal with `refusal` (a system error code to stand for it; nullptr
// lets the system answer), which also forgets an earlier refusal. Set it
// only while no launch runs.
void SetDllSearchPolicyRefusalForTesting(DWORD (*refusal)());

// Told of every attribute a child's creation is given (the handle list,
// the DLL search policy, the job list), with its value, once the attribute
// list holds it: Wine takes the policy and ignores it, so only this shows
// that children are asked for it. nullptr stops it; set it only while no
// launch runs.
using AttributeObserver = void (*)(DWORD_PTR attribute, const void* value, SIZE_T size);
void SetAttributeObserverForTesting(AttributeObserver observer);

// Opens the null device for reading or writing. The handle is not
// inheritable itself: LaunchProcess hands the child an inheritable copy.
ScopedKernelHandle OpenNullDevice(bool for_write);

}  // namespace quorvel
