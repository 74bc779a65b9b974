// The proxy core supervisor: at most one xray.exe child, started,
// replaced, stopped and reported through the control API.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "child.h"
#include "error.h"
#include "http.h"

namespace quorvel {

// The largest /api/start body read; a larger one gets 413. Core
// configurations with large rule sets run to tens of megabytes.
inline constexpr std::size_t kMaxStartBody = 64u << 20;

// Route handlers for /api/start, /api/stop and /api/status. Start writes
// <base>\xray\config.json (private, never through a link) and launches
// <base>\xray\xray.exe hidden with "-config <that file>", killing the core
// launched before; a core that another account could change is refused
// (500, see HoldTrustedProgram). Stop kills the core; status reports
// whether a core is held and its process id.
void startXray(http::ResponseWriter& w, http::Request& r);
void stopXray(http::ResponseWriter& w, http::Request& r);
void statusXray(http::ResponseWriter& w, http::Request& r);

// Terminates the core at once with exit code 1; does not wait. A core that
// has already ended is left alone. Callers hold `lock`.
void killCore(ChildRecord& child);

// How startXray starts the thread that waits for a new core: returns the
// reason when no thread can be had. Tests replace it to make that fail;
// nullptr restores the default (a detached std::thread).
using WaiterThreadStarter = Error (*)(std::function<void()> body);
void SetWaiterThreadStarterForTesting(WaiterThreadStarter starter);

// The daemon's base directory: the folder of its own program file, else the
// working directory, else empty.
std::string getBaseDir();

// Replaces whatever is at `path` (a file, read-only too, or an empty
// folder) with a file holding exactly `config`. Fails with the text of the
// first failing step: "open <path>: ...", "write ..." or "close ...".
Error writeConfig(const std::string& path, const std::string& config);

}  // namespace quorvel
