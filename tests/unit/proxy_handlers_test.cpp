// The proxy switch handlers with the system side replaced: the commands
// are stand-ins defined here (the real ones are Windows-only), so that the
// handlers' decisions can be seen without a registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_writer.h"
#include "log.h"
#include "proxy.h"
#include "proxy_windows.h"
#include "state.h"

namespace quorvel {

namespace {
std::vector<std::string> g_calls;
Error g_disable_result;
// Log lines caught by the test sink, one entry per line.
std::vector<std::string> g_log;
}  // namespace

Error EnableProxy(int port) {
  g_calls.push_back("enable " + std::to_string(port));
  return {};
}
Error DisableProxy() {
  g_calls.push_back("disable");
  return g_disable_result;
}
void ClearDNSCache() { g_calls.push_back("flush"); }

namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

// Runs one handler on a fresh POST request and hands back the writer, so that status, headers and
// body can be checked.
RecordingWriter Call(void (*handler)(http::ResponseWriter&, http::Request&)) {
  http::Request r = MakeRequest("POST", "/api/proxy/x");
  RecordingWriter w;
  handler(w, r);
  return w;
}

class ProxyHandlers : public ::testing::Test {
 protected:
  // The globals outlive each test, so every test starts from no calls, no log lines and a disable
  // that succeeds.
  void SetUp() override {
    g_calls.clear();
    g_log.clear();
    g_disable_result.reset();
    log::SetSinkForTesting([](std::string_view line) { g_log.emplace_back(line); });
  }
  // State() is shared by all tests: clearing the stopping flag and proxyOn here keeps one test's
  // failure from leaking into the next.
  void TearDown() override {
    log::SetSinkForTesting(nullptr);
    State().stopping.ClearForTesting();
    State().proxyOn = false;
  }
};

// A switch that gets `lock` after Stop changes nothing, whatever the state.
TEST_F(ProxyHandlers, RefusedOnceTheDaemonIsStopping) {
  // Both starting states are tried, to show that the refusal does not depend on whether the proxy
  // is on.
  for (bool on : {false, true}) {
    State().proxyOn = on;
    State().stopping.Set();
    for (auto handler : {enableProxyHandler, disableProxyHandler}) {
      RecordingWriter w = Call(handler);
      EXPECT_EQ(w.status, 503) << "proxy on: " << on;
      EXPECT_EQ(w.body, "daemon is stopping\n");
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(g_calls, std::vector<std::string>{}) << "proxy on: " << on;
    EXPECT_EQ(State().proxyOn, on);
  }
  State().stopping.ClearForTesting();
  State().proxyOn = false;
  // Once the flag is cleared, the same handlers work: enable uses port 7890, and disable is
  // followed by a DNS cache flush.
  EXPECT_EQ(Call(enableProxyHandler).body, "{\"proxy\":true,\"status\":\"enabled\"}\n");
  EXPECT_EQ(Call(disableProxyHandler).body, "{\"proxy\":false,\"status\":\"disabled\"}\n");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"enable 7890", "disable", "flush"}));
  EXPECT_EQ(g_log, std::vector<std::string>{}) << "a disable that works logs nothing";
}

TEST_F(ProxyHandlers, FailingDisableAnswersDisabledAndLogsWhy) {
  State().proxyOn = true;
  // The disable fails, yet the handler still answers 200 "disabled", clears proxyOn, flushes the
  // cache and logs the error once.
  g_disable_result = Fail("exit status 5");
  RecordingWriter w = Call(disableProxyHandler);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"proxy\":false,\"status\":\"disabled\"}\n");
  EXPECT_FALSE(State().proxyOn);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"disable", "flush"}));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_NE(g_log[0].find(" proxy.cpp:"), std::string::npos) << g_log[0];
  EXPECT_NE(g_log[0].find(": disable proxy failed: exit status 5\n"), std::string::npos) << g_log[0];
}

}  // namespace
}  // namespace quorvel
