// The /api/start handler from its body to the configuration file it
// writes, for the start_body target. The file code is Windows code, so the
// check runs in the Windows build's replay of the corpus
// (start_config_windows.cpp) and is empty in the Linux build
// (start_config_posix.cpp), where the target checks the reader alone.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace quorvel::fuzz {

// Runs the real start handler on `body` (without a core to launch) and
// checks: a body the reader takes (`link`) ends up in config.json byte for
// byte and the start fails only at the launch; any other gets 400 "invalid
// json" and leaves config.json as it was.
void CheckStartThroughConfig(std::string_view body, const ErrorOr<std::string>& link);

}  // namespace quorvel::fuzz
