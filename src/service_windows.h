// The service host: runs the daemon's service object as a console program
// or under the Service Control Manager, and performs the service control
// verbs.
#pragma once

#include <string>

#include "error.h"

namespace quorvel {

// The registration record.
struct ServiceConfig {
  std::string name;         // "QuorvelVPNDaemon"
  std::string display_name; // "Quorvel VPN Daemon"
  std::string description;  // "Quorvel VPN background service"
};

// What the host drives. Prepare runs first and may fail (no usable access
// token); Start and Stop always succeed.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Error Prepare() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Console mode: Prepare (a failure is the run's error), Start, wait for the
// first Ctrl+C or Ctrl+Break (later ones are swallowed), Stop.
Error RunConsole(ServiceProgram& program);

}  // namespace quorvel
