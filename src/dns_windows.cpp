#include "proxy_windows.h"

namespace quorvel {

void ClearDNSCache() {
  // A missing or failing ipconfig is not worth failing the switch for: a
  // stale cache only delays name changes.
  (void)run("ipconfig", {"/flushdns"});
}

}  // namespace quorvel
