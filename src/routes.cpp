/*
 * Holds the daemon's fixed route table and turns any table into a mux. InstallRoutes takes each
 * row in turn: it copies the handler, wraps it in the token guard when the row asks, registers it
 * under its path, and collects the paths of waiting rows for the HTTP layer.
 */
#include "routes.h"

#include "auth.h"
#include "json.h"
#include "proxy.h"
#include "reply.h"
#include "xray.h"

namespace quorvel {
namespace {

// One row a route; docs/openapi.yaml names the same paths.
constexpr Route kRoutes[] = {
    {"/api/start", MethodRule::kPostOnly, true, true, startXray},
    {"/api/stop", MethodRule::kAny, true, true, stopXray},
    {"/api/status", MethodRule::kAny, true, true, statusXray},
    {"/api/health", MethodRule::kAny, true, false, health},
    {"/api/proxy/enable", MethodRule::kAny, true, true, enableProxyHandler},
    {"/api/proxy/disable", MethodRule::kAny, true, true, disableProxyHandler},
    {"/api/proxy/status", MethodRule::kAny, true, true, proxyStatusHandler},
};

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const Route> ControlRoutes() { return kRoutes; }

void health(http::ResponseWriter& w, http::Request&) {
  // The same every time, so built once.
  static const json::Value kHealthy = json::Value::Map({{"service", true}, {"http", true}});
  writeJSON(w, kHealthy);
}

InstalledRoutes InstallRoutes(std::span<const Route> routes, const std::string& access_token) {
  InstalledRoutes installed{std::make_shared<ServeMux>(), {}};
  for (const Route& route : routes) {
    http::Handler handler = route.handler;
    // The row's MethodRule is not applied here: a kPostOnly handler turns other methods away
    // itself.
    if (route.token_required) handler = auth(std::move(handler), access_token);
    installed.mux->Handle(std::string(route.path), std::move(handler));
    // A row with waits false, such as /api/health, is left out of this list and is answered on the
    // I/O thread.
    if (route.waits) installed.waiting.emplace_back(route.path);
  }
  return installed;
}

}  // namespace quorvel
