#include <windows.h>

#include "child.h"
#include "cmdline.h"
#include "handle_windows.h"
#include "process_windows.h"
#include "syserror.h"
#include "wide_windows.h"

namespace quorvel {

struct ProcessHandle {
  ScopedKernelHandle handle;
};

void ProcessHandleDeleter::operator()(ProcessHandle* p) const { delete p; }

namespace {

// Under Wine, a new process whose Unix side dies before its start-up is
// done fails CreateProcessW with ERROR_INTERNAL_ERROR ("Internal error.": the
// process ended with status 0 before it was ready). Seen once in 527 starts
// of a soak run under load, never in 1,500 starts in a row of the same
// launch; a kill of the new process would read differently (it carries the
// killer's exit code). Such a process never ran its program and the failed
// call leaves no handle to it, so the launch is simply made again, at most
// twice more.
constexpr int kLaunchAttempts = 3;

// The daemon's own standard handle, or the null device opened for the
// direction of the stream (kept open in `keep` until the child has started).
HANDLE StdHandleFor(StdSource source, DWORD which, ScopedKernelHandle& keep) {
  if (source == StdSource::kNullDevice) {
    keep = OpenNullDevice(which != STD_INPUT_HANDLE);
    return keep.get();
  }
  HANDLE h = ::GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

Error LaunchChild(ChildRecord& c) {
  ScopedKernelHandle null_devices[3];
  LaunchSpec spec;
  spec.application = WideFromUtf8(c.path);
  spec.command_line = WideFromUtf8(JoinCommandLine(c.args));
  spec.working_dir = WideFromUtf8(c.dir);
  spec.std_input = StdHandleFor(c.std_input, STD_INPUT_HANDLE, null_devices[0]);
  spec.std_output = StdHandleFor(c.std_output, STD_OUTPUT_HANDLE, null_devices[1]);
  spec.std_error = StdHandleFor(c.std_error, STD_ERROR_HANDLE, null_devices[2]);
  spec.hide_window = c.sys_proc_attr.hide_window;
  spec.in_daemon_job = true;
  auto launched = LaunchProcess(spec);
  const std::string died_starting = SystemErrorText(ERROR_INTERNAL_ERROR);
  for (int attempt = 1; !launched && attempt < kLaunchAttempts && launched.error_text() == died_starting; ++attempt)
    launched = LaunchProcess(spec);
  if (!launched) return launched.failure();
  c.pid = static_cast<int>(launched->pid);
  c.process.reset(new ProcessHandle{std::move(launched->process)});
  c.outside_job = std::move(launched->outside_job);
  return {};
}

void TerminateChild(const ProcessHandle& p, unsigned exit_code) {
  // Fails harmlessly (access denied) once the process has ended; the
  // handle is still ours, so the id cannot have been given to another.
  ::TerminateProcess(p.handle.get(), exit_code);
}

void WaitForChild(const ProcessHandle& p) {
  // Unbounded on purpose: a core runs for as long as the user keeps it,
  // and this wait is how its end is noticed. It holds no lock.
  ::WaitForSingleObject(p.handle.get(), INFINITE);
}

}  // namespace quorvel
