// A plain driver for a fuzz target's check code where libFuzzer is not
// there (the Windows build): runs the target once on every file named or
// found in the folders named, in name order, and prints how many it ran.
// A broken invariant aborts the process, as under libFuzzer, after the
// name of the input that broke it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Under Wine the build's Linux paths are reached through drive Z:.
std::filesystem::path Local(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  return std::filesystem::path(path);
}

// The start target writes xray\config.json beside this program, and the
// daemon's code writes nothing in a folder that another account could
// change, up to its root: a build under /tmp (Z:\tmp, which under Wine every
// account may change) would refuse every start. So the replay runs from a
// copy of itself in a fresh folder under the system's temporary folder, on
// drive C:, whose root is the Wine prefix's own. Returns the copy's exit
// status, or -1 when it cannot be made or run.
constexpr wchar_t kCopyMark[] = L"QUORVEL_REPLAY_COPY";

int RunFromACopy() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t tmp[MAX_PATH];
  DWORD m = ::GetTempPathW(MAX_PATH, tmp);
  if (n == 0 || n >= MAX_PATH || m == 0 || m >= MAX_PATH) return -1;
  std::filesystem::path dir = std::filesystem::path(tmp) /
                              (L"quorvel-replay-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetTickCount64()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path copy = dir / std::filesystem::path(self).filename();
  if (ec || !::CopyFileW(self, copy.c_str(), TRUE)) return -1;
  ::SetEnvironmentVariableW(kCopyMark, L"1");
  std::wstring command_line = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(copy.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return -1;
  ::CloseHandle(pi.hThread);
  // Bounded by the test's own time-out, which ends this process and its copy.
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  std::filesystem::remove_all(dir, ec);
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (::GetEnvironmentVariableW(kCopyMark, nullptr, 0) == 0) {
    int code = RunFromACopy();
    if (code >= 0) return code;
    std::fprintf(stderr, "replay: cannot run from a copy under the temporary folder\n");
    return 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p = Local(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(p))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input found\n");
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& p : inputs) {
    std::ifstream f(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s\n", p.filename().string().c_str());
    std::fflush(stderr);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs, no finding\n", inputs.size());
  return 0;
}
