// The system proxy switch endpoints: /api/proxy/enable, /api/proxy/disable
// and /api/proxy/status.
#pragma once

#include "http.h"

namespace quorvel {

void enableProxyHandler(http::ResponseWriter& w, http::Request& r);
void disableProxyHandler(http::ResponseWriter& w, http::Request& r);
void proxyStatusHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace quorvel
