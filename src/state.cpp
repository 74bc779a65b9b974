#include "state.h"

namespace quorvel {

DaemonState& State() {
  static auto* state = new DaemonState;
  return *state;
}

}  // namespace quorvel
