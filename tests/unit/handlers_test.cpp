// The handler chain without sockets: request log -> route table -> guard.
#include <gtest/gtest.h>

#include <regex>

#include "auth.h"
#include "fake_writer.h"
#include "log.h"
#include "reply.h"
#include "request_log.h"
#include "router.h"

namespace quorvel {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

// The valid access token in every guard and token case; the Token test checks it passes
// IsTokenForm.
const std::string kToken = "q0PQmXz9ZyBvZrmy4t4yRAdvpxLsy7Mbm7rRrAP6Yoc=";

// writeError drops Content-Length, replaces Content-Type with plain text, adds nosniff, appends a
// newline to the message and leaves unrelated headers such as X-Other alone.
TEST(Replies, WriteErrorForm) {
  RecordingWriter w;
  w.header.Set("Content-Length", "99");
  w.header.Set("Content-Type", "application/json");
  w.header.Set("X-Other", "stays");
  writeError(w, "invalid json", 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "invalid json\n");
  EXPECT_FALSE(w.header.Has("Content-Length"));
  // Looked up by a lower-case name, so header lookup ignores case.
  EXPECT_EQ(w.header.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header.Get("X-Other"), "stays");
}

// writeJSON replaces an earlier Content-Type. The keys come out as "http" then "service", not in
// insertion order. The 29 bytes are the 28-character object plus the trailing newline.
TEST(Replies, WriteJsonForm) {
  RecordingWriter w;
  w.header.Set("Content-Type", "text/html");
  writeJSON(w, json::Value::Map({{"service", true}, {"http", true}}));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"http\":true,\"service\":true}\n");
  EXPECT_EQ(w.body.size(), 29u);
}

// For each header set, the guard and waitingHandlerRule must agree. Only the first X-Token value
// counts, the header name's case does not, and the value must match exactly.
TEST(Guard, AdmitsOnlyTheFirstExactTokenAndTheThreadRuleAgrees) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool admitted;
    const char* what;
  } cases[] = {
      {{{"X-Token", kToken}}, true, "exact"},
      {{{"x-token", kToken}}, true, "lower-case name"},
      {{{"X-TOKEN", kToken}}, true, "upper-case name"},
      {{}, false, "absent"},
      {{{"X-Token", ""}}, false, "empty"},
      {{{"X-Token", kToken.substr(0, 43)}}, false, "one character short"},
      {{{"X-Token", kToken + "A"}}, false, "one character more"},
      {{{"X-Token", "Q" + kToken.substr(1)}}, false, "case of one letter"},
      {{{"X-Token", kToken.substr(0, 43) + "A"}}, false, "last character changed"},
      {{{"X-Token", "wrong"}, {"X-Token", kToken}}, false, "first wrong, second right"},
      {{{"X-Token", kToken}, {"X-Token", "wrong"}}, true, "first right, second wrong"},
      {{{"Authorization", kToken}}, false, "another header"},
  };
  // The thread rule: a worker exactly for a waiting path the guard admits.
  auto may_block = waitingHandlerRule({"/api/start", "/api/stop"}, kToken);
  // A fresh guarded handler per case, so calls counts only that case's admission.
  for (const auto& c : cases) {
    int calls = 0;
    http::Handler guarded = auth([&](http::ResponseWriter& w, http::Request&) {
      ++calls;
      w.Write("ok");
    }, kToken);
    RecordingWriter w;
    http::Request r = MakeRequest("GET", "/api/health");
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    // /api/health is not in the waiting list, so the rule is false whatever the token.
    EXPECT_FALSE(may_block(r)) << c.what << " (a path that never waits)";
    http::Request waiting = r;
    waiting.path = "/api/stop";
    EXPECT_EQ(may_block(waiting), c.admitted) << c.what << " (a waiting path)";
    // A trailing slash already fails, so listed paths are matched exactly.
    waiting.path = "/api/stop/";
    EXPECT_FALSE(may_block(waiting)) << c.what << " (another path)";
    guarded(w, r);
    EXPECT_EQ(calls, c.admitted ? 1 : 0) << c.what;
    if (c.admitted) {
      EXPECT_EQ(w.body, "ok") << c.what;
    } else {
      // A refusal uses writeError's form: status 401, "unauthorized" plus a newline, plain-text
      // type and nosniff.
      EXPECT_EQ(w.status, 401) << c.what;
      EXPECT_EQ(w.body, "unauthorized\n") << c.what;
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.what;
      EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff") << c.what;
    }
  }
}

TEST(Token, FormAndSource) {
  // The token form is 43 characters from the shown alphabet followed by one "=", so 44 characters
  // in all.
  EXPECT_TRUE(IsTokenForm(kToken));
  EXPECT_FALSE(IsTokenForm(kToken.substr(0, 43) + "A"));
  EXPECT_FALSE(IsTokenForm("*" + kToken.substr(1)));
  EXPECT_FALSE(IsTokenForm(kToken + "="));
  EXPECT_FALSE(IsTokenForm(""));
  // The last of the 43 characters carries 2 bits beyond the 32 bytes; only
  // the characters that leave them zero decode strictly.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Tries all 64 characters in the last position. 43 characters carry 43 × 6 = 258 bits against
  // 256, so 2 bits must be zero, and 64 / 4 = 16 characters pass.
  std::string accepted;
  for (char c : alphabet)
    if (IsTokenForm(kToken.substr(0, 42) + c + "=")) accepted += c;
  EXPECT_EQ(accepted, "AEIMQUYcgkosw048");

  using FileContent = ErrorOr<std::optional<std::string>>;
  const std::string file = "C:\\daemon\\token";
  // The environment wins when set and not empty.
  auto env = ChooseAccessToken(kToken, FileContent(std::string("other")), file);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, kToken);
  // Else the file, trimmed.
  auto from_file = ChooseAccessToken(std::string(), FileContent("  " + kToken + "\r\n"), file);
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(*from_file, kToken);
  // The environment wins over a file that cannot be read, too.
  EXPECT_TRUE(ChooseAccessToken(kToken, FileContent(Failure{"open x: denied"}), file).ok());

  // With neither source present, the error names the variable and the file path and says "not
  // found".
  auto missing = ChooseAccessToken(std::nullopt, FileContent(std::nullopt), file);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_text().find("not found"), std::string::npos);
  EXPECT_NE(missing.error_text().find("QUORVEL_VPN_TOKEN"), std::string::npos);
  EXPECT_NE(missing.error_text().find(file), std::string::npos);

  // A file that is there but cannot be read says why, not "not found".
  for (const std::string& why : {"open " + file + ": Access is denied.",
                                "read " + file + ": larger than 4096 bytes"}) {
    // A file read failure is quoted whole inside a fixed sentence that also names both places
    // searched.
    auto unreadable = ChooseAccessToken(std::nullopt, FileContent(Failure{why}), file);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error_text(),
              "cannot read the access token: " + why +
                  " (it is looked for in environment variable QUORVEL_VPN_TOKEN, then in the file " +
                  file + ")");
  }

  // A malformed value from either source is rejected without echoing it; only the file path
  // appears.
  const std::string bad = "bad-token-value";
  auto malformed = ChooseAccessToken(std::nullopt, FileContent(bad), file);
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error_text().find(file), std::string::npos);
  EXPECT_EQ(malformed.error_text().find(bad), std::string::npos) << "the value must not be shown";
  auto malformed_env = ChooseAccessToken(bad, FileContent(std::nullopt), file);
  ASSERT_FALSE(malformed_env.ok());
  EXPECT_EQ(malformed_env.error_text().find(bad), std::string::npos);
}

// Registered paths match exactly and case-sensitively, for any method. A path that cleans to a
// registered one gets a 301 with the query kept; anything else gets a 404.
TEST(Router, ExactPathsRedirectsAndNotFound) {
  ServeMux mux;
  std::string seen;
  mux.Handle("/api/health", [&](http::ResponseWriter& w, http::Request& r) {
    seen = r.method;
    w.Write("health");
  });
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* location;
    const char* content_type;
    // The POST redirect row expects no Content-Type and no body, so the HTML body is written only
    // for some methods.
    const char* body;
  } cases[] = {
      {"GET", "/api/health", "", 200, "", "", "health"},
      {"DELETE", "/api/health", "verbose=1", 200, "", "", "health"},
      {"GET", "/api/health/", "", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/API/health", "", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api//health", "", 301, "/api/health", "text/html; charset=utf-8",
       "<a href=\"/api/health\">Moved Permanently</a>.\n"},
      // The HTTP layer sends no body for HEAD, only its length (GET's).
      {"HEAD", "/api/./health", "a=1", 301, "/api/health?a=1", "text/html; charset=utf-8",
       "<a href=\"/api/health?a=1\">Moved Permanently</a>.\n"},
      {"POST", "/api/x/../health", "", 301, "/api/health", "", ""},
      {"GET", "/a b//c", "", 301, "/a%20b/c", "text/html; charset=utf-8",
       "<a href=\"/a%20b/c\">Moved Permanently</a>.\n"},
      // What HTML gives a meaning to, in the path and in the query (which is
      // passed on as received): escaped in the body, never in Location.
      {"GET", "/x&'<\">//y", "q=&'<\">", 301, "/x&'%3C%22%3E/y?q=&'<\">",
       "text/html; charset=utf-8",
       "<a href=\"/x&amp;&#39;%3C%22%3E/y?q=&amp;&#39;&lt;&#34;&gt;\">Moved Permanently</a>.\n"},
  };
  // All rows share one mux; seen keeps the method of the last call that reached the handler.
  for (const auto& c : cases) {
    RecordingWriter w;
    http::Request r = MakeRequest(c.method, c.path, c.query);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.header.Get("Location"), c.location) << c.path;
    EXPECT_EQ(w.header.Get("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // DELETE is the last matching row, so a non-GET method did reach the handler.
  EXPECT_EQ(seen, "DELETE");
}

// The sink lambda has no capture and appends each logged line here.
std::vector<std::string> g_lines;

// Logger writes one line per request with the status the handler produced. A handler that writes
// nothing is logged as 200, and a bare WriteHeader(301) as 301.
TEST(RequestLog, OneLinePerRequestWithRecordedStatus) {
  log::SetSinkForTesting([](std::string_view line) { g_lines.emplace_back(line); });
  struct Case {
    http::Handler handler;
    const char* status;
  } cases[] = {
      {[](http::ResponseWriter& w, http::Request&) { w.Write("started"); }, "200"},
      {[](http::ResponseWriter&, http::Request&) {}, "200"},
      {[](http::ResponseWriter& w, http::Request&) { writeError(w, "boom", 500); }, "500"},
      {[](http::ResponseWriter& w, http::Request&) { w.WriteHeader(301); }, "301"},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    http::Handler logged = Logger(c.handler);
    RecordingWriter w;
    http::Request r = MakeRequest("POST", "/api/start", "x=1");
    logged(w, r);
    ASSERT_EQ(g_lines.size(), 1u);
    // Expects date, time, source file and line, the bracketed status, method, path without the
    // "x=1" query, remote address, and elapsed time in one of FormatDuration's units.
    std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} request_log\.cpp:\d+: \[)" +
                    std::string(c.status) +
                    R"(\] POST /api/start from 127\.0\.0\.1:50000 in [0-9.]+(ns|µs|ms|s)\n$)");
    EXPECT_TRUE(std::regex_match(g_lines[0], line)) << g_lines[0];
  }
  // Clears the sink so later tests stop appending to g_lines.
  log::SetSinkForTesting(nullptr);
}

}  // namespace
}  // namespace quorvel
