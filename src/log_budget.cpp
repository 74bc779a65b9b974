#include "log_budget.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace quorvel::log {

OutsiderBudget::OutsiderBudget(std::size_t per_window, Clock::duration window)
    : per_window_(per_window), window_(window) {}

OutsiderBudget::Verdict OutsiderBudget::Take(std::string_view peer, Clock::time_point now, const LocalTime& wall) {
  std::lock_guard<sync::Mutex> hold(mu_);
  if (counted_ == 0 && now >= window_end_) {
    window_end_ = now + window_;
    written_ = 0;
  }
  if (written_ < per_window_) {
    ++written_;
    return {Verdict::kWrite, {}};
  }
  const bool first = counted_ == 0;
  if (first) since_ = wall;
  ++counted_;
  auto named = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) { return p.first == peer; });
  if (named != peers_.end()) {
    ++named->second;
  } else if (peers_.size() < kMaxNamedPeers) {
    peers_.emplace_back(std::string(peer), 1);
  } else {
    // Peers past the named ones are not told apart (a client with a
    // connection per request has a new port each time): counted as one
    // line each, and as a peer each time, an upper bound.
    ++other_peers_;
    ++other_lines_;
  }
  return {first ? Verdict::kCountFirst : Verdict::kCount, window_end_};
}

std::string OutsiderBudget::TakeSummary() {
  std::lock_guard<sync::Mutex> hold(mu_);
  if (counted_ == 0) return {};
  std::stable_sort(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  char since[16];
  std::snprintf(since, sizeof since, "%02d:%02d:%02d", since_.hour, since_.minute, since_.second);
  std::string out = "Request lines without the token not written since " + std::string(since) + " (at most " +
                    std::to_string(per_window_) + " a minute are written): " + std::to_string(counted_) +
                    ", from ";
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    if (i > 0) out += ", ";
    out += peers_[i].first + " (" + std::to_string(peers_[i].second) + ")";
  }
  if (other_lines_ > 0)
    out += " and at most " + std::to_string(other_peers_) + " other peers (" + std::to_string(other_lines_) + ")";
  counted_ = 0;
  peers_.clear();
  other_peers_ = other_lines_ = 0;
  return out;
}

}  // namespace quorvel::log
