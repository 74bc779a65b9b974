// The daemon's shared state. `cmd` and `proxyOn` are read and written only
// while `lock` is held; `lock` is the one lock the control operations share
// (the logger has its own). `server` has a lock of its own.
#pragma once

#include <memory>
#include <mutex>

namespace quorvel {

namespace http {
class Server;
}
struct ChildRecord;  // xray.h

// Whether the daemon stops. Stop sets it before it waits for `lock`, so a
// handler still queued for `lock` sees it once it gets there and changes
// nothing; it is never cleared.
class StopMark {
 public:
  // Waits for a hold from HoldUnset to end, then marks: what the hold
  // covered (a launch and its log line) comes wholly before the mark.
  void Set();
  bool IsSet() const;

  // Keeps the mark unset while the returned lock owns it, so that no stop
  // marks itself between the check and the end of what the hold covers.
  // Owns nothing when the mark is already set. Taken while `lock` is held,
  // never the other way round (Set runs without `lock`).
  std::unique_lock<std::mutex> HoldUnset();

  // Tests only: a process never stops twice.
  void ClearForTesting();

 private:
  mutable std::mutex m_;
  bool set_ = false;
};

struct DaemonState {
  std::mutex lock;
  // Guards `server` alone, and is held only to store or read it, never
  // while waiting on anything: Stop reads it without waiting for `lock`,
  // which a control request may hold for as long as its commands run.
  std::mutex serverLock;
  // Stored by the server task, read by Stop; never reset.
  std::shared_ptr<http::Server> server;
  // The proxy core launched last, or none.
  std::shared_ptr<ChildRecord> cmd;
  // Whether this process has turned the system proxy on; false at start
  // whatever the registry holds.
  bool proxyOn = false;
  // Once set, no core is launched and the system proxy is not switched:
  // those handlers answer 503 "daemon is stopping". Not under `lock`.
  StopMark stopping;
};

inline constexpr int xrayPort = 7890;

// The one instance, made on first use and never destroyed: threads may
// still use it while the process exits.
DaemonState& State();

}  // namespace quorvel
