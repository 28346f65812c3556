#pragma once
// Image-to-world affines (4×4, row-major) and the rotation part used to carry image-axis
// gradient directions into world RAS.
#include <array>

namespace taloqen {

using Affine = std::array<std::array<double, 4>, 4>;
using Rotation = std::array<std::array<double, 3>, 3>;

/// The upper-left 3×3 block with each column scaled to unit length (a zero column stays zero).
/// No orthogonalisation: a sheared affine gives a non-orthogonal matrix.
Rotation affine_rotation(const Affine& affine);

}  // namespace taloqen
