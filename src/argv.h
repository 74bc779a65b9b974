// Splitting a Windows command line into arguments, by the rules of
// CommandLineToArgvW. The daemon does it itself because CommandLineToArgvW
// lives in shell32.dll, and loading that pulls in user32, gdi32 and half a
// dozen other DLLs (megabytes of resident memory) for this one function.
// The rules must stay exactly those of CommandLineToArgvW: the first
// argument picks the service verb, and the verbs' callers quote for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The arguments of `line`, the program first:
//  - the program name ends at the next quote when it starts with one (the
//    quotes are dropped, backslashes are plain), else at the first space or
//    tab;
//  - the other arguments are separated by spaces and tabs outside quotes;
//    2n backslashes before a quote become n and the quote opens or closes a
//    quoted part, 2n+1 backslashes before a quote become n and a literal
//    quote; backslashes elsewhere are plain;
//  - in a run of quotes, every third one counts as a literal quote, and a
//    run that leaves two pending closes the quoted part.
// An empty line gives no arguments at all (CommandLineToArgvW returns the
// executable's path then; the caller supplies it if it needs it).
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

}  // namespace quorvel
