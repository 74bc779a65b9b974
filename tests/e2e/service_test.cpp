// The daemon as a Windows service under Wine's Service Control Manager:
// the verbs install, uninstall, start, stop and restart, the registration
// they leave, and the service run itself. Checked from outside with Wine's
// own `sc query` and `reg query`, and from the service's log file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "support/harness.h"

namespace e2e {
namespace {

const char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\QuorvelVPNDaemon";
const char kEventLogKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuorvelVPNDaemon";
// The prefix of every log line, up to the message.
const char kLinePrefix[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The whole standard error of a failed verb: one fatal line from main.cpp.
std::string FatalLine(const std::string& message_regex) {
  return std::string("^") + kLinePrefix + R"(main\.cpp:\d+: )" + message_regex + "\n$";
}

bool Matches(const std::string& text, const std::string& regex) {
  return std::regex_search(text, std::regex(regex));
}

// Texts as regexes that match them literally.
std::string Literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.()\[\]{}*+?^$|\\])"), R"(\$&)");
}

void ExpectFatal(const ProcessResult& r, const std::string& message_regex) {
  std::string re = FatalLine(message_regex);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Matches(r.err, re)) << "standard error: " << r.err << "wanted: " << re;
}

// The system error text at the end of a failed verb's line, or "" if the
// line has another shape. Wine's texts differ from Windows', so tests only
// check that it is a real message and none of the daemon's own.
std::string SystemTextOf(const std::string& err, const std::string& verb) {
  std::smatch m;
  std::regex re(FatalLine("Failed to " + verb + " Quorvel VPN Daemon: (.+)"));
  if (!std::regex_search(err, m, re)) return "";
  return m[1];
}

void ExpectSystemText(const ProcessResult& r, const std::string& verb) {
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  std::string text = SystemTextOf(r.err, verb);
  EXPECT_FALSE(text.empty()) << "not one fatal line: " << r.err
                             << "wanted: " << FatalLine("Failed to " + verb + " Quorvel VPN Daemon: (.+)");
  EXPECT_FALSE(Matches(text, "^winapi error #|^service |^Unknown action|EventLogSource")) << text;
}

struct ServiceStatus {
  bool exists = false;
  int type = -1, state = -1, win32_exit = -1, service_exit = -1;
};

// Values of one key as `reg query` prints them: name -> (type, data).
using RegValues = std::map<std::string, std::pair<std::string, std::string>>;

struct RegQuery {
  bool exists = false;
  RegValues values;
};

RegQuery QueryKey(const std::string& key) {
  ProcessResult r = RunWine({"reg", "query", key});
  RegQuery q;
  q.exists = r.exit_code == 0;
  std::istringstream in(r.out);
  std::string line;
  static const std::regex value(R"(^    (.+?)    (REG_[A-Z_]+)    ?(.*?)\r?$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, value)) q.values[m[1]] = {m[2], m[3]};
  }
  return q;
}

ServiceStatus Query() {
  ProcessResult r = RunWine({"sc", "query", "QuorvelVPNDaemon"});
  ServiceStatus s;
  s.exists = r.exit_code == 0;
  std::smatch m;
  auto field = [&](const char* name, int base) {
    if (!std::regex_search(r.out, m, std::regex(std::string(name) + R"(\s+:\s+([0-9a-fA-F]+))"))) return -1;
    return static_cast<int>(std::stol(m[1], nullptr, base));
  };
  s.type = field("TYPE", 16);
  s.state = field("STATE", 10);
  s.win32_exit = field("WIN32_EXIT_CODE", 10);
  s.service_exit = field("SERVICE_EXIT_CODE", 10);
  return s;
}

constexpr int kStopped = 1, kRunning = 4;
// How long a started service may take to answer health, and a verb to
// end: a loaded 2-core machine takes many times as long as an idle one to
// start a Wine process.
constexpr auto kServiceUp = 180s;
constexpr auto kVerbBound = 120s;

// Linux pids of the Wine processes whose command line starts with `what`.
std::vector<int> ProcessesStartingWith(const std::string& what) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "cmdline").rfind(what, 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// One whole line of the log, anywhere in it.
std::string LogLine(const std::string& message_regex) {
  return std::string("(^|\n)") + kLinePrefix + R"([A-Za-z0-9_.]+:\d+: )" + message_regex + "\n";
}

// Each message in turn, every one after the one before.
void ExpectLinesInOrder(const std::string& log, const std::vector<std::string>& message_regexes) {
  std::size_t from = 0;
  for (const auto& m : message_regexes) {
    std::smatch found;
    std::string rest = log.substr(from);
    if (!std::regex_search(rest, found, std::regex(LogLine(m)))) {
      ADD_FAILURE() << "no line " << m << " after offset " << from << " in:\n" << log;
      return;
    }
    from += static_cast<std::size_t>(found.position(0) + found.length(0)) - 1;
  }
}

void ExpectWholeLines(const std::string& log) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    EXPECT_TRUE(std::regex_match(line, std::regex(kLinePrefix + std::string(R"([A-Za-z0-9_.]+:\d+: .*)")))) << line;
}

class Service : public ::testing::Test {
 protected:
  // A prefix of the case's own, and an installation folder laid out as on
  // a machine: quorvel-daemon.exe, the token file, xray\xray.exe.
  void Begin(const std::string& name, bool token_file = true, const std::string& subdir = "") {
    // A prefix left by an earlier run still holds that run's registration.
    WinePrefix::Use("svc-" + name);
    WinePrefix::KillAll();
    fs::remove_all(WinePrefix::Current());
    WinePrefix::Use("svc-" + name);
    work_ = FreshDir("svc-" + name);
    dir_ = subdir.empty() ? work_ : work_ / subdir;
    fs::create_directories(dir_ / "xray");
    fs::copy_file(WindowsBuild() / "quorvel-daemon.exe", dir_ / "quorvel-daemon.exe");
    fs::copy_file(HelpersDir() / "fake_xray.exe", dir_ / "xray" / "xray.exe");
    token_ = NewToken();
    if (token_file) WritePrivateFile(dir_ / "token", token_ + "\n");
    env_.unset.push_back("QUORVEL_VPN_TOKEN");

    Boot();
  }

  void Boot() {
    // A persistent wineserver keeps services.exe alive between commands.
    // Otherwise every command would boot a new one, and each boot starts
    // the auto-start services by itself.
    std::string cmd = "WINEPREFIX='" + WinePrefix::Current().string() + "' '" + WineServer() + "' -p";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The first command of a session prints Wine's set-up notes on its
    // standard error; keep them out of the verbs' output.
    ProcessResult boot = RunWine({"sc", "query", "QuorvelVPNDaemon"}, env_, 120s);
    ASSERT_NE(boot.exit_code, -1) << "Wine did not come up";
  }

  void TearDown() override { WinePrefix::KillAll(); }

  ProcessResult Verb(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(dir_ / "quorvel-daemon.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWine(argv, env_, kVerbBound, dir_);
  }

  void ExpectSuccess(const std::vector<std::string>& args) {
    ProcessResult r = Verb(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }

  // The service's process (the SCM starts it by its Windows path; the
  // verbs run by their Linux path) and the stand-in core's.
  std::vector<int> ServiceProcesses() const { return ProcessesStartingWith(WinePath(dir_ / "quorvel-daemon.exe")); }
  bool CoreRunning() const { return !ProcessesStartingWith(WinePath(dir_ / "xray" / "xray.exe")).empty(); }

  bool HealthAnswers() {
    if (!PortOpen()) return false;
    try {
      Response r = Call("GET", "/api/health", token_);
      return r.status == 200 && r.body == "{\"http\":true,\"service\":true}\n";
    } catch (const std::exception&) {
      return false;
    }
  }

  fs::path LogPath() const { return dir_ / "quorvel-daemon.log"; }
  std::string ServiceLog() const { return ReadFile(LogPath()); }
  bool LogHas(const std::string& message_regex) const { return Matches(ServiceLog(), LogLine(message_regex)); }

  fs::path work_, dir_;
  std::string token_;
  Env env_;
};


TEST_F(Service, InstallRegistersTheServiceAndItsEventLogSource) {
  Begin("install");
  ExpectSuccess({"install"});

  RegQuery svc = QueryKey(kServiceKey);
  ASSERT_TRUE(svc.exists);
  const RegValues want = {
      {"Type", {"REG_DWORD", "0x10"}},
      {"Start", {"REG_DWORD", "0x2"}},
      {"ErrorControl", {"REG_DWORD", "0x0"}},
      {"ImagePath", {"REG_SZ", WinePath(dir_ / "quorvel-daemon.exe")}},  // no space: unquoted
      {"DisplayName", {"REG_SZ", "Quorvel VPN Daemon"}},
      {"Description", {"REG_SZ", "Quorvel VPN background service"}},
      {"ObjectName", {"REG_SZ", "LocalSystem"}},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(svc.values.count(name)) << name;
    EXPECT_EQ(svc.values[name], value) << name;
  }
  for (const char* absent : {"DelayedAutostart", "Group", "Tag", "DependOnService", "DependOnGroup",
                             "FailureActions", "ServiceSidType", "Environment", "RequiredPrivileges"})
    EXPECT_FALSE(svc.values.count(absent)) << absent;

  RegQuery source = QueryKey(kEventLogKey);
  ASSERT_TRUE(source.exists);
  EXPECT_EQ(source.values, (RegValues{
                               {"CustomSource", {"REG_DWORD", "0x1"}},
                               {"EventMessageFile", {"REG_EXPAND_SZ", "%SystemRoot%\\System32\\EventCreate.exe"}},
                               {"TypesSupported", {"REG_DWORD", "0x7"}},
                           }));

  ServiceStatus s = Query();
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.type, 0x10);
  EXPECT_EQ(s.state, kStopped) << "installing does not start it";

  // A second install fails and leaves the first registration alone.
  ExpectFatal(Verb({"install"}), "Failed to install Quorvel VPN Daemon: service QuorvelVPNDaemon already exists");
  EXPECT_EQ(QueryKey(kServiceKey).values, svc.values);
  EXPECT_EQ(QueryKey(kEventLogKey).values, source.values);
}

TEST_F(Service, InstallFromAFolderWithASpaceQuotesTheImagePath) {
  Begin("space", true, "Program Files/Quorvel VPN");
  ExpectSuccess({"install"});
  RegQuery svc = QueryKey(kServiceKey);
  EXPECT_EQ(svc.values["ImagePath"],
            (std::pair<std::string, std::string>{"REG_SZ", "\"" + WinePath(dir_ / "quorvel-daemon.exe") + "\""}));
  // And the service runs from there.
  ExpectSuccess({"start"});
  EXPECT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  ExpectSuccess({"stop"});
}

TEST_F(Service, OnlyTheFirstArgumentCountsAndIsCaseSensitive) {
  Begin("args");
  struct Case {
    std::string arg, message;
  } unknown[] = {
      {"Install", "Failed to Install Quorvel VPN Daemon: Unknown action Install"},
      {"", "Failed to  Quorvel VPN Daemon: Unknown action "},
      {"START", "Failed to START Quorvel VPN Daemon: Unknown action START"},
      {"install ", "Failed to install  Quorvel VPN Daemon: Unknown action install "},
      {"status", "Failed to status Quorvel VPN Daemon: Unknown action status"},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE("'" + c.arg + "'");
    ExpectFatal(Verb({c.arg, "install"}), Literal(c.message));
  }
  EXPECT_FALSE(Query().exists) << "an unknown verb registered something";

  ExpectFatal(Verb({"uninstall"}), "Failed to uninstall Quorvel VPN Daemon: service QuorvelVPNDaemon is not installed");
  ExpectSystemText(Verb({"start"}), "start");

  // Further arguments are ignored.
  ExpectSuccess({"install", "Install", "extra"});
  EXPECT_TRUE(Query().exists);
  ExpectSystemText(Verb({"stop", "now"}), "stop");  // installed but not running
}

TEST_F(Service, StartServesStopKillsTheCoreRestartRunsItAgain) {
  // What the service did is read from the SCM, the API and the process
  // list (its log file has tests of its own below).
  Begin("lifecycle");
  ExpectSuccess({"install"});
  ExpectSuccess({"start"});
  // The verb does not wait for the running state; the service gets there.
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  ServiceStatus s = Query();
  EXPECT_EQ(s.state, kRunning);
  EXPECT_EQ(s.win32_exit, 0);
  EXPECT_EQ(s.service_exit, 0);
  EXPECT_EQ(Call("GET", "/api/health", "").status, 401) << "the token from the file guards the API";
  std::vector<int> first = ServiceProcesses();
  ASSERT_EQ(first.size(), 1u);

  ExpectSystemText(Verb({"start"}), "start");  // already running

  auto startCore = [&] {
    Response r = Call("POST", "/api/start", token_, "{\"link\":\"{}\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Eventually([&] { return CoreRunning(); }, 30s);
  };
  EXPECT_TRUE(startCore()) << "no core came up";

  ExpectSuccess({"stop"});
  // The verb returned only once the service had reported stopped, that is
  // after Stop had run: the core is killed.
  s = Query();
  EXPECT_EQ(s.state, kStopped);
  EXPECT_EQ(s.win32_exit, 0);
  EXPECT_EQ(s.service_exit, 0);
  EXPECT_TRUE(Eventually([&] { return !CoreRunning(); }, 30s)) << "the core outlived the service";
  EXPECT_TRUE(Eventually([&] { return ServiceProcesses().empty(); }, 30s)) << "the service process stayed";
  EXPECT_FALSE(PortOpen());

  // Stopping or restarting a stopped service fails with the system's text;
  // the failed restart does not start it.
  ExpectSystemText(Verb({"stop"}), "stop");
  ExpectSystemText(Verb({"restart"}), "restart");
  EXPECT_EQ(Query().state, kStopped);
  EXPECT_TRUE(ServiceProcesses().empty());

  // Restart of a running service: stopped (the core goes with it), then a
  // new service process.
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  EXPECT_TRUE(startCore()) << "no core came up";
  std::vector<int> before = ServiceProcesses();
  ASSERT_EQ(before.size(), 1u);
  ExpectSuccess({"restart"});
  EXPECT_TRUE(Eventually([&] { return !CoreRunning(); }, 30s)) << "restart did not stop the service";
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  EXPECT_EQ(Query().state, kRunning);
  std::vector<int> after = ServiceProcesses();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]) << "still the same service process";
}

TEST_F(Service, UninstallWhileRunningLeavesTheServiceRunning) {
  Begin("uninstall-running");
  ExpectSuccess({"install"});
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  std::vector<int> running = ServiceProcesses();

  ExpectSuccess({"uninstall"});
  EXPECT_FALSE(QueryKey(kEventLogKey).exists);
  EXPECT_TRUE(HealthAnswers()) << "uninstall stopped the service";
  EXPECT_EQ(ServiceProcesses(), running);
  // The SCM takes the registration away once the service has stopped.
  ASSERT_EQ(RunWine({"sc", "stop", "QuorvelVPNDaemon"}).exit_code, 0);
  EXPECT_TRUE(Eventually([&] { return !Query().exists && !QueryKey(kServiceKey).exists; }, 30s));
  EXPECT_TRUE(Eventually([&] { return !PortOpen(); }, 30s));
}

TEST_F(Service, UninstallWithTheEventLogKeyGone) {
  Begin("uninstall-eventlog");
  // A source key left from earlier is kept as it is.
  ASSERT_EQ(RunWine({"reg", "add", kEventLogKey, "/v", "CustomSource", "/t", "REG_DWORD", "/d", "5", "/f"}).exit_code, 0);
  ExpectSuccess({"install"});
  EXPECT_EQ(QueryKey(kEventLogKey).values, (RegValues{{"CustomSource", {"REG_DWORD", "0x5"}}}));

  ASSERT_EQ(RunWine({"reg", "delete", kEventLogKey, "/f"}).exit_code, 0);
  // The system's text for the missing key, whatever Wine calls it.
  ExpectFatal(Verb({"uninstall"}),
              R"(Failed to uninstall Quorvel VPN Daemon: RemoveEventLogSource\(\) failed: (?!winapi error #).+)");
  // The service itself is gone all the same.
  EXPECT_FALSE(Query().exists);
  EXPECT_FALSE(QueryKey(kServiceKey).exists);
}

TEST_F(Service, WithoutAUsableTokenTheServiceStopsWithItsOwnCode) {
  Begin("token", /*token_file=*/false);
  ExpectSuccess({"install"});
  for (const char* token : {"", "not-a-token"}) {
    if (*token) WritePrivateFile(dir_ / "token", std::string(token) + "\n");
    ExpectSuccess({"start"});
    ServiceStatus s;
    EXPECT_TRUE(Eventually([&] { return (s = Query()).state == kStopped; }, 30s)) << token;
    EXPECT_EQ(s.win32_exit, 1066) << token;  // ERROR_SERVICE_SPECIFIC_ERROR
    EXPECT_EQ(s.service_exit, 1) << token;
    EXPECT_FALSE(PortOpen()) << "served without a token";
  }
  // With the token in place it runs, and a clean stop clears the codes.
  WritePrivateFile(dir_ / "token", token_ + "\n");
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  ExpectSuccess({"stop"});
  ServiceStatus s = Query();
  EXPECT_EQ(s.state, kStopped);
  EXPECT_EQ(s.win32_exit, 0);
  EXPECT_EQ(s.service_exit, 0);
}

// As ssh refuses a key file that others can read: the service's token file
// must be private to SYSTEM, Administrators and the account it runs as.
TEST_F(Service, ATokenFileOthersMayReadIsRefused) {
  Begin("token-rights", /*token_file=*/false);
  ExpectSuccess({"install"});
  WriteFile(dir_ / "token", token_ + "\n");  // mode 0644: Everyone may read it
  ExpectSuccess({"start"});
  ServiceStatus s;
  EXPECT_TRUE(Eventually([&] { return (s = Query()).state == kStopped; }, 30s));
  EXPECT_EQ(s.win32_exit, 1066);
  EXPECT_EQ(s.service_exit, 1);
  EXPECT_FALSE(PortOpen()) << "served with a token others may read";
  EXPECT_TRUE(LogHas(R"(cannot read the access token: .*\\token is refused: it lets [^\n]*\(S-1-1-0\) read it; )"
                     R"(only SYSTEM, Administrators and the account the daemon runs as may read or change it)"))
      << ServiceLog();
  EXPECT_EQ(ServiceLog().find(token_), std::string::npos) << "the token is in the log";

  fs::permissions(dir_ / "token", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  ExpectSuccess({"stop"});
}

// A service could only have the variable machine-wide, where every user's
// processes read it: it is ignored, with a line that says why.
TEST_F(Service, TheTokenVariableIsIgnored) {
  const std::string machine_token = NewToken();
  Begin("token-variable");
  const std::string env_key = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
  ProcessResult set = RunWine({"reg", "add", env_key, "/v", "QUORVEL_VPN_TOKEN", "/d", machine_token, "/f"}, env_);
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  // The machine's environment is read when the session starts.
  WinePrefix::KillAll();
  Boot();
  ExpectSuccess({"install"});
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  EXPECT_EQ(Call("GET", "/api/health", machine_token).status, 401);
  // Nor is it handed on: the core's report holds its environment in hex.
  ASSERT_EQ(Call("POST", "/api/start", token_, "{\"link\":\"{}\"}").status, 200);
  std::string report;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : fs::directory_iterator(dir_ / "xray"))
      if (e.path().filename().string().rfind("fake_xray-", 0) == 0) report = ReadFile(e.path());
    return report.find("environment=") != std::string::npos;
  }, 30s)) << "the core did not report";
  std::string token_hex;
  for (unsigned char c : machine_token) {
    static const char kDigits[] = "0123456789abcdef";
    token_hex += kDigits[c >> 4];
    token_hex += kDigits[c & 15];
  }
  EXPECT_EQ(report.find(token_hex), std::string::npos) << "the core was given the variable's token";
  ExpectSuccess({"stop"});
  EXPECT_TRUE(LogHas(R"(Ignoring environment variable QUORVEL_VPN_TOKEN: a service could only have it )"
                     R"(machine-wide, where every user's processes can read it; the token comes from the file .*\\token)"))
      << ServiceLog();
  EXPECT_EQ(ServiceLog().find(machine_token), std::string::npos) << "the variable's token is in the log";
}

// The service removes every privilege it does not use before it serves,
// so the core it starts, which inherits its token, holds only traverse
// checking (under Wine a service's token has 21 otherwise).
TEST_F(Service, TheCoreHoldsNoPrivilegeButTraverseChecking) {
  Begin("privileges");
  ExpectSuccess({"install"});
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, 60s)) << ServiceLog();
  Response started = Call("POST", "/api/start", token_, "{\"link\":\"{}\"}");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string report;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : fs::directory_iterator(dir_ / "xray")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("fake_xray-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt")
        report = ReadFile(e.path());
    }
    return report.find("privileges=") != std::string::npos;
  }, 30s)) << "the core did not report";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex("(^|\n)privileges=([^\n]*)\n"))) << report;
  EXPECT_EQ(m[2].str(), "SeChangeNotifyPrivilege");
  // And the service still does its work without them: the proxy switch
  // runs Wine's own reg, and the stop kills the core.
  Response enabled = Call("POST", "/api/proxy/enable", token_);
  EXPECT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(enabled.body, "{\"proxy\":true,\"status\":\"enabled\"}\n");
  ExpectSuccess({"stop"});
  EXPECT_TRUE(Eventually([&] { return !CoreRunning(); }, 10s)) << "the core outlived the service";
  EXPECT_FALSE(LogHas("Removing the privileges the daemon does not use failed.*")) << ServiceLog();
}

TEST_F(Service, TheServiceLogsToAFileBesideItsExecutable) {
  Begin("logfile");
  ExpectSuccess({"install"});
  EXPECT_FALSE(fs::exists(LogPath())) << "a verb with a standard error wrote the file";
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  EXPECT_EQ(Call("GET", "/api/status", "").status, 401);
  Response started = Call("POST", "/api/start", token_, "{\"link\":\"{}\"}");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(Eventually([&] { return CoreRunning(); }, 30s)) << "no core came up";
  ExpectSuccess({"stop"});

  std::string log = ServiceLog();
  ExpectWholeLines(log);
  ExpectLinesInOrder(log, {
                              R"(QuorvelVPNDaemon service starting\.\.\.)",
                              R"(Daemon listening on 127\.0\.0\.1:15555)",
                              R"(\[200\] GET /api/health from 127\.0\.0\.1:\d+ in .*)",
                              R"(\[401\] GET /api/status from 127\.0\.0\.1:\d+ in .*)",
                              R"(\[200\] POST /api/start from 127\.0\.0\.1:\d+ in .*)",
                              R"(Service stopping\.\.\.)",
                              R"(HTTP server stopped\.)",
                              R"(Xray process killed\.)",
                          });
  EXPECT_EQ(log.find(token_), std::string::npos) << "the token is in the log";
  // The core has no standard error of its own in a service: its line
  // ("fake_xray: running ...") must not reach the daemon's file.
  EXPECT_EQ(log.find("fake_xray"), std::string::npos);

  // The next start adds to the file.
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  ExpectSuccess({"stop"});
  std::string both = ServiceLog();
  EXPECT_EQ(both.rfind(log, 0), 0u) << "the first run's lines are gone";
  ExpectLinesInOrder(both.substr(log.size() - 1),
                     {R"(QuorvelVPNDaemon service starting\.\.\.)", R"(Service stopping\.\.\.)"});
}

TEST_F(Service, TheReasonAServiceStartEndsIsInItsLogFile) {
  Begin("logfile-fatal", /*token_file=*/false);
  ExpectSuccess({"install"});
  auto startStops = [&] {
    ExpectSuccess({"start"});
    ServiceStatus s;
    EXPECT_TRUE(Eventually([&] { return (s = Query()).state == kStopped; }, 30s));
    EXPECT_EQ(s.win32_exit, 1066);
  };
  startStops();
  EXPECT_TRUE(LogHas(R"(access token not found: set environment variable QUORVEL_VPN_TOKEN or put the token in the file .*\\token)"))
      << ServiceLog();
  WritePrivateFile(dir_ / "token", "not-a-token\n");
  startStops();
  EXPECT_TRUE(LogHas(R"(access token in file .*\\token is malformed: .*)")) << ServiceLog();
  EXPECT_EQ(ServiceLog().find("not-a-token"), std::string::npos) << "a token file's content is in the log";

  // The port is taken: the service ends while it is reported running.
  WritePrivateFile(dir_ / "token", token_ + "\n");
  int blocker = ListenOnDaemonPort();
  ASSERT_GE(blocker, 0);
  ExpectSuccess({"start"});
  EXPECT_TRUE(Eventually([&] { return LogHas("Listen and serve error: .+"); }, 60s)) << ServiceLog();
  EXPECT_TRUE(Eventually([&] { return ServiceProcesses().empty(); }, 30s)) << "the service process stayed";
  close(blocker);
  ExpectWholeLines(ServiceLog());
  EXPECT_EQ(ServiceLog().find(token_), std::string::npos) << "the token is in the log";
}

TEST_F(Service, AtTheSizeBoundTheLogIsRenamedAndANewOneStarted) {
  Begin("logfile-rotate");
  // Ten bytes short of 10 MiB: the first line of the run does not fit.
  constexpr std::size_t kBound = 10 * 1024 * 1024;
  std::string line = "2026/01/01 00:00:00 main.cpp:1: " + std::string(90, 'x') + "\n";  // 123 bytes
  std::string earlier;
  while (earlier.size() + line.size() < kBound - 10) earlier += line;
  earlier += std::string(kBound - 10 - earlier.size() - 1, 'y') + "\n";
  ASSERT_EQ(earlier.size(), kBound - 10);
  WriteFile(LogPath(), earlier);
  WriteFile(dir_ / "quorvel-daemon.log.1", "an older log\n");

  ExpectSuccess({"install"});
  ExpectSuccess({"start"});
  ASSERT_TRUE(Eventually([&] { return HealthAnswers(); }, kServiceUp)) << ServiceLog();
  ExpectSuccess({"stop"});

  // Two files: the old one renamed whole (replacing the older .1), and a
  // new one that begins with the run's first line.
  EXPECT_TRUE(ReadFile(dir_ / "quorvel-daemon.log.1") == earlier) << "the renamed file is not the earlier log";
  std::string log = ServiceLog();
  ExpectWholeLines(log);
  EXPECT_TRUE(Matches(log, "^" + std::string(kLinePrefix) + R"(main\.cpp:\d+: QuorvelVPNDaemon service starting\.\.\.\n)"))
      << log.substr(0, 200);
  ExpectLinesInOrder(log, {R"(\[200\] GET /api/health from .*)", R"(Service stopping\.\.\.)"});
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("quorvel-daemon.log", 0) == 0) logs.push_back(e.path().filename());
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"quorvel-daemon.log", "quorvel-daemon.log.1"}));
}

}  // namespace
}  // namespace e2e
