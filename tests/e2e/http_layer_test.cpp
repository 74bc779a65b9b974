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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <list>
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
  // A small receive buffer (`small_receive`) makes replies it never reads
  // fill the daemon's side soon.
  explicit Held(const std::string& bytes, bool small_receive = false) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(15555);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (small_receive && fd_ >= 0) {
      int size = 2048;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok_ || bytes.empty()) return;
    // Without waiting when small_receive: the daemon stops reading a
    // pipeline once its replies fill the socket, so what the sockets take
    // is sent, and that is enough.
    ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (small_receive ? MSG_DONTWAIT : 0));
    ok_ = small_receive ? sent > 0 : sent == static_cast<ssize_t>(bytes.size());
  }
  // Whether the daemon has ended the connection, without waiting (what
  // has arrived is read and dropped).
  bool ClosedByDaemon() {
    for (;;) {
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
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

int Connect() { return ConnectToDaemon(3s); }

// The daemon's resident memory, from /proc (the Wine process's own).
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A token holder's health check on a new connection: its status, and how
// long it took.
std::pair<int, std::chrono::milliseconds> TimedHealth(const std::string& token) {
  auto t0 = std::chrono::steady_clock::now();
  // Its own socket calls, not Client's: with the held connections its
  // descriptor is past what select takes.
  std::string got;
  int fd = Connect();
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Token: " + token + "\r\nConnection: close\r\n\r\n";
  if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Until the daemon closes; each wait bounded by Connect's 3 s.
    for (int i = 0; i < 1000; ++i) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  int status = got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

// A local program without the token holds 1,100 connections, more than the
// daemon's bound, each doing one thing: the UI still gets in at once, the
// daemon's memory stays small (a connection holds a small buffer, never
// what a head announced: one announcing half a megabyte once held 260 KiB,
// and a body read ahead before the token was checked, 200 KB each, took the
// daemon to 280 MB), and Ctrl+C ends it within 3 s, since none of them has
// a handler at work (small bodies read ahead once kept the graceful stop's
// whole 5 s).
TEST_F(HttpLayer, ConnectionsWithoutTheTokenNeverLockTheUIOut) {
  // Redirects whose replies (about 12 KB each, 360 KB in all) fill the
  // sockets at once.
  std::string pipeline;
  for (int i = 0; i < 30; ++i) pipeline += "GET //" + std::string(6000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"idle between requests", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"head never finished", "GET /api/health HTTP/1.1\r\nHost: x\r\n"},
      {"a small body never sent", "POST /api/start HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"},
      {"a body one byte short of 200,000",
       "POST /api/start HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(199999, 'b')},
      {"a body between the two limits, never sent",
       "GET /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n"},
      {"a chunked body never sent", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"replies never read", pipeline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(std::string("http-bound-") + std::to_string(&c - cases));
    d.Start();
    // The UI's own keep-alive connection, idle between its requests while
    // the others come: the oldest wait of all, but one that carried the
    // token, so the bound closes it last.
    Client ui;
    Request health;
    health.headers = {{"X-Token", d.token()}};
    ASSERT_EQ(ui.Send(health).status, 200);
    const long idle_kib = RssKiB(d.process().pid());
    // The most the daemon held at any moment, sampled while they connect.
    std::atomic<long> peak_kib{idle_kib};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak_kib = std::max(peak_kib.load(), RssKiB(d.process().pid()));
        std::this_thread::sleep_for(50ms);
      }
    });
    struct Join {
      std::atomic<bool>& flag;
      std::thread& t;
      ~Join() {
        flag = false;
        t.join();
      }
    } join{sampling, sampler};
    std::vector<Held> held;
    held.reserve(1100);
    for (int i = 0; i < 1100; ++i) {
      held.emplace_back(c.bytes, /*small_receive=*/true);
      ASSERT_TRUE(held.back().ok()) << i;
    }
    // The daemon has done what they asked (answered every pipelined request
    // whose reply fits in the sockets): its log stops growing.
    std::size_t logged = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          std::size_t before = logged;
          std::this_thread::sleep_for(1s);
          logged = d.Log().size();
          return logged == before;
        },
        120s));
    auto [status, took] = TimedHealth(d.token());
    EXPECT_EQ(status, 200);
    EXPECT_LE(took, 2s);
    try {
      EXPECT_EQ(ui.Send(health).status, 200);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the UI's keep-alive connection was closed: " << e.what();
    }
    const long kib = RssKiB(d.process().pid());
    EXPECT_LT(kib, 64 * 1024);
    EXPECT_LT(peak_kib.load(), 64 * 1024);
    std::printf("%s: health %d in %lld ms; rss %ld KiB idle, %ld KiB with 1,100 held (%+.1f KiB each), %ld at most\n",
                c.what, status, static_cast<long long>(took.count()), idle_kib, kib, (kib - idle_kib) / 1100.0,
                peak_kib.load());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Interrupt(), 0);
    auto stop = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("%s: Ctrl+C exits in %lld ms\n", c.what, static_cast<long long>(stop.count()));
    EXPECT_LE(stop, 3s);
    std::fflush(stdout);
  }
}

// Connections reset as soon as they are made (many before the daemon takes
// them: Wine reports those as not connected), from 4 threads at full rate,
// while others keep the bound full with heads they never finish: a token
// holder asking every 0.3 s is answered promptly every time, the log does
// not fill with accept errors, and Ctrl+C ends the daemon within 3 s. Each
// such accept once cost a log line and a pause of up to a second: 1 answer
// in 20 s, and 10,433 lines in 30 s.
TEST_F(HttpLayer, ConnectionsResetAsTheyAreMadeNeverShutTheUIOut) {
  Daemon d("http-resets");
  d.Start();
  std::atomic<bool> quit{false};
  std::atomic<long> resets{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!quit && std::chrono::steady_clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(15555);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++resets;
        close(fd);
      }
    });
  }
  // And the bound full, with heads that never end, opened again as the
  // daemon closes them.
  threads.emplace_back([&] {
    std::list<Held> held;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!quit && std::chrono::steady_clock::now() < until) {
      held.remove_if([](Held& h) { return h.ClosedByDaemon(); });
      while (held.size() < 1100) {
        held.emplace_back("GET /api/health HTTP/1.1\r\nHost: x\r\n");
        if (!held.back().ok()) {
          held.pop_back();
          break;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Join {
    std::atomic<bool>& quit;
    std::vector<std::thread>& threads;
    ~Join() {
      quit = true;
      for (auto& t : threads) t.join();
    }
  } join{quit, threads};
  int asked = 0, answered = 0;
  std::chrono::milliseconds slowest{0};
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    auto [status, took] = TimedHealth(d.token());
    ++asked;
    // 2 s on a quiet machine; the bound allows for a loaded 2-core one
    // (the fault this guards against answered once in 20 s).
    if (status == 200 && took <= 3s) {
      ++answered;
    } else {
      std::printf("health check %d: status %d in %lld ms\n", asked, status, static_cast<long long>(took.count()));
    }
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(300ms);
  }
  std::printf("%ld connections reset; %d of %d health checks answered within 3 s, the slowest in %lld ms\n",
              resets.load(), answered, asked, static_cast<long long>(slowest.count()));
  std::fflush(stdout);
  EXPECT_EQ(answered, asked);
  EXPECT_GT(resets.load(), 1000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Interrupt(), 0);
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 3s);
  const std::string log = d.Log();
  std::size_t accept_lines = 0;
  for (auto p = log.find("Accept error"); p != std::string::npos; p = log.find("Accept error", p + 1)) ++accept_lines;
  EXPECT_LE(accept_lines, 2u) << log.substr(0, 4000);
}

// At the daemon's own bound: 1,500 connections opened at once from several
// threads leave at most 1,024 open, and a token holder still gets in.
TEST_F(HttpLayer, TheBoundOnConnectionsHoldsAtTheDaemonsOwnOptions) {
  Daemon d("http-bound-at-once");
  d.Start();
  std::mutex m;
  std::vector<Held> held;
  std::vector<std::thread> openers;
  for (int t = 0; t < 6; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        Held h("");
        std::lock_guard<std::mutex> hold(m);
        held.push_back(std::move(h));
      }
    });
  }
  for (auto& t : openers) t.join();
  auto open = [&] {
    std::size_t n = 0;
    for (auto& h : held) n += h.ok() && !h.ClosedByDaemon();
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return open() <= 1024; }, 30s)) << open() << " open";
  EXPECT_GE(open(), 1000u) << "no more are closed than the bound asks";
  std::printf("1,500 opened at once: %zu open\n", open());
  auto [status, took] = TimedHealth(d.token());
  EXPECT_EQ(status, 200);
  EXPECT_LE(took, 2s);
  EXPECT_LE(open(), 1024u) << "the token holder's connection took the place of another";
  EXPECT_EQ(d.Interrupt(), 0);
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
