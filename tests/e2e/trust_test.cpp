// What the daemon runs, writes and hands on, end to end under Wine: a core
// that another account could change is not run; config.json is private and
// never written through a second name; the token never reaches the core.
// Wine shows file rights through the Unix mode: others-writable reads as
// Everyone may write, delete and delete entries; a protected access list
// reads back as mode 0750.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/harness.h"

namespace e2e {
namespace {

using fs::perms;

Response Start(const Daemon& d, const std::string& config) {
  return Call("POST", "/api/start", d.token(), "{\"link\":" + JsonText(config) + "}");
}

int StatusPid(const Daemon& d) {
  Response r = Call("GET", "/api/status", d.token());
  auto at = r.body.find("\"pid\":");
  return at == std::string::npos ? 0 : std::stoi(r.body.substr(at + 6));
}

bool AnyReport(const fs::path& xray_dir) {
  for (const auto& e : fs::directory_iterator(xray_dir))
    if (e.path().filename().string().rfind("fake_xray-", 0) == 0) return true;
  return false;
}

perms Mode(const fs::path& p) { return fs::status(p).permissions(); }
bool OthersMayAccess(const fs::path& p) { return (Mode(p) & perms::others_all) != perms::none; }

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A field of the stand-in core's report, once it has written it.
std::string ReportField(const fs::path& xray_dir, int pid, const std::string& name) {
  fs::path p = xray_dir / ("fake_xray-" + std::to_string(pid) + ".txt");
  if (!Eventually([&] { return fs::exists(p); }, 30s)) return "<no report>";
  std::istringstream in(ReadFile(p));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "<no " + name + ">";
}

std::string RegexQuote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override { WinePrefix::Use("trust"); }
  void TearDown() override { WinePrefix::KillAll(); }
};

TEST_F(Trust, ACoreThatAnotherAccountCouldChangeIsNotRun) {
  Daemon d("trust core");
  d.Start();
  const fs::path xray = d.dir() / "xray";
  const std::string exe = WinePath(xray / "xray.exe");
  struct Case {
    fs::path loosened;  // made writable by others
    const char* rights;  // what the reason must name, among others
  } cases[] = {
      {xray / "xray.exe", "write it"},
      {xray, "add files to it"},           // a DLL beside the core
      {d.dir(), "delete entries in it"},   // a folder above: the xray folder could be swapped
  };
  for (const Case& c : cases) {
    const perms before = Mode(c.loosened);
    fs::permissions(c.loosened, perms::others_write, fs::perm_options::add);
    Response r = Start(d, "{}");
    fs::permissions(c.loosened, before, fs::perm_options::replace);
    EXPECT_EQ(r.status, 500) << c.loosened;
    const std::string want = "refusing to run " + RegexQuote(exe) + ": " + RegexQuote(WinePath(c.loosened)) +
                             " lets [^\n]*\\(S-1-1-0\\) [^\n]*" + c.rights + "[^\n]*\n";
    EXPECT_TRUE(std::regex_match(r.body, std::regex(want))) << r.body;
    EXPECT_EQ(StatusPid(d), 0) << c.loosened;
    EXPECT_FALSE(AnyReport(xray)) << "a refused core ran: " << c.loosened;
  }
  // The same tree, no longer loosened, runs.
  Response ok = Start(d, "{}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_GT(StatusPid(d), 0);
}

TEST_F(Trust, TheWorkingDirectoryFallbackIsCheckedTheSameWay) {
  fs::path cwd = FreshDir("trust-cwd");
  fs::create_directories(cwd / "xray");
  fs::copy_file(HelpersDir() / "fake_xray.exe", cwd / "xray" / "xray.exe");
  Daemon::Options o;
  o.install_fake_xray = false;
  o.cwd = cwd;
  Daemon d("trust-fallback", o);
  d.Start();
  const std::string exe = WinePath(cwd / "xray" / "xray.exe");
  fs::permissions(cwd / "xray" / "xray.exe", perms::others_write, fs::perm_options::add);
  Response r = Start(d, "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("refusing to run " + exe + ": " + exe + " lets ", 0), 0u) << r.body;
  EXPECT_FALSE(AnyReport(cwd / "xray"));
  fs::permissions(cwd / "xray" / "xray.exe", perms::others_write, fs::perm_options::remove);
  r = Start(d, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(Trust, ConfigJsonAndTheFolderTheDaemonMakesArePrivate) {
  {
    Daemon d("trust-private");
    d.Start();
    const fs::path cfg = d.dir() / "xray" / "config.json";
    ASSERT_EQ(Start(d, "{\"secret\":1}").status, 200);
    EXPECT_EQ(Mode(cfg), perms::owner_all | perms::group_read | perms::group_exec)
        << "not the mode Wine shows for a protected list";
    // What a file made with inherited rights looks like here: the check
    // above could fail.
    int pid = StatusPid(d);
    ASSERT_NE(ReportField(d.dir() / "xray", pid, "pid"), "<no report>");
    EXPECT_TRUE(OthersMayAccess(d.dir() / "xray" / ("fake_xray-" + std::to_string(pid) + ".txt")));

    // A file that cannot be removed (held open) is rewritten in place and
    // given the private list too. Wine keeps the others' read and execute
    // bits when a list is set on an existing file (0777 becomes 0775 with
    // any list, checked), so only the write bit can show it here.
    fs::permissions(cfg, perms::all, fs::perm_options::replace);
    fs::path release = d.dir() / "release";
    WineProcess holder = WineProcess::Start({(HelpersDir() / "hold_open.exe").string(), WinePath(cfg),
                                             WinePath(release)},
                                            {}, d.dir(), d.dir() / "holder.log");
    ASSERT_TRUE(Eventually([&] { return ReadFile(d.dir() / "holder.log").find("holding") != std::string::npos; }, 60s));
    Response r = Start(d, "second");
    WriteFile(release, "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ReadFile(cfg), "second");
    EXPECT_EQ(Mode(cfg) & perms::others_write, perms::none) << std::oct << static_cast<unsigned>(Mode(cfg));
  }
  {
    // No xray folder: the daemon makes it, private, before the launch fails.
    Daemon::Options o;
    o.install_fake_xray = false;
    Daemon d("trust-mkdir", o);
    d.Start();
    Response r = Start(d, "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.rfind("fork/exec ", 0), 0u) << r.body;
    EXPECT_FALSE(OthersMayAccess(d.dir() / "xray"));
    EXPECT_FALSE(OthersMayAccess(d.dir() / "xray" / "config.json"));
    EXPECT_TRUE(OthersMayAccess(d.dir())) << "the folder above was made readable: the checks could not fail";
  }
}

TEST_F(Trust, AConfigJsonThatIsAnotherFilesSecondNameIsNotWrittenThrough) {
  Daemon d("trust-link");
  d.Start();
  const fs::path cfg = d.dir() / "xray" / "config.json";
  const fs::path other = d.dir() / "other.txt";
  WriteFile(other, "another file's content\n");
  fs::create_hard_link(other, cfg);
  const perms other_mode = Mode(other);

  // Held open, so the old name cannot be removed first.
  fs::path release = d.dir() / "release";
  WineProcess holder = WineProcess::Start(
      {(HelpersDir() / "hold_open.exe").string(), WinePath(cfg), WinePath(release)}, {}, d.dir(),
      d.dir() / "holder.log");
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.dir() / "holder.log").find("holding") != std::string::npos; }, 60s));
  Response r = Start(d, "{\"outbounds\":[]}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "open " + WinePath(cfg) + ": refusing to write a file that has other names (hard links)\n");
  EXPECT_EQ(ReadFile(other), "another file's content\n");
  EXPECT_EQ(Mode(other), other_mode) << "the other file's rights were changed";
  EXPECT_EQ(StatusPid(d), 0);
  WriteFile(release, "");
  EXPECT_TRUE(holder.Wait(30s).has_value());

  // Not held: the old name is removed and a new file written in its place.
  r = Start(d, "{\"outbounds\":[]}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(other), "another file's content\n");
  EXPECT_EQ(ReadFile(cfg), "{\"outbounds\":[]}");
  EXPECT_EQ(fs::hard_link_count(cfg), 1u);
}

TEST_F(Trust, TheCoreIsGivenNoToken) {
  Daemon::Options o;
  o.write_token_file = false;
  o.token = NewToken();
  o.env.set["QUORVEL_VPN_TOKEN"] = o.token;
  Daemon d("trust-env", o);
  d.Start();
  ASSERT_EQ(Start(d, "{}").status, 200) << "the token from the environment guards the API";
  int pid = StatusPid(d);
  ASSERT_GT(pid, 0);
  std::string env = Unhex(ReportField(d.dir() / "xray", pid, "environment"));
  ASSERT_NE(env.find('='), std::string::npos) << "no environment reported: " << env;
  EXPECT_EQ(env.find(d.token()), std::string::npos) << "the core's environment holds the token";
  EXPECT_EQ(env.find("QUORVEL_VPN_TOKEN"), std::string::npos) << env;
}

}  // namespace
}  // namespace e2e
