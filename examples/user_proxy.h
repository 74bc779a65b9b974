// The signed-in user's own system proxy, set from the UI's process through
// WinINet's per-connection options. In service mode the daemon's
// /api/proxy/enable switches LocalSystem's settings, not the user's: a UI
// whose user's programs should use the core calls these instead (see
// docs/integrators.md). Apart from the client because <wininet.h> and
// <winhttp.h> cannot share a translation unit.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

struct UserProxy {
  DWORD flags = 0;      // PROXY_TYPE_* of WinINet
  std::wstring server;  // "127.0.0.1:7890", or "" for none
  std::wstring bypass;  // names that go direct, such as "<local>"; or ""
};

// The settings of the user's LAN connection (the one most programs use;
// a dial-up or VPN connection named in Internet Options has its own), as
// the user running this process has them; nullopt, with GetLastError set,
// when WinINet cannot read them.
std::optional<UserProxy> ReadUserProxy();

// Writes `proxy` as the user's LAN settings. False, with GetLastError
// set, when WinINet refused.
bool WriteUserProxy(const UserProxy& proxy);

// Tells the running programs that read WinINet's settings to load them
// again (INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH);
// without it they keep the old ones until they restart. False, with
// GetLastError set, when WinINet refused (Wine's does, 12018): the settings
// written stay written.
bool TellProgramsProxyChanged();

// The settings that send the user's traffic to the core on
// 127.0.0.1:`port`, with no bypass list, as the daemon's route sets them.
UserProxy CoreProxy(unsigned port);
