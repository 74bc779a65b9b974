#include "xray.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fs.h"
#include "json_read.h"
#include "log.h"
#include "reply.h"
#include "state.h"
#include "sysproc_windows.h"
#include "trust.h"
#include "winpath.h"

namespace quorvel {
namespace {

constexpr char kXrayFolder[] = "xray";
constexpr char xrayExecutableName[] = "xray.exe";
constexpr char kConfigFileName[] = "config.json";
constexpr char kConfigArgument[] = "-config";
constexpr auto kPauseAfterKill = std::chrono::milliseconds(300);
constexpr unsigned kKilledExitCode = 1;

// The body of /api/start.
struct StartRequest {
  std::string Link;  // the whole core configuration, written byte for byte
};

// The body of /api/status.
struct resp {
  bool Running = false;
  int Pid = 0;  // left out when 0
};

ErrorOr<StartRequest> readStartRequest(std::string_view body) {
  auto link = json::ReadStringMember(body, "link");
  if (!link) return link.failure();
  return StartRequest{std::move(*link)};
}

// One per launched core. Waits for the core's end outside `lock`, then
// clears `cmd` if it still holds this very record: a newer core's record
// is left alone even if the system gave it the same id.
void waitForCore(std::shared_ptr<ChildRecord> localCmd) {
  try {
    WaitForChild(*localCmd->process);
    DaemonState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.cmd == localCmd) state.cmd.reset();
  } catch (const std::exception&) {
    // Only the lock can throw here; `cmd` then keeps the record until a
    // stop or the next start replaces it.
  }
}

Error startDetachedThread(std::function<void()> body) {
  try {
    // Detached on purpose: the wait lasts as long as the core runs, which
    // may outlive every request, and the process exits without joining.
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return Fail(e.code().message());
  }
}

WaiterThreadStarter g_startWaiterThread = startDetachedThread;

}  // namespace

void SetWaiterThreadStarterForTesting(WaiterThreadStarter starter) {
  g_startWaiterThread = starter ? starter : startDetachedThread;
}

void startXray(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, "method not allowed", 405);
    return;
  }
  StartRequest req;
  {
    http::BodyReader::Result body;
    if (r.body) body = r.body->ReadAll(kMaxStartBody);
    if (body.status == http::BodyReader::Status::kTooLarge) {
      writeError(w, "request body too large", 413);
      return;
    }
    // A stop that began while the body was on its way ends the read: the
    // start would be refused at the lock all the same.
    if (body.status == http::BodyReader::Status::kError && State().stopping.IsSet()) {
      writeError(w, "daemon is stopping", 503);
      return;
    }
    auto parsed = body.status == http::BodyReader::Status::kOk
                      ? readStartRequest(body.data)
                      : ErrorOr<StartRequest>(Failure{body.error});
    if (!parsed) {
      writeError(w, "invalid json", 400);
      return;
    }
    req = std::move(*parsed);
  }

  // Held to the end, through the pause and the launch, so that starts,
  // stops and status requests take their turns one at a time.
  DaemonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  // A start that waited for the lock while the daemon stopped would leave a
  // core running with no daemon left to stop it.
  if (state.stopping.IsSet()) {
    writeError(w, "daemon is stopping", 503);
    return;
  }

  std::string baseDir = getBaseDir();
  std::string xrayPath = winpath::Join({baseDir, kXrayFolder, xrayExecutableName});
  QV_LOG(std::string("getXrayExecutableName(=") + xrayExecutableName);
  QV_LOG("xray path=" + xrayPath);
  std::string configPath = winpath::Join({baseDir, kXrayFolder, kConfigFileName});

  // No core beside the daemon: the working directory's xray folder takes
  // over, for the program and the configuration file together.
  if (fs::Stat(xrayPath)) {
    if (auto wd = fs::WorkingDirectory()) {
      std::string altXrayPath = winpath::Join({*wd, kXrayFolder, xrayExecutableName});
      if (!fs::Stat(altXrayPath)) {
        xrayPath = std::move(altXrayPath);
        configPath = winpath::Join({*wd, kXrayFolder, kConfigFileName});
      }
    }
  }

  // Nothing is made or written in a folder that others could change: a
  // program that planted config.json there, or made the folder, would read
  // the credentials. Checked again once the folder is there, since another
  // account may have made it in between. A refused folder ends the running
  // core, as a refused program does: what runs from there is no longer
  // what was checked.
  auto refuseFolder = [&](const Failure& why) {
    if (state.cmd) killCore(*state.cmd);
    writeError(w, why.text, 500);
  };
  if (Error e = CheckProgramFolder(xrayPath)) {
    refuseFolder(*e);
    return;
  }
  // The folder and the file hold the user's server credentials: a folder
  // the daemon makes, and the file, get the private list.
  if (Error e = fs::MkdirAll(winpath::Dir(configPath), fs::Rights::kPrivate)) {
    writeError(w, e->text, 500);
    return;
  }
  if (Error e = CheckProgramFolder(xrayPath)) {
    refuseFolder(*e);
    return;
  }
  if (Error e = writeConfig(configPath, req.Link)) {
    writeError(w, e->text, 500);
    return;
  }

  if (state.cmd) {
    // `cmd` keeps the old record: its waiter clears it, unless the launch
    // below succeeds and replaces it first.
    killCore(*state.cmd);
    std::this_thread::sleep_for(kPauseAfterKill);
  }
  // A stop that began after the check above (during the pause, say) gets
  // no new core: from here to the launch's log line it cannot mark itself,
  // and once marked this start launches nothing.
  std::unique_lock<std::mutex> launching = state.stopping.HoldUnset();
  if (!launching) {
    writeError(w, "daemon is stopping", 503);
    return;
  }

  // Held open from its check to the launch, so that what runs is what was
  // checked. A core that others could change is not run: the daemon would
  // run their program as itself (SYSTEM, as a service); nor one beside a
  // DLL or rule file that others could change, which it loads and reads.
  ErrorOr<HeldProgram> held = HoldTrustedProgram(xrayPath, FolderEntries::kChecked);
  if (!held) {
    writeError(w, held.error_text(), 500);
    return;
  }
  // The program and its folder as checked (every link resolved); the
  // command line names it as before.
  auto record = std::make_shared<ChildRecord>();
  record->path = HeldProgramPath(*held);
  record->args = {xrayPath, kConfigArgument, configPath};
  record->dir = winpath::Dir(record->path);
  record->std_input = StdSource::kNullDevice;
  record->std_output = StdSource::kDaemon;
  record->std_error = StdSource::kDaemon;
  applySysProcAttr(*record);
  if (Error e = LaunchChild(*record)) {
    writeError(w, "fork/exec " + xrayPath + ": " + e->text, 500);
    return;
  }
  // The waiter comes before `cmd` is set: a core that nothing would see end
  // must not be stored, or status would report it running for ever. Such a
  // core is killed and the start fails like a launch that did not happen.
  // The waiter cannot clear `cmd` before it is set: it needs `lock` for that.
  if (Error e = g_startWaiterThread([localCmd = record] { waitForCore(localCmd); })) {
    killCore(*record);
    writeError(w, "fork/exec " + xrayPath + ": " + e->text, 500);
    return;
  }
  state.cmd = record;
  QV_LOG("xray started pid=" + std::to_string(record->pid));
  if (record->outside_job)
    QV_LOG("xray pid=" + std::to_string(record->pid) +
           " will not end with the daemon: " + record->outside_job->text);
  launching.unlock();
  w.Write("started");
}

void stopXray(http::ResponseWriter& w, http::Request&) {
  DaemonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.cmd) {
    killCore(*state.cmd);
    state.cmd.reset();
  }
  w.Write("stopped");
}

void statusXray(http::ResponseWriter& w, http::Request&) {
  DaemonState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  resp status;
  status.Running = state.cmd != nullptr;
  status.Pid = state.cmd ? state.cmd->pid : 0;
  std::vector<json::Member> members{{"running", status.Running}};
  if (status.Pid != 0) members.emplace_back("pid", status.Pid);
  writeJSON(w, json::Value::Record(std::move(members)));
}

void killCore(ChildRecord& child) {
  if (child.process) TerminateChild(*child.process, kKilledExitCode);
}

void protectCoreFolder() {
  const std::string xrayPath = winpath::Join({getBaseDir(), kXrayFolder, xrayExecutableName});
  const std::string dir = winpath::Dir(xrayPath);
  if (fs::Stat(dir)) return;
  if (Error e = CheckProgramFolder(xrayPath)) {
    QV_LOG("Leaving the rights of " + dir + " as they are: " + e->text);
    return;
  }
  if (Error e = fs::MakeFolderPrivate(dir)) QV_LOG("Cannot make the core's folder private: " + e->text);
}

std::string getBaseDir() {
  if (auto exe = fs::ExecutablePath()) return winpath::Dir(*exe);
  if (auto wd = fs::WorkingDirectory()) return *wd;
  return {};
}

Error writeConfig(const std::string& path, const std::string& config) {
  // A new file put in place of the old: a program that opened the old one
  // while it could reads nothing written now.
  return fs::ReplaceWholeFile(path, config);
}

}  // namespace quorvel
