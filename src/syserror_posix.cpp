/*
 * Returns strerror's text for the code, read as an errno value.
 */
#include <cstring>

#include "syserror.h"

namespace quorvel {

std::string SystemErrorText(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

}  // namespace quorvel
