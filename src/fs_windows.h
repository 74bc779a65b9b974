// The Windows side of fs.h that other Windows code shares.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "error.h"

namespace quorvel::fs {

// Reads `file` from its current position to the end, at most `limit`
// bytes. Fails with "read <path>: <system error text>" or "read <path>:
// larger than <limit> bytes".
ErrorOr<std::string> ReadAllFrom(HANDLE file, const std::string& path, std::size_t limit);

// Why writing at a path would land somewhere the daemon did not mean, or
// empty: SYSTEM writing through a link, or into a file that has another
// name, writes a file that whoever made the link chose. `info` is that of
// the entry itself, opened without following a reparse point. (Wine
// follows file links when it opens them, so only a table of `info`s shows
// every case.)
std::string WriteThroughRefusal(const BY_HANDLE_FILE_INFORMATION& info);

}  // namespace quorvel::fs
