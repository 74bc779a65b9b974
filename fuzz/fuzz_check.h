// The fuzz targets' invariant check: a broken invariant is a finding, so it
// aborts with a message and libFuzzer keeps the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quorvel::fuzz {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace quorvel::fuzz
