#include "argv.h"

namespace quorvel {

namespace {

bool Blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The program's name by its own rule: up to the first blank, or between
// quotes taken as they are (no backslash escapes, no doubled quotes).
// Leaves `i` just past it.
std::wstring ReadProgramName(std::wstring_view line, std::size_t& i) {
  std::wstring program;
  if (line[i] == L'"') {
    for (++i; i < line.size(); ++i) {
      if (line[i] == L'"') {
        ++i;
        break;
      }
      program += line[i];
    }
  } else {
    while (i < line.size() && !Blank(line[i])) program += line[i++];
  }
  return program;
}

// A run of quotes at `i` in an argument, after `backslashes` backslashes
// that were copied into `arg`: half of them stay; an odd one makes the
// first quote literal, else it opens or closes a quoted part, and in a run
// every third quote is a literal one. `quotes`: 1 inside a quoted part.
// Leaves `i` past the run.
void ReadQuotes(std::wstring_view line, std::size_t& i, std::size_t backslashes, std::wstring& arg, int& quotes) {
  arg.resize(arg.size() - backslashes / 2);
  if (backslashes % 2 == 0) {
    ++quotes;
  } else {
    arg.back() = L'"';  // the odd backslash becomes the quote
  }
  for (++i; i < line.size() && line[i] == L'"'; ++i) {
    if (++quotes == 3) {
      arg += L'"';
      quotes = 0;
    }
  }
  if (quotes == 2) quotes = 0;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  if (line.empty()) return args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  args.push_back(ReadProgramName(line, i));
  while (i < n && Blank(line[i])) ++i;
  if (i == n) return args;

  std::wstring arg;
  int quotes = 0;  // see ReadQuotes
  std::size_t backslashes = 0;
  while (i < n) {
    const wchar_t c = line[i];
    if (Blank(c) && quotes == 0) {
      args.push_back(std::move(arg));
      arg.clear();
      backslashes = 0;
      while (i < n && Blank(line[i])) ++i;
      if (i == n) return args;
    } else if (c == L'"') {
      ReadQuotes(line, i, backslashes, arg, quotes);
      backslashes = 0;
    } else {
      arg += c;
      backslashes = c == L'\\' ? backslashes + 1 : 0;
      ++i;
    }
  }
  args.push_back(std::move(arg));
  return args;
}

}  // namespace quorvel
