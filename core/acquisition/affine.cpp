/*
 * Keeps only the direction part of an image-to-world affine by scaling each upper-left 3×3 column
 * to unit length; translation is not read.
 */
#include "core/acquisition/affine.hpp"

#include <cmath>

namespace taloqen {

Rotation affine_rotation(const Affine& a) {
  Rotation r{};
  for (int c = 0; c < 3; ++c) {
    const double s = a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c];
    const double f = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
    for (int row = 0; row < 3; ++row) r[row][c] = a[row][c] * f;
  }
  return r;
}

}  // namespace taloqen
