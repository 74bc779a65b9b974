// The HTTP layer of the real daemon under clients that stall, try to forge
// log lines, or keep it busy while it is stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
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

// What the clients of the load below share. A client ends once the daemon
// is gone (an error after the Ctrl+C), when told to, or at its bounds in
// time and count.
struct Load {
  std::string token;
  std::atomic<bool> interrupted{false};  // set just before the Ctrl+C
  std::atomic<bool> quit{false};
  std::atomic<int> answered{0};          // clients that have had a good reply
  std::atomic<int> ended{0};             // clients whose loop has ended
  std::mutex m;
  std::vector<std::string> faults;       // what went wrong before the Ctrl+C

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> hold(m);
    if (faults.size() < 20) faults.push_back(what);
  }
};

// A connection to the daemon whose every wait is bounded by 3 s.
int Connect() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // connect too
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15555);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads one reply framed by Content-Length; empty when
// the exchange failed or the reply has no Content-Length.
std::string Exchange(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return {};
  std::string got;
  std::size_t need = std::string::npos;
  while (got.size() < need) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      std::string head = got.substr(0, end + 2);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return {};
      need = end + 4 + std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
  }
  return got;
}

// Sends health checks back to back: on one keep-alive connection, or each
// on a new connection. (A control request would wait for the daemon's lock,
// which the stop holds: such a request keeps the graceful shutdown from
// completing, so the stop spends its whole 5-second budget by design.)
void RunClient(Load& load, bool keep_alive) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + load.token +
                             (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  const auto until = std::chrono::steady_clock::now() + 90s;
  bool answered = false;
  int fd = -1;
  for (int i = 0; i < 200000 && !load.quit && std::chrono::steady_clock::now() < until; ++i) {
    if (fd < 0) fd = Connect();
    std::string reply = fd < 0 ? std::string() : Exchange(fd, health);
    if (!keep_alive && fd >= 0) {
      close(fd);
      fd = -1;
    }
    // Read after the reply: a reply seen while this is still false came
    // before the Ctrl+C.
    if (load.interrupted) break;
    const std::string body = "{\"http\":true,\"service\":true}\n";
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0 || reply.size() < body.size() ||
        reply.compare(reply.size() - body.size(), body.size(), body) != 0) {
      load.Fault(reply.empty() ? "no reply" : reply);
      break;
    }
    if (!answered) ++load.answered;
    answered = true;
  }
  if (fd >= 0) close(fd);
  ++load.ended;
}

// Ctrl+C while 32 keep-alive clients and 8 clients with a connection per
// request are all busy: the daemon still stops cleanly and promptly, every
// time.
TEST_F(HttpLayer, StopUnderLoadExitsWithZeroWithin5SecondsEveryTime) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Daemon d("http-stop-load-" + std::to_string(round));
    d.Start();
    Load load;
    load.token = d.token();
    std::vector<std::thread> clients;
    for (int i = 0; i < 40; ++i) clients.emplace_back(RunClient, std::ref(load), i < 32);
    // Every client answered, or one has already given up.
    bool busy = Eventually([&] { return load.answered == 40 || load.ended > 0; }, 60s);
    bool all_running = load.ended == 0;
    std::string load_seen = std::to_string(load.answered) + " of 40 clients answered, " +
                            std::to_string(load.ended) + " clients ended";
    load.interrupted = true;
    auto t0 = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    };
    d.process().Signal(SIGINT);
    // Watched every millisecond (Wait looks only every 20 ms), and past 5 s
    // so that a late exit is reported with its time.
    while (d.process().running() && since() < 25s) {
      timespec ms{0, 1'000'000};
      nanosleep(&ms, nullptr);
    }
    auto took = since();
    std::optional<int> code = d.Wait(0ms);
    load.quit = true;
    for (auto& t : clients) t.join();

    std::string log = d.Log();
    std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);  // it logs every request
    std::string exit = code ? "exit code " + std::to_string(*code) : "no exit";
    std::printf("round %d: %s %lld ms after the Ctrl+C\n", round, exit.c_str(),
                static_cast<long long>(took.count()));
    EXPECT_TRUE(busy && all_running) << "at the Ctrl+C: " << load_seen;
    for (const auto& f : load.faults) ADD_FAILURE() << "before the Ctrl+C: " << f;
    EXPECT_LE(took, 5s) << exit << " " << took.count() << " ms after the Ctrl+C; log ends:\n" << tail;
    EXPECT_EQ(code, 0) << "log ends:\n" << tail;
    EXPECT_NE(log.find("Service stopping..."), std::string::npos) << tail;
    EXPECT_NE(log.find("HTTP server stopped."), std::string::npos) << tail;
  }
}

}  // namespace
}  // namespace e2e
