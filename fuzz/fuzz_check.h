// The fuzz targets' invariant check: a broken invariant is a finding, so it
// aborts with a message and libFuzzer keeps the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::fuzz {

// What a target wants shown with a broken invariant (e.g. the reply bytes).
inline std::string& Context() {
  static std::string context;
  return context;
}

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!Context().empty()) std::fprintf(stderr, "%s\n", Context().c_str());
  std::abort();
}

}  // namespace quorvel::fuzz
