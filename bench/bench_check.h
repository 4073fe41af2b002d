// Unwraps a result in benchmark set-up: a failure there means the figures
// would be meaningless, so it prints the error and stops the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "core/app_error.h"

namespace bm::bench {

template <typename T>
T check(bm::Result<T> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().message());
    std::abort();
  }
  return std::move(*r);
}

inline void check(const bm::Status& s) {
  if (!s) {
    fmt::print(stderr, "{}\n", s.error().message());
    std::abort();
  }
}

// A set-up condition that must hold for the figures to mean anything.
inline void require(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

}  // namespace bm::bench
