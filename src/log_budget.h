// The outsiders' budget of the log file: request lines of clients without
// the access token are written at most `per_window` in a window; the rest
// are counted by peer and told by one summary line. A flood from a local
// program then costs the file a bounded share, whatever its rate, and
// cannot push the daemon's own lines or the token holder's out of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"
#include "sync.h"

namespace quorvel::log {

class OutsiderBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // How many peers the summary names; the others are counted together.
  static constexpr std::size_t kMaxNamedPeers = 8;

  OutsiderBudget(std::size_t per_window, Clock::duration window);

  struct Verdict {
    enum What { kWrite, kCount, kCountFirst } what;
    // For kCountFirst: when the summary is due (the window's end). The
    // caller arranges for TakeSummary then.
    Clock::time_point summary_due;
  };
  // Decides about one line of `peer` at `now` (`wall` is the local time,
  // for the summary). A window begins with the first line after the last
  // one ended; it does not end while a summary is pending, so that no
  // count is lost if the summary comes late.
  Verdict Take(std::string_view peer, Clock::time_point now, const LocalTime& wall);

  // The summary's message for the lines counted since the first of them,
  // and the count begins anew; empty when none was counted.
  std::string TakeSummary();

 private:
  const std::size_t per_window_;
  const Clock::duration window_;
  sync::Mutex mu_;
  // All under mu_.
  Clock::time_point window_end_{};
  std::size_t written_ = 0;
  std::uint64_t counted_ = 0;
  LocalTime since_{};
  std::vector<std::pair<std::string, std::uint64_t>> peers_;  // at most kMaxNamedPeers
  std::uint64_t other_peers_ = 0, other_lines_ = 0;
};

}  // namespace quorvel::log
