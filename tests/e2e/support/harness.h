// Support for the end-to-end drivers: they run natively on Linux, start the
// real quorvel-daemon.exe under Wine (with a Wine prefix of their own) and
// talk to it over HTTP on 127.0.0.1:15555 as the client does.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folders of the build under test.
fs::path WindowsBuild();              // holds quorvel-daemon.exe
fs::path HelpersDir();                // WindowsBuild()/helpers: fake_xray.exe, ...
fs::path SourceDir();                 // the repository
// The Wine programs, as scripts/wine-env.sh found them when CMake ran.
const char* WineProgram();            // wine64
const char* WineServer();             // wineserver
// The folder under which the daemon's and the core's trees are made: one
// whose every folder up to the root only its owner may change, as Wine
// shows the rights (see harness.cpp).
fs::path TrustedWorkDir();
// A fresh, empty folder for one test, under TrustedWorkDir(). The same
// name gives the same folder, emptied first, so repeated runs of one build
// reuse the same trees.
fs::path FreshDir(const std::string& name);
// Removes every folder FreshDir made in this process, and TrustedWorkDir()
// itself when nothing else is left in it: called when a driver's run has
// passed, so that the trees of passing runs take no disk (a failing run
// keeps them to be looked at).
void RemoveTrees();

// `s` as a JSON string literal, quotes included (control bytes as \u00XX).
std::string JsonText(const std::string& s);

// A listening socket on 127.0.0.1:15555, so that a daemon finds its port
// taken; -1 when it cannot be had. Not inherited: a wineserver that a
// later Wine process starts would keep the port taken after the caller
// has closed it.
int ListenOnDaemonPort();

// A connection to 127.0.0.1:15555 whose every wait (the connect, each read
// and write) is bounded by `bound`; -1 when none could be had.
int ConnectToDaemon(std::chrono::seconds bound);

// "Z:\tmp\x" for "/tmp/x": how a Windows program sees a Linux path.
std::string WinePath(const fs::path& p);

// A Wine prefix of the driver's own, made from the build's template.
// Every Wine process started through this header uses it.
class WinePrefix {
 public:
  // Makes (or reuses) the prefix folder `name` under the work folder.
  static void Use(const std::string& name);
  static const fs::path& Current();
  // Ends every process of the prefix (wineserver -k) and waits for it.
  static void KillAll();
};

struct Env {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

struct ProcessResult {
  int exit_code = -1;        // -1 when it did not end in time (then killed); 128+N for signal N
  bool timed_out = false;    // it did not end within the bound and was killed
  std::string out, err;
};

// Runs a Windows program (an .exe path, or a Wine builtin such as "reg")
// under wine64 and waits for it, at most `timeout`. May be called from
// several threads at once.
ProcessResult RunWine(const std::vector<std::string>& args, const Env& env = {},
                      std::chrono::milliseconds timeout = 60s, const fs::path& cwd = {});

// The process ids of the running processes of the prefix with the image
// name `name` ("xray.exe", without regard to case), listed from inside the
// prefix by helpers/proc_stats.exe; nullopt when that could not run.
std::optional<std::vector<int>> PrefixProcesses(const std::string& name);

// Ends every process of the prefix named `name` from inside the prefix, as
// another Windows program would (TerminateProcess, exit code 9, through
// helpers/proc_stats.exe); returns how many it ended, -1 if that failed.
int TerminateInPrefix(const std::string& name);

// A running Wine process whose standard error goes to a file.
class WineProcess {
 public:
  WineProcess() = default;
  ~WineProcess();
  WineProcess(WineProcess&&) noexcept;
  WineProcess& operator=(WineProcess&&) noexcept;

  // An empty `stderr_file` is /dev/null; `stderr_closed` starts it with
  // fd 2 closed instead.
  static WineProcess Start(const std::vector<std::string>& args, const Env& env,
                           const fs::path& cwd, const fs::path& stderr_file,
                           bool stderr_closed = false);
  pid_t pid() const { return pid_; }
  bool running();
  void Signal(int sig);
  // The exit code, or nullopt if it has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A base64 access token of the right form, different each call.
std::string NewToken();

// The daemon in console mode, started from a folder laid out like an
// installation: quorvel-daemon.exe, token, and (if asked) xray\xray.exe.
class Daemon {
 public:
  struct Options {
    bool write_token_file = true;
    bool install_fake_xray = true;   // xray\xray.exe beside the daemon
    std::string token;               // empty: a new one
    Env env;                         // added to the daemon's environment
    fs::path cwd;                    // working folder; empty: the install folder
    // Started through helpers\no_stderr.exe, with no standard handles
    // (Log() then holds only what that helper writes). Wait() and
    // Interrupt() act on the helper; the daemon stays until the prefix is
    // ended.
    bool without_stderr = false;
    // Started with its standard error (fd 2) closed on the Unix side: Wine
    // then gives it a handle that looks like a disk file and fails every
    // write. Log() is empty.
    bool stderr_closed = false;
  };

  explicit Daemon(const std::string& name) : Daemon(name, Options{}) {}
  Daemon(const std::string& name, Options options);
  ~Daemon();

  // Starts it and waits until 127.0.0.1:15555 accepts connections.
  void Start();
  // Starts it and returns at once (for runs expected to fail).
  void Launch();
  // Ctrl+C (SIGINT to the Wine process); returns the exit code.
  std::optional<int> Interrupt(std::chrono::milliseconds timeout = 20s);
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill() { process_.Kill(); }

  const fs::path& dir() const { return dir_; }
  const std::string& token() const { return token_; }
  WineProcess& process() { return process_; }
  std::string Log() const;
  // Waits until the log has a line containing `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s) const;

 private:
  fs::path dir_;
  Options options_;
  std::string token_;
  WineProcess process_;
};

// One HTTP exchange.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::vector<std::pair<std::string, std::string>> header_list;  // as received
  std::string body;
  std::string header(const std::string& name) const;
};

struct Request {
  std::string method = "GET";
  std::string target = "/api/health";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int version = 11;
};

// A client connection to 127.0.0.1:15555 (keep-alive).
class Client {
 public:
  Client();
  ~Client();
  Response Send(const Request& r);
  // Sends raw bytes and returns everything read until the server closes or
  // `timeout` passes.
  std::string SendRaw(const std::string& bytes, std::chrono::milliseconds timeout = 5s);
  bool connected() const;

 private:
  struct Impl;
  Impl* impl_;
};

// One request on a new connection; the token is added as X-Token when set.
Response Call(const std::string& method, const std::string& target, const std::string& token,
              const std::string& body = {});

// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(int port = 15555);

// Reads a whole file, or empty.
std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& content);
// The same, readable and writable by its owner only (mode 0600), which
// Wine shows as a file no other account may read: a token file.
void WritePrivateFile(const fs::path& p, const std::string& content);

// Polls `pred` every 50 ms until it holds or `timeout` passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace e2e
