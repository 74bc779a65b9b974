// The daemon's shared state. `server`, `cmd` and `proxyOn` are read and
// written only while `lock` is held; `lock` is the one lock the control
// operations share (the logger has its own).
#pragma once

#include <memory>
#include <mutex>

namespace quorvel {

namespace http {
class Server;
}
struct ChildRecord;  // xray.h

struct DaemonState {
  std::mutex lock;
  // Stored by the server task, read by Stop; never reset.
  std::shared_ptr<http::Server> server;
  // The proxy core launched last, or none.
  std::shared_ptr<ChildRecord> cmd;
  // Whether this process has turned the system proxy on; false at start
  // whatever the registry holds.
  bool proxyOn = false;
  // Set by Stop; after it no core is launched and the system proxy is not
  // switched: those handlers answer 503 "daemon is stopping".
  bool stopping = false;
};

inline constexpr int xrayPort = 7890;

// The one instance, made on first use and never destroyed: threads may
// still use it while the process exits.
DaemonState& State();

}  // namespace quorvel
