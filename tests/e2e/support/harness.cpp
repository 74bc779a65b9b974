/*
 * Supports end-to-end tests that run a Windows build of the daemon under Wine and talk to it over
 * HTTP on loopback. Spawn and WaitPid start and reap Wine children in process groups of their own,
 * with an environment composed by BuildEnv. RunWine, WineProcess and Daemon build on them for
 * one-shot runs, long-lived processes and a daemon with its own tree and token. WinePrefix::Use
 * must run first: it sets the process-wide prefix that BuildEnv puts in WINEPREFIX and that
 * KillAll ends. FreshDir records each tree it makes under TrustedWorkDir so that RemoveTrees can
 * delete them, and Client, Call and PortOpen carry the HTTP side.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <utility>  // before Asio: 1.74 needs it in C++20 mode
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

// The inherited environment, which BuildEnv copies as the base for each child.
extern char** environ;

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Empty until WinePrefix::Use succeeds; Current throws while it is empty, and KillAll then does
// nothing.
fs::path g_prefix;

void SleepFor(std::chrono::milliseconds d) {
  // Splits milliseconds into seconds and nanoseconds, e.g. 1500 ms gives 1 s and 500000000 ns.
  struct timespec ts {static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The layers apply in a fixed order: inherited variables, then the three Wine settings, then
// env.unset, then env.set. So a test can remove or override even the Wine settings, and set wins
// over unset for the same name. Because a std::map holds them, the result is sorted by name and
// holds each name once.
std::vector<std::string> BuildEnv(const Env& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["WINEPREFIX"] = WinePrefix::Current().string();
  vars["WINEDEBUG"] = "-all";
  vars["WINEDLLOVERRIDES"] = "mscoree=;mshtml=";
  for (const auto& name : env.unset) vars.erase(name);
  for (const auto& [k, v] : env.set) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// An empty `out_file` or `err_file` is /dev/null; `close_stderr` closes
// fd 2 instead.
pid_t Spawn(const std::vector<std::string>& args, const Env& env, const fs::path& cwd,
            const fs::path& out_file, const fs::path& err_file, bool close_stderr = false) {
  // argv[0] is the Wine program itself, and args follow it, so args[0] is the Windows program Wine
  // runs.
  std::vector<std::string> argv_s = {WineProgram()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = BuildEnv(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is always /dev/null, so a child that reads input sees end of file at once instead of
  // waiting on the driver's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With close_stderr, the child starts with no fd 2 at all, which differs from pointing it at
  // /dev/null.
  if (close_stderr)
    posix_spawn_file_actions_addclose(&fa, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err_file.empty() ? "/dev/null" : err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // An empty cwd keeps the driver's working folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that a signal to the driver's terminal
  // group does not reach it and Kill can end what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its process group id, which is what lets RunWine signal -pid to
  // reach every process in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, WineProgram(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

// Polls without blocking every 20 ms until the child ends or the timeout passes. It gives nullopt
// only on timeout, and -1 when waitpid fails or reports neither an exit nor a signal. A signal
// death maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137. A zero timeout makes
// exactly one check.
std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    SleepFor(std::chrono::milliseconds(20));
  }
}

}  // namespace

fs::path WindowsBuild() { return QUORVEL_WINDOWS_BUILD; }
const char* WineProgram() { return QUORVEL_WINE; }

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Returns a listening socket on loopback port 15555, or -1 if the socket cannot be made, bound or
// put into listening mode; the caller owns the fd and must close it.
int ListenOnDaemonPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;  // an earlier daemon's connections may sit in TIME_WAIT
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15555);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    close(s);
    return -1;
  }
  return s;
}
// Returns a connected fd whose reads and writes fail once `bound` passes without progress, or -1
// on failure; the caller closes it.
int ConnectToDaemon(std::chrono::seconds bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(bound.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // the connect too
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

const char* WineServer() { return QUORVEL_WINESERVER; }
fs::path HelpersDir() { return WindowsBuild() / "helpers"; }
// Climbs four levels from this file, harness.cpp to support to e2e to tests to the source root;
// the result is absolute only if __FILE__ is.
fs::path SourceDir() { return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path(); }

namespace {

// Why Wine would show `p` or a folder above it as one that other accounts
// may change, or "" when it would not: Wine shows a folder that others may
// write (o+w) as one in which Everyone may delete entries, with no regard
// to the sticky bit (so /tmp and everything below it count), and an entry
// of another Unix user as owned by another account.
std::string UntrustedAncestor(const fs::path& p) {
  // Starts from the normalized absolute path, so the walk always ends at the root; the first
  // failing folder, nearest to p, is the one reported.
  for (fs::path at = fs::absolute(p).lexically_normal();; at = at.parent_path()) {
    struct stat st {};
    if (stat(at.c_str(), &st) != 0) return at.string() + " cannot be examined";
    if (st.st_mode & S_IWOTH) return at.string() + " may be written by others";
    // Folders owned by root (uid 0) are accepted as well as the caller's own.
    if (st.st_uid != getuid() && st.st_uid != 0) return at.string() + " belongs to another user";
    // Root itself is checked before the loop stops, so an o+w root is reported too.
    if (at == at.root_path()) return {};
  }
}

}  // namespace

fs::path TrustedWorkDir() {
  // The daemon refuses to run a core, or reg, from a folder that another
  // account could change, up to the root; the tests' trees must pass that
  // check, wherever the build lies (CI may clone it under /tmp). So they
  // live in the build's work folder when it passes, else in one under
  // $HOME, and the run stops with the reason when neither does.
  static const fs::path root = [] {
    // The lambda runs once per process; if it throws, the static stays unset and the next call
    // tries again.
    fs::path work = QUORVEL_E2E_WORK;
    fs::create_directories(work);
    std::string why = UntrustedAncestor(work);
    // The trees folder is not made here; FreshDir's create_directories makes it on first use.
    if (why.empty()) return work / "trees";
    const char* home = std::getenv("HOME");
    // An unset or empty HOME counts as a failure, and both reasons go into the error.
    std::string home_why = home && *home ? UntrustedAncestor(home) : "HOME is not set";
    if (!home_why.empty())
      throw std::runtime_error("no folder for the daemon's trees that only their owner may change: " + why +
                               "; and " + home_why);
    // The hash of the work path names the folder, so separate build trees sharing one HOME get
    // separate folders.
    fs::path alt = fs::path(home) / ".cache" / "quorvel-e2e" / std::to_string(std::hash<std::string>{}(work.string()));
    fs::create_directories(alt);
    // Removes o+w from .cache, quorvel-e2e and the hashed folder, the three levels this code may
    // have made, before the check runs again.
    fs::permissions(alt.parent_path().parent_path(), fs::perms::others_write, fs::perm_options::remove);
    fs::permissions(alt.parent_path(), fs::perms::others_write, fs::perm_options::remove);
    fs::permissions(alt, fs::perms::others_write, fs::perm_options::remove);
    if (std::string alt_why = UntrustedAncestor(alt); !alt_why.empty())
      throw std::runtime_error("no folder for the daemon's trees that only their owner may change: " + alt_why);
    return alt;
  }();
  return root;
}

namespace {
// The trees FreshDir made in this process.
std::mutex g_trees_lock;
std::set<fs::path> g_trees;  // under g_trees_lock
}  // namespace

// Wipes whatever an earlier run left under the name, so the tree always starts empty. Reusing a
// name within one process wipes the first tree, and the set still holds it once.
fs::path FreshDir(const std::string& name) {
  fs::path p = TrustedWorkDir() / name;
  fs::remove_all(p);
  fs::create_directories(p);
  std::lock_guard<std::mutex> hold(g_trees_lock);
  g_trees.insert(p);
  return p;
}

void RemoveTrees() {
  std::lock_guard<std::mutex> hold(g_trees_lock);
  // Errors are ignored here, so one tree that cannot be removed does not stop the rest.
  for (const fs::path& p : g_trees) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  g_trees.clear();
  // The folder itself once no driver has a tree left in it (others may
  // still run: then it stays).
  std::error_code ec;
  // fs::remove deletes only an empty folder; while another driver's trees remain it fails into ec
  // and the folder stays.
  fs::remove(TrustedWorkDir(), ec);
}

std::string WinePath(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

void WinePrefix::Use(const std::string& name) {
  // Prefixes and their shared template live under the build's work folder, not under
  // TrustedWorkDir.
  fs::path prefix = fs::path(QUORVEL_E2E_WORK) / "wine" / name;
  fs::path tmpl = fs::path(QUORVEL_E2E_WORK) / "wine" / "template";
  std::string cmd = (SourceDir() / "scripts" / "wine-prefix.sh").string() + " '" + prefix.string() +
                    "' '" + tmpl.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make Wine prefix " + prefix.string());
  // Set only after the script succeeds, and before KillAll, which reads g_prefix to find the
  // wineserver to end.
  g_prefix = prefix;
  // A wineserver left from an earlier run (in another network namespace)
  // would own this prefix's sockets: end it first.
  KillAll();
}

const fs::path& WinePrefix::Current() {
  if (g_prefix.empty()) throw std::runtime_error("WinePrefix::Use was not called");
  return g_prefix;
}

void WinePrefix::KillAll() {
  if (g_prefix.empty()) return;
  // -k ends the prefix's wineserver and -w waits for it to exit, bounded at 20 seconds; the result
  // is ignored because no server may be running.
  std::string env = "WINEPREFIX='" + g_prefix.string() + "' ";
  std::string cmd = env + "'" + WineServer() + "' -k >/dev/null 2>&1; " + env + "timeout 20 '" + WineServer() +
                    "' -w >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
}

ProcessResult RunWine(const std::vector<std::string>& args, const Env& env,
                      std::chrono::milliseconds timeout, const fs::path& cwd) {
  // Output goes to files rather than pipes, so the child never blocks on a full pipe while the
  // driver waits.
  fs::path dir = fs::path(QUORVEL_E2E_WORK) / "run";
  fs::create_directories(dir);
  // Atomic: the soak driver samples and kills from two threads, and two
  // runs under one name would write, read and remove each other's output.
  static std::atomic<int> counter{0};
  // The driver's pid plus a per-process counter keeps names apart across drivers sharing the
  // folder, e.g. 4321-7.out.
  std::string stem = std::to_string(getpid()) + "-" + std::to_string(++counter);
  fs::path out = dir / (stem + ".out"), err = dir / (stem + ".err");
  pid_t pid = Spawn(args, env, cwd, out, err);
  ProcessResult r;
  auto code = WaitPid(pid, timeout);
  // On timeout the whole process group gets SIGKILL, because Wine may have started more processes
  // than the one spawned, and the child is then reaped for up to 5 s.
  if (!code) {
    kill(-pid, SIGKILL);
    WaitPid(pid, 5s);
  }
  // A timed-out run reports exit_code -1 with timed_out set, and whatever output it wrote before
  // the kill.
  r.exit_code = code.value_or(-1);
  r.timed_out = !code;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Collects the number after each " pid=" in the helper's output, one per matching line; lines
// without it are skipped. A helper failure gives nullopt, which tells a failed query apart from an
// empty list.
std::optional<std::vector<int>> PrefixProcesses(const std::string& name) {
  ProcessResult r = RunWine({(HelpersDir() / "proc_stats.exe").string(), name});
  if (r.exit_code != 0) return std::nullopt;
  std::vector<int> pids;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(" pid=");
    if (at != std::string::npos) pids.push_back(std::atoi(line.c_str() + at + 5));
  }
  return pids;
}

int TerminateInPrefix(const std::string& name) {
  ProcessResult r = RunWine({(HelpersDir() / "proc_stats.exe").string(), "kill", name});
  auto at = r.out.find("killed=");
  // Gives the number after "killed=", or -1 when the helper fails or prints no count.
  return r.exit_code == 0 && at != std::string::npos ? std::atoi(r.out.c_str() + at + 7) : -1;
}

WineProcess::~WineProcess() { Kill(); }
// The source's pid becomes -1, so its destructor's Kill does nothing to the moved process.
WineProcess::WineProcess(WineProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
WineProcess& WineProcess::operator=(WineProcess&& o) noexcept {
  if (this != &o) {
    // Any process this object still owns is killed and reaped before the other one is taken over.
    Kill();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

WineProcess WineProcess::Start(const std::vector<std::string>& args, const Env& env, const fs::path& cwd,
                               const fs::path& stderr_file, bool stderr_closed) {
  WineProcess p;
  // stdout always goes to /dev/null; only stderr can be kept in a file.
  p.pid_ = Spawn(args, env, cwd, {}, stderr_file, stderr_closed);
  return p;
}

// Polls once with a zero timeout and caches the exit status, so that once an exit is seen, later
// calls return false without calling waitpid.
bool WineProcess::running() {
  if (pid_ < 0 || status_) return false;
  auto r = WaitPid(pid_, std::chrono::milliseconds(0));
  if (r) status_ = r;
  return !status_;
}

// The signal goes only to the spawned pid, not to its group, and only while no exit has been seen.
void WineProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> WineProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::nullopt;
  // A known status is returned at once; after a timeout, status_ stays empty and a later Wait
  // polls again.
  if (!status_) status_ = WaitPid(pid_, timeout);
  return status_;
}

// SIGKILL is sent only if no exit was seen, with up to 10 s to reap. pid_ then becomes -1 either
// way, so later Wait calls return nullopt and Kill is a no-op.
void WineProcess::Kill() {
  if (pid_ < 0) return;
  if (!status_) {
    kill(pid_, SIGKILL);
    status_ = WaitPid(pid_, 10s);
  }
  pid_ = -1;
}

std::string NewToken() {
  // Seeded once per process from std::random_device; every call draws from the same generator.
  static std::mt19937_64 rng{std::random_device{}()};
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string t;
  // 42 characters of 6 bits each carry 252 bits, and the last character adds 4, giving 256 bits,
  // the 32 bytes that base64 writes as 44 characters ending in one '='.
  for (int i = 0; i < 42; ++i) t += kAlphabet[rng() % 64];
  t += kAlphabet[(rng() % 16) * 4];  // the last 2 bits of 32 bytes are zero
  t += '=';
  return t;
}

// Each daemon gets a fresh tree named after it and a copy of the executable, so runs cannot see
// each other's files.
Daemon::Daemon(const std::string& name, Options options)
    : dir_(FreshDir(name)), options_(std::move(options)) {
  // An empty options token means a random one from NewToken.
  token_ = options_.token.empty() ? NewToken() : options_.token;
  fs::copy_file(WindowsBuild() / "quorvel-daemon.exe", dir_ / "quorvel-daemon.exe");
  // The token file is written with owner-only permissions.
  if (options_.write_token_file) WritePrivateFile(dir_ / "token", token_ + "\n");
  if (options_.install_fake_xray) {
    fs::create_directories(dir_ / "xray");
    fs::copy_file(HelpersDir() / "fake_xray.exe", dir_ / "xray" / "xray.exe");
  }
}

Daemon::~Daemon() { process_.Kill(); }

void Daemon::Launch() {
  Env env = options_.env;
  // A QUORVEL_VPN_TOKEN in the driver's own environment is removed unless the test sets one, so
  // the daemon only ever sees a value the test chose.
  if (!env.set.count("QUORVEL_VPN_TOKEN")) env.unset.push_back("QUORVEL_VPN_TOKEN");
  std::vector<std::string> args = {(dir_ / "quorvel-daemon.exe").string()};
  // The helper gets the daemon's path in Windows form, since it runs inside Wine and receives it
  // as an argument.
  if (options_.without_stderr) args = {(HelpersDir() / "no_stderr.exe").string(), WinePath(args[0])};
  // The first Wine process of a fresh prefix brings the prefix up to date,
  // and with fd 2 closed that never finishes: a plain one goes first.
  if (options_.stderr_closed) RunWine({"cmd", "/c", "exit"});
  // The working folder defaults to the daemon's tree; stderr goes to daemon.log unless it is
  // closed, in which case Log stays empty.
  process_ = WineProcess::Start(args, env, options_.cwd.empty() ? dir_ : options_.cwd,
                                options_.stderr_closed ? fs::path() : dir_ / "daemon.log",
                                options_.stderr_closed);
}

void Daemon::Start() {
  Launch();
  // Stops waiting as soon as the port answers or the process has exited, so a daemon that dies
  // early fails fast instead of after 120 s.
  bool up = Eventually([&] { return PortOpen() || !process_.running(); }, 120s);
  // Checks running again because the wait also ends when the process exits; either way the thrown
  // error carries the log.
  if (!up || !process_.running())
    throw std::runtime_error("daemon did not come up; log:\n" + Log());
}

// Returns the exit code, 128 plus the signal number if a signal ended it, or nullopt if it is
// still running when the timeout passes.
std::optional<int> Daemon::Interrupt(std::chrono::milliseconds timeout) {
  process_.Signal(SIGINT);
  return process_.Wait(timeout);
}

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) { return process_.Wait(timeout); }

std::string Daemon::Log() const { return ReadFile(dir_ / "daemon.log"); }

bool Daemon::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Log().find(text) != std::string::npos; }, timeout);
}

// Looks the name up in lowercase, so any spelling matches; a missing header gives an empty string,
// and for a repeated header the last value wins.
std::string Response::header(const std::string& name) const {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

// Keeps the io_context, socket and read buffer together for the life of the client, so one
// connection serves every Send.
struct Client::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

Client::Client() : impl_(new Impl) {
  boost::system::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 15555), ec);
  if (ec) {
    delete impl_;  // no destructor runs for an object whose constructor threw
    throw std::runtime_error("connect 127.0.0.1:15555: " + ec.message());
  }
}

Client::~Client() { delete impl_; }

bool Client::connected() const { return impl_->socket.is_open(); }

Response Client::Send(const Request& r) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(r.version);
  bool has_host = false;
  // insert keeps duplicates, so a test can send the same header twice; Host is only added when
  // none of the given names matches it in any case.
  for (const auto& [k, v] : r.headers) {
    req.insert(k, v);
    if (strcasecmp(k.c_str(), "host") == 0) has_host = true;
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:15555");
  // POST and PUT always get a payload, so even an empty body sends Content-Length: 0.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT") {
    req.body() = r.body;
    req.prepare_payload();
  }
  bhttp::write(impl_->socket, req);
  bhttp::response_parser<bhttp::string_body> parser;
  // Allows bodies up to 64 MiB.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer carries no body, so the parser must not wait for the bytes its Content-Length
  // announces.
  if (r.method == "HEAD") parser.skip(true);
  // The buffer persists in Impl, so bytes read beyond this response stay there for the next Send.
  bhttp::read(impl_->socket, impl_->buffer, parser);
  auto res = parser.release();
  Response out;
  out.status = static_cast<int>(res.result_int());
  // header_list keeps every field with its original case and order, while headers maps each
  // lowercased name to its last value.
  for (const auto& f : res) {
    std::string name(f.name_string());
    out.header_list.emplace_back(name, std::string(f.value()));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

// Reads until the timeout passes, the peer closes, or a read or select fails, and returns every
// byte gathered up to then.
std::string Client::SendRaw(const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::write(impl_->socket, asio::buffer(bytes));
  std::string out;
  int fd = impl_->socket.native_handle();
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed on each pass, so the total wait stays within timeout
    // however many chunks arrive.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv {static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Response Call(const std::string& method, const std::string& target, const std::string& token,
              const std::string& body) {
  Client c;
  Request r;
  r.method = method;
  r.target = target;
  r.body = body;
  // An empty token sends no X-Token header at all, rather than an empty one.
  if (!token.empty()) r.headers.emplace_back("X-Token", token);
  // Each Call opens its own connection and asks the server to close it after the one answer.
  r.headers.emplace_back("Connection", "close");
  return c.Send(r);
}

// Reports only whether a TCP connect succeeds; the socket closes when it goes out of scope.
bool PortOpen(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// A file that is missing or cannot be opened yields an empty string, which Log relies on before
// daemon.log exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void WritePrivateFile(const fs::path& p, const std::string& content) {
  WriteFile(p, content);
  // Replaces every permission bit with owner read and write alone, whatever the file had before.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace e2e
