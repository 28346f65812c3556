#pragma once
// The options of a RESTORE tensor fit, read-only for the whole call.
#include <cstdint>

namespace taloqen {

struct RestoreOptions {
  std::uint32_t max_iter = 50;
  double tol = 1e-6;
  double outlier_threshold = 0.04;
  double min_signal = 1e-6;
};

}  // namespace taloqen
