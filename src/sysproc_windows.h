// The Windows start attributes of the proxy core's process.
#pragma once

#include "child.h"

namespace quorvel {

// Gives `c` (not yet launched) the hidden-window attribute and nothing else:
// the core starts with SW_HIDE. It is not given CREATE_NO_WINDOW.
void applySysProcAttr(ChildRecord& c);

}  // namespace quorvel
