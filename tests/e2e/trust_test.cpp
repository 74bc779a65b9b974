// What the daemon runs, writes and hands on, end to end under Wine: a core
// that another account could change, or one beside a file that it could
// change, is not run; nothing is written in a core folder that it could
// change; config.json is private, a new file each time, and never written
// through a link or into a file that another program holds while others
// may read it; the token never reaches the core.
// Wine shows file rights through the Unix mode: others-writable reads as
// Everyone may write, delete and delete entries; a protected access list
// reads back as mode 0750.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/types.h>

#include <fstream>
#include <map>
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

// hold_open.exe holding `file` (by its path, links followed) without
// delete sharing, from when it says so until the object ends.
class Holder {
 public:
  Holder(const Daemon& d, const fs::path& file) : release_(d.dir() / "release") {
    fs::remove(release_);
    const fs::path log = d.dir() / "holder.log";
    fs::remove(log);
    process_ = WineProcess::Start({(HelpersDir() / "hold_open.exe").string(), WinePath(file), WinePath(release_)},
                                  {}, d.dir(), log);
    holding_ = Eventually([&] { return ReadFile(log).find("holding") != std::string::npos; }, 60s);
  }
  ~Holder() {
    WriteFile(release_, "");
    process_.Wait(30s);
    fs::remove(release_);
  }
  bool holding() const { return holding_; }

 private:
  fs::path release_;
  WineProcess process_;
  bool holding_ = false;
};

// Everything under `dir` but the daemon's logs: each entry's mode, and a
// file's size and (when small) content, to show that nothing changed.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (name == "daemon.log" || name.rfind("quorvel-daemon.log", 0) == 0) continue;
    std::string what = std::to_string(static_cast<unsigned>(Mode(e.path())));
    if (e.is_regular_file()) {
      what += " " + std::to_string(e.file_size());
      if (e.file_size() < 4096) what += " " + ReadFile(e.path());
    }
    out[name] = what;
  }
  return out;
}

// Whether any file under `dir` holds `text`.
bool AnyFileHolds(const fs::path& dir, const std::string& text) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && ReadFile(e.path()).find(text) != std::string::npos) return true;
  return false;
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

// The core loads DLLs from its own folder first and reads its rule files
// there: each of those, planted while the daemon runs, counts like the
// core itself.
TEST_F(Trust, AnEntryBesideTheCoreThatOthersMayChangeStopsTheLaunch) {
  Daemon d("trust-entries");
  d.Start();
  const fs::path xray = d.dir() / "xray";
  const std::string exe = WinePath(xray / "xray.exe");
  ASSERT_EQ(Start(d, "{}").status, 200) << "the tree as installed runs";
  struct Case {
    fs::path entry;      // made, then made writable by others
    bool folder;
    const char* rights;  // what the reason must name, among others
  } cases[] = {
      {xray / "wintun.dll", false, "write it"},
      {xray / "geosite.dat", false, "write it"},
      {xray / "rules", true, "add files to it"},
      {xray / "rules" / "deeper" / "extra.dat", false, "write it"},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directories(c.entry);
    } else {
      fs::create_directories(c.entry.parent_path());
      WriteFile(c.entry, "planted\n");
    }
    // Only its owner may change it: no reason to refuse.
    Response r = Start(d, "{}");
    EXPECT_EQ(r.status, 200) << c.entry << ": " << r.body;
    fs::permissions(c.entry, perms::others_write, fs::perm_options::add);
    r = Start(d, "{}");
    EXPECT_EQ(r.status, 500) << c.entry;
    const std::string want = "refusing to run " + RegexQuote(exe) + ": " + RegexQuote(WinePath(c.entry)) +
                             " lets [^\n]*\\(S-1-1-0\\) [^\n]*" + c.rights + "[^\n]*\n";
    EXPECT_TRUE(std::regex_match(r.body, std::regex(want))) << r.body;
    EXPECT_TRUE(Eventually([&] { return StatusPid(d) == 0; }, 30s)) << "the core launched before still runs: " << c.entry;
    fs::permissions(c.entry, perms::others_write, fs::perm_options::remove);
  }
  // config.json is the daemon's own, rewritten by every start.
  fs::permissions(xray / "config.json", perms::others_write, fs::perm_options::add);
  Response r = Start(d, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
}

// A core folder (or, with none, the folder it would be made in) that
// others may change gets nothing: no folder made, no file changed or
// removed, no copy of the configuration anywhere.
TEST_F(Trust, NothingIsWrittenInACoreFolderThatOthersMayChange) {
  struct Case {
    const char* name;
    bool has_xray_folder;
    bool loosen_base;  // else the xray folder
    const char* rights;
  } cases[] = {
      {"trust-folder", true, false, "add files to it"},
      {"trust-base", false, true, "delete entries in it"},
  };
  for (const Case& c : cases) {
    Daemon::Options o;
    o.install_fake_xray = c.has_xray_folder;
    Daemon d(c.name, o);
    d.Start();
    const fs::path xray = d.dir() / "xray";
    if (c.has_xray_folder) {
      // A core runs from there: a refused folder ends it too.
      ASSERT_EQ(Start(d, "{}").status, 200);
      ASSERT_NE(ReportField(xray, StatusPid(d), "pid"), "<no report>");
      WriteFile(xray / "config.json", "{\"old\":1}");
    }
    const fs::path loosened = c.loosen_base ? d.dir() : xray;
    fs::permissions(loosened, perms::others_write, fs::perm_options::add);
    const auto before = Tree(d.dir());
    Response r = Start(d, "{\"password\":\"SECRET-NEW\"}");
    const auto after = Tree(d.dir());
    fs::permissions(loosened, perms::others_write, fs::perm_options::remove);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_NE(r.body.find(": " + WinePath(loosened) + " lets "), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.rights), std::string::npos) << r.body;
    EXPECT_EQ(after, before) << c.name;
    EXPECT_FALSE(AnyFileHolds(d.dir(), "SECRET-NEW")) << c.name;
    EXPECT_TRUE(Eventually([&] { return StatusPid(d) == 0; }, 30s)) << c.name;
  }
}

// Each start puts a new file in place of config.json: what another
// program opened while the old one let it read sees none of the new
// configuration. Held by another program, the old file cannot be
// replaced; it is rewritten in place only if nobody else could read it.
TEST_F(Trust, ConfigJsonIsANewFileAndAHeldOneOnlyIfPrivate) {
  Daemon d("trust-replace");
  d.Start();
  const fs::path cfg = d.dir() / "xray" / "config.json";
  // Left readable by everyone, say by an older install, and opened then
  // (a Linux descriptor: Wine sees no holder).
  WriteFile(cfg, "SECRET-ONE");
  fs::permissions(cfg, perms::all, fs::perm_options::replace);
  std::ifstream early(cfg, std::ios::binary);
  ASSERT_TRUE(early);
  Response r = Start(d, "SECRET-TWO");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(cfg), "SECRET-TWO");
  EXPECT_FALSE(OthersMayAccess(cfg)) << std::oct << static_cast<unsigned>(Mode(cfg));
  std::string seen((std::istreambuf_iterator<char>(early)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "SECRET-ONE") << "a handle opened on the old file reads the new configuration";

  struct Case {
    perms mode;
    int status;
    const char* rights;  // in the refusal
  } cases[] = {
      {perms::owner_read | perms::owner_write | perms::others_read, 500, "read it"},
      // Others may write it, not read it: what it gets now stays unread.
      {perms::owner_read | perms::owner_write | perms::others_write, 200, nullptr},
      {perms::owner_read | perms::owner_write, 200, nullptr},
  };
  for (const Case& c : cases) {
    WriteFile(cfg, "SECRET-OLD");
    fs::permissions(cfg, c.mode, fs::perm_options::replace);
    Holder holder(d, cfg);
    ASSERT_TRUE(holder.holding());
    r = Start(d, "SECRET-HELD");
    const std::string mode = std::to_string(static_cast<unsigned>(c.mode));
    EXPECT_EQ(r.status, c.status) << mode << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(ReadFile(cfg), "SECRET-HELD") << mode;
      // Wine keeps the others' read and execute bits when a list is set
      // on an existing file (0777 becomes 0775 with any list), so only the
      // write bit can show the private list here.
      EXPECT_EQ(Mode(cfg) & perms::others_write, perms::none) << mode;
      continue;
    }
    const std::string want = "open " + RegexQuote(WinePath(cfg)) +
                             ": refusing to write into a file that another program holds: " +
                             RegexQuote(WinePath(cfg)) + " lets [^\n]*\\(S-1-1-0\\) [^\n]*" + c.rights + "[^\n]*\n";
    EXPECT_TRUE(std::regex_match(r.body, std::regex(want))) << r.body;
    EXPECT_EQ(ReadFile(cfg), "SECRET-OLD") << mode;
    EXPECT_EQ(Mode(cfg), c.mode) << mode;
    EXPECT_FALSE(AnyFileHolds(d.dir(), "SECRET-HELD")) << mode;
  }
}

// config.json a link to another file, held through it so that the link
// cannot be replaced: the other file is not written (Wine follows a file's
// link even when asked not to; the daemon sees where the open led).
TEST_F(Trust, AConfigJsonLinkIsNotWrittenThrough) {
  Daemon d("trust-symlink");
  d.Start();
  const fs::path cfg = d.dir() / "xray" / "config.json";
  const fs::path other = d.dir() / "other.json";
  WritePrivateFile(other, "another file's content\n");
  fs::create_symlink(other, cfg);
  {
    Holder holder(d, cfg);
    ASSERT_TRUE(holder.holding());
    Response r = Start(d, "{\"outbounds\":[]}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "open " + WinePath(cfg) + ": refusing to write through a reparse point (a link to another place)\n");
    EXPECT_EQ(ReadFile(other), "another file's content\n");
  }
  // Not held: the link is replaced by the new file, its target left alone.
  Response r = Start(d, "{\"outbounds\":[]}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::is_symlink(cfg));
  EXPECT_EQ(ReadFile(cfg), "{\"outbounds\":[]}");
  EXPECT_EQ(ReadFile(other), "another file's content\n");

  // The xray folder a link to another folder (one that passes every check,
  // with a core in it): nothing is written there.
  const fs::path elsewhere = d.dir() / "elsewhere";
  fs::rename(d.dir() / "xray", elsewhere);
  fs::remove(elsewhere / "config.json");
  fs::create_directory_symlink(elsewhere, d.dir() / "xray");
  r = Start(d, "{\"outbounds\":[]}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "open " + WinePath(cfg) + ": refusing to write through a reparse point (a link to another place): " +
                        WinePath(d.dir() / "xray") + "\n");
  EXPECT_FALSE(fs::exists(elsewhere / "config.json"));
}

// What is launched is the file that was checked: through a link, the file
// it leads to, from that file's folder, which is the one whose entries were
// checked; the command line names xray.exe as before.
TEST_F(Trust, TheCoreIsLaunchedByThePathThatWasChecked) {
  Daemon d("trust-launch");
  d.Start();
  const fs::path xray = d.dir() / "xray";
  const fs::path real = d.dir() / "real";
  fs::create_directories(real);
  fs::rename(xray / "xray.exe", real / "xray.exe");
  fs::create_symlink(real / "xray.exe", xray / "xray.exe");
  Response r = Start(d, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int pid = StatusPid(d);
  EXPECT_EQ(ReportField(real, pid, "arg0"), WinePath(xray / "xray.exe"));
  EXPECT_EQ(ReportField(real, pid, "arg2"), WinePath(xray / "config.json"));
  EXPECT_EQ(ReportField(real, pid, "cwd"), WinePath(real));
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
