#include "service_windows.h"

#include <windows.h>

#include "handle_windows.h"
#include "syserror.h"

namespace quorvel {
namespace {

// Set once before the handler is installed; the handler only signals it.
HANDLE g_interrupt = nullptr;

BOOL WINAPI ConsoleHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    // The first interrupt starts the stop; later ones are swallowed so they
    // neither stop twice nor end the process while Stop runs.
    ::SetEvent(g_interrupt);
    return TRUE;
  }
  // Closing the console, logoff and shutdown keep the system's handling:
  // the process ends at once.
  return FALSE;
}

}  // namespace

Error RunConsole(ServiceProgram& program) {
  if (Error e = program.Prepare()) return e;
  ScopedKernelHandle interrupt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!interrupt) return Fail(SystemErrorText(::GetLastError()));
  g_interrupt = interrupt.get();
  program.Start();
  if (!::SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return Fail(SystemErrorText(::GetLastError()));
  // Waiting for the user has no bound: serving until interrupted is the job.
  ::WaitForSingleObject(interrupt.get(), INFINITE);
  program.Stop();
  // The event stays alive (released only with the process): the handler may
  // still be called for a late interrupt.
  interrupt.release();
  return {};
}

}  // namespace quorvel
