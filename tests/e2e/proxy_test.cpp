// The proxy switch endpoints through HTTP against the real daemon: with
// Wine's own reg.exe and registry, and with stand-in reg/ipconfig programs
// (helpers/recorder.exe) that record their command lines and exit as told.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>

#include "support/harness.h"

namespace e2e {
namespace {

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kEnvKey = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";

const std::string kOff = "{\"proxy\":false}\n";
const std::string kOn = "{\"proxy\":true}\n";
const std::string kEnabled = "{\"proxy\":true,\"status\":\"enabled\"}\n";
const std::string kAlreadyEnabled = "{\"proxy\":true,\"status\":\"already enabled\"}\n";
const std::string kDisabled = "{\"proxy\":false,\"status\":\"disabled\"}\n";
const std::string kAlreadyDisabled = "{\"proxy\":false,\"status\":\"already disabled\"}\n";

// The command lines the daemon must hand to reg and ipconfig.
const std::string kRegAdd = "reg add \"" + kKey + "\" /v ";
const std::string kSetEnable1 = kRegAdd + "ProxyEnable /t REG_DWORD /d 1 /f";
const std::string kSetServer = kRegAdd + "ProxyServer /t REG_SZ /d 127.0.0.1:7890 /f";
const std::string kSetOverride = kRegAdd + "ProxyOverride /t REG_SZ /d \"\" /f";
const std::string kSetEnable0 = kRegAdd + "ProxyEnable /t REG_DWORD /d 0 /f";
const std::string kFlush = "ipconfig /flushdns";

using Lines = std::vector<std::string>;

// "TYPE DATA" of a value under the Internet Settings key, as Wine's reg
// prints it; else what reg said, to show in the failure.
std::string RegValue(const std::string& name) {
  ProcessResult r = RunWine({"reg", "query", kKey, "/v", name});
  std::regex line("^    " + name + "    (REG_[A-Z_]+)    (.*?)\r?$");
  std::istringstream in(r.out);
  std::string l;
  std::smatch m;
  while (r.exit_code == 0 && std::getline(in, l))
    if (std::regex_match(l, m, line)) return m[1].str() + " " + m[2].str();
  return "reg query: exit " + std::to_string(r.exit_code) + "; out: " + r.out + "; err: " + r.err;
}

void RegSet(const std::string& name, const std::string& type, const std::string& data) {
  ProcessResult r = RunWine({"reg", "add", kKey, "/v", name, "/t", type, "/d", data, "/f"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The prefix `name`, with no wineserver left from an earlier run of this
// driver: Wine creates sockets in the server, so a server started in
// another network namespace would take the daemon's port there.
void UsePrefix(const std::string& name) {
  WinePrefix::Use(name);
  WinePrefix::KillAll();
}

// reg.exe and ipconfig.exe copies of the recorder in a folder of their own;
// they share calls.log and rules.txt (format in tests/helpers/recorder.cpp).
struct StandIns {
  fs::path dir;
  explicit StandIns(const std::string& name) : dir(FreshDir(name)) {
    fs::copy_file(HelpersDir() / "recorder.exe", dir / "reg.exe");
    fs::copy_file(HelpersDir() / "recorder.exe", dir / "ipconfig.exe");
  }
  void Rules(const std::string& text) const { WriteFile(dir / "rules.txt", text); }
  // The command lines received since the last call.
  Lines TakeCalls() const {
    Lines out;
    std::istringstream in(ReadFile(dir / "calls.log"));
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    fs::remove(dir / "calls.log");
    return out;
  }
};

Daemon::Options WithPathFirst(const fs::path& dir, const fs::path& cwd = {}) {
  Daemon::Options o;
  o.env.set["WINEPATH"] = WinePath(dir);
  o.cwd = cwd;
  return o;
}

void ExpectJson(const Response& r, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
  EXPECT_EQ(r.body, body) << what;
}

void ExpectError(const Response& r, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, 500) << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.body, body) << what;
}

TEST(ProxyWithRealReg, StateTableAndRegistryValues) {
  UsePrefix("proxy-real");
  // Left by an earlier run: the daemon must neither read nor undo it.
  RegSet("ProxyEnable", "REG_DWORD", "1");
  RegSet("ProxyServer", "REG_SZ", "127.0.0.2:1");
  RegSet("ProxyOverride", "REG_SZ", "<local>");

  Daemon d("proxy-real");
  d.Start();
  ExpectJson(Call("GET", "/api/proxy/status", d.token()), kOff, "status after start");
  ExpectJson(Call("POST", "/api/proxy/disable", d.token()), kAlreadyDisabled, "disable after start");
  EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x1");
  EXPECT_EQ(RegValue("ProxyOverride"), "REG_SZ <local>");

  Response unauthorized = Call("POST", "/api/proxy/enable", "wrong-token");
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body, "unauthorized\n");
  EXPECT_EQ(RegValue("ProxyServer"), "REG_SZ 127.0.0.2:1");

  Response enabled = Call("POST", "/api/proxy/enable", d.token(), "{\"ignored\":true}");
  ExpectJson(enabled, kEnabled, "enable");
  EXPECT_EQ(enabled.body.size(), 34u);
  EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x1");
  EXPECT_EQ(RegValue("ProxyServer"), "REG_SZ 127.0.0.1:7890");
  EXPECT_EQ(RegValue("ProxyOverride"), "REG_SZ ");

  ExpectJson(Call("DELETE", "/api/proxy/status", d.token()), kOn, "status when on");
  ExpectJson(Call("GET", "/api/proxy/enable", d.token()), kAlreadyEnabled, "second enable");

  ExpectJson(Call("DELETE", "/api/proxy/disable", d.token(), "body"), kDisabled, "disable");
  EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x0");
  EXPECT_EQ(RegValue("ProxyServer"), "REG_SZ 127.0.0.1:7890");
  EXPECT_EQ(RegValue("ProxyOverride"), "REG_SZ ");
  ExpectJson(Call("GET", "/api/proxy/disable", d.token()), kAlreadyDisabled, "second disable");
  ExpectJson(Call("POST", "/api/proxy/status", d.token()), kOff, "status when off");
  EXPECT_EQ(d.Interrupt(), 0);
  // The stop leaves the settings as they are.
  EXPECT_EQ(RegValue("ProxyServer"), "REG_SZ 127.0.0.1:7890");
}

TEST(ProxyWithStandIns, CommandLinesInOrderAndNoneWhenAlreadyThere) {
  UsePrefix("proxy-standins");
  StandIns cmds("proxy-standins-lines");
  cmds.Rules("ipconfig * 1\n");  // like Wine's own, which lacks /flushdns
  Daemon d("proxy-lines", WithPathFirst(cmds.dir));
  d.Start();

  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "enable");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer, kSetOverride}));
  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kAlreadyEnabled, "second enable");
  ExpectJson(Call("GET", "/api/proxy/status", d.token()), kOn, "status");
  EXPECT_EQ(cmds.TakeCalls(), Lines{});

  // A failing flush changes nothing in the reply.
  ExpectJson(Call("POST", "/api/proxy/disable", d.token()), kDisabled, "disable");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable0, kSetOverride, kFlush}));
  ExpectJson(Call("POST", "/api/proxy/disable", d.token()), kAlreadyDisabled, "second disable");
  ExpectJson(Call("GET", "/api/proxy/status", d.token()), kOff, "status");
  EXPECT_EQ(cmds.TakeCalls(), Lines{});
  EXPECT_EQ(d.Interrupt(), 0);
}

// reg and ipconfig inherit the daemon's token, from which every privilege
// but traverse checking is gone; run by Wine itself, the same stand-in
// holds all of the prefix user's.
TEST(ProxyWithStandIns, CommandsHoldNoPrivilegeButTraverseChecking) {
  UsePrefix("proxy-standins");
  StandIns cmds("proxy-standins-privileges");
  ProcessResult direct = RunWine({(cmds.dir / "reg.exe").string(), "query"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_NE(ReadFile(cmds.dir / "reg.privileges").find("SeDebugPrivilege"), std::string::npos)
      << ReadFile(cmds.dir / "reg.privileges");
  fs::remove(cmds.dir / "reg.privileges");
  cmds.TakeCalls();

  Daemon d("proxy-privileges", WithPathFirst(cmds.dir));
  d.Start();
  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "enable");
  ExpectJson(Call("POST", "/api/proxy/disable", d.token()), kDisabled, "disable");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer, kSetOverride, kSetEnable0, kSetOverride, kFlush}));
  EXPECT_EQ(ReadFile(cmds.dir / "reg.privileges"), "SeChangeNotifyPrivilege");
  EXPECT_EQ(ReadFile(cmds.dir / "ipconfig.privileges"), "SeChangeNotifyPrivilege");
  EXPECT_EQ(d.Interrupt(), 0);
}

TEST(ProxyWithStandIns, FailingCommandsEndTheSwitchWhereTheyFail) {
  UsePrefix("proxy-standins");
  RegSet("ProxyEnable", "REG_DWORD", "0");
  RegSet("ProxyOverride", "REG_SZ", "keep");
  StandIns cmds("proxy-standins-fail");
  // Everything else goes on to Wine's reg, so the registry shows what ran.
  cmds.Rules("reg ProxyServer 1\nreg * pass\n");
  Daemon d("proxy-fail", WithPathFirst(cmds.dir));
  d.Start();

  ExpectError(Call("POST", "/api/proxy/enable", d.token()), "enable proxy failed: exit status 1\n",
              "enable failing at ProxyServer");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer}));
  EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x1");
  EXPECT_EQ(RegValue("ProxyOverride"), "REG_SZ keep");
  ExpectJson(Call("GET", "/api/proxy/status", d.token()), kOff, "status after failed enable");
  // Nothing to undo as far as the daemon knows.
  ExpectJson(Call("POST", "/api/proxy/disable", d.token()), kAlreadyDisabled, "disable");
  EXPECT_EQ(cmds.TakeCalls(), Lines{});
  EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x1");

  cmds.Rules("reg * 65535\n");
  ExpectError(Call("POST", "/api/proxy/enable", d.token()),
              "enable proxy failed: exit status 65535\n", "exit code 65535");
  EXPECT_EQ(cmds.TakeCalls(), Lines{kSetEnable1});
  cmds.Rules("reg * 65536\n");
  ExpectError(Call("POST", "/api/proxy/enable", d.token()),
              "enable proxy failed: exit status 0x10000\n", "exit code 65536");
  EXPECT_EQ(cmds.TakeCalls(), Lines{kSetEnable1});

  // A later enable starts again from the first command.
  cmds.Rules("reg * pass\n");
  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "enable after failures");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer, kSetOverride}));

  // A disable whose commands fail still answers "disabled", runs the flush
  // and counts the proxy as off.
  cmds.Rules("reg ProxyEnable 5\nreg * pass\n");
  ExpectJson(Call("POST", "/api/proxy/disable", d.token()), kDisabled, "disable failing at ProxyEnable");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable0, kFlush}));
  // The log keeps why the proxy may still be on.
  EXPECT_TRUE(d.WaitForLog(": disable proxy failed: exit status 5\n")) << d.Log();
  ExpectJson(Call("GET", "/api/proxy/status", d.token()), kOff, "status after failed disable");
  EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x1") << "nothing was written";
  cmds.Rules("reg * pass\n");
  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "enable again");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer, kSetOverride}));
  ExpectJson(Call("POST", "/api/proxy/disable", d.token()), kDisabled, "disable");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable0, kSetOverride, kFlush}));
  EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x0");
  EXPECT_EQ(d.Interrupt(), 0);
  // One line for the one failing disable; the disable that worked and the
  // failing enables (answered with their reason) log none.
  std::string log = d.Log();
  std::size_t lines = 0;
  for (auto at = log.find("proxy failed"); at != std::string::npos; at = log.find("proxy failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST(ProxyWithStandIns, HangingCommandTimesOutAndReleasesTheLock) {
  UsePrefix("proxy-standins");
  StandIns cmds("proxy-standins-hang");
  cmds.Rules("reg ProxyServer hang\n");
  Daemon d("proxy-hang", WithPathFirst(cmds.dir));
  d.Start();
  using Clock = std::chrono::steady_clock;

  auto begun = Clock::now();
  auto enable = std::async(std::launch::async, [&] {
    Response r = Call("POST", "/api/proxy/enable", d.token());
    return std::make_pair(r, Clock::now());
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(cmds.dir / "reg.pid"); }, 20s))
      << "the ProxyServer command did not start";

  // Health takes no lock: it answers while the enable waits.
  Response health = Call("GET", "/api/health", d.token());
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(enable.wait_for(0s), std::future_status::timeout) << "enable ended too early";
  // A status request waits for the lock until the enable has given up.
  auto status = std::async(std::launch::async, [&] {
    Response r = Call("GET", "/api/proxy/status", d.token());
    return std::make_pair(r, Clock::now());
  });

  auto [enabled, enable_done] = enable.get();
  ExpectError(enabled, "enable proxy failed: exec: \"reg\": timed out after 30s\n", "hung enable");
  EXPECT_GE(enable_done - begun, 29s);
  auto [status_reply, status_done] = status.get();
  ExpectJson(status_reply, kOff, "status during the hung enable");
  EXPECT_GT(status_done - begun, 28s) << "status did not wait for the lock";
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer}));

  // The lock is free again.
  cmds.Rules("");
  auto again = Clock::now();
  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "enable after the timeout");
  EXPECT_LT(Clock::now() - again, 20s);
  EXPECT_EQ(d.Interrupt(), 0);
}

// The runner's bound is kept by the daemon; when the daemon's process ends,
// its job ends a command that still runs.
TEST(ProxyWithStandIns, HangingCommandEndsWithTheDaemon) {
  UsePrefix("proxy-standins");
  StandIns cmds("proxy-standins-orphan");
  cmds.Rules("reg ProxyServer hang\n");
  Daemon d("proxy-orphan", WithPathFirst(cmds.dir));
  d.Start();
  auto enable = std::async(std::launch::async, [&] {
    try {
      return Call("POST", "/api/proxy/enable", d.token()).status;
    } catch (const std::exception&) {
      return 0;  // the connection ended without a reply
    }
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(cmds.dir / "reg.pid"); }, 20s))
      << "the ProxyServer command did not start";
  auto hung = PrefixProcesses("reg.exe");
  ASSERT_TRUE(hung);
  ASSERT_EQ(hung->size(), 1u);

  EXPECT_EQ(TerminateInPrefix("quorvel-daemon.exe"), 1);
  EXPECT_TRUE(d.Wait(20s));
  EXPECT_TRUE(Eventually(
      [] {
        auto left = PrefixProcesses("reg.exe");
        return left && left->empty();
      },
      5s))
      << "the hung reg outlived the daemon by 5 s";
  EXPECT_EQ(enable.get(), 0);
}

TEST(ProxyProgramSearch, RegMissingFromPath) {
  UsePrefix("proxy-nopath");
  fs::path empty = FreshDir("proxy-nopath-dir");
  // The system PATH of this prefix only: without it, reg is nowhere.
  ProcessResult set = RunWine({"reg", "add", kEnvKey, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d",
                               WinePath(empty), "/f"});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  Daemon::Options o;
  o.env.unset.push_back("WINEPATH");
  Daemon d("proxy-nopath", o);
  d.Start();
  ExpectError(Call("POST", "/api/proxy/enable", d.token()),
              "enable proxy failed: exec: \"reg\": executable file not found in %PATH%\n",
              "enable without reg");
  ExpectJson(Call("GET", "/api/proxy/status", d.token()), kOff, "status");

  // The search is made anew for every command.
  StandIns cmds("proxy-nopath-dir-2");
  fs::copy_file(cmds.dir / "reg.exe", empty / "reg.exe");
  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "enable once reg is there");
  Lines calls;
  std::istringstream in(ReadFile(empty / "calls.log"));
  for (std::string l; std::getline(in, l);) calls.push_back(l);
  EXPECT_EQ(calls, (Lines{kSetEnable1, kSetServer, kSetOverride}));
  EXPECT_EQ(d.Interrupt(), 0);
}

TEST(ProxyProgramSearch, CopyInTheCurrentDirectory) {
  UsePrefix("proxy-cwd");
  RegSet("ProxyEnable", "REG_DWORD", "0");
  StandIns cmds("proxy-cwd-standins");
  cmds.Rules("reg * pass\n");
  {
    // PATH leads to Wine's reg; the copy in the current directory is
    // another file: refused, and neither runs.
    Daemon d("proxy-cwd-other", [&] {
      Daemon::Options o;
      o.cwd = cmds.dir;
      return o;
    }());
    d.Start();
    ExpectError(Call("POST", "/api/proxy/enable", d.token()),
                "enable proxy failed: exec: \"reg\": cannot run executable found relative to "
                "current directory\n",
                "different reg.exe in the current directory");
    EXPECT_EQ(cmds.TakeCalls(), Lines{});
    EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x0");
    EXPECT_EQ(d.Interrupt(), 0);
  }
  {
    // The first PATH directory is the current directory: the same file.
    Daemon d("proxy-cwd-same", WithPathFirst(cmds.dir, cmds.dir));
    d.Start();
    ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "same reg.exe in both");
    EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer, kSetOverride}));
    EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x1");
    EXPECT_EQ(d.Interrupt(), 0);
  }
}

// The daemon runs reg as itself (SYSTEM, as a service): a reg first on the
// search path that another account could change never runs, nor does one
// in a folder where others could put their own.
TEST(ProxyProgramSearch, APlantedRegThatOthersMayChangeNeverRuns) {
  UsePrefix("proxy-planted");
  RegSet("ProxyEnable", "REG_DWORD", "0");
  StandIns cmds("proxy-planted-standins");
  cmds.Rules("reg * pass\n");
  Daemon d("proxy-planted", WithPathFirst(cmds.dir));
  d.Start();
  const std::string reg = WinePath(cmds.dir / "reg.exe");
  for (const fs::path& loosened : {cmds.dir / "reg.exe", cmds.dir}) {
    const fs::perms before = fs::status(loosened).permissions();
    fs::permissions(loosened, fs::perms::others_write, fs::perm_options::add);
    Response r = Call("POST", "/api/proxy/enable", d.token());
    fs::permissions(loosened, before, fs::perm_options::replace);
    EXPECT_EQ(r.status, 500) << loosened;
    const std::string want = "enable proxy failed: refusing to run " + reg + ": " + WinePath(loosened) + " lets ";
    EXPECT_EQ(r.body.rfind(want, 0), 0u) << r.body;
    EXPECT_NE(r.body.find("(S-1-1-0)"), std::string::npos) << r.body;
    EXPECT_EQ(cmds.TakeCalls(), Lines{}) << "the planted reg ran: " << loosened;
    EXPECT_EQ(RegValue("ProxyEnable"), "REG_DWORD 0x0");
    ExpectJson(Call("GET", "/api/proxy/status", d.token()), kOff, "status after a refused enable");
  }
  // Once only its owner may change it, it runs.
  ExpectJson(Call("POST", "/api/proxy/enable", d.token()), kEnabled, "enable with a private reg");
  EXPECT_EQ(cmds.TakeCalls(), (Lines{kSetEnable1, kSetServer, kSetOverride}));
  EXPECT_EQ(d.Interrupt(), 0);
}

}  // namespace
}  // namespace e2e
