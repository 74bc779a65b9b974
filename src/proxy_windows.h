// The current user's system proxy (Internet Settings in the registry,
// written through the `reg` command), the WinINet refresh, the DNS flush,
// and the runner that starts those commands hidden. Implemented in
// proxy_windows.cpp and dns_windows.cpp; the header itself is portable.
//
// Nothing here takes `lock`: the callers (the proxy switch handlers) hold it
// throughout, so at most one command runs at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quorvel {

inline constexpr char kInternetSettingsKey[] =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A command that has not ended by then is terminated and reported as
// timed out, so that a hung `reg` cannot hold `lock` (and with it every
// control operation and the daemon's stop) forever.
inline constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::seconds(30);

// ProxyEnable 1, ProxyServer 127.0.0.1:<port>, ProxyOverride empty, in that
// order, then the WinINet refresh. The first failing command ends it and
// its runner error is returned unchanged; what was written stays.
Error EnableProxy(int port);

// ProxyEnable 0, ProxyOverride empty, then the refresh; ProxyServer stays.
// Fails like EnableProxy.
Error DisableProxy();

// Tells WinINet that the settings changed and to reload them. wininet.dll is
// loaded once, from the system folder only; when it or InternetSetOptionW is
// missing the refresh is skipped (logged once). Reports nothing.
void refreshSystemProxy();

// Runs `ipconfig /flushdns`; the outcome is dropped on purpose.
void ClearDNSCache();

// Runs the program found for the bare `name` (see exec_search.h) hidden,
// with the null device as standard input, output and error, in the daemon's
// job (so it ends if the daemon's process does), and waits for it at most
// `timeout`. No error when it ended with exit code 0; otherwise:
//   the search errors of FindProgram,
//   "refusing to run <path>: ..." when an account other than the trusted
//     ones could change the program found (see HoldTrustedProgram),
//   "fork/exec <path>: <system error text>" when it cannot be started,
//   "exit status <n>" for 1..65535, "exit status 0x<hex>" above,
//   "exec: \"<name>\": timed out after <duration>" (then it was terminated).
Error run(std::string_view name, const std::vector<std::string>& args,
          std::chrono::milliseconds timeout = kCommandTimeout);

}  // namespace quorvel
