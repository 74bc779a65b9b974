#include "start_config.h"

namespace quorvel::fuzz {

// The daemon's file and process code exists for Windows only.
void CheckStartThroughConfig(std::string_view, const ErrorOr<std::string>&) {}

}  // namespace quorvel::fuzz
