// The daemon's log file in console runs: with a standard error the lines
// go there and no file is written; started with no standard handles (by
// helpers\no_stderr.exe) the lines, fatal ones included, go to
// quorvel-daemon.log beside the executable. A file that cannot be used
// does not stop the daemon. (The service runs are in service_test.cpp.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>

#include "support/harness.h"

namespace e2e {
namespace {

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.]+:\d+: )";
constexpr std::size_t kRotateSize = 10 * 1024 * 1024;

bool HasLine(const std::string& log, const std::string& message_regex) {
  return std::regex_search(log, std::regex("(^|\n)" + kPrefix + message_regex + "\n"));
}

// Every line has the logger's form and the text ends with a whole line.
void ExpectWholeLines(const std::string& log) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(std::regex_match(line, std::regex(kPrefix + ".*"))) << line;
}

class LogFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { WinePrefix::Use("logfile"); }
  // Also ends the daemons that no_stderr.exe started.
  void TearDown() override { WinePrefix::KillAll(); }

  static Daemon::Options WithoutStderr() {
    Daemon::Options o;
    o.without_stderr = true;
    return o;
  }
  static fs::path LogPath(const Daemon& d) { return d.dir() / "quorvel-daemon.log"; }
};

TEST_F(LogFile, WithStandardErrorNoFileIsWritten) {
  {
    Daemon d("logfile-console");
    d.Start();
    EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
    EXPECT_EQ(d.Interrupt(), 0);
    EXPECT_TRUE(HasLine(d.Log(), R"(\[200\] GET /api/health from 127\.0\.0\.1:.*)")) << d.Log();
    EXPECT_TRUE(HasLine(d.Log(), "Service stopping\\.\\.\\.")) << d.Log();
    EXPECT_FALSE(fs::exists(LogPath(d)));
  }
  // Nor for a fatal line.
  Daemon::Options no_token;
  no_token.write_token_file = false;
  Daemon d("logfile-console-fatal", no_token);
  d.Launch();
  EXPECT_EQ(d.Wait(60s), 1);
  EXPECT_TRUE(HasLine(d.Log(), "access token not found: .*")) << d.Log();
  EXPECT_FALSE(fs::exists(LogPath(d)));
}

TEST_F(LogFile, WithoutStandardErrorTheLinesGoToTheFileAndAreAppended) {
  Daemon d("logfile-nostderr", WithoutStderr());
  d.Start();
  EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  EXPECT_EQ(Call("GET", "/api/status", "").status, 401);
  // The core gets the daemon's standard handles, that is none: what it
  // says on its standard error must not land in the daemon's file.
  Response started = Call("POST", "/api/start", d.token(), "{\"link\":\"{}\"}");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : fs::directory_iterator(d.dir() / "xray"))
      if (e.path().filename().string().rfind("fake_xray-", 0) == 0) return true;
    return false;
  }, 30s)) << "no core came up";

  fs::path path = LogPath(d);
  ASSERT_TRUE(Eventually([&] { return HasLine(ReadFile(path), R"(\[200\] POST /api/start .*)"); }))
      << ReadFile(path);
  std::string log = ReadFile(path);
  ExpectWholeLines(log);
  EXPECT_TRUE(HasLine(log, R"(QuorvelVPNDaemon service starting\.\.\.)")) << log;
  EXPECT_TRUE(HasLine(log, R"(Daemon listening on 127\.0\.0\.1:15555)")) << log;
  EXPECT_TRUE(HasLine(log, R"(\[200\] GET /api/health from 127\.0\.0\.1:\d+ in .*)")) << log;
  EXPECT_TRUE(HasLine(log, R"(\[401\] GET /api/status from 127\.0\.0\.1:\d+ in .*)")) << log;
  EXPECT_EQ(log.find(d.token()), std::string::npos) << "the token is in the log";
  struct timespec pause {1, 0};
  nanosleep(&pause, nullptr);  // time for the core's own line, were it to come here
  EXPECT_EQ(ReadFile(path).find("fake_xray"), std::string::npos) << ReadFile(path);
  EXPECT_EQ(d.Log(), "") << "the helper said something";

  // A second run adds to the file.
  WinePrefix::KillAll();
  d.Start();
  EXPECT_TRUE(Eventually([&] { return HasLine(ReadFile(path), "Daemon listening on 127\\.0\\.0\\.1:15555"); }));
  std::string both = ReadFile(path);
  EXPECT_EQ(both.rfind(log, 0), 0u) << "the first run's lines are gone";
  EXPECT_TRUE(HasLine(both.substr(log.size()), R"(QuorvelVPNDaemon service starting\.\.\.)")) << both;
}

TEST_F(LogFile, TheFatalLineThatEndsTheRunIsInTheFile) {
  struct Case {
    std::string name;
    bool token_file;
    std::string env_token;
    bool port_taken;
    std::string line;
  } cases[] = {
      {"no-token", false, "", false, "access token not found: set environment variable QUORVEL_VPN_TOKEN .*"},
      {"malformed", false, "not-a-token",  false,
       "access token in environment variable QUORVEL_VPN_TOKEN is malformed: .*"},
      {"port-taken", true, "", true, "Listen and serve error: .+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon::Options o = WithoutStderr();
    o.write_token_file = c.token_file;
    if (!c.env_token.empty()) o.env.set["QUORVEL_VPN_TOKEN"] = c.env_token;
    // Something else listens on the daemon's port.
    int blocker = c.port_taken ? ListenOnDaemonPort() : -1;
    if (c.port_taken) ASSERT_GE(blocker, 0);
    Daemon d("logfile-fatal-" + c.name, o);
    d.Launch();
    EXPECT_EQ(d.Wait(60s), 1);
    std::string log = ReadFile(LogPath(d));
    ExpectWholeLines(log);
    EXPECT_TRUE(HasLine(log, c.line)) << log;
    EXPECT_FALSE(PortOpen() && !c.port_taken);
    if (blocker >= 0) close(blocker);
  }
}

TEST_F(LogFile, AFileThatCannotBeUsedDoesNotStopTheDaemon) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> arrange;
  } cases[] = {
      // Cannot be opened: a folder has its name.
      {"folder", [](const fs::path& dir) { fs::create_directories(dir / "quorvel-daemon.log" / "inner"); }},
      // At the bound, and the rename is blocked by a folder with the .1 name.
      {"rename", [](const fs::path& dir) {
         WriteFile(dir / "quorvel-daemon.log", std::string(kRotateSize - 10, 'x'));
         fs::create_directories(dir / "quorvel-daemon.log.1" / "inner");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d("logfile-broken-" + c.name, WithoutStderr());
    c.arrange(d.dir());
    fs::file_time_type before = fs::last_write_time(d.dir() / "quorvel-daemon.log");
    d.Start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200) << i;
    EXPECT_TRUE(fs::is_directory(d.dir() / "quorvel-daemon.log.1") || c.name != "rename");
    if (c.name == "rename") {
      EXPECT_EQ(fs::file_size(d.dir() / "quorvel-daemon.log"), kRotateSize - 10) << "grew past the bound";
      EXPECT_EQ(fs::last_write_time(d.dir() / "quorvel-daemon.log"), before);
    }
    WinePrefix::KillAll();
  }
}

TEST_F(LogFile, AnExistingFileThatOthersMayWriteLosesThatRight) {
  // Wine keeps the rights of a file only as its Unix mode: the write bit
  // for others stands for Everyone's write right.
  Daemon d("logfile-loose", WithoutStderr());
  fs::path path = LogPath(d);
  WriteFile(path, "2026/01/01 00:00:00 main.cpp:1: earlier\n");
  fs::permissions(path, fs::perms::all);
  ASSERT_TRUE((fs::status(path).permissions() & fs::perms::others_write) != fs::perms::none);
  d.Start();
  ASSERT_TRUE(Eventually([&] { return HasLine(ReadFile(path), "Daemon listening on 127\\.0\\.0\\.1:15555"); }));
  EXPECT_EQ(ReadFile(path).rfind("2026/01/01 00:00:00 main.cpp:1: earlier\n", 0), 0u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_write, fs::perms::none);
}

}  // namespace
}  // namespace e2e
