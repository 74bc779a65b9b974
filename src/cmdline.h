// The one place where command lines are built. The quoting is the one that
// CommandLineToArgvW (and the C runtime's argument splitting) undoes exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One argument, quoted by the Windows rules: empty -> "", no space, tab,
// quote or backslash -> unchanged; otherwise enclosed in quotes when it holds
// a space or tab, each quote preceded by a backslash, and a run of
// backslashes doubled where it stands before a quote or before the closing
// quote.
std::string EscapeArg(std::string_view arg);

// The arguments, each escaped, joined by single spaces.
std::string JoinCommandLine(const std::vector<std::string>& args);

}  // namespace quorvel
