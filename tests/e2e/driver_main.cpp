// The end-to-end drivers' main. A driver whose Windows build is missing (not
// built yet, or removed) runs no case: it says once what is missing and
// exits with kSkipped, which ctest reads as a skip (SKIP_RETURN_CODE in
// tests/CMakeLists.txt), in place of every case failing on a file it cannot
// copy. A run that passes removes the daemon's trees it made; a failing one
// leaves them for a look.
#include <gtest/gtest.h>

#include <iostream>
#include <system_error>

#include "support/harness.h"

namespace {
constexpr int kSkipped = 77;
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (const e2e::fs::path& needed :
       {e2e::WindowsBuild() / "quorvel-daemon.exe", e2e::HelpersDir() / "fake_xray.exe"}) {
    std::error_code ec;
    if (!e2e::fs::exists(needed, ec)) {
      std::cerr << "skipped: no Windows build to drive: " << needed.string()
                << " is missing; build the Windows preset into " << e2e::WindowsBuild().string()
                << " first\n";
      return kSkipped;
    }
  }
  const int status = RUN_ALL_TESTS();
  if (status == 0) e2e::RemoveTrees();
  return status;
}
