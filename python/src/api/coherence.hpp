#pragma once
// Fixel coherence of a tensor fit and the gradient-table check.
#include "python/src/boundary/signature.hpp"

namespace tqpy::api {

extern const Function qc_fixel_coherence;

}  // namespace tqpy::api
