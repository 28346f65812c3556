#pragma once
// Exports of model results to KVF and the foreign formats.
#include "python/src/boundary/signature.hpp"

namespace tqpy::api {

extern const Function shore_export;
extern const Function ss3t_export;

}  // namespace tqpy::api
