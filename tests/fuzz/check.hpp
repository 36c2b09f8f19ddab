// A property that a fuzz input broke: stop there, so that libFuzzer keeps the input.
#pragma once

#include <cstdlib>

inline void check(bool ok) {
  if (!ok) std::abort();
}
