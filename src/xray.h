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
// launched before; a folder that another account could change gets nothing
// written (500, see CheckProgramFolder), and a core that it could change,
// or one beside a file it could change, is refused (500, see
// HoldTrustedProgram). Stop kills the core; status reports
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

// For the service's start, before it serves: gives the core's folder beside
// the daemon the private list, handed down to what is in it, so that no
// other account can open the core (and block every start by holding it
// without sharing), its files or its configuration. Only a folder whose
// chain passes CheckProgramFolder; a missing one is left to the first
// start, which makes it private. What it could not do is logged.
void protectCoreFolder();

// The daemon's base directory: the folder of its own program file, else the
// working directory, else empty.
std::string getBaseDir();

// Replaces whatever is at `path` (a file, read-only too, or an empty
// folder) with a new file holding exactly `config` (fs::ReplaceWholeFile).
// Fails with the text of the first failing step: "open <path>: ...",
// "write ..." or "close ...".
Error writeConfig(const std::string& path, const std::string& config);

}  // namespace quorvel
