// The request log's line for paths that try to break it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_writer.h"
#include "log.h"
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

}  // namespace
}  // namespace quorvel
