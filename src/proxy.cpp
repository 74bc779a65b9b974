#include "proxy.h"

#include "reply.h"

namespace quorvel {

void enableProxyHandler(http::ResponseWriter& w, http::Request&) { writeError(w, "not implemented", 501); }
void disableProxyHandler(http::ResponseWriter& w, http::Request&) { writeError(w, "not implemented", 501); }
void proxyStatusHandler(http::ResponseWriter& w, http::Request&) { writeError(w, "not implemented", 501); }

}  // namespace quorvel
