// The command runner against real files and processes: the quoting that
// CommandLineToArgvW undoes, the program search on disk, exit codes, start
// failures, the time bound, what the child is given, and where wininet.dll
// comes from. The stand-in command is helpers/recorder.exe copied as reg.exe.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline.h"
#include "proxy_windows.h"
#include "syserror.h"
#include "wide_windows.h"
#include "win_test_support.h"

namespace quorvel {
namespace {

using testing::HelpersDir;

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::wstring& path, const std::string& text) {
  std::ofstream(std::filesystem::path(path), std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::wstring> GetEnvW(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                                 : std::optional<std::wstring>(L"");
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

void SetEnvW(const wchar_t* name, const std::optional<std::wstring>& value) {
  ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A scratch folder per test, and the runner's environment (PATH, PATHEXT,
// NoDefaultCurrentDirectoryInExePath, current directory) restored after it.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* name : kVars) saved_.push_back(GetEnvW(name));
    wchar_t cwd[MAX_PATH];
    saved_cwd_.assign(cwd, ::GetCurrentDirectoryW(MAX_PATH, cwd));
    wchar_t tmp[MAX_PATH];
    std::wstring base(tmp, ::GetTempPathW(MAX_PATH, tmp));
    static int counter = 0;
    root_ = base + L"qv-runner-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr));
    SetEnvW(L"PATHEXT", std::nullopt);
    SetEnvW(L"NoDefaultCurrentDirectoryInExePath", std::nullopt);
    // An empty current directory unless a test picks another.
    ::SetCurrentDirectoryW(Dir(L"empty").c_str());
  }

  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kVars); ++i) SetEnvW(kVars[i], saved_[i]);
    ::SetCurrentDirectoryW(saved_cwd_.c_str());
    // A child that has just ended may hold its current directory open for
    // a moment under Wine; give it a few tries.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(root_), ec);
      if (!ec) break;
      ::Sleep(100);
    }
  }

  // root\name, made if missing.
  std::wstring Dir(const std::wstring& name) {
    std::wstring d = root_ + L"\\" + name;
    ::CreateDirectoryW(d.c_str(), nullptr);
    return d;
  }

  // A copy of the recorder as dir\name.exe.
  void InstallRecorder(const std::wstring& dir, const std::wstring& name = L"reg") {
    std::wstring src = HelpersDir() + L"\\recorder.exe";
    ASSERT_TRUE(::CopyFileW(src.c_str(), (dir + L"\\" + name + L".exe").c_str(), FALSE))
        << Utf8FromWide(src);
  }

  static std::string Calls(const std::wstring& dir) { return ReadAll(dir + L"\\calls.log"); }

  static constexpr const wchar_t* kVars[] = {L"PATH", L"PATHEXT",
                                             L"NoDefaultCurrentDirectoryInExePath"};
  std::vector<std::optional<std::wstring>> saved_;
  std::wstring saved_cwd_;
  std::wstring root_;
};

TEST(CommandLine, CommandLineToArgvWUndoesTheQuoting) {
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      " leading and trailing ",
      "quote\"inside",
      "\"",
      "\"\"",
      "\"quoted\"",
      "back\\slash",
      "trailing\\",
      "trailing\\\\",
      "with space\\",
      "with space\\\\",
      "\\\"",
      "a\\\\\"b",
      "a\\\\\\\"b c",
      "\\\\server\\share\\dir\\",
      "C:\\Program Files\\x\\",
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
      "127.0.0.1:7890",
      "/d",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
  };
  // Each alone after a program name, and all of them in one command line.
  std::vector<std::vector<std::string>> lines;
  for (const auto& a : args) lines.push_back({"prog", a});
  lines.push_back({"prog"});
  lines.back().insert(lines.back().end(), args.begin(), args.end());
  for (const auto& argv : lines) {
    std::wstring line = WideFromUtf8(JoinCommandLine(argv));
    int argc = 0;
    wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(Utf8FromWide(parsed[i]));
    ::LocalFree(parsed);
    EXPECT_EQ(got, argv) << Utf8FromWide(line);
  }
}

TEST_F(Runner, ExitCodes) {
  std::wstring bin = Dir(L"bin");
  InstallRecorder(bin);
  SetEnvW(L"PATH", bin);
  struct Case {
    const char* code;
    const char* want;  // empty: no error
  } cases[] = {
      {"0", ""},
      {"1", "exit status 1"},
      {"65535", "exit status 65535"},
      {"65536", "exit status 0x10000"},
      {"0xC0000005", "exit status 0xc0000005"},
  };
  for (const auto& c : cases) {
    WriteAll(bin + L"\\rules.txt", std::string("reg * ") + c.code + "\n");
    Error e = run("reg", {"query", "x"});
    EXPECT_EQ(e ? e->text : "", c.want) << c.code;
  }
  // The command line begins with the bare name, whatever path was run.
  EXPECT_EQ(Lines(Calls(bin)), std::vector<std::string>(std::size(cases), "reg query x"));
}

TEST_F(Runner, SearchOnDisk) {
  const std::string kRelative =
      "exec: \"reg\": cannot run executable found relative to current directory";
  const std::string kNotFound = "exec: \"reg\": executable file not found in %PATH%";
  std::wstring bin = Dir(L"bin"), other = Dir(L"other"), empty = Dir(L"empty");
  InstallRecorder(bin);
  InstallRecorder(other);  // a different file of the same content
  std::wstring bin_upper = bin;
  for (auto& c : bin_upper) c = static_cast<wchar_t>(::towupper(c));
  // A directory called reg.exe is no program.
  std::wstring dir_first = Dir(L"dirfirst");
  Dir(L"dirfirst\\reg.exe");

  struct Case {
    const char* what;
    std::wstring cwd;
    std::wstring path;
    bool no_current_directory;
    std::optional<std::wstring> path_ext;
    std::string want;        // empty: runs
    std::wstring ran_in;     // folder whose copy must have run; empty: none
  } cases[] = {
      {"found on PATH", empty, bin, false, {}, "", bin},
      {"missing", empty, empty, false, {}, kNotFound, L""},
      {"PATHEXT without .exe", empty, bin, false, L".bat;.cmd", kNotFound, L""},
      {"PATHEXT upper case, no dot", empty, bin, false, L"COM;EXE", "", bin},
      {"different copy in the current directory", other, bin, false, {}, kRelative, L""},
      {"only the current directory has it", other, empty, false, {}, kRelative, L""},
      {"same file in both, spelled differently", bin, bin_upper + L"\\", false, {}, "", bin},
      {"current directory ignored on request", other, bin, true, {}, "", bin},
      {"relative PATH entry", root_, L"bin", false, {}, kRelative, L""},
      {"a directory named reg.exe is passed over", empty, dir_first + L";" + bin, false, {}, "",
       bin},
  };
  for (const auto& c : cases) {
    for (const auto& d : {bin, other}) ::DeleteFileW((d + L"\\calls.log").c_str());
    ASSERT_TRUE(::SetCurrentDirectoryW(c.cwd.c_str())) << c.what;
    SetEnvW(L"PATH", c.path);
    SetEnvW(L"PATHEXT", c.path_ext);
    SetEnvW(L"NoDefaultCurrentDirectoryInExePath",
            c.no_current_directory ? std::optional<std::wstring>(L"") : std::nullopt);
    Error e = run("reg", {"add"});
    EXPECT_EQ(e ? e->text : "", c.want) << c.what;
    for (const auto& d : {bin, other}) {
      EXPECT_EQ(Calls(d), d == c.ran_in ? "reg add\n" : "")
          << c.what << ": calls in " << Utf8FromWide(d);
    }
  }
}

TEST_F(Runner, StartFailureCarriesThePathAndSystemText) {
  std::wstring bin = Dir(L"bin");
  std::wstring program = bin + L"\\reg.exe";
  WriteAll(program, "this is not a program\r\n");
  SetEnvW(L"PATH", bin);
  // Whatever code the system gives for this file, the runner must show its
  // text after the path.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"reg";
  BOOL started = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  DWORD code = ::GetLastError();
  ASSERT_FALSE(started) << "the system started a text file";
  ASSERT_NE(code, 0u);
  Error e = run("reg", {"add"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "fork/exec " + Utf8FromWide(program) + ": " + SystemErrorText(code));
}

TEST_F(Runner, HangingCommandIsTerminatedAtTheBound) {
  std::wstring bin = Dir(L"bin");
  InstallRecorder(bin);
  SetEnvW(L"PATH", bin);
  WriteAll(bin + L"\\rules.txt", "reg * hang\n");
  auto started = std::chrono::steady_clock::now();
  Error e = run("reg", {"add"}, std::chrono::milliseconds(1500));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "exec: \"reg\": timed out after 1.5s");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(30));
  // The child is gone, not left running.
  std::string pid = ReadAll(bin + L"\\reg.pid");
  ASSERT_FALSE(pid.empty()) << "the stand-in did not start hanging";
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  if (h) {
    EXPECT_EQ(::WaitForSingleObject(h, 5000), WAIT_OBJECT_0) << "stand-in still running";
    ::CloseHandle(h);
  }
}

TEST_F(Runner, ChildIsHiddenWithNullStandardHandles) {
  std::wstring bin = Dir(L"bin");
  InstallRecorder(bin);
  SetEnvW(L"PATH", bin);
  WriteAll(bin + L"\\rules.txt", "reg * probe\n");
  Error e = run("reg", {"add"});
  ASSERT_FALSE(e) << e->text;
  // SW_HIDE is 0; NUL is a character device and reads as end of input. The
  // command runs in the daemon's job, so it ends if the daemon's process
  // does (the test program itself is in none).
  BOOL self_in_job = TRUE;
  ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &self_in_job));
  EXPECT_FALSE(self_in_job);
  EXPECT_EQ(ReadAll(bin + L"\\probe.txt"),
            "show=0 stdin=char stdout=char stderr=char stdin_read=eof separate=1 job=1");
}

TEST(Refresh, LoadsWinInetFromTheSystemFolderOnly) {
  // A wininet.dll beside the program comes first in the default search
  // order (Wine then reports that path even for its own builtin copy).
  wchar_t self[MAX_PATH];
  std::wstring exe(self, ::GetModuleFileNameW(nullptr, self, MAX_PATH));
  std::wstring planted = exe.substr(0, exe.find_last_of(L'\\')) + L"\\wininet.dll";
  ASSERT_TRUE(::CopyFileW((HelpersDir() + L"\\recorder.exe").c_str(), planted.c_str(), FALSE));
  refreshSystemProxy();
  refreshSystemProxy();  // the second reuses what the first loaded
  HMODULE module = ::GetModuleHandleW(L"wininet.dll");
  wchar_t path[MAX_PATH] = L"", sys[MAX_PATH];
  std::wstring loaded(path, module ? ::GetModuleFileNameW(module, path, MAX_PATH) : 0);
  ::DeleteFileW(planted.c_str());
  ASSERT_NE(module, nullptr) << "the refresh did not load wininet.dll";
  std::wstring expected = std::wstring(sys, ::GetSystemDirectoryW(sys, MAX_PATH)) + L"\\wininet.dll";
  EXPECT_EQ(::CompareStringOrdinal(loaded.c_str(), -1, expected.c_str(), -1, TRUE), CSTR_EQUAL)
      << Utf8FromWide(loaded);
}

}  // namespace
}  // namespace quorvel
