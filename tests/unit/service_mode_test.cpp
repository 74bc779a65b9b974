/*
 * Checks two decisions made when the daemon starts. DecideRunMode picks service mode only when the
 * parent was found and its base name is services.exe in any letter case, and it is either in
 * session 0 or under Wine. StopTimeout reads a stop timeout in milliseconds from optional text and
 * falls back to a default for anything it does not accept.
 */
#include "service_mode.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(ServiceMode, Decision) {
  constexpr auto S = RunMode::kService;
  constexpr auto C = RunMode::kConsole;
  struct Case {
    bool found;
    const char* name;
    std::uint32_t session;
    bool wine;
    RunMode want;
  } cases[] = {
      {true, "services.exe", 0, false, S},
      {true, "SERVICES.EXE", 0, false, S},
      {true, "Services.Exe", 0, false, S},
      {true, "services.exe", 1, false, C},   // a services.exe outside session 0
      {true, "services.exe", 2, false, C},
      {true, "services.exe", 1, true, S},    // Wine: every process is in session 1
      {true, "services.exe", 0, true, S},
      {true, "SERVICES.exe", 3, true, S},
      {false, "services.exe", 0, false, C},  // the parent was not found
      {false, "services.exe", 1, true, C},
      {true, "cmd.exe", 0, false, C},
      {true, "explorer.exe", 1, true, C},
      {true, "services", 0, false, C},
      {true, "services.exe ", 0, false, C},
      {true, "xservices.exe", 0, false, C},
      {true, "C:\\Windows\\System32\\services.exe", 0, false, C},  // the list holds base names
      {true, "", 0, false, C},
  };
  // The failure message prints all four inputs, so a failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(DecideRunMode(c.found, c.name, c.session, c.wine), c.want)
        << c.found << " '" << c.name << "' " << c.session << " " << c.wine;
}

TEST(ServiceMode, StopTimeout) {
  using std::chrono::milliseconds;
  // What StopTimeout gives for every text it rejects, and when there is no text at all.
  const milliseconds kDefault(20000);
  struct Case {
    std::optional<std::string> text;
    milliseconds want;
  } cases[] = {
      {std::nullopt, kDefault},  // no key, no value, or not a string
      {"5000", milliseconds(5000)},
      {std::string("12000\0", 6), milliseconds(12000)},  // stored with its NUL
      {std::string("7\0\0", 3), milliseconds(7)},
      {"0", milliseconds(0)},
      {"000250", milliseconds(250)},
      {"", kDefault},
      {std::string("\0", 1), kDefault},
      {"abc", kDefault},
      {"5000ms", kDefault},
      {" 5000", kDefault},
      {"5000 ", kDefault},
      {"5,000", kDefault},
      {"5.5", kDefault},
      {"0x10", kDefault},
      {"+5000", kDefault},
      {"-1", kDefault},
      {"99999999999999999999999", kDefault},  // would overflow
      {"86400000", milliseconds(86400000)},
  };
  // The cases show which texts are taken: plain decimal digits, with leading zeros and trailing
  // NULs allowed. Signs, spaces, separators, units, hex, and values that would overflow all give
  // the default.
  for (const auto& c : cases) {
    std::optional<std::string_view> view;
    // The view points into c.text, which outlives the call.
    if (c.text) view = *c.text;
    EXPECT_EQ(StopTimeout(view), c.want) << (c.text ? "'" + *c.text + "'" : std::string("none"));
  }
}

}  // namespace
}  // namespace quorvel
