// The control API as the client sees it: replies, token guard, routing,
// request log, start-up failures and Ctrl+C, against the real daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include <sstream>
#include "support/harness.h"

namespace e2e {
namespace {

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.]+:\d+: )";

int CountLines(const std::string& log, const std::string& line_regex) {
  std::regex re("^" + kPrefix + line_regex + "$", std::regex::multiline);
  return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
}

class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { WinePrefix::Use("api"); }
  static void TearDownTestSuite() { WinePrefix::KillAll(); }
};

TEST_F(Api, RepliesGuardRoutingAndLog) {
  Daemon d("api-replies");
  d.Start();
  const std::string& t = d.token();

  // Health: any method, query ignored, exact bytes.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Response r = Call(method, "/api/health?verbose=1", t);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << method;
    EXPECT_EQ(r.body, "{\"http\":true,\"service\":true}\n") << method;
  }

  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string log_path;
  } cases[] = {
      {"/api/health", {}, 401, "unauthorized\n", "/api/health"},
      {"/api/health", {{"X-Token", t.substr(1)}}, 401, "unauthorized\n", "/api/health"},
      {"/api/health", {{"X-Token", "wrong"}, {"X-Token", t}}, 401, "unauthorized\n", "/api/health"},
      {"/api/health", {{"x-token", t}, {"X-Token", "wrong"}}, 200, "{\"http\":true,\"service\":true}\n", "/api/health"},
      {"/api/health/", {{"X-Token", t}}, 404, "404 page not found\n", "/api/health/"},
      {"/API/health", {}, 404, "404 page not found\n", "/API/health"},
      {"/api/%68ealth", {{"X-Token", t}}, 200, "{\"http\":true,\"service\":true}\n", "/api/health"},
  };
  for (const auto& c : cases) {
    Client client;
    Request req;
    req.target = c.target;
    req.headers = c.headers;
    Response r = client.Send(req);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
    }
  }

  // Spaces and tabs around the value on the wire do not count.
  {
    Client raw;
    std::string got = raw.SendRaw("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Token: \t " + t +
                                  " \t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  }

  // Non-canonical paths: 301 to the cleaned path with the query, no token asked.
  Response moved = Call("GET", "/api//health?x=1", "");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/api/health?x=1");
  EXPECT_EQ(moved.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(moved.body.find("/api/health?x=1"), std::string::npos);
  Response moved_post = Call("POST", "/api/./start", "");
  EXPECT_EQ(moved_post.status, 301);
  EXPECT_EQ(moved_post.header("Location"), "/api/start");
  EXPECT_EQ(moved_post.header("Content-Type"), "");
  EXPECT_EQ(moved_post.body, "");

  // Malformed requests are the HTTP layer's: 400, connection closed, no log line.
  {
    Client raw;
    std::string got = raw.SendRaw("GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  }

  // Only the IPv4 loopback is bound.
  int s6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(15555);
  a6.sin6_addr = in6addr_loopback;
  EXPECT_NE(connect(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  close(s6);

  ASSERT_EQ(d.Interrupt(), 0);
  std::string log = d.Log();
  EXPECT_EQ(CountLines(log, R"(\[200\] GET /api/health from 127\.0\.0\.1:\d+ in [0-9.]+(ns|µs|ms|s))"), 4) << log;
  EXPECT_EQ(CountLines(log, R"(\[200\] (POST|DELETE) /api/health from 127\.0\.0\.1:\d+ in \S+)"), 2) << log;
  EXPECT_EQ(CountLines(log, R"(\[401\] GET /api/health from 127\.0\.0\.1:\d+ in \S+)"), 3) << log;
  EXPECT_EQ(CountLines(log, R"(\[404\] GET /api/health/ from .*)"), 1) << log;
  EXPECT_EQ(CountLines(log, R"(\[404\] GET /API/health from .*)"), 1) << log;
  EXPECT_EQ(CountLines(log, R"(\[301\] GET /api//health from .*)"), 1) << log;
  EXPECT_EQ(CountLines(log, R"(\[301\] POST /api/\./start from .*)"), 1) << log;
  EXPECT_EQ(log.find("%zz"), std::string::npos) << log;
  EXPECT_EQ(log.find(t), std::string::npos) << "the token is never logged";
  // Start-up and stop lines, in order.
  std::regex order(kPrefix + "QuorvelVPNDaemon service starting\\.\\.\\.\n" + kPrefix +
                   "Daemon listening on 127\\.0\\.0\\.1:15555\n(.|\n)*" + kPrefix +
                   "Service stopping\\.\\.\\.\n" + kPrefix + "HTTP server stopped\\.\n$");
  EXPECT_TRUE(std::regex_search(log, order)) << log;
  EXPECT_EQ(log.find("Xray process killed."), std::string::npos);
}

TEST_F(Api, CtrlCWithAnIdleKeepAliveConnectionStopsPromptly) {
  Daemon d("api-ctrlc");
  d.Start();
  Client idle;
  Request req;
  req.headers = {{"X-Token", d.token()}};
  ASSERT_EQ(idle.Send(req).status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Interrupt(), 0);
  // An idle connection is closed at once: nothing keeps the shutdown
  // waiting for its 5 s budget (well under a second on an idle machine;
  // the bound leaves a loaded one room for Wine's exit).
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(took, 4s) << took.count() << " ms";
  EXPECT_TRUE(d.WaitForLog("HTTP server stopped."));
  EXPECT_FALSE(PortOpen());
}

// What the clients of a stop test share. Each client sends its requests
// over and over on a keep-alive connection until `quit`, reconnecting
// whenever the daemon closes it, and counts the replies it receives.
struct ControlLoad {
  std::string token;
  std::atomic<bool> quit{false};
  std::atomic<int> started{0};
  std::atomic<int> received{0};  // every reply, whatever its status
  std::atomic<int> refused{0};   // 503 "daemon is stopping"
};

// Two starts and a stop, or (`switches`) a proxy enable and a disable.
// Most starts find a core running, so each holds the lock through its kill
// and pause; a switch holds it through its reg commands.
void RunControlClient(ControlLoad& load, bool switches) {
  Request start;
  start.method = "POST";
  start.target = "/api/start";
  start.headers = {{"X-Token", load.token}};
  start.body = "{\"link\":\"{}\"}";
  Request stop = start;
  stop.target = "/api/stop";
  stop.body.clear();
  Request enable = stop, disable = stop;
  enable.target = "/api/proxy/enable";
  disable.target = "/api/proxy/disable";
  std::vector<const Request*> round = switches ? std::vector<const Request*>{&enable, &disable}
                                               : std::vector<const Request*>{&start, &start, &stop};
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!load.quit && std::chrono::steady_clock::now() < until) {
    try {
      Client c;
      while (!load.quit) {
        for (const Request* r : round) {
          Response got = c.Send(*r);
          if (got.status != 0) ++load.received;
          if (got.status == 200 && r == &start) ++load.started;
          if (got.status == 503 && got.body == "daemon is stopping\n") ++load.refused;
        }
      }
    } catch (const std::exception&) {
      // Closed or refused by the stop: try again, as a client would.
      std::this_thread::sleep_for(10ms);
    }
  }
}

// The request-log lines of the token holders' control requests: every one
// is a reply the daemon wrote.
int LoggedControlReplies(const std::string& log) {
  static const std::regex line(R"(\] (POST|GET) /api/(start|stop|proxy/enable|proxy/disable) from )");
  static const std::regex refused(R"(\[401\] )");
  int n = 0;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) n += std::regex_search(l, line) && !std::regex_search(l, refused);
  return n;
}

// Ctrl+C while 20 token holders work the core or the proxy switch, beside
// clients without the token that only hold connections: the stop marks
// itself first, so what is queued for the daemon's lock launches and
// switches nothing more and answers 503 "daemon is stopping"; it shuts the
// control API down without that lock, so those replies go out before
// anything is cut; and it ends within 6 s. Every reply the daemon logged
// reached its client: with the stop holding the lock through the shutdown,
// the queued handlers ran out its 5 s and wrote their 503s into closed
// connections (13 of 19 lost in one run).
TEST_F(Api, CtrlCUnderControlRequestsAnswersEveryoneAndEndsPromptly) {
  std::string unread_pipeline;
  for (int i = 0; i < 30; ++i) unread_pipeline += "GET //" + std::string(6000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* what;
    int starters, switchers;
    std::string others;  // what 200 connections without the token send, and then hold
    bool token_bodies = false;  // and 60 token holders' starts whose bodies never come
  } cases[] = {
      {"starts queued on the lock", 20, 0, ""},
      {"switches queued on the lock", 10, 10, ""},
      {"beside small bodies never sent", 20, 0, "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"},
      {"beside replies never read", 20, 0, unread_pipeline},
      {"beside starts whose bodies never come", 10, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(std::string("api-ctrlc-control-") + std::to_string(&c - cases));
    d.Start();
    std::vector<int> held;
    for (int i = 0; !c.others.empty() && i < 200; ++i) {
      int fd = ConnectToDaemon(5s);
      ASSERT_GE(fd, 0);
      int small = 2048;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      (void)!send(fd, c.others.data(), c.others.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      held.push_back(fd);
    }
    // Their handlers wait for the body on a worker: a stop tells them none
    // will come, and their 503 goes out (they once held the stop to its
    // deadline and logged replies that nobody got).
    std::vector<int> waiting;
    for (int i = 0; c.token_bodies && i < 60; ++i) {
      const std::string head = "POST /api/start HTTP/1.1\r\nHost: x\r\nX-Token: " + d.token() + "\r\n";
      const std::string bytes = i % 3 == 0   ? head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"lin"
                                : i % 3 == 1 ? head + "Content-Length: 13\r\nExpect: 100-continue\r\n\r\n"
                                             : head + "Content-Length: 300000\r\n\r\n" + std::string(1000, ' ');
      int fd = ConnectToDaemon(5s);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      waiting.push_back(fd);
    }
    ControlLoad load;
    load.token = d.token();
    std::vector<std::thread> clients;
    for (int i = 0; i < c.starters + c.switchers; ++i)
      clients.emplace_back(RunControlClient, std::ref(load), i >= c.starters);
    struct Join {
      ControlLoad& load;
      std::vector<std::thread>& clients;
      std::vector<int>& held;
      ~Join() {
        load.quit = true;
        for (auto& t : clients) t.join();
        for (int fd : held) close(fd);
      }
    } join{load, clients, held};
    ASSERT_TRUE(Eventually([&] { return load.received >= 40; }, 90s)) << load.received << " replies";

    auto t0 = std::chrono::steady_clock::now();
    d.process().Signal(SIGINT);
    // Watched every millisecond (Wait looks only every 20 ms).
    while (d.process().running() && std::chrono::steady_clock::now() - t0 < 30s) {
      timespec ms{0, 1'000'000};
      nanosleep(&ms, nullptr);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::optional<int> code = d.Wait(0ms);
    if (!code) d.Kill();
    load.quit = true;
    for (auto& t : clients) t.join();
    clients.clear();
    int waiting_replies = 0;
    for (int fd : waiting) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      close(fd);
      for (auto p = got.find("HTTP/1.1 "); p != std::string::npos; p = got.find("HTTP/1.1 ", p + 1))
        waiting_replies += got.compare(p, 12, "HTTP/1.1 100") != 0;
      EXPECT_NE(got.find("daemon is stopping"), std::string::npos) << got;
    }
    load.received += waiting_replies;

    std::string log = d.Log();
    const int logged = LoggedControlReplies(log);
    std::printf("%s: stopped %lld ms after the Ctrl+C; %d starts answered, %d replies logged, %d received, %d refused "
                "as stopping\n",
                c.what, static_cast<long long>(took.count()), load.started.load(), logged, load.received.load(),
                load.refused.load());
    std::fflush(stdout);
    auto stopping = log.find(": Service stopping...\n");
    ASSERT_NE(stopping, std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    std::string after = log.substr(stopping);
    EXPECT_EQ(code, 0) << after;
    EXPECT_LE(took, 6s) << after;
    EXPECT_EQ(logged, load.received.load()) << "a reply the daemon logged never reached its client:\n" << after;
    EXPECT_EQ(after.find("xray started pid="), std::string::npos) << "a core was launched during the stop:\n"
                                                                    << after;
    EXPECT_NE(after.find("HTTP server stopped."), std::string::npos) << after;
  }
}

// A parent that starts the daemon with CREATE_NEW_PROCESS_GROUP hands it
// "ignore Ctrl+C"; the console run must stop on Ctrl+C all the same.
TEST_F(Api, CtrlCStopsARunStartedInANewProcessGroup) {
  fs::path dir = FreshDir("api-new-group");
  fs::copy_file(WindowsBuild() / "quorvel-daemon.exe", dir / "quorvel-daemon.exe");
  std::string token = NewToken();
  WriteFile(dir / "token", token + "\n");
  const std::string exe = WinePath(dir / "quorvel-daemon.exe");
  // A daemon that outlives a failed check would hold the port for the
  // next test: end whatever of the prefix still runs.
  struct EndAll {
    ~EndAll() { WinePrefix::KillAll(); }
  } end_all;
  WineProcess parent = WineProcess::Start({(HelpersDir() / "new_group.exe").string(), exe},
                                          {{}, {"QUORVEL_VPN_TOKEN"}}, dir, dir / "daemon.log");
  // Health itself, not an open port: a port can be open a moment before
  // the run is whole, and a parent that ended must say why from the log.
  auto healthy = [&] {
    try {
      return Call("GET", "/api/health", token).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(Eventually([&] { return healthy() || !parent.running(); }, 120s))
      << "no health reply within 120 s; log:\n" << ReadFile(dir / "daemon.log");
  ASSERT_TRUE(healthy()) << "no health reply; the parent "
                         << (parent.running() ? "still runs" : "has ended") << "; log:\n"
                         << ReadFile(dir / "daemon.log");

  // Ctrl+C as the harness gives it: SIGINT to the daemon's own Wine
  // process, which the parent started by its Windows path.
  std::vector<pid_t> daemons;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        ReadFile(entry.path() / "cmdline").rfind(exe, 0) == 0)
      daemons.push_back(std::stoi(name));
  }
  ASSERT_EQ(daemons.size(), 1u) << "the daemon's process not found";
  kill(daemons[0], SIGINT);
  EXPECT_EQ(parent.Wait(20s), 0) << "Ctrl+C did not stop the daemon; log:\n"
                                 << ReadFile(dir / "daemon.log");
  EXPECT_NE(ReadFile(dir / "daemon.log").find("HTTP server stopped.\n"), std::string::npos)
      << ReadFile(dir / "daemon.log");
  EXPECT_FALSE(PortOpen());
}

TEST_F(Api, PortTakenEndsTheRunWithStatusOne) {
  int s = ListenOnDaemonPort();
  ASSERT_GE(s, 0);
  Daemon d("api-port-taken");
  d.Launch();
  auto code = d.Wait(60s);
  close(s);
  EXPECT_EQ(code, 1);
  std::string log = d.Log();
  EXPECT_EQ(CountLines(log, R"(QuorvelVPNDaemon service starting\.\.\.)"), 1) << log;
  EXPECT_EQ(CountLines(log, R"(Daemon listening on 127\.0\.0\.1:15555)"), 1) << log;
  EXPECT_EQ(CountLines(log, R"(Listen and serve error: listen tcp 127\.0\.0\.1:15555: bind: .+)"), 1) << log;
  // The fatal line, then what to do about it, and nothing more.
  std::regex fatal(kPrefix + R"(Listen and serve error: listen tcp 127\.0\.0\.1:15555: bind: .+\n)" + kPrefix +
                   R"(Another program holds port 15555\. netstat -ano -p tcp \| findstr :15555 shows its process id )"
                   R"(in the last column; Task Manager \(Details\) or tasklist /fi "PID eq <pid>" names it\.\n$)");
  EXPECT_TRUE(std::regex_search(log, fatal)) << log;
  EXPECT_EQ(log.find("Service stopping"), std::string::npos) << log;
}

TEST_F(Api, TokenSources) {
  // No token anywhere: one fatal line naming where it is looked for.
  {
    Daemon::Options o;
    o.write_token_file = false;
    Daemon d("api-no-token", o);
    d.Launch();
    EXPECT_EQ(d.Wait(60s), 1);
    std::string log = d.Log();
    EXPECT_EQ(CountLines(log, ".*QUORVEL_VPN_TOKEN.*token.*"), 1) << log;
    EXPECT_NE(log.find(WinePath(d.dir() / "token")), std::string::npos) << log;
    EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  }
  // A malformed token: refused without showing it.
  {
    Daemon::Options o;
    o.token = "not-a-valid-token";
    Daemon d("api-bad-token", o);
    d.Launch();
    EXPECT_EQ(d.Wait(60s), 1);
    EXPECT_EQ(d.Log().find("not-a-valid-token"), std::string::npos) << d.Log();
    EXPECT_NE(d.Log().find("malformed"), std::string::npos) << d.Log();
  }
  // A token file that is there but cannot be read: the reason, not "not
  // found", and where the token is looked for.
  {
    Daemon::Options o;
    o.write_token_file = false;
    Daemon d("api-large-token", o);
    WriteFile(d.dir() / "token", NewToken() + std::string(5000, ' '));
    d.Launch();
    EXPECT_EQ(d.Wait(60s), 1);
    std::string log = d.Log();
    const std::string path = WinePath(d.dir() / "token");
    EXPECT_NE(log.find(": cannot read the access token: read " + path +
                       ": larger than 4096 bytes (it is looked for in environment variable "
                       "QUORVEL_VPN_TOKEN, then in the file " + path + ")\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("not found"), std::string::npos) << log;
  }
  // The environment variable wins over the file.
  {
    Daemon::Options o;
    std::string env_token = NewToken();
    o.env.set["QUORVEL_VPN_TOKEN"] = env_token;
    Daemon d("api-env-token", o);
    d.Start();
    EXPECT_EQ(Call("GET", "/api/health", env_token).status, 200);
    EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 401);
    EXPECT_EQ(d.Interrupt(), 0);
  }
}

}  // namespace
}  // namespace e2e
