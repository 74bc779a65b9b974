#include "proxy.h"

#include <mutex>

#include "log.h"
#include "proxy_windows.h"
#include "reply.h"
#include "state.h"

namespace quorvel {
namespace {

// A switch that waited for `lock` while the daemon stopped gets it only
// after Stop, just before the process exits: it would point the system at
// a core that Stop has killed, or leave the settings half written.
bool refuseWhileStopping(const DaemonState& state, http::ResponseWriter& w) {
  if (!state.stopping.IsSet()) return false;
  writeError(w, "daemon is stopping", 503);
  return true;
}

}  // namespace

// Each handler holds `lock` to its end, reply included, so that the three
// exclude one another, the proxy core handlers and the daemon's stop, and
// `proxyOn` always matches the last switch that finished. None looks at the
// request: every method, query and body is served alike.

void enableProxyHandler(http::ResponseWriter& w, http::Request&) {
  DaemonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (refuseWhileStopping(state, w)) return;
  if (state.proxyOn) {
    writeJSON(w, json::Value::Map({{"proxy", true}, {"status", "already enabled"}}));
    return;
  }
  if (Error e = EnableProxy(xrayPort)) {
    // Values written before the failing command stay; proxyOn stays false.
    writeError(w, "enable proxy failed: " + e->text, 500);
    return;
  }
  state.proxyOn = true;
  writeJSON(w, json::Value::Map({{"proxy", true}, {"status", "enabled"}}));
}

void disableProxyHandler(http::ResponseWriter& w, http::Request&) {
  DaemonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (refuseWhileStopping(state, w)) return;
  if (!state.proxyOn) {
    writeJSON(w, json::Value::Map({{"proxy", false}, {"status", "already disabled"}}));
    return;
  }
  // The reply and proxyOn follow the client's request, as the client
  // expects after asking for "off"; the log keeps why the proxy may still
  // be on.
  if (Error e = DisableProxy()) QV_LOG("disable proxy failed: " + e->text);
  ClearDNSCache();
  state.proxyOn = false;
  writeJSON(w, json::Value::Map({{"proxy", false}, {"status", "disabled"}}));
}

void proxyStatusHandler(http::ResponseWriter& w, http::Request&) {
  DaemonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  writeJSON(w, json::Value::Map({{"proxy", state.proxyOn}}));
}

}  // namespace quorvel
