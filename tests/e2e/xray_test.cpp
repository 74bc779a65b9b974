// The proxy core supervisor end to end: the daemon under Wine, driven over
// HTTP, launching helpers/fake_xray.exe as xray.exe. The stand-in reports
// what it was given in fake_xray-<pid>.txt beside itself; wait_exit.exe
// watches a core and records how and when it ended.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "support/harness.h"

namespace e2e {
namespace {

constexpr std::size_t kMaxStartBody = 64u << 20;
constexpr std::uint64_t kPauseUnits = 300 * 10'000;  // 300 ms in 100 ns units

// `prefix`, then the system's message (its text differs under Wine), then
// the one line feed.
bool IsErrorLine(const std::string& body, const std::string& prefix) {
  return body.rfind(prefix, 0) == 0 && body.size() > prefix.size() + 1 &&
         body.find('\n') == body.size() - 1;
}

std::string LinkBody(const std::string& config) { return "{\"link\":" + JsonText(config) + "}"; }

Response Start(const Daemon& d, const std::string& config) {
  return Call("POST", "/api/start", d.token(), LinkBody(config));
}

// The pid in the status reply, 0 for {"running":false}, -1 for anything else.
int StatusPid(const Daemon& d) {
  Response r = Call("GET", "/api/status", d.token());
  if (r.status != 200 || r.header("Content-Type") != "application/json") return -1;
  if (r.body == "{\"running\":false}\n") return 0;
  std::smatch m;
  static const std::regex running(R"(^\{"running":true,"pid":([1-9][0-9]*)\}\n$)");
  if (std::regex_match(r.body, m, running)) return std::stoi(m[1]);
  return -1;
}

std::map<std::string, std::string> ReadFields(const fs::path& p) {
  std::map<std::string, std::string> fields;
  std::istringstream in(ReadFile(p));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What a stand-in core was given; empty when it has not reported.
struct Report {
  std::map<std::string, std::string> f;
  std::string config() const { return f.count("config") ? Unhex(f.at("config")) : "<none>"; }
  std::uint64_t started() const { return std::stoull(f.at("started")); }
};

std::optional<Report> WaitReport(const fs::path& xray_dir, int pid) {
  fs::path p = xray_dir / ("fake_xray-" + std::to_string(pid) + ".txt");
  if (!Eventually([&] { return fs::exists(p); }, 30s)) return std::nullopt;
  return Report{ReadFields(p)};
}

// One request on a raw connection whose sending side is then shut, as a
// client that stops short of the body it announced; what comes back.
std::string SendThenHalfClose(const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(15555);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 20000) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return out;
}

// Watches one core from outside the daemon, from before it is killed.
class ExitWatch {
 public:
  ExitWatch(int pid, const fs::path& dir) : out_(dir / ("exit-" + std::to_string(pid) + ".txt")) {
    process_ = WineProcess::Start(
        {(HelpersDir() / "wait_exit.exe").string(), std::to_string(pid), WinePath(out_)}, {}, dir, {});
    ready_ = Eventually([&] { return fs::exists(out_.string() + ".ready") || fs::exists(out_); }, 60s);
  }
  bool ready() const { return ready_; }
  bool ended() const { return fs::exists(out_); }
  // The exit code and the time of the end, once the core has ended.
  std::optional<std::pair<long, std::uint64_t>> Wait(std::chrono::milliseconds timeout = 30s) {
    if (!Eventually([&] { return ended(); }, timeout)) return std::nullopt;
    auto f = ReadFields(out_);
    if (!f.count("exit")) return std::nullopt;
    return std::make_pair(std::stol(f["exit"]), std::stoull(f["ended"]));
  }

 private:
  fs::path out_;
  WineProcess process_;
  bool ready_ = false;
};

class Xray : public ::testing::Test {
 protected:
  void SetUp() override { WinePrefix::Use("xray"); }
  // Cores and watchers left by a failed test must not reach the next one.
  void TearDown() override { WinePrefix::KillAll(); }
};

TEST_F(Xray, LaunchReplaceStopAndStatus) {
  Daemon d("xray launch");  // a space in every path the core is given
  d.Start();
  const std::string xray_dir = WinePath(d.dir() / "xray");
  const std::string exe = xray_dir + "\\xray.exe";
  const std::string cfg = xray_dir + "\\config.json";

  Response r = Call("GET", "/api/status", d.token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"running\":false}\n");
  r = Call("DELETE", "/api/stop", d.token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "stopped");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");

  // The first core.
  const std::string config_a = "{\"log\": {\"loglevel\": \"warning\"},\n\t\"inbounds\": []}\r\n\xC3\xA9";
  r = Start(d, config_a);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "started");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  int a = StatusPid(d);
  ASSERT_GT(a, 0);
  auto ra = WaitReport(d.dir() / "xray", a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->f["commandline"], "\"" + exe + "\" -config \"" + cfg + "\"");
  EXPECT_EQ(ra->f["argc"], "3");
  EXPECT_EQ(ra->f["arg0"], exe);
  EXPECT_EQ(ra->f["arg1"], "-config");
  EXPECT_EQ(ra->f["arg2"], cfg);
  EXPECT_EQ(ra->f["cwd"], xray_dir);
  // STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES, and SW_HIDE.
  EXPECT_EQ(std::stoul(ra->f["startup_flags"]) & 0x101u, 0x101u);
  EXPECT_EQ(ra->f["show_window"], "0");
  EXPECT_EQ(ra->config(), config_a);
  EXPECT_EQ(ReadFile(d.dir() / "xray" / "config.json"), config_a);
  std::string log = d.Log();
  EXPECT_NE(log.find(": getXrayExecutableName(=xray.exe\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": xray path=" + exe + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": xray started pid=" + std::to_string(a) + "\n"), std::string::npos) << log;
  // The core writes to the daemon's own standard error.
  EXPECT_TRUE(d.WaitForLog("fake_xray: running pid=" + std::to_string(a) + "\n")) << d.Log();

  // A second start kills the first, pauses, and launches anew.
  ExitWatch wa(a, d.dir());
  ASSERT_TRUE(wa.ready());
  r = Start(d, "second");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "started");
  auto end_a = wa.Wait();
  ASSERT_TRUE(end_a);
  EXPECT_EQ(end_a->first, 1);
  int b = StatusPid(d);
  ASSERT_GT(b, 0);
  EXPECT_NE(b, a);
  auto rb = WaitReport(d.dir() / "xray", b);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->config(), "second");
  EXPECT_GE(rb->started(), end_a->second + kPauseUnits) << "launched less than 300 ms after the kill";
  // The first core's waiter has had time to run, and left the new record alone.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(StatusPid(d), b);

  // Stop kills it at once; the configuration stays.
  ExitWatch wb(b, d.dir());
  ASSERT_TRUE(wb.ready());
  r = Call("GET", "/api/stop", d.token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "stopped");
  EXPECT_EQ(StatusPid(d), 0);
  auto end_b = wb.Wait();
  ASSERT_TRUE(end_b);
  EXPECT_EQ(end_b->first, 1);
  EXPECT_EQ(ReadFile(d.dir() / "xray" / "config.json"), "second");

  // A core that ends by itself is no longer reported once its waiter ran.
  r = Start(d, "fake-exit-after-ms=3000");
  EXPECT_EQ(r.status, 200);
  int c = StatusPid(d);
  EXPECT_GT(c, 0);
  EXPECT_TRUE(Eventually([&] { return StatusPid(d) == 0; }, 30s));

  // Ctrl+C with no core: nothing to kill.
  EXPECT_EQ(d.Interrupt(), 0);
  log = d.Log();
  EXPECT_NE(log.find("HTTP server stopped."), std::string::npos) << log;
  EXPECT_EQ(log.find("Xray process killed."), std::string::npos) << log;
}

TEST_F(Xray, StartAcceptsOnlyPostWithAReadableBody) {
  Daemon d("xray bodies");
  d.Start();
  const fs::path config = d.dir() / "xray" / "config.json";
  ASSERT_EQ(Start(d, "base").status, 200);
  int base = StatusPid(d);
  ASSERT_GT(base, 0);

  // Refusals touch neither the core nor the file.
  for (const char* method : {"GET", "HEAD", "post", "PUT"}) {
    Response r = Call(method, "/api/start", d.token(), LinkBody("refused"));
    EXPECT_EQ(r.status, 405) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "method not allowed\n") << method;
    }
  }
  for (const std::string& body :
       {std::string(), std::string("[]"), std::string("{\"link\":5}"), std::string("{\"link\":\"abc\""),
        std::string("\"abc\""), "{\"a\":" + std::string(200000, '[')}) {
    Response r = Call("POST", "/api/start", d.token(), body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body, "invalid json\n") << body.substr(0, 40);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    Client c;
    std::string reply = c.SendRaw("POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:15555\r\nX-Token: " +
                                  d.token() + "\r\nContent-Length: " + std::to_string(kMaxStartBody + 1) +
                                  "\r\n\r\n{\"link\":\"");
    EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nrequest body too large\n"), std::string::npos) << reply;
  }
  EXPECT_EQ(StatusPid(d), base);
  EXPECT_EQ(ReadFile(config), "base");

  // Accepted bodies: each launches a new core with the file as read.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string body, want;
  } cases[] = {
      {"null", ""},
      {"{}", ""},
      {"{\"LINK\":\"abc\"}", "abc"},
      {"{\"link\":\"a\",\"link\":\"b\"}", "b"},
      {"{\"link\":\"abc\"} and then {[ anything", "abc"},
      {"{\"other\":[1,{\"x\":null}],\"Lin\\u212a\":\"kelvin\"}", "kelvin"},
      {"{\"link\":\"\\u00e9\\n\\\"q\\\"\\ud83d\\ude00\\/\"}", "\xC3\xA9\n\"q\"\xF0\x9F\x98\x80/"},
      {"{\"link\":\"a\xFF\"}", "a" + fffd},
      {"{\"link\":\"\\ud800\"}", fffd},
  };
  int last = base;
  for (const auto& c : cases) {
    Response r = Call("POST", "/api/start", d.token(), c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, "started") << c.body;
    EXPECT_EQ(ReadFile(config), c.want) << c.body;
    int pid = StatusPid(d);
    EXPECT_GT(pid, 0) << c.body;
    EXPECT_NE(pid, last) << c.body;
    last = pid;
  }
  auto report = WaitReport(d.dir() / "xray", last);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->config(), fffd);

  // The bound lies above 32 MiB: a body announced just over that is read
  // (and found cut short) rather than refused unread.
  {
    std::string reply = SendThenHalfClose(
        "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:15555\r\nX-Token: " + d.token() +
        "\r\nContent-Length: " + std::to_string((32u << 20) + 1) + "\r\n\r\n{\"link\":\"abc\"}");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\ninvalid json\n"), std::string::npos) << reply;
  }
  // Large configurations pass whole.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i)
    big += "{\"rule\": " + std::to_string(i) + ", \"domain\": \"x\xC3\xA9\"}\n";
  Response r = Start(d, big);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(ReadFile(config) == big);
  last = StatusPid(d);
  report = WaitReport(d.dir() / "xray", last);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->f["config_size"], std::to_string(big.size()));

  // Ctrl+C with a core running kills it.
  ExitWatch w(last, d.dir());
  ASSERT_TRUE(w.ready());
  EXPECT_EQ(d.Interrupt(), 0);
  EXPECT_NE(d.Log().find("Xray process killed.\n"), std::string::npos) << d.Log();
  auto end = w.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->first, 1);
}

TEST_F(Xray, FallsBackToTheWorkingDirectoryCore) {
  fs::path work = FreshDir("xray fallback cwd");
  fs::create_directories(work / "xray");
  fs::copy_file(HelpersDir() / "fake_xray.exe", work / "xray" / "xray.exe");
  // A read-only configuration left from before is replaced.
  WriteFile(work / "xray" / "config.json", "old");
  ASSERT_EQ(chmod((work / "xray" / "config.json").c_str(), 0444), 0);

  Daemon::Options o;
  o.install_fake_xray = false;
  o.cwd = work;
  Daemon d("xray fallback", o);
  d.Start();
  Response r = Start(d, "new config");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "started");
  int pid = StatusPid(d);
  ASSERT_GT(pid, 0);
  auto report = WaitReport(work / "xray", pid);
  ASSERT_TRUE(report);
  const std::string alt = WinePath(work / "xray");
  EXPECT_EQ(report->f["arg0"], alt + "\\xray.exe");
  EXPECT_EQ(report->f["arg2"], alt + "\\config.json");
  EXPECT_EQ(report->f["cwd"], alt);
  EXPECT_EQ(report->config(), "new config");
  EXPECT_EQ(ReadFile(work / "xray" / "config.json"), "new config");
  // Replaced, not truncated in place: an ordinary, writable file again.
  struct stat st {};
  ASSERT_EQ(stat((work / "xray" / "config.json").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(fs::exists(d.dir() / "xray"));
  // The log names the first candidate, beside the daemon.
  EXPECT_NE(d.Log().find(": xray path=" + WinePath(d.dir()) + "\\xray\\xray.exe\n"), std::string::npos)
      << d.Log();
  EXPECT_EQ(d.Interrupt(), 0);
}

TEST_F(Xray, FailedStartsKeepOrKillTheCore) {
  Daemon d("xray failures");
  d.Start();
  ASSERT_EQ(Start(d, "first").status, 200);
  int a = StatusPid(d);
  ASSERT_GT(a, 0);
  const std::string xray_dir = WinePath(d.dir() / "xray");

  // The xray folder's name taken by a file: nothing can be written, and the
  // running core stays.
  fs::rename(d.dir() / "xray", d.dir() / "xray.moved");
  WriteFile(d.dir() / "xray", "not a folder");
  Response r = Start(d, "second");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(IsErrorLine(r.body, "mkdir " + xray_dir + ": ")) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(StatusPid(d), a);

  // No xray.exe anywhere: the folder is made and the file written, the old
  // core is killed, and no new one runs.
  fs::remove(d.dir() / "xray");
  ExitWatch wa(a, d.dir());
  ASSERT_TRUE(wa.ready());
  r = Start(d, "third");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(IsErrorLine(r.body, "fork/exec " + xray_dir + "\\xray.exe: ")) << r.body;
  EXPECT_EQ(ReadFile(d.dir() / "xray" / "config.json"), "third");
  auto end = wa.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->first, 1);
  EXPECT_TRUE(Eventually([&] { return StatusPid(d) == 0; }, 20s));
  EXPECT_EQ(d.Interrupt(), 0);
  EXPECT_EQ(d.Log().find("Xray process killed."), std::string::npos) << d.Log();
}

TEST_F(Xray, CoreHoldsNoSocketOfTheDaemon) {
  Daemon d("xray sockets");
  d.Start();
  // A kept-alive connection, so that an accepted socket exists too, beside
  // the listener and the start's own connection.
  Client idle;
  Request health;
  health.headers.emplace_back("X-Token", d.token());
  ASSERT_EQ(idle.Send(health).status, 200);
  ASSERT_EQ(Start(d, "cfg").status, 200);
  int a = StatusPid(d);
  ASSERT_GT(a, 0);
  auto report = WaitReport(d.dir() / "xray", a);
  ASSERT_TRUE(report);
  // A socket in the core would keep the port or a client's connection open
  // for as long as the core runs.
  EXPECT_EQ(report->f["sockets"], "0");
  EXPECT_EQ(d.Interrupt(), 0);
}

// The daemon removes every privilege it does not use before it serves, in
// a console run as in a service: the core inherits its token as it is
// when created, and holds only traverse checking. A core that Wine starts
// directly holds all 21 of the prefix's user, so the check can fail.
TEST_F(Xray, CoreHoldsNoPrivilegeButTraverseChecking) {
  Daemon d("xray privileges");
  d.Start();
  ASSERT_EQ(Start(d, "cfg").status, 200);
  int a = StatusPid(d);
  ASSERT_GT(a, 0);
  auto report = WaitReport(d.dir() / "xray", a);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->f["privileges"], "SeChangeNotifyPrivilege");
  // The next core too: the token stays as it is.
  ASSERT_EQ(Start(d, "cfg2").status, 200);
  int b = StatusPid(d);
  ASSERT_GT(b, 0);
  ASSERT_NE(a, b);
  auto second = WaitReport(d.dir() / "xray", b);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->f["privileges"], "SeChangeNotifyPrivilege");
  EXPECT_EQ(d.Interrupt(), 0);
  EXPECT_EQ(d.Log().find("Removing the privileges"), std::string::npos) << d.Log();

  // The control: the same stand-in, started by Wine itself.
  fs::path alone = FreshDir("xray privileges alone");
  fs::copy_file(HelpersDir() / "fake_xray.exe", alone / "xray.exe");
  WriteFile(alone / "config.json", "fake-exit-after-ms=0");
  ProcessResult run = RunWine({(alone / "xray.exe").string(), "-config", WinePath(alone / "config.json")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::optional<Report> direct;
  for (const auto& e : fs::directory_iterator(alone))
    if (e.path().extension() == ".txt") direct = Report{ReadFields(e.path())};
  ASSERT_TRUE(direct);
  EXPECT_NE(direct->f["privileges"].find("SeDebugPrivilege"), std::string::npos) << direct->f["privileges"];
}

// Installed in a folder longer than MAX_PATH (260 characters), the daemon
// finds its token and writes the configuration there, but no core can run
// from there: Windows keeps a process's working folder within MAX_PATH, and
// the launch fails with the system's reason instead of taking the daemon
// down (Wine itself would crash or hang on it).
TEST_F(Xray, BaseFolderLongerThanMaxPath) {
  std::string name = "xray long";
  for (char c : {'a', 'b', 'c'}) name += "/" + std::string(100, c);
  Daemon::Options o;
  // Started from a short folder, as the SCM starts a service from the
  // system folder: Wine starts nothing in a working folder that long.
  o.cwd = FreshDir("xray long cwd");
  Daemon d(name, o);
  const std::string xray_dir = WinePath(d.dir() / "xray");
  ASSERT_GT(xray_dir.size(), 260u);
  d.Start();
  Response r = Start(d, "long");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(IsErrorLine(r.body, "fork/exec " + xray_dir + "\\xray.exe: ")) << r.body;
  EXPECT_EQ(ReadFile(d.dir() / "xray" / "config.json"), "long");
  EXPECT_EQ(StatusPid(d), 0);
  EXPECT_EQ(d.Interrupt(), 0);
}

// However the daemon's process ends, the core ends with it: it runs in the
// daemon's job, which the system closes with the process. Neither way runs
// the stop steps, like a console window that is closed.
TEST_F(Xray, CoreEndsWithTheDaemonHoweverItEnds) {
  struct Case {
    const char* how;
    void (*end)(Daemon&);
  } cases[] = {
      {"TerminateProcess from another program",
       [](Daemon& d) {
         EXPECT_EQ(TerminateInPrefix("quorvel-daemon.exe"), 1);
         EXPECT_TRUE(d.Wait(20s));
       }},
      {"its Wine process killed, as in a crash", [](Daemon& d) { d.Kill(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Daemon d(std::string("xray orphan ") + c.how);
    d.Start();
    Client idle;
    Request health;
    health.headers.emplace_back("X-Token", d.token());
    ASSERT_EQ(idle.Send(health).status, 200);
    ASSERT_EQ(Start(d, "cfg").status, 200);
    int a = StatusPid(d);
    ASSERT_GT(a, 0);
    ASSERT_TRUE(WaitReport(d.dir() / "xray", a));
    ExitWatch wa(a, d.dir());
    ASSERT_TRUE(wa.ready());

    c.end(d);
    // Generous for a loaded machine: without the job the core never ends.
    EXPECT_TRUE(wa.Wait(20s)) << "the core outlived the daemon by 20 s";
    EXPECT_EQ(PrefixProcesses("xray.exe"), std::vector<int>{});
    // Nothing holds the daemon's sockets any more.
    auto t0 = std::chrono::steady_clock::now();
    idle.SendRaw("", 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the kept-alive connection stayed open";
    EXPECT_TRUE(Eventually([] { return !PortOpen(); }, 20s)) << "127.0.0.1:15555 still accepts";
    std::string log = d.Log();
    EXPECT_EQ(log.find("Service stopping..."), std::string::npos) << log;
    EXPECT_EQ(log.find("Xray process killed."), std::string::npos) << log;
    EXPECT_EQ(log.find("will not end with the daemon"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace e2e
