// The daemon's entry point and its service object `program`: Start runs the
// control API on a thread of its own, Stop shuts it down within 5 seconds
// and kills the proxy core.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "argv.h"
#include "auth.h"
#include "fs.h"
#include "http_server.h"
#include "log.h"
#include "log_file_windows.h"
#include "privilege_windows.h"
#include "proxy.h"
#include "reply.h"
#include "request_log.h"
#include "router.h"
#include "routes.h"
#include "service_windows.h"
#include "state.h"
#include "trust.h"
#include "syserror.h"
#include "wide_windows.h"
#include "winpath.h"
#include "xray.h"

namespace quorvel {
namespace {

constexpr char kListenAddress[] = "127.0.0.1";
constexpr std::uint16_t kListenPort = 15555;
constexpr auto kShutdownBudget = std::chrono::seconds(5);
// How long a stop waits for the server's threads to end after the shutdown.
constexpr auto kServedWait = std::chrono::seconds(2);
constexpr char kTokenFileName[] = "token";

// What an administrator can do about a bind that failed with `code`, as
// one line, or nothing when the code says nothing of use.
std::optional<std::string> listenFailureHint(int code) {
  const std::string port = std::to_string(kListenPort);
  switch (code) {
    case WSAEACCES:
      // Seen when Hyper-V, WSL or Docker has reserved a range of ports that
      // takes in this one: netstat shows nobody on it.
      return "The system refused port " + port +
             ", though no program may be listening on it: Hyper-V, WSL and Docker reserve ranges of ports, "
             "listed by netsh interface ipv4 show excludedportrange protocol=tcp. An administrator can reserve " +
             port + " for this daemon with netsh int ipv4 add excludedportrange protocol=tcp startport=" + port +
             " numberofports=1, run while no range holds it (for instance before the service that reserves "
             "the range starts).";
    case WSAEADDRINUSE:
      return "Another program holds port " + port + ". netstat -ano -p tcp | findstr :" + port +
             " shows its process id in the last column; Task Manager (Details) or tasklist /fi \"PID eq <pid>\" "
             "names it.";
    default:
      return std::nullopt;
  }
}

class program final : public ServiceProgram {
 public:
  explicit program(RunMode mode) : mode_(mode) {}

  // Loads the access token: in console mode the environment variable when
  // set and not empty, else the file "token" beside the executable; in
  // service mode the file only, and only if no other account may read or
  // change it.
  Error Prepare() override {
    const std::string variable(kTokenVariable);
    std::string path = winpath::Join({getBaseDir(), kTokenFileName});
    std::optional<std::string> env = fs::GetEnv(variable);
    // Out of the daemon's own environment at once: every child (the core,
    // reg, ipconfig) is given that environment, and so are their crash
    // dumps.
    if (env) fs::UnsetEnv(variable);
    if (mode_ == RunMode::kConsole) return Choose(env, fs::ReadSmallFile(path, 4096), path);
    if (env && !env->empty())
      QV_LOG("Ignoring environment variable " + variable +
             ": a service could only have it machine-wide, where every user's processes can read it; "
             "the token comes from the file " + path);
    auto file = ReadPrivateFile(path, 4096);
    if (!file) return Fail("cannot read the access token: " + file.error_text());
    protectCoreFolder();
    return Choose(std::nullopt, file, path);
  }

  void Start() override {
    // The server task ends when serving ends; the process exits right
    // after Stop without waiting for it, so it is detached on purpose.
    std::thread([this] { run(); }).detach();
  }

  // In this order: mark the stop, so that no start or switch still to come
  // changes anything; shut the control API down without `lock`, so that the
  // handlers queued for it get it in turn, answer 503 "daemon is stopping"
  // and have that sent before anything is cut; only then take `lock` and
  // end the core. The deadline is taken as Stop begins. Its worst case is
  // in docs/http-layer.md.
  void Stop() override {
    DaemonState& state = State();
    // Before the line: a start or a switch still queued for `lock` then
    // changes nothing, a start between its check and its launch launches
    // nothing, and a core launched before has its line before this one.
    state.stopping.Set();
    QV_LOG("Service stopping...");
    const auto deadline = std::chrono::steady_clock::now() + kShutdownBudget;
    std::shared_ptr<http::Server> server;
    {
      std::lock_guard<std::mutex> hold(state.serverLock);
      server = state.server;
    }
    if (server) {
      if (server->Shutdown(deadline)) server->Close();
      QV_LOG("HTTP server stopped.");
    }
    {
      // A control request still running (a proxy switch's commands) ends
      // first; a core it launched is ended here.
      std::lock_guard<std::mutex> hold(state.lock);
      if (state.cmd) {
        killCore(*state.cmd);
        state.cmd.reset();
        QV_LOG("Xray process killed.");
      }
    }
    // The process ends right after Stop. Its serving threads are let finish
    // first: a process that ends itself while many of its threads are still
    // at work is a risk under Wine, which has been seen to crash then.
    if (server) {
      std::unique_lock<std::mutex> lock(served_lock_);
      if (!served_changed_.wait_for(lock, kServedWait, [&] { return served_; }))
        QV_LOG("HTTP server threads still running after the stop; ending all the same");
    }
  }

 private:
  Error Choose(const std::optional<std::string>& env, const ErrorOr<std::optional<std::string>>& file,
               const std::string& path) {
    auto chosen = ChooseAccessToken(env, file, path);
    if (!chosen) return chosen.failure();
    accessToken_ = std::move(*chosen);
    return {};
  }

  void run() {
    QV_LOG("QuorvelVPNDaemon service starting...");
    // The table and what each row demands: routes.h.
    InstalledRoutes routes = InstallRoutes(ControlRoutes(), accessToken_);
    const std::shared_ptr<ServeMux>& mux = routes.mux;
    const std::vector<std::string>& waiting = routes.waiting;
    // The token holder's request lines are always written; the others'
    // only within the log file's budget.
    const RequestTest tokenHolder = [token = accessToken_](const http::Request& r) { return CarriesToken(r, token); };
    http::Handler loggedMux =
        Logger([mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); }, tokenHolder);
    std::shared_ptr<http::Server> server;
    {
      DaemonState& state = State();
      std::lock_guard<std::mutex> hold(state.serverLock);
      http::ServerOptions options;
      options.address = kListenAddress;
      options.port = kListenPort;
      // Only a request that its guard will admit reaches a waiting handler;
      // everything else (the health check, 301, 404 and every 401) is
      // answered on the I/O thread that read it, whatever the workers hold.
      options.may_block = waitingHandlerRule(waiting, accessToken_);
      // The bound on connections closes the UI's own last.
      options.trusted = tokenHolder;
      // The layer's own 503 is logged as every other request.
      options.wrap_own_reply = [tokenHolder](http::Handler reply) { return Logger(std::move(reply), tokenHolder); };
      server = std::make_shared<http::Server>(options, loggedMux);
      state.server = server;
    }
    QV_LOG("Daemon listening on 127.0.0.1:15555");
    if (Error e = server->ListenAndServe()) {
      QV_LOG("Listen and serve error: " + e->text);
      // Only the bind's failure carries a code: an accept error says
      // nothing of the port.
      if (auto hint = listenFailureHint(e->code)) QV_LOG(*hint);
      log::ExitNow(1);
    }
    std::lock_guard<std::mutex> hold(served_lock_);
    served_ = true;
    served_changed_.notify_all();
  }

  const RunMode mode_;
  std::string accessToken_;
  // Serving has ended: every thread of the server has ended.
  std::mutex served_lock_;
  std::condition_variable served_changed_;
  bool served_ = false;
};

// The arguments as CommandLineToArgvW splits them, the program first (split
// here rather than through shell32; see argv.h).
std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args;
  for (const std::wstring& arg : SplitCommandLine(::GetCommandLineW())) args.push_back(Utf8FromWide(arg));
  return args;
}

int Main() {
  // Decided before anything looks at the command line, and never again.
  const RunMode mode = DetectRunMode();
  // Where the log goes is settled right here, before any line: the mode
  // decision logs nothing, so no line needs to be held back until then
  // (and none is lost in a buffer if the process dies early).
  log::UseLogFileUnlessStderr(mode == RunMode::kService);
  ServiceConfig svcConfig{"QuorvelVPNDaemon", "Quorvel VPN Daemon", "Quorvel VPN background service"};
  static program* prg = new program(mode);  // lives as long as the process
  const std::vector<std::string> args = CommandLineArguments();
  if (args.size() > 1) {
    // Only the first argument counts; the rest are ignored.
    const std::string& verb = args[1];
    if (Error e = RunVerb(verb, svcConfig))
      QV_FATAL("Failed to " + verb + " " + ServiceLabel(svcConfig) + ": " + e->text);
    return 0;
  }
  // Before either run does anything: the listener, the core, reg and
  // ipconfig all come later, and every child inherits the token as it is
  // then. A system that refuses the removal keeps its service.
  if (Error removal = RemoveUnusedPrivileges())
    QV_LOG("Removing the privileges the daemon does not use failed; running with those left: " + removal->text);
  Error e = mode == RunMode::kService ? RunService(*prg, svcConfig) : RunConsole(*prg);
  if (e) QV_FATAL(e->text);
  return 0;
}

}  // namespace
}  // namespace quorvel

int main() {
  // Before anything loads a DLL: from here on system code that loads one
  // by name finds it in System32 only, never in the working folder, the
  // daemon's own folder or a folder on PATH.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  quorvel::log::ExitNow(quorvel::Main());
}
