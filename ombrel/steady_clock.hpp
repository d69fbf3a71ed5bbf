#pragma once

// The one clock of the solvers; kept free of Pinocchio so that the KDL/NLopt search can use it.

#include <chrono>

namespace tarvex::ombrel {

// Monotonic clock reading in seconds; every duration of the solvers is a difference of two.
inline double steady_now_seconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

} // namespace tarvex::ombrel
