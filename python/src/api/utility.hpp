#pragma once
// The pure helpers of the module: version, the fallback brain mask, the rotation of an affine.
#include "python/src/boundary/signature.hpp"

namespace tqpy::api {

extern const Function version;
extern const Function b0_mask;
extern const Function affine_rotation;

}  // namespace tqpy::api
