// The service host: runs the daemon's service object as a console program
// or under the Service Control Manager, and performs the service control
// verbs.
#pragma once

#include <string>

#include "error.h"
#include "service_mode.h"

namespace quorvel {

// The registration record.
struct ServiceConfig {
  std::string name;         // "QuorvelVPNDaemon"
  std::string display_name; // "Quorvel VPN Daemon"
  std::string description;  // "Quorvel VPN background service"
};

// How failure messages name the service: its display name, else its name.
inline const std::string& ServiceLabel(const ServiceConfig& config) {
  return config.display_name.empty() ? config.name : config.display_name;
}

// What the host drives. Prepare runs first and may fail (no usable access
// token); Start and Stop always succeed.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Error Prepare() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Service mode when the parent process is services.exe in session 0 (any
// session under Wine); console mode otherwise, and whenever the parent or
// the process list cannot be read. Call once, at process start.
RunMode DetectRunMode();

// Console mode: Prepare (a failure is the run's error), Start, wait for the
// first Ctrl+C or Ctrl+Break (later ones are swallowed), Stop.
Error RunConsole(ServiceProgram& program);

// Service mode: connects to the service dispatcher under `config.name` and
// returns once the service has reported SERVICE_STOPPED. The service
// reports START_PENDING, runs Prepare and Start, reports RUNNING (accepting
// stop and shutdown), and on stop or shutdown reports STOP_PENDING, runs
// Stop and reports STOPPED with exit codes 0. A failed Prepare is logged
// and reported as STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and
// service-specific code 1; the run itself still ends without error. The
// error returned is the failure to connect to the dispatcher (system error
// text). Call at most once per process.
Error RunService(ServiceProgram& program, const ServiceConfig& config);

// Performs the service control verb "install", "uninstall", "start", "stop"
// or "restart" (compared case-sensitively) against the local SCM. The
// error is the bare reason ("Unknown action X", "service X already
// exists", a system error text, ...); the caller puts
// "Failed to <verb> <service>: " in front.
Error RunVerb(const std::string& verb, const ServiceConfig& config);

}  // namespace quorvel
