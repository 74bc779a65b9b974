// hold_open.exe FILE RELEASE: opens FILE for reading the way log viewers
// and tail-style tools do, sharing read and write but not delete (so the
// file cannot be renamed or removed while it is held), says "holding" on
// its standard error, and keeps it open until RELEASE exists, at most 10
// minutes (exit code 3). Exit code 2 when FILE cannot be opened.
#include <windows.h>

#include <shellapi.h>

namespace {

void Say(const char* text, DWORD size) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, size, &written, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc != 3) return 2;
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Say("cannot open\n", 12);
    return 2;
  }
  Say("holding\n", 8);
  for (int i = 0; i < 10 * 60 * 20; ++i) {
    if (::GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) {
      ::CloseHandle(file);
      return 0;
    }
    ::Sleep(50);
  }
  return 3;
}
