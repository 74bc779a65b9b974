// The request log's line for paths that try to break it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_writer.h"
#include "log.h"
#include "log_budget.h"
#include "request_log.h"

namespace quorvel {
namespace {

TEST(RequestLog, PathsAreEscapedSoNoLineCanBeForged) {
  struct Case {
    std::string path, logged;
  } cases[] = {
      {"/api/health", "/api/health"},
      {"/a b/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "/a b/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"},
      {"/x\n2026/01/01 00:00:00 main.cpp:1: forged", "/x\\x0a2026/01/01 00:00:00 main.cpp:1: forged"},
      {"/x\r\n", "/x\\x0d\\x0a"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"/\x1b[2J\x1b]0;title\x07", "/\\x1b[2J\\x1b]0;title\\x07"},
      {"/tab\there/del\x7f", "/tab\\x09here/del\\x7f"},
      // C1 controls as characters (a terminal may take U+009B for CSI) and
      // as bare bytes, which are not UTF-8 either.
      {"/\xc2\x9b" "31m/\xc2\x85", "/\\u009b31m/\\u0085"},
      {"/\x9b" "31m/\xff\xc3", "/\\x9b31m/\\xff\\xc3"},
      {"/ls\xe2\x80\xa8ps\xe2\x80\xa9", "/ls\\u2028ps\\u2029"},
      // The escape character itself, so that "\x0a" in a path stays apart
      // from an escaped line feed.
      {"/a\\x0a\\", "/a\\\\x0a\\\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.path), c.logged) << c.logged;

  static std::vector<std::string> lines;
  lines.clear();
  log::SetSinkForTesting([](std::string_view line) { lines.emplace_back(line); });
  http::Handler logged = Logger([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
  testing::RecordingWriter w;
  http::Request r = testing::MakeRequest("GET", "/x\n2026/01/01 00:00:00 main.cpp:1: forged\x1b[0m");
  logged(w, r);
  log::SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_NE(line.find("] GET /x\\x0a2026/01/01 00:00:00 main.cpp:1: forged\\x1b[0m from 127.0.0.1:50000 in "),
            std::string::npos)
      << line;
  EXPECT_EQ(r.path, "/x\n2026/01/01 00:00:00 main.cpp:1: forged\x1b[0m") << "the request itself is untouched";
}

// A handler that throws is answered 500 by the HTTP layer: its line says
// [500], and the fault still reaches the layer.
TEST(RequestLog, AHandlerThatThrowsIsLoggedAs500) {
  static std::vector<std::string> lines;
  lines.clear();
  log::SetSinkForTesting([](std::string_view line) { lines.emplace_back(line); });
  http::Handler logged = Logger([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(201);
    throw std::runtime_error("handler fault");
  });
  testing::RecordingWriter w;
  http::Request r = testing::MakeRequest("POST", "/api/start");
  EXPECT_THROW(logged(w, r), std::runtime_error);
  log::SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[500] POST /api/start from 127.0.0.1:50000 in "), std::string::npos) << lines[0];
}

// An outsider's line in the log file shows the method and the path cut
// to their first bytes as written, never inside an escape or a character,
// and then their length; a short one is left whole.
TEST(RequestLog, TheBriefLineCutsTheMethodAndThePathAsWritten) {
  struct Case {
    const char* what;
    std::string method, path, logged;
  } cases[] = {
      {"short", "GET", "/api/x", "[404] GET /api/x from 127.0.0.1:1 in 5µs"},
      {"plain", "GET", "/" + std::string(8191, 'a'),
       "[404] GET /" + std::string(199, 'a') + "... (8192 bytes) from 127.0.0.1:1 in 5µs"},
      // 4 bytes each as written: 50 of them, not a part of the 51st.
      {"raw 0xff", "GET", std::string(3000, '\xff'),
       "[404] GET " + [] { std::string e; for (int i = 0; i < 50; ++i) e += "\\xff"; return e; }() +
           "... (3000 bytes) from 127.0.0.1:1 in 5µs"},
      // 6 bytes each: 33 of them (198 bytes).
      {"C1", "GET", [] { std::string p; for (int i = 0; i < 1000; ++i) p += "\xc2\x85"; return p; }(),
       "[404] GET " + [] { std::string e; for (int i = 0; i < 33; ++i) e += "\\u0085"; return e; }() +
           "... (2000 bytes) from 127.0.0.1:1 in 5µs"},
      // 3 bytes each, kept as they are: 66 of them (198 bytes).
      {"UTF-8", "GET", [] { std::string p; for (int i = 0; i < 100; ++i) p += "\xe2\x82\xac"; return p; }(),
       "[404] GET " + [] { std::string e; for (int i = 0; i < 66; ++i) e += "\xe2\x82\xac"; return e; }() +
           "... (300 bytes) from 127.0.0.1:1 in 5µs"},
      {"long method", std::string(8192, 'M'), "/",
       "[404] " + std::string(32, 'M') + "... (8192 bytes) / from 127.0.0.1:1 in 5µs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestLine(404, c.method, c.path, "127.0.0.1:1", "5µs", true), c.logged) << c.what;
    EXPECT_EQ(RequestLine(404, c.method, c.path, "127.0.0.1:1", "5µs", false),
              "[404] " + c.method + " " + LogSafe(c.path) + " from 127.0.0.1:1 in 5µs")
        << c.what << ": the full line";
  }
}

// What a flood without the token costs the log file, by the kind of
// target it sends, for 150 seconds at a thousand lines a second: at most
// the budget's bytes in each window, so at most twice that in any minute,
// and every minute of the flood leaves its summary. The budget runs on a
// clock of the test's, the lines are the ones the file would get.
TEST(RequestLog, AFloodCostsTheFileAtMostItsBudgetOfBytesWhateverItSends) {
  using Clock = log::OutsiderBudget::Clock;
  const std::string kPeer = "127.0.0.1:40000";
  const log::Location kRequestLog{"request_log.cpp", 83}, kListener{"http_listener.cpp", 135};
  struct Case {
    const char* what;
    std::string method, path;
    bool accept_error = false;  // a line of the listener's, for a connection not accepted
  } cases[] = {
      {"plain", "GET", "/api/" + std::string(8 * 1024, 'f')},
      {"raw 0xff", "GET", "/api/" + std::string(8 * 1024, '\xff')},
      {"C1", "GET", "/api/" + [] { std::string p; for (int i = 0; i < 4096; ++i) p += "\xc2\x85"; return p; }()},
      // The layer decodes %ff before the request log sees the path.
      {"%ff", "GET", "/api/" + std::string(8 * 1024 / 3, '\xff')},
      {"long method", std::string(8 * 1024, 'M'), "/api/" + std::string(8 * 1024, '\xff')},
      {"resets before the accept", "", "", true},
  };
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  const log::LocalTime wall{2026, 12, 18, 1, 2, 3};
  constexpr int kSeconds = 150, kPerSecond = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::OutsiderBudget budget(log::kOutsiderBytesPerWindow, log::kOutsiderSummaryBytes, log::kOutsiderWindow);
    std::map<int, std::size_t> bytes_in_minute;  // by the minute of the flood
    std::map<int, int> summaries_in_minute;
    std::size_t longest = 0;
    std::optional<Clock::time_point> summary_due;
    int counting_since = 0;  // the minute whose lines the pending summary tells
    const auto summarize = [&](Clock::time_point at) {
      const std::string line = log::FormatLine(
          wall, log::Location{"log.cpp", 270},
          budget.TakeSummary(log::kOutsiderSummaryBytes - log::FormattedSize(log::Location{"log.cpp", 270}, "")));
      const int minute = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(at - t0).count() / 60);
      bytes_in_minute[minute] += line.size();
      ++summaries_in_minute[counting_since];
      EXPECT_LE(line.size(), log::kOutsiderSummaryBytes) << line;
    };
    // Every line of the flood is the same: made once.
    const std::string line =
        c.accept_error
            ? log::FormatLine(wall, kListener, "http: Accept error: An existing connection was forcibly closed "
                                               "by the remote host.; retrying in 1s")
            : log::FormatLine(wall, kRequestLog, RequestLine(404, c.method, c.path, kPeer, "56.5µs", true));
    ASSERT_EQ(line.size(), log::FormattedSize(c.accept_error ? kListener : kRequestLog,
                                              std::string_view(line).substr(line.find(": ", 20) + 2)));
    for (int i = 0; i < kSeconds * kPerSecond; ++i) {
      const Clock::time_point now = t0 + std::chrono::milliseconds(i);
      if (summary_due && now >= *summary_due) {
        summarize(*summary_due);
        summary_due.reset();
      }
      const auto verdict = budget.Take(c.accept_error ? "" : kPeer, line.size(), now, wall);
      if (verdict.what == log::OutsiderBudget::Verdict::kWrite) {
        bytes_in_minute[i / 1000 / 60] += line.size();
        longest = std::max(longest, line.size());
      } else if (verdict.what == log::OutsiderBudget::Verdict::kCountFirst) {
        summary_due = verdict.summary_due;
        counting_since = i / 1000 / 60;
      }
    }
    if (summary_due) summarize(t0 + std::chrono::seconds(kSeconds));  // at the exit
    EXPECT_LE(longest, 450u);
    std::size_t total = 0;
    for (int minute = 0; minute * 60 < kSeconds; ++minute) {
      SCOPED_TRACE("minute " + std::to_string(minute));
      EXPECT_LE(bytes_in_minute[minute], 14u * 1024);
      EXPECT_GE(summaries_in_minute[minute], 1) << "the flood is not on record";
      total += bytes_in_minute[minute];
    }
    EXPECT_LE(total, 14u * 1024 * kSeconds / 60) << "more than 14 KiB a minute";
    EXPECT_GT(total, 0u);
  }
}

// Through the logger: while the lines go to a sink (the log file), an
// outsider's line is the brief one and the budget holds, whatever the
// flood's bytes; the daemon's own line after it is kept.
TEST(RequestLog, AnOutsidersLineInTheFileIsBriefAndWithinTheBudget) {
  static std::mutex mu;
  static std::vector<std::string> lines;
  log::SetSink([](std::string_view line, const log::LostLines&, log::LineKind) {
    std::lock_guard<std::mutex> hold(mu);
    lines.emplace_back(line);
  });
  http::Handler logged =
      Logger([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); }, [](const http::Request&) { return false; });
  for (int i = 0; i < 300; ++i) {
    testing::RecordingWriter w;
    http::Request r = testing::MakeRequest("GET", "/api/" + std::string(8 * 1024, '\xff'));
    logged(w, r);
  }
  QV_LOG("own line");
  ASSERT_TRUE(log::Flush(std::chrono::seconds(10)));
  log::SetSink(nullptr);
  std::lock_guard<std::mutex> hold(mu);
  std::size_t outsiders = 0, count = 0;
  for (const std::string& line : lines) {
    if (line.find("] GET /api/") == std::string::npos) continue;
    ++count;
    outsiders += line.size();
    EXPECT_NE(line.find("... (8197 bytes) from 127.0.0.1:50000 in "), std::string::npos) << line;
  }
  EXPECT_GT(count, 0u);
  EXPECT_LE(outsiders, log::kOutsiderBytesPerWindow - log::kOutsiderSummaryBytes);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("own line"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace quorvel
