// The outsiders' budget of the log file: the lines written on behalf of
// clients without the access token (and of connections that failed before
// they were accepted) take at most `bytes_per_window` bytes in a window,
// their summary included; the rest are counted by peer and told by one
// summary line. A flood from a local program then costs the file a bounded
// number of bytes, whatever its rate and whatever bytes it sends, and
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

  // `summary_bytes` of each window are kept for its summary line.
  OutsiderBudget(std::size_t bytes_per_window, std::size_t summary_bytes, Clock::duration window);

  struct Verdict {
    enum What { kWrite, kCount, kCountFirst } what;
    // For kCountFirst: when the summary is due (the window's end). The
    // caller arranges for TakeSummary then.
    Clock::time_point summary_due;
  };
  // Decides about one line of `peer` (empty: a connection not accepted)
  // that takes `bytes` in the file, at `now` (`wall` is the local time,
  // for the summary). A window begins with the first line after the last
  // one ended; it does not end while a summary is pending, so that no
  // count is lost if the summary comes late. Once a line has not fitted,
  // the rest of the window is counted, so the lines written stay the
  // first ones.
  Verdict Take(std::string_view peer, std::size_t bytes, Clock::time_point now, const LocalTime& wall);

  // The summary's message, at most `max_bytes` long, for the lines counted
  // since the first of them, and the count begins anew; empty when none
  // was counted.
  std::string TakeSummary(std::size_t max_bytes);

 private:
  const std::size_t bytes_per_window_, summary_bytes_;
  const Clock::duration window_;
  sync::Mutex mu_;
  // All under mu_.
  Clock::time_point window_end_{};
  std::size_t written_ = 0;  // bytes written in this window
  std::uint64_t counted_ = 0;
  LocalTime since_{};
  std::vector<std::pair<std::string, std::uint64_t>> peers_;  // at most kMaxNamedPeers
  std::uint64_t other_peers_ = 0, other_lines_ = 0;
};

// How the summary names the lines of connections that were never accepted.
constexpr char kNoPeerName[] = "connections not accepted";

}  // namespace quorvel::log
