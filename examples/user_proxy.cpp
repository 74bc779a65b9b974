/*
 * Reads and writes the signed-in user's LAN proxy through WinINet's per-connection options, and
 * builds the settings that route traffic to the local core. Both directions pass the same three
 * options (flags, server, bypass) in one list. A write should be followed by
 * TellProgramsProxyChanged so that running programs reload.
 */
#include "user_proxy.h"

#include <wininet.h>

namespace {

// WinINet hands back its strings in memory the caller frees with GlobalFree.
std::wstring TakeString(LPWSTR s) {
  if (!s) return {};
  std::wstring out(s);
  ::GlobalFree(s);
  return out;
}

}  // namespace

std::optional<UserProxy> ReadUserProxy() {
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;  // the LAN connection
  list.dwOptionCount = 3;
  list.pOptions = options;
  DWORD size = sizeof list;
  if (!::InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return std::nullopt;
  UserProxy proxy;
  proxy.flags = options[0].Value.dwValue;
  proxy.server = TakeString(options[1].Value.pszValue);
  proxy.bypass = TakeString(options[2].Value.pszValue);
  return proxy;
}

bool WriteUserProxy(const UserProxy& proxy) {
  // Local copies give the writable buffers that `pszValue` needs, since `proxy` is const.
  std::wstring server = proxy.server, bypass = proxy.bypass;
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = proxy.flags;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = server.data();
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[2].Value.pszValue = bypass.data();
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;
  list.dwOptionCount = 3;
  list.pOptions = options;
  return ::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
}

bool TellProgramsProxyChanged() {
  // `&&` short-circuits, so REFRESH is never sent when SETTINGS_CHANGED fails.
  return ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0) &&
         ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

UserProxy CoreProxy(unsigned port) {
  UserProxy proxy;
  proxy.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
  proxy.server = L"127.0.0.1:" + std::to_wstring(port);
  proxy.bypass.clear();  // as the daemon leaves ProxyOverride
  return proxy;
}
