#include "proxy_windows.h"

namespace quorvel {

void ClearDNSCache() {
  // A missing or failing ipconfig changes nothing for the caller: the proxy
  // is off either way, and a stale cache only delays name changes.
  (void)run("ipconfig", {"/flushdns"});
}

}  // namespace quorvel
