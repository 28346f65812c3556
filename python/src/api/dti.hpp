#pragma once
// The tensor model: the RESTORE fit of a volume.
#include "python/src/boundary/signature.hpp"

namespace tqpy::api {

extern const Function dti_fit_restore;

}  // namespace tqpy::api
