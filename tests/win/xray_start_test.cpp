// startXray through its handler, without a socket: a core whose waiter
// thread cannot be made is killed and the start fails, so that status never
// reports a core that nothing watches.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../unit/fake_writer.h"
#include "fs.h"
#include "handle_windows.h"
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

TEST(XrayStart, NoWaiterThreadKillsTheCoreAndFailsTheStart) {
  // The core is taken from xray\ under the working directory: nothing is
  // beside the test program.
  std::string base = getBaseDir();
  if (!fs::Stat(winpath::Join({base, "xray", "xray.exe"})))
    GTEST_SKIP() << "an xray.exe lies beside the test program in " << base;
  wchar_t tmp[MAX_PATH];
  std::wstring work = std::wstring(tmp, ::GetTempPathW(MAX_PATH, tmp)) + L"qv-start-" +
                      std::to_wstring(::GetCurrentProcessId());
  std::wstring xray_dir = work + L"\\xray";
  ASSERT_FALSE(fs::MkdirAll(Utf8FromWide(xray_dir)));
  ASSERT_TRUE(::CopyFileW((testing::HelpersDir() + L"\\fake_xray.exe").c_str(),
                          (xray_dir + L"\\xray.exe").c_str(), FALSE));
  wchar_t cwd[MAX_PATH];
  std::wstring saved_cwd(cwd, ::GetCurrentDirectoryW(MAX_PATH, cwd));
  ASSERT_TRUE(::SetCurrentDirectoryW(work.c_str()));
  const std::string exe = Utf8FromWide(xray_dir) + "\\xray.exe";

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
  ::SetCurrentDirectoryW(saved_cwd.c_str());
}

}  // namespace
}  // namespace quorvel
