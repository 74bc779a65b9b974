// The proxy core supervisor: at most one xray.exe child, started,
// replaced, stopped and reported through the control API.
#pragma once

#include <string>

#include "http.h"

namespace quorvel {

// The child record of one launched core; shared by `cmd` and the core's
// waiter thread, and never reused.
struct ChildRecord;

// Route handlers for /api/start, /api/stop and /api/status.
void startXray(http::ResponseWriter& w, http::Request& r);
void stopXray(http::ResponseWriter& w, http::Request& r);
void statusXray(http::ResponseWriter& w, http::Request& r);

// Terminates the core at once with exit code 1; does not wait. A core that
// has already ended is left alone. Callers hold `lock`.
void killCore(ChildRecord& child);

// The daemon's base directory: the folder of its own program file, else the
// working directory, else empty.
std::string getBaseDir();

}  // namespace quorvel
