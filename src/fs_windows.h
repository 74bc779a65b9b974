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

}  // namespace quorvel::fs
