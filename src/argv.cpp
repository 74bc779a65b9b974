#include "argv.h"

namespace quorvel {

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  if (line.empty()) return args;
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  std::size_t i = 0;
  const std::size_t n = line.size();

  std::wstring program;
  if (line[0] == L'"') {
    for (++i; i < n; ++i) {
      if (line[i] == L'"') {
        ++i;
        break;
      }
      program += line[i];
    }
  } else {
    while (i < n && !blank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));
  while (i < n && blank(line[i])) ++i;
  if (i == n) return args;

  std::wstring arg;
  // quotes: 1 inside a quoted part; counts up to 3 in a run of quotes.
  int quotes = 0;
  std::size_t backslashes = 0;
  while (i < n) {
    wchar_t c = line[i];
    if (blank(c) && quotes == 0) {
      args.push_back(std::move(arg));
      arg.clear();
      backslashes = 0;
      while (i < n && blank(line[i])) ++i;
      if (i == n) return args;
    } else if (c == L'\\') {
      arg += c;
      ++backslashes;
      ++i;
    } else if (c == L'"') {
      // The backslashes before it were copied; keep half of them.
      arg.resize(arg.size() - backslashes / 2);
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        arg.back() = L'"';  // the odd backslash becomes the quote
      }
      backslashes = 0;
      for (++i; i < n && line[i] == L'"'; ++i) {
        if (++quotes == 3) {
          arg += L'"';
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
    } else {
      arg += c;
      backslashes = 0;
      ++i;
    }
  }
  args.push_back(std::move(arg));
  return args;
}

}  // namespace quorvel
