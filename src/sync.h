// The mutex and condition variable of code whose every hand-off between
// threads counts (the logger's queue): Win32's own on Windows (see
// sync_windows.h for why), the standard ones elsewhere.
#pragma once

#ifdef _WIN32
#include "sync_windows.h"
#else
#include <condition_variable>
#include <mutex>

namespace quorvel::sync {
using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
}  // namespace quorvel::sync
#endif
