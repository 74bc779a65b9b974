/*
 * Every StopMark method takes m_, so Set waits out any hold that HoldUnset handed back.
 */
#include "state.h"

namespace quorvel {

void StopMark::Set() {
  std::lock_guard<std::mutex> hold(m_);
  set_ = true;
}

bool StopMark::IsSet() const {
  std::lock_guard<std::mutex> hold(m_);
  return set_;
}

std::unique_lock<std::mutex> StopMark::HoldUnset() {
  std::unique_lock<std::mutex> hold(m_);
  // Released when the mark is already set, so the caller sees owns_lock() false and proceeds as
  // stopped.
  if (set_) hold.unlock();
  return hold;
}

void StopMark::ClearForTesting() {
  std::lock_guard<std::mutex> hold(m_);
  set_ = false;
}

DaemonState& State() {
  static auto* state = new DaemonState;
  return *state;
}

}  // namespace quorvel
