#pragma once
// The SHORE model: the volume fit, ODF projection, signal prediction and microstructure scalars.
#include "python/src/boundary/signature.hpp"

namespace tqpy::api {

extern const Function shore_fit;
extern const Function shore_odf_sh;
extern const Function shore_predict;
extern const Function shore_microstructure;

}  // namespace tqpy::api
