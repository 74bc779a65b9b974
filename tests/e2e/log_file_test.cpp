// The daemon's log file in console runs: with a standard error the lines
// go there and no file is written; started with no standard handles (by
// helpers\no_stderr.exe), or with a standard error that refuses writes,
// the lines, fatal ones included, go to quorvel-daemon.log beside the
// executable. A file that cannot be used does not stop the daemon, and
// what happens to the file as an administrator would try it (a reader
// holding it, the file removed or renamed, a full disk, a link in its
// place) silences it at most for a while and says so. A standard error
// that blocks holds up neither serving nor the stop. (The service runs are
// in service_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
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

// How many whole lines of `log` carry a message matching `message_regex`.
int CountLines(const std::string& log, const std::string& message_regex) {
  std::regex re(kPrefix + message_regex);
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (std::regex_match(line, re)) ++n;
  return n;
}

const std::string kHealthLine = R"(\[200\] GET /api/health from 127\.0\.0\.1:\d+ in .*)";
const std::string kNotice = R"(Log lines lost before this one: (\d+))";

// The counts that the lost-lines notices in `log` give, in order.
std::vector<int> Notices(const std::string& log) {
  std::vector<int> counts;
  std::regex re(kPrefix + kNotice);
  std::istringstream in(log);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, re)) counts.push_back(std::stoi(m[1]));
  return counts;
}

// `bytes` of whole lines in the logger's form (at least 100).
std::string Filler(std::size_t bytes) {
  const std::string prefix = "2026/01/01 00:00:00 main.cpp:1: ";
  auto line = [&](std::size_t size) { return prefix + std::string(size - prefix.size() - 1, 'x') + "\n"; };
  std::string out;
  out.reserve(bytes);
  for (; bytes >= 2000; bytes -= 1000) out += line(1000);
  return out + line(bytes);
}

void Pause(std::chrono::milliseconds d) {
  struct timespec ts {static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// What the stand-in core reported about itself (key=value lines), once it
// has; empty when none came up in time.
std::map<std::string, std::string> CoreReport(const fs::path& xray_dir) {
  std::map<std::string, std::string> fields;
  fs::path report;
  Eventually([&] {
    for (const auto& e : fs::directory_iterator(xray_dir))
      if (e.path().filename().string().rfind("fake_xray-", 0) == 0) report = e.path();
    return !report.empty();
  }, 30s);
  if (report.empty()) return fields;
  std::istringstream in(ReadFile(report));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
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
  // The first run's lines hold the same text: only what follows them counts.
  EXPECT_TRUE(Eventually([&] {
    std::string now = ReadFile(path);
    return now.size() > log.size() && HasLine(now.substr(log.size()), "Daemon listening on 127\\.0\\.0\\.1:15555");
  }));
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
    if (c.port_taken) {
      ASSERT_GE(blocker, 0);
    }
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
      // At the bound, and the rename is blocked by a folder with the .1 name:
      // the file stays in use past the bound.
      {"rename", [](const fs::path& dir) {
         WriteFile(dir / "quorvel-daemon.log", Filler(kRotateSize - 100));
         fs::create_directories(dir / "quorvel-daemon.log.1" / "inner");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d("logfile-broken-" + c.name, WithoutStderr());
    c.arrange(d.dir());
    d.Start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200) << i;
    if (c.name == "rename") {
      EXPECT_TRUE(fs::is_directory(d.dir() / "quorvel-daemon.log.1"));
      EXPECT_TRUE(Eventually([&] { return CountLines(ReadFile(LogPath(d)), kHealthLine) == 3; }))
          << "the lines past the bound are not in the file";
      EXPECT_GT(fs::file_size(LogPath(d)), kRotateSize);
    }
    WinePrefix::KillAll();
  }
}

TEST_F(LogFile, ExistingFilesThatOthersMayOpenLoseThatRight) {
  // Wine keeps the rights of a file only as its Unix mode: the bits for
  // others stand for Everyone's rights. Only SYSTEM, Administrators and the
  // daemon's account may open the log files, the ones that were there
  // before too: .1 and an overflow left by an earlier run among them.
  Daemon d("logfile-loose", WithoutStderr());
  const fs::path files[] = {LogPath(d), d.dir() / "quorvel-daemon.log.1", d.dir() / "quorvel-daemon.log.overflow"};
  for (const fs::path& file : files) {
    WriteFile(file, "2026/01/01 00:00:00 main.cpp:1: earlier\n");
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE((fs::status(file).permissions() & fs::perms::others_write) != fs::perms::none) << file;
  }
  d.Start();
  ASSERT_TRUE(Eventually([&] { return HasLine(ReadFile(LogPath(d)), "Daemon listening on 127\\.0\\.0\\.1:15555"); }));
  // Wine keeps the others' read bits of a file that was there (only a new
  // file shows the list as 0750): the write bits are what shows here.
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(ReadFile(file).rfind("2026/01/01 00:00:00 main.cpp:1: earlier\n", 0), 0u);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_write, fs::perms::none);
  }
  EXPECT_EQ(ReadFile(files[1]), "2026/01/01 00:00:00 main.cpp:1: earlier\n") << "the rotated file was written";
  EXPECT_EQ(ReadFile(files[2]), "2026/01/01 00:00:00 main.cpp:1: earlier\n") << "the overflow was written";
}

// Started with its standard error closed on the Unix side, the daemon gets
// from Wine a handle that looks like a disk file and fails every write (on
// Windows: a pipe whose reader has gone, a read-only handle). The first
// line that fails, and every later one, go to the file; the core gets no
// standard error.
TEST_F(LogFile, AStandardErrorThatRefusesWritesHandsTheLogToTheFile) {
  Daemon::Options o;
  o.stderr_closed = true;
  Daemon d("logfile-stderr-refuses", o);
  d.Start();
  EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  Response started = Call("POST", "/api/start", d.token(), "{\"link\":\"{}\"}");
  EXPECT_EQ(started.status, 200) << started.body;
  std::map<std::string, std::string> core = CoreReport(d.dir() / "xray");
  ASSERT_FALSE(core.empty()) << "no core came up";
  EXPECT_EQ(core["std_error"], "none");

  fs::path path = LogPath(d);
  ASSERT_TRUE(Eventually([&] { return HasLine(ReadFile(path), R"(\[200\] POST /api/start .*)"); }))
      << ReadFile(path);
  EXPECT_EQ(d.Interrupt(), 0);
  std::string log = ReadFile(path);
  ExpectWholeLines(log);
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + kPrefix + R"(QuorvelVPNDaemon service starting\.\.\.\n)")))
      << "the line that failed is not the first in the file:\n" << log;
  EXPECT_TRUE(HasLine(log, "Daemon listening on 127\\.0\\.0\\.1:15555")) << log;
  EXPECT_EQ(CountLines(log, kHealthLine), 1) << log;
  EXPECT_TRUE(HasLine(log, "Service stopping\\.\\.\\.")) << log;
  EXPECT_TRUE(HasLine(log, "Xray process killed\\.")) << log;
}

// A reader that opens the file sharing read and write but not delete
// (hold_open.exe, as viewers and tail-style tools do) keeps it from being
// renamed at the bound. Up to twice the bound the file stays in use; past
// that the lines go to the overflow. Once the reader lets go, the rotation
// comes within about a second, the overflow takes the file's place, and
// nothing is lost.
TEST_F(LogFile, AReaderHoldingTheFileDelaysTheRotationButLosesNothingUntold) {
  struct Case {
    std::string name;
    std::size_t filled;  // what the file holds at the start
    bool lost;           // whether the held file's lines go to the overflow
  } cases[] = {
      {"past-the-bound", kRotateSize - 100, false},
      {"past-twice-the-bound", 2 * kRotateSize - 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d("logfile-held-" + c.name, WithoutStderr());
    fs::path path = LogPath(d), rotated = d.dir() / "quorvel-daemon.log.1", release = d.dir() / "release",
             overflow = d.dir() / "quorvel-daemon.log.overflow";
    const std::string filler = Filler(c.filled);
    WriteFile(path, filler);
    WineProcess holder = WineProcess::Start({(HelpersDir() / "hold_open.exe").string(), WinePath(path),
                                             WinePath(release)},
                                            {}, d.dir(), d.dir() / "holder.txt");
    ASSERT_TRUE(Eventually([&] { return ReadFile(d.dir() / "holder.txt") == "holding\n"; }, 60s))
        << ReadFile(d.dir() / "holder.txt");

    d.Start();
    const int kHeld = 5;
    for (int i = 0; i < kHeld; ++i) ASSERT_EQ(Call("GET", "/api/health", d.token()).status, 200);
    if (c.lost) {
      EXPECT_TRUE(Eventually([&] { return CountLines(ReadFile(overflow), kHealthLine) == kHeld; }))
          << "the lines past twice the bound are not in the overflow";
      EXPECT_TRUE(ReadFile(path) == filler) << "written past twice the bound";
    } else {
      EXPECT_TRUE(Eventually([&] { return CountLines(ReadFile(path), kHealthLine) == kHeld; }))
          << "the lines past the bound are not in the file";
    }
    EXPECT_FALSE(fs::exists(rotated));

    WriteFile(release, "");
    ASSERT_EQ(holder.Wait(30s), 0);
    int after = 0;
    ASSERT_TRUE(Eventually([&] {
      Call("GET", "/api/health", d.token());  // each one logged, whatever its status
      ++after;
      return fs::exists(rotated);
    }, 30s)) << "not rotated after the reader let go";

    // Every line is in one of the files, or counted by the notice; the
    // overflow begins with a line that says why.
    const int total = 2 + kHeld + after + (c.lost ? 1 : 0);  // the start-up lines, then the requests
    std::string old_file, new_file;
    auto accounted = [&] {
      old_file = ReadFile(rotated);
      new_file = ReadFile(path);
      std::vector<int> notices = Notices(new_file);
      int lost = notices.empty() ? 0 : notices.front();
      int written = CountLines(old_file.substr(std::min(filler.size(), old_file.size())), ".*") +
                    CountLines(new_file, ".*") - static_cast<int>(notices.size());
      return written + lost == total;
    };
    EXPECT_TRUE(Eventually(accounted)) << new_file;
    EXPECT_EQ(old_file.rfind(filler, 0), 0u) << "the rotated file does not hold the earlier lines";
    EXPECT_EQ(old_file.size() > filler.size(), !c.lost);
    ExpectWholeLines(new_file);
    EXPECT_TRUE(Notices(new_file).empty()) << new_file;
    EXPECT_FALSE(fs::exists(overflow)) << "the overflow did not take the file's place";
    if (c.lost) {
      EXPECT_TRUE(std::regex_search(new_file, std::regex("^" + kPrefix + ".*quorvel-daemon\\.log cannot be renamed to "
                                                             ".*; the lines go on in .*\n")))
          << new_file.substr(0, 2000);
      EXPECT_TRUE(HasLine(new_file, "QuorvelVPNDaemon service starting\\.\\.\\.")) << new_file.substr(0, 2000);
    }
    WinePrefix::KillAll();
  }
}

// A log file removed or renamed under the daemon (an administrator freeing
// space) is noticed within about a second: a new quorvel-daemon.log is
// begun, and a renamed one takes no more lines.
TEST_F(LogFile, ARemovedOrRenamedFileIsReplacedByANewOne) {
  for (std::string how : {"removed", "renamed"}) {
    SCOPED_TRACE(how);
    Daemon d("logfile-" + how, WithoutStderr());
    d.Start();
    fs::path path = LogPath(d), moved = d.dir() / "moved.log";
    ASSERT_TRUE(Eventually([&] { return HasLine(ReadFile(path), "Daemon listening on 127\\.0\\.0\\.1:15555"); }));
    if (how == "removed") {
      fs::remove(path);
    } else {
      fs::rename(path, moved);
    }
    ASSERT_TRUE(Eventually([&] {
      Call("GET", "/api/health", d.token());
      return CountLines(ReadFile(path), kHealthLine) > 0;
    }, 20s)) << "no new log file";
    ExpectWholeLines(ReadFile(path));
    if (how == "renamed") {
      std::string kept = ReadFile(moved);
      int before = CountLines(ReadFile(path), kHealthLine);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
      EXPECT_TRUE(Eventually([&] { return CountLines(ReadFile(path), kHealthLine) == before + 3; }));
      EXPECT_EQ(ReadFile(moved), kept) << "the renamed file still takes lines";
      EXPECT_TRUE(HasLine(kept, "Daemon listening on 127\\.0\\.0\\.1:15555")) << kept;
    }
    WinePrefix::KillAll();
  }
}

// The installation folder on a small tmpfs of its own (in the driver's own
// mount namespace, which scripts/netns-run.sh makes): filled up, the
// daemon loses lines; once there is room again, the first line written
// says how many were lost, and every line is either in the file or counted.
TEST_F(LogFile, AFullDiskLosesLinesAndTheFirstLineAfterSaysHowMany) {
  const char* own_mounts = std::getenv("QUORVEL_MOUNTNS");
  if (!own_mounts || std::string(own_mounts) != "1")
    GTEST_SKIP() << "not in a mount namespace of its own (scripts/netns-run.sh makes one where unshare "
                    "--mount is allowed): a tmpfs mounted here would show on the whole machine";
  Daemon d("logfile-full", WithoutStderr());
  fs::path dir = d.dir();
  fs::path aside = FreshDir("logfile-full-aside");
  fs::copy(dir, aside, fs::copy_options::recursive);
  std::uintmax_t used = 0;
  for (const auto& e : fs::recursive_directory_iterator(aside))
    if (e.is_regular_file()) used += e.file_size();
  std::string options = "size=" + std::to_string(used + 512 * 1024);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs on " << dir << ": " << std::strerror(errno);
  struct Unmount {
    fs::path dir;
    ~Unmount() {
      WinePrefix::KillAll();
      umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{dir};
  fs::copy(aside, dir, fs::copy_options::recursive);

  d.Start();
  fs::path path = LogPath(d);
  ASSERT_TRUE(Eventually([&] { return HasLine(ReadFile(path), "Daemon listening on 127\\.0\\.0\\.1:15555"); }));
  // Fills what is left (the log file's last block may still take a line or two).
  int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
  const int kWhileFull = 100;  // about 8 KiB of lines: more than a block
  for (int i = 0; i < kWhileFull; ++i) ASSERT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  const std::string during = ReadFile(path);
  EXPECT_TRUE(Notices(during).empty());

  fs::remove(dir / "filler");
  Pause(1100ms);  // writing is tried again at most once a second
  const int kAfter = 3;
  for (int i = 0; i < kAfter; ++i) ASSERT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  std::string log;
  ASSERT_TRUE(Eventually([&] {
    log = ReadFile(path);
    std::vector<int> notices = Notices(log);
    return notices.size() == 1 && CountLines(log, kHealthLine) + notices[0] == kWhileFull + kAfter;
  })) << log.substr(during.size() > 2000 ? during.size() - 2000 : 0);
  int lost = Notices(log)[0];
  EXPECT_GT(lost, 0);
  // The notice begins a line of its own (a line the disk cut short is
  // ended first), and the lines from it on are whole.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("\n" + kPrefix + kNotice + "\n")));
  ExpectWholeLines(log.substr(static_cast<std::size_t>(m.position(0)) + 1));
  EXPECT_EQ(CountLines(log.substr(static_cast<std::size_t>(m.position(0))), kHealthLine), kAfter);
}

// A log file that is a hard link to another file is never written, and the
// other file keeps its rights: the daemon runs as SYSTEM. (Symbolic links
// cannot be tried here: Wine follows them without showing them.)
TEST_F(LogFile, AHardLinkInPlaceOfTheFileIsRefused) {
  Daemon d("logfile-link", WithoutStderr());
  fs::path target = d.dir() / "someone-elses.txt";
  WriteFile(target, "not the daemon's\n");
  fs::permissions(target, fs::perms::all);
  fs::create_hard_link(target, LogPath(d));
  d.Start();
  EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  Pause(1100ms);  // the open is tried again after a second: refused again
  EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  Pause(500ms);
  EXPECT_EQ(ReadFile(target), "not the daemon's\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::all);
}

// How many lines of `text` hold both `a` and `b`.
int LinesWith(const std::string& text, const std::string& a, const std::string& b) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  return n;
}

// The file stays silent: it is at twice the bound and cannot be rotated
// (a folder has the .1 name). With no standard error, the daemon says so
// once through OutputDebugString, which Wine prints as a warning of its
// seh channel on the Unix standard error that the helper and the daemon
// share.
TEST_F(LogFile, AFileThatStaysSilentSaysSoOnceThroughTheDebugOutput) {
  Daemon::Options o = WithoutStderr();
  o.env.set["WINEDEBUG"] = "-all,warn+seh";
  Daemon d("logfile-silent", o);
  const std::string filler = Filler(2 * kRotateSize - 10);
  WriteFile(LogPath(d), filler);
  fs::create_directories(d.dir() / "quorvel-daemon.log.1" / "inner");
  d.Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  const std::string debug = "OutputDebugStringA \"", said = "quorvel-daemon.log cannot be renamed to ";
  EXPECT_TRUE(Eventually([&] { return LinesWith(d.Log(), debug, said) > 0; }, 20s)) << d.Log().substr(0, 4000);
  Pause(1500ms);  // the rename is tried again: still blocked, not said again
  EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  Pause(500ms);
  EXPECT_EQ(LinesWith(d.Log(), debug, said), 1) << d.Log().substr(0, 4000);
  EXPECT_TRUE(ReadFile(LogPath(d)) == filler) << "written past twice the bound";
}

// Kills the process `pid` if it is still alive when `bound` has passed
// before the watchdog's end, so that a daemon that stops answering fails
// the test (the client's reads then end) instead of hanging it: the
// client's reads have no timeout of their own.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::chrono::seconds bound)
      : thread_([this, pid, bound] {
          std::unique_lock<std::mutex> hold(mu_);
          if (!ended_.wait_for(hold, bound, [&] { return done_; })) {
            fired_ = true;
            kill(pid, SIGKILL);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> hold(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false, fired_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

// Everything that can be read from `fd` now, without waiting.
std::string ReadAvailable(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Standard error is a pipe that nobody reads (a parent that stopped
// draining it; a console whose text is being selected blocks the same
// way). Once the pipe is full every write to it waits, and the daemon
// must go on serving without them: every request on one connection is
// answered, a new connection is answered at once, and Ctrl+C ends the
// run. What reached the pipe is whole lines; once it has been blocked for
// a few seconds the lines go to the log file instead.
TEST_F(LogFile, AStandardErrorThatNobodyReadsHoldsUpNeitherServingNorTheStop) {
  Daemon d("logfile-stderr-blocked");
  // The daemon's standard error is dir/daemon.log: made a FIFO here, held
  // open for reading so the daemon can open it, and not read until the end.
  fs::path fifo = d.dir() / "daemon.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  struct CloseReader {
    int fd;
    ~CloseReader() { close(fd); }
  } close_reader{reader};
  // A fresh prefix's first Wine process writes to standard error as it sets
  // the prefix up: that one goes first, with a standard error of its own.
  RunWine({"cmd", "/c", "exit"});
  d.Start();

  const int kRequests = 3000;  // about twice what the pipe and the log's queue hold
  {
    Watchdog watchdog(d.process().pid(), 120s);
    Client client;
    Request request;
    request.headers = {{"X-Token", d.token()}};
    for (int i = 0; i < kRequests; ++i) {
      Response r;
      try {
        r = client.Send(request);
      } catch (const std::exception& e) {
        FAIL() << "request " << i << " of one connection: " << e.what()
               << (watchdog.fired() ? " (unanswered for 120 s: killed)" : "");
      }
      ASSERT_EQ(r.status, 200) << "request " << i << " of one connection";
    }
  }
  struct pollfd p {reader, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1) << "nothing reached the pipe: the test shows nothing";
  // Blocked for longer than a few seconds, standard error counts as one
  // that refuses writes: the log file takes the lines from then on.
  const std::string blocked = "Standard error has been blocked for 3s: the log lines go here until it moves again";
  EXPECT_TRUE(Eventually([&] { return HasLine(ReadFile(LogPath(d)), blocked); }, 30s))
      << ReadFile(LogPath(d)).substr(0, 2000);

  auto asked = std::chrono::steady_clock::now();
  Response health;
  {
    Watchdog watchdog(d.process().pid(), 30s);
    try {
      health = Call("GET", "/api/health", d.token());
    } catch (const std::exception& e) {
      FAIL() << "health on a new connection: " << e.what();
    }
  }
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(health.status, 200);
  // Well under standard error's 3 s block limit: a health check that
  // waited for standard error would take that long or never end.
  EXPECT_LT(took, 3s) << "health on a new connection took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  auto interrupted = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Interrupt(10s), 0);
  auto stopping = std::chrono::steady_clock::now() - interrupted;
  EXPECT_LT(stopping, 5s) << "the stop took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count() << " ms";

  // What the pipe holds: whole lines in the logger's form, requests in
  // the order they were answered.
  std::string got = ReadAvailable(reader);
  ExpectWholeLines(got);
  EXPECT_TRUE(HasLine(got, "Daemon listening on 127\\.0\\.0\\.1:15555")) << got.substr(0, 2000);
  EXPECT_GT(CountLines(got, kHealthLine), 100);
  EXPECT_LT(CountLines(got, kHealthLine), kRequests) << "the pipe took every line: it never blocked";

  // The lines after that are in the file, the stop's too.
  std::string file = ReadFile(LogPath(d));
  ExpectWholeLines(file);
  EXPECT_TRUE(HasLine(file, "Service stopping\\.\\.\\.")) << file.substr(file.size() > 2000 ? file.size() - 2000 : 0);
  EXPECT_TRUE(HasLine(file, "HTTP server stopped\\.")) << file.substr(file.size() > 2000 ? file.size() - 2000 : 0);
  EXPECT_EQ(CountLines(got, "Service stopping\\.\\.\\."), 0) << "the pipe took the stop's lines: it was not blocked";
}

// Reads `n` replies framed by Content-Length from `fd`; returns how many
// had `status` (any, when it is 0), or -1 when the exchange broke off.
int ReadReplies(int fd, int n, int status) {
  std::string got;
  int matched = 0;
  const std::string want = "HTTP/1.1 " + std::to_string(status) + " ";
  for (int done = 0; done < n;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = got.substr(0, end + 2);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return -1;
      std::size_t whole = end + 4 + std::strtoul(head.c_str() + at + 17, nullptr, 10);
      if (got.size() >= whole) {
        if (status == 0 ? got.compare(0, 9, "HTTP/1.1 ") == 0 : got.compare(0, want.size(), want) == 0) ++matched;
        got.erase(0, whole);
        ++done;
        continue;
      }
    }
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return -1;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return matched;
}

// A local program without the token floods the daemon: 20,000 requests,
// each with a path of 8 KiB, from 16 keep-alive connections that send ten
// at a time. Meanwhile the token holder has started the core before, asks
// for the status during the flood and for the health after it. The file
// takes only a share of the flood's lines and says how many more came and
// from where; every line of the token holder's is in the files, and they
// stay within their bound (rotated during the flood here). With a reader
// holding the file from before (hold_open.exe), the file is full at twice
// the bound: the lines go on in the overflow, and the token holder still
// loses none.
TEST_F(LogFile, AFloodWithoutTheTokenCostsTheTokenHolderNoLine) {
  struct Case {
    std::string name;
    bool held;
    std::size_t filled;  // what the file holds at the start
    std::string path;    // the flood's, as sent
  } cases[] = {
      // Near the bound, so that the flood's share rotates the file; held,
      // near twice the bound, so that the token holder's lines go on in the
      // overflow and the flood's take no room at all.
      {"flood", false, kRotateSize - 4 * 1024, "/api/" + std::string(8 * 1024 - 32, 'f')},
      {"flood-held", true, 2 * kRotateSize - 2 * 1024, "/api/" + std::string(8 * 1024 - 32, 'f')},
      // Each byte written as \xff: four times the request's size, were the
      // path written whole.
      {"flood-escaped", false, kRotateSize - 4 * 1024, "/api/" + [] {
         std::string p;
         for (int i = 0; i < (8 * 1024 - 32) / 3; ++i) p += "%ff";
         return p;
       }()},
  };
  const int kConnections = 16, kPerConnection = 1250, kBatch = 10;
  for (const auto& c : cases) {
    const std::string& flood_path = c.path;
    SCOPED_TRACE(c.name);
    Daemon::Options o;
    o.stderr_closed = true;  // a console run whose lines go to the file; Ctrl+C ends it
    Daemon d("logfile-" + c.name, o);
    fs::path path = LogPath(d), rotated = d.dir() / "quorvel-daemon.log.1",
             overflow = d.dir() / "quorvel-daemon.log.overflow", release = d.dir() / "release";
    const std::string filler = Filler(c.filled);
    WriteFile(path, filler);
    WineProcess holder;
    if (c.held) {
      holder = WineProcess::Start({(HelpersDir() / "hold_open.exe").string(), WinePath(path), WinePath(release)},
                                  {}, d.dir(), d.dir() / "holder.txt");
      ASSERT_TRUE(Eventually([&] { return ReadFile(d.dir() / "holder.txt") == "holding\n"; }, 60s))
          << ReadFile(d.dir() / "holder.txt");
    }
    d.Start();
    Response started = Call("POST", "/api/start", d.token(), "{\"link\":\"{}\"}");
    ASSERT_EQ(started.status, 200) << started.body;

    std::atomic<int> flooding{kConnections}, answered{0}, broken{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kConnections; ++i)
      flood.emplace_back([&] {
        std::string batch;
        for (int k = 0; k < kBatch; ++k) batch += "GET " + flood_path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        int fd = ConnectToDaemon(10s);
        for (int sent = 0; fd >= 0 && sent < kPerConnection; sent += kBatch) {
          int got = send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(batch.size())
                        ? ReadReplies(fd, kBatch, 404)
                        : -1;
          if (got < 0) break;
          answered += got;
        }
        if (fd < 0) ++broken;
        if (fd >= 0) close(fd);
        --flooding;
      });
    int during = 0, statuses = 0;
    while (flooding > 0) {
      Response status = Call("GET", "/api/status", d.token());
      ++statuses;
      if (flooding > 0) ++during;
      EXPECT_EQ(status.status, 200);
      Pause(100ms);
    }
    for (auto& t : flood) t.join();
    EXPECT_EQ(broken, 0);
    ASSERT_EQ(answered, kConnections * kPerConnection) << "the flood was not answered whole";
    EXPECT_GE(during, 3) << "the flood was over too soon to show anything";
    EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
    // The exit writes the summary of the minute that is still open.
    EXPECT_EQ(d.Interrupt(60s), 0);
    if (c.held) {
      WriteFile(release, "");
      EXPECT_EQ(holder.Wait(30s), 0);
    }

    const std::string old_file = ReadFile(rotated), new_file = ReadFile(path), spill = ReadFile(overflow);
    // What the daemon wrote, in order, without the filler it began after
    // (read line by line, the filler would cost the checks minutes).
    std::string all = old_file + new_file;
    ASSERT_EQ(all.rfind(filler, 0), 0u) << "the earlier lines are gone";
    all = all.substr(filler.size()) + spill;
    ExpectWholeLines(all);
    EXPECT_EQ(CountLines(all, R"(\[200\] POST /api/start from .*)"), 1) << "the start before the flood";
    EXPECT_EQ(CountLines(all, R"(\[200\] GET /api/status from .*)"), statuses)
        << "the status requests during the flood";
    EXPECT_EQ(CountLines(all, kHealthLine), 1) << "the health request after the flood";
    EXPECT_EQ(CountLines(all, "Service stopping\\.\\.\\."), 1);

    // The flood is recorded: its lines in the file and the summaries'
    // counts together make all of it, but for lines the queue dropped,
    // which the notices count. Its lines are the brief ones, and with the
    // summaries they take at most the budget's bytes in each window.
    const std::string flood_line = R"(\[404\] GET /api/(f+|(\\xff)+)\.\.\. \(\d+ bytes\) from 127\.0\.0\.1:\d+ in .*)";
    const int written = CountLines(all, flood_line);
    long long summarized = 0, lost = 0;
    int summaries = 0;
    std::size_t flood_bytes = 0;
    std::regex summary(kPrefix + R"(Lines of clients without the token not written since \d\d:\d\d:\d\d )"
                                 R"(\(at most 7168 bytes of theirs a minute are written\): (\d+), from 127\.0\.0\.1:\d+ \(\d+\).*)");
    std::regex flood_re(kPrefix + flood_line);
    std::istringstream in(all);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, m, summary)) {
        summarized += std::stoll(m[1]);
        ++summaries;
        flood_bytes += line.size() + 1;
      } else if (std::regex_match(line, flood_re)) {
        flood_bytes += line.size() + 1;
      }
    }
    for (int n : Notices(all)) lost += n;
    const int total = kConnections * kPerConnection;
    EXPECT_GE(summaries, 1) << "the flood is not summarised";
    if (c.held) {
      EXPECT_EQ(written, 0) << "the flood's lines took room past the bound";
    } else {
      EXPECT_GT(written, 0);
    }
    EXPECT_LE(flood_bytes, 7168u * summaries) << "more of the flood written than its share";
    EXPECT_EQ(CountLines(all, R"(\[404\] GET /api/.*)"), written) << "a flood line not in its brief form";
    EXPECT_LE(written + summarized, total);
    EXPECT_GE(written + summarized + lost, total) << written << " written, " << summarized << " summarised, "
                                                  << lost << " lost";

    if (c.held) {
      EXPECT_FALSE(fs::exists(rotated));
      EXPECT_LE(fs::file_size(path), 2 * kRotateSize);
      EXPECT_TRUE(HasLine(spill, ".*quorvel-daemon\\.log cannot be renamed to .*; the lines go on in .*"))
          << spill.substr(0, 2000);
      EXPECT_LE(spill.size(), kRotateSize);
    } else {
      EXPECT_TRUE(fs::exists(rotated)) << "the flood's share did not rotate the file: the bound is not shown";
      EXPECT_FALSE(fs::exists(overflow));
      EXPECT_LE(old_file.size() + new_file.size(), 2 * kRotateSize);
    }
    WinePrefix::KillAll();
  }
}

// A flood kept up for more than a minute, of the requests a local program
// without the token can send: 8 KiB paths plain, escaped as %ff and of raw
// 0xFF bytes, an 8 KiB method. The lines written on its behalf take at
// most the budget in each window (so at most 14 KiB in any minute), every
// window leaves its summary, and every request of the token holder's has
// its line. (Connections reset before the accept are the listener's to
// log through the same budget: a row of their own in
// RequestLog.AFloodCostsTheFileAtMostItsBudgetOfBytesWhateverItSends.)
TEST_F(LogFile, AFloodOfEveryKindKeptUpCostsTheFileItsBudgetOfBytes) {
  Daemon::Options o;
  o.stderr_closed = true;
  Daemon d("logfile-kinds", o);
  const fs::path path = LogPath(d), rotated = d.dir() / "quorvel-daemon.log.1",
                 overflow = d.dir() / "quorvel-daemon.log.overflow";
  d.Start();
  ASSERT_EQ(Call("POST", "/api/start", d.token(), "{\"link\":\"{}\"}").status, 200);
  ASSERT_TRUE(Eventually([&] { return HasLine(ReadFile(path), R"(\[200\] POST /api/start from .*)"); }));
  const std::size_t before = ReadFile(path).size();

  const std::string filler(8 * 1024 - 32, 'f');
  std::string escaped, raw(8 * 1024 - 32, '\xff');
  for (std::size_t i = 0; i < filler.size() / 3; ++i) escaped += "%ff";
  struct Kind {
    std::string request;
    int batch;  // sent together on one connection, the replies read before the next
  } kinds[] = {
      {"GET /api/" + filler + " HTTP/1.1\r\nHost: x\r\n\r\n", 10},
      {"GET /api/" + escaped + " HTTP/1.1\r\nHost: x\r\n\r\n", 10},
      // The layer may refuse these and end the connection: one at a time.
      {"GET /api/" + raw + " HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {std::string(8 * 1024, 'M') + " /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 1},
  };
  constexpr auto kFlood = 65s;
  const auto end = std::chrono::steady_clock::now() + kFlood;
  std::atomic<long> answered{0};
  std::vector<std::thread> flood;
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{flood};
  for (const Kind& kind : kinds)
    flood.emplace_back([&, kind] {
      std::string batch;
      for (int k = 0; k < kind.batch; ++k) batch += kind.request;
      while (std::chrono::steady_clock::now() < end) {
        int fd = ConnectToDaemon(10s);
        if (fd < 0) {
          Pause(10ms);
          continue;
        }
        // Every reply read whole, whatever its status, until the daemon
        // ends the connection: nothing is reset.
        while (std::chrono::steady_clock::now() < end &&
               send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(batch.size())) {
          const int got = ReadReplies(fd, kind.batch, 0);
          if (got <= 0) break;
          answered += got;
        }
        shutdown(fd, SHUT_WR);
        char buf[65536];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
      }
    });
  // And connections reset as they are made, many before the daemon takes
  // them: each once wrote an accept error line.
  flood.emplace_back([&] {
    while (std::chrono::steady_clock::now() < end) {
      int fd = ConnectToDaemon(10s);
      if (fd < 0) {
        Pause(10ms);
        continue;
      }
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
    }
  });
  int statuses = 0;
  std::chrono::steady_clock::duration slowest{};
  while (std::chrono::steady_clock::now() < end) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("GET", "/api/status", d.token()).status, 200);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    ++statuses;
    Pause(500ms);
  }
  for (auto& t : flood) t.join();
  EXPECT_EQ(Call("GET", "/api/health", d.token()).status, 200);
  EXPECT_EQ(d.Interrupt(60s), 0);
  EXPECT_GT(answered, 1000) << "the flood did not get through";

  const std::string all = ReadFile(rotated) + ReadFile(path) + ReadFile(overflow);
  ExpectWholeLines(all);
  EXPECT_EQ(CountLines(all, R"(\[200\] GET /api/status from .*)"), statuses) << "the token holder's lines";
  EXPECT_EQ(CountLines(all, kHealthLine), 1);
  // What the flood cost: every line since the start's but the token
  // holder's and the daemon's stop.
  const std::string during = ReadFile(path).substr(before);
  std::size_t flood_bytes = 0;
  int summaries = 0;
  std::regex own(kPrefix + R"((\[200\] GET /api/(status|health) from .*|Service stopping\.\.\.|.*xray.*|.*[Ss]topp.*))");
  std::regex summary(kPrefix + R"(Lines of clients without the token not written since .*)");
  std::istringstream in(during);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, own)) continue;
    flood_bytes += line.size() + 1;
    if (std::regex_match(line, summary)) ++summaries;
  }
  EXPECT_FALSE(fs::exists(overflow));
  EXPECT_GE(summaries, 2) << "a minute of the flood is not on record";
  // Two windows at most in 65 seconds.
  EXPECT_LE(flood_bytes, 2u * 7168) << during.substr(0, 4000);
  // Each reset costs Wine's server a round of requests, shared by every
  // Wine process, so the token holder's calls take longer than on a quiet
  // daemon; none is held up for long.
  EXPECT_LE(slowest, 3s) << "the token holder was held up";
  EXPECT_GE(statuses, 40) << "the token holder was held up";
}

}  // namespace
}  // namespace e2e
