// The control API's route table: every path the daemon serves, with what
// it demands of a request and whether its handler may wait. main.cpp
// installs it as it is; tests/win/routes_test.cpp checks each row against
// what its handler does, and the contract test checks its paths against
// docs/openapi.yaml. docs/building.md lists what else a new route needs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "router.h"

namespace quorvel {

// Which methods a route serves. kAny: every method alike. kPostOnly: the
// handler answers any other method 405 "method not allowed", before it
// reads the body or waits for anything.
enum class MethodRule { kAny, kPostOnly };

struct Route {
  std::string_view path;
  MethodRule methods;
  // Behind the token guard (auth.h): without the right X-Token the handler
  // is never reached and the reply is 401 "unauthorized".
  bool token_required;
  // The handler may wait: on the daemon's lock, on a child it runs, or
  // for the request's body. A waiting handler runs on a worker; one that
  // does not is answered on the I/O thread that read it, so it must never
  // take the lock.
  bool waits;
  void (*handler)(http::ResponseWriter&, http::Request&);
};

// The table, in the order the mux tries it.
std::span<const Route> ControlRoutes();

// /api/health: the daemon is alive and the token is right.
void health(http::ResponseWriter& w, http::Request& r);

// `routes` installed in one mux, each handler behind the guard when its
// row asks for the token, and the paths of the rows that wait (the HTTP
// layer's rule for what may block is built from them: waitingHandlerRule).
struct InstalledRoutes {
  std::shared_ptr<ServeMux> mux;
  std::vector<std::string> waiting;
};
InstalledRoutes InstallRoutes(std::span<const Route> routes, const std::string& access_token);

}  // namespace quorvel
