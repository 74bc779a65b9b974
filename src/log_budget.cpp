#include "log_budget.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace quorvel::log {

OutsiderBudget::OutsiderBudget(std::size_t bytes_per_window, std::size_t summary_bytes, Clock::duration window)
    : bytes_per_window_(bytes_per_window),
      summary_bytes_(std::min(summary_bytes, bytes_per_window)),
      window_(window) {}

OutsiderBudget::Verdict OutsiderBudget::Take(std::string_view peer, std::size_t bytes, Clock::time_point now,
                                             const LocalTime& wall) {
  std::lock_guard<sync::Mutex> hold(mu_);
  if (counted_ == 0 && now >= window_end_) {
    window_end_ = now + window_;
    written_ = 0;
  }
  if (counted_ == 0 && bytes <= bytes_per_window_ - summary_bytes_ - written_) {
    written_ += bytes;
    return {Verdict::kWrite, {}};
  }
  // The rest of the window is counted (whatever fits later), so the room
  // left over is no longer used: it cannot be spent in little pieces.
  written_ = bytes_per_window_ - summary_bytes_;
  const bool first = counted_ == 0;
  if (first) since_ = wall;
  ++counted_;
  if (peer.empty()) peer = kNoPeerName;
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

std::string OutsiderBudget::TakeSummary(std::size_t max_bytes) {
  std::lock_guard<sync::Mutex> hold(mu_);
  if (counted_ == 0) return {};
  std::stable_sort(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  char since[16];
  std::snprintf(since, sizeof since, "%02d:%02d:%02d", since_.hour, since_.minute, since_.second);
  std::string out = "Lines of clients without the token not written since " + std::string(since) + " (at most " +
                    std::to_string(bytes_per_window_) + " bytes of theirs a minute are written): " +
                    std::to_string(counted_) + ", from ";
  // The named peers as far as they fit, the rest with the others: the
  // summary stays within the share kept for it. A peer's name is an
  // address and a port (the layer's own text), far shorter than the share.
  std::uint64_t others = other_peers_, other_lines = other_lines_;
  const auto others_text = [&](std::uint64_t peers, std::uint64_t lines) {
    return " and at most " + std::to_string(peers) + " other peers (" + std::to_string(lines) + ")";
  };
  const std::size_t tail_room = others_text(counted_, counted_).size();
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    std::string named = (i > 0 ? ", " : "") + peers_[i].first + " (" + std::to_string(peers_[i].second) + ")";
    if (out.size() + named.size() + tail_room > max_bytes) {
      for (std::size_t j = i; j < peers_.size(); ++j) {
        ++others;
        other_lines += peers_[j].second;
      }
      break;
    }
    out += named;
  }
  if (other_lines > 0) out += others_text(others, other_lines);
  if (out.size() > max_bytes) out.resize(max_bytes);
  counted_ = 0;
  peers_.clear();
  other_peers_ = other_lines_ = 0;
  return out;
}

}  // namespace quorvel::log
