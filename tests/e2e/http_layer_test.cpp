// The HTTP layer of the real daemon under clients that stall or try to
// forge log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "support/harness.h"

namespace e2e {
namespace {

class HttpLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { WinePrefix::Use("http-layer"); }
  static void TearDownTestSuite() { WinePrefix::KillAll(); }
};

// A raw connection that sends and then just holds on.
class Held {
 public:
  explicit Held(const std::string& bytes) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(15555);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~Held() {
    if (fd_ >= 0) close(fd_);
  }
  Held(Held&& o) noexcept : fd_(o.fd_), ok_(o.ok_) { o.fd_ = -1; }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(HttpLayer, StalledStartBodiesNeverDelayHealth401Or404AndStopStaysPrompt) {
  Daemon d("http-stalled");
  d.Start();
  const std::string head = "POST /api/start HTTP/1.1\r\nHost: x\r\nX-Token: " + d.token() +
                           "\r\nContent-Length: 1000\r\n";
  // Plain bodies that stop after a byte, and ones that wait for 100-continue
  // and then stop (those hold a worker each, up to the pool's bound).
  std::vector<Held> held;
  for (int i = 0; i < 300; ++i) {
    held.emplace_back(head + (i % 5 == 4 ? "Expect: 100-continue\r\n\r\n" : "\r\n{"));
    ASSERT_TRUE(held.back().ok()) << i;
  }
  struct Case {
    const char* target;
    std::string token;
    int status;
  } cases[] = {
      {"/api/health", d.token(), 200},
      {"/api/status", "", 401},
      {"/api/start", "wrong", 401},
      {"/nowhere", "", 404},
      {"/api/health", d.token(), 200},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    Client client;
    // Bounded, so that a layer that never answers fails here instead of
    // hanging; the layer of old gave no answer at all.
    std::string got = client.SendRaw(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nX-Token: " +
                                         c.token + "\r\nConnection: close\r\n\r\n",
                                     10s);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.target << "\n" << got;
    // Generous for Wine on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.target;
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Interrupt(), 0);
  // The shutdown waits at most 5 s for the unfinished requests.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  EXPECT_TRUE(d.WaitForLog("HTTP server stopped."));
}

TEST_F(HttpLayer, ControlBytesInThePathCannotForgeALogLine) {
  Daemon d("http-log");
  d.Start();
  Response r = Call("GET", "/x%0A2026/01/01%2000:00:00%20main.cpp:1:%20forged%1B[31m", "");
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(d.WaitForLog("forged"));
  std::string log = d.Log();
  std::regex forged(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} request_log\.cpp:\d+: \[404\] GET )"
                    R"(/x\\x0a2026/01/01 00:00:00 main\.cpp:1: forged\\x1b\[31m from 127\.0\.0\.1:\d+ in \S+$)",
                    std::regex::multiline);
  EXPECT_TRUE(std::regex_search(log, forged)) << log;
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 main.cpp:1: forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(d.Interrupt(), 0);
}

}  // namespace
}  // namespace e2e
