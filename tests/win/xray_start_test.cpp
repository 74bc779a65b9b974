// startXray through its handler, without a socket: a core whose waiter
// thread cannot be made is killed and the start fails, so that status never
// reports a core that nothing watches; a core runs in the daemon's job, and
// one that cannot join it runs all the same and is named in the log.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <string>
#include <thread>

#include "../unit/fake_writer.h"
#include "fs.h"
#include "handle_windows.h"
#include "log.h"
#include "process_windows.h"
#include "state.h"
#include "syserror.h"
#include "wide_windows.h"
#include "win_test_support.h"
#include "winpath.h"
#include "xray.h"

namespace quorvel {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

class StringBody final : public http::BodyReader {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  Result ReadAll(std::size_t) override { return {Status::kOk, body_, {}}; }

 private:
  std::string body_;
};

RecordingWriter Call(void (*handler)(http::ResponseWriter&, http::Request&), const char* method,
                     const std::string& body = {}) {
  StringBody reader(body);
  http::Request r = MakeRequest(method, "/api/x");
  r.body = &reader;
  RecordingWriter w;
  handler(w, r);
  return w;
}

// Children of this process whose image is xray.exe and that still run.
int RunningCores() {
  ScopedKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != ::GetCurrentProcessId() ||
        ::CompareStringOrdinal(entry.szExeFile, -1, L"xray.exe", -1, TRUE) != CSTR_EQUAL)
      continue;
    ScopedKernelHandle p(::OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (p && ::WaitForSingleObject(p.get(), 0) == WAIT_TIMEOUT) ++count;
  }
  return count;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

Error NoThread(std::function<void()>) { return Fail(SystemErrorText(ERROR_NOT_ENOUGH_MEMORY)); }

DWORD RefuseJob(HANDLE, HANDLE) { return ERROR_ACCESS_DENIED; }

std::string g_log;  // what the logger wrote, while a test captures it
void CaptureLog(std::string_view line) { g_log.append(line); }

// The core is taken from xray\ under a fresh working directory: nothing is
// beside the test program.
class XrayStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = getBaseDir();
    if (!fs::Stat(winpath::Join({base, "xray", "xray.exe"})))
      GTEST_SKIP() << "an xray.exe lies beside the test program in " << base;
    xray_dir_ = testing::FreshFolder("start") + "\\xray";
    ASSERT_FALSE(fs::MkdirAll(xray_dir_));
    ASSERT_TRUE(::CopyFileW((testing::HelpersDir() + L"\\fake_xray.exe").c_str(),
                            WideFromUtf8(xray_dir_ + "\\xray.exe").c_str(), FALSE));
    wchar_t cwd[MAX_PATH];
    saved_cwd_.assign(cwd, ::GetCurrentDirectoryW(MAX_PATH, cwd));
    ASSERT_TRUE(::SetCurrentDirectoryW(WideFromUtf8(winpath::Dir(xray_dir_)).c_str()));
    g_log.clear();
    log::SetSinkForTesting(CaptureLog);
  }
  void TearDown() override {
    log::SetSinkForTesting(nullptr);
    SetWaiterThreadStarterForTesting(nullptr);
    SetJobAssignerForTesting(nullptr);
    SetJoinAtCreationForTesting(true);
    SetDllSearchPolicyRefusalForTesting(nullptr);
    Call(stopXray, "GET");
    EXPECT_TRUE(Eventually([] { return RunningCores() == 0; })) << "a core still runs";
    if (!saved_cwd_.empty()) ::SetCurrentDirectoryW(saved_cwd_.c_str());
  }
  // The pid in the status reply; 0 when none runs.
  static int StatusPid() {
    std::string body = Call(statusXray, "GET").body;
    auto at = body.find("\"pid\":");
    return at == std::string::npos ? 0 : std::stoi(body.substr(at + 6));
  }
  // Whether the core wrote its report, which it does once it runs.
  bool Reported(int pid) const {
    return !fs::Stat(xray_dir_ + "\\fake_xray-" + std::to_string(pid) + ".txt");
  }

  std::string xray_dir_;
  std::wstring saved_cwd_;
};

TEST_F(XrayStart, NoWaiterThreadKillsTheCoreAndFailsTheStart) {
  const std::string exe = xray_dir_ + "\\xray.exe";
  RecordingWriter first = Call(startXray, "POST", "{\"link\":\"a\"}");
  ASSERT_EQ(first.body, "started");
  EXPECT_EQ(RunningCores(), 1);
  EXPECT_NE(Call(statusXray, "GET").body.find("\"running\":true"), std::string::npos);

  // The next core is launched (the first killed for it) but gets no waiter.
  SetWaiterThreadStarterForTesting(NoThread);
  RecordingWriter second = Call(startXray, "POST", "{\"link\":\"b\"}");
  SetWaiterThreadStarterForTesting(nullptr);
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "fork/exec " + exe + ": " + SystemErrorText(ERROR_NOT_ENOUGH_MEMORY) + "\n");
  EXPECT_TRUE(Eventually([] { return RunningCores() == 0; })) << "a core still runs";
  // The first core's waiter clears `cmd`; nothing keeps the second.
  EXPECT_TRUE(Eventually([] { return Call(statusXray, "GET").body == "{\"running\":false}\n"; }))
      << Call(statusXray, "GET").body;

  // With a waiter to be had, starts work again.
  EXPECT_EQ(Call(startXray, "POST", "{\"link\":\"c\"}").body, "started");
  EXPECT_EQ(RunningCores(), 1);
  EXPECT_EQ(Call(stopXray, "GET").body, "stopped");
  EXPECT_TRUE(Eventually([] { return RunningCores() == 0; }));
}

TEST_F(XrayStart, CoreRunsInTheDaemonsJobOrTheLogSaysItWillNot) {
  // A test program inside a job would see its children in that one.
  BOOL self_in_job = TRUE;
  ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &self_in_job));
  if (self_in_job) GTEST_SKIP() << "the test program runs in a job";
  struct Case {
    const char* what;
    bool join_at_creation;
    JobAssigner assigner;  // nullptr: the system's
    bool in_job;
  } cases[] = {
      // In the job from its creation: the assignment is not needed.
      {"joined at creation", true, RefuseJob, true},
      {"assigned", false, nullptr, true},
      {"assignment refused", false, RefuseJob, false},
      {"assigned again", false, nullptr, true},
  };
  for (const auto& c : cases) {
    SetJoinAtCreationForTesting(c.join_at_creation);
    SetJobAssignerForTesting(c.assigner);
    g_log.clear();
    ASSERT_EQ(Call(startXray, "POST", "{\"link\":\"x\"}").body, "started") << c.what;
    SetJobAssignerForTesting(nullptr);
    SetJoinAtCreationForTesting(true);
    int pid = StatusPid();
    ASSERT_GT(pid, 0) << c.what;
    // Resumed either way: it runs far enough to write its report.
    EXPECT_TRUE(Eventually([&] { return Reported(pid); })) << c.what << ": the core never ran";
    EXPECT_EQ(RunningCores(), 1) << c.what;
    ScopedKernelHandle core(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    ASSERT_TRUE(core) << c.what;
    BOOL in_job = FALSE;
    ASSERT_TRUE(::IsProcessInJob(core.get(), nullptr, &in_job)) << c.what;
    EXPECT_EQ(in_job != FALSE, c.in_job) << c.what;

    const std::string started = ": xray started pid=" + std::to_string(pid) + "\n";
    const std::string outside = ": xray pid=" + std::to_string(pid) +
                                " will not end with the daemon: assign to job: " +
                                SystemErrorText(ERROR_ACCESS_DENIED) + "\n";
    auto at = g_log.find(started);
    ASSERT_NE(at, std::string::npos) << g_log;
    auto next = at + started.size();
    if (c.in_job) {
      EXPECT_EQ(g_log.find("will not end with the daemon"), std::string::npos) << g_log;
    } else {
      // One line, right after the start line.
      auto line = g_log.find(outside, next);
      EXPECT_NE(line, std::string::npos) << g_log;
      EXPECT_EQ(g_log.find('\n', next) + 1, line + outside.size()) << g_log;
      EXPECT_EQ(g_log.find("will not end"), g_log.rfind("will not end")) << g_log;
    }
  }
  // A stop kills a core outside the job as it kills one inside.
  EXPECT_EQ(Call(stopXray, "GET").body, "stopped");
  EXPECT_TRUE(Eventually([] { return RunningCores() == 0; }));
}

// The DLL search policy each creation was given (0 when none), by the
// observer below; the creations' count.
std::atomic<int> g_creations{0};
std::atomic<DWORD64> g_policy{0};
std::atomic<SIZE_T> g_policy_size{0};
void ObserveAttribute(DWORD_PTR attribute, const void* value, SIZE_T size) {
  if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) ++g_creations;
  if (attribute == 0x00020007 /* PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY */ && size == sizeof(DWORD64)) {
    g_policy = *static_cast<const DWORD64*>(value);
    g_policy_size = size;
  }
}

// Every core is asked to load DLLs from the system folder first
// (PREFER_SYSTEM32_ALWAYS_ON, bit 60) and none from a remote share
// (NO_REMOTE_ALWAYS_ON, bit 52). Wine takes the attribute and ignores it,
// so the value is read where the creation is given it.
TEST_F(XrayStart, EveryCoreIsAskedForTheSystemFoldersDlls) {
  g_creations = 0;
  g_policy = 0;
  g_policy_size = 0;
  SetAttributeObserverForTesting(ObserveAttribute);
  struct Unobserve {
    ~Unobserve() { SetAttributeObserverForTesting(nullptr); }
  } unobserve;
  RecordingWriter w = Call(startXray, "POST", "{\"link\":\"a\"}");
  EXPECT_EQ(w.body, "started");
  EXPECT_GE(g_creations.load(), 1) << "no creation seen";
  EXPECT_EQ(g_policy_size.load(), sizeof(DWORD64)) << "the DLL search policy was not given";
  EXPECT_EQ(g_policy.load(), (DWORD64{1} << 60) | (DWORD64{1} << 52));
}

DWORD NotSupported() { return ERROR_NOT_SUPPORTED; }

// Children are asked for the system folder's DLLs first; a system that
// refuses that still gets its core, and the log says so once.
TEST_F(XrayStart, ASystemThatRefusesTheDllSearchPolicyStillGetsItsCore) {
  SetDllSearchPolicyRefusalForTesting(NotSupported);
  for (const char* link : {"a", "b"}) {
    RecordingWriter w = Call(startXray, "POST", std::string("{\"link\":\"") + link + "\"}");
    EXPECT_EQ(w.body, "started") << link;
    int pid = StatusPid();
    EXPECT_TRUE(Eventually([&] { return Reported(pid); })) << link << ": the core never ran";
  }
  const std::string line = "the system refuses it: " + SystemErrorText(ERROR_NOT_SUPPORTED) + "\n";
  EXPECT_NE(g_log.find(line), std::string::npos) << g_log;
  EXPECT_EQ(g_log.find(line), g_log.rfind(line)) << "logged more than once: " << g_log;
}

// Once the daemon stops, a start changes nothing: one that gets the lock
// afterwards writes no configuration and leaves the running core to the
// stop; one that was already past that check, in its pause after the kill,
// launches no new core.
TEST_F(XrayStart, RefusedOnceTheDaemonIsStopping) {
  struct Unmark {
    ~Unmark() { State().stopping.ClearForTesting(); }
  } unmark;
  const std::string config = xray_dir_ + "\\config.json";
  auto written = [&] {
    auto got = fs::ReadSmallFile(config, 4096);
    return got && *got ? **got : std::string();
  };
  ASSERT_EQ(Call(startXray, "POST", "{\"link\":\"a\"}").body, "started");
  const int pid = StatusPid();

  State().stopping.Set();
  RecordingWriter queued = Call(startXray, "POST", "{\"link\":\"b\"}");
  EXPECT_EQ(queued.status, 503);
  EXPECT_EQ(queued.body, "daemon is stopping\n");
  EXPECT_EQ(written(), "a");
  EXPECT_EQ(StatusPid(), pid);
  EXPECT_EQ(RunningCores(), 1);

  // Marked as soon as the start has written its configuration, which it
  // does just before the kill and the 300 ms pause.
  State().stopping.ClearForTesting();
  RecordingWriter paused;
  std::thread start([&] { paused = Call(startXray, "POST", "{\"link\":\"c\"}"); });
  // Polled every millisecond: the pause gives 300 ms.
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !seen && std::chrono::steady_clock::now() < end;) {
    seen = written() == "c";
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  State().stopping.Set();
  start.join();
  ASSERT_TRUE(seen) << "the start never wrote its configuration";
  EXPECT_EQ(paused.status, 503);
  EXPECT_EQ(paused.body, "daemon is stopping\n");
  EXPECT_TRUE(Eventually([] { return RunningCores() == 0; })) << "a core was launched after the mark";
  EXPECT_EQ(g_log.find("xray started pid="), g_log.rfind("xray started pid=")) << g_log;
}

}  // namespace
}  // namespace quorvel
