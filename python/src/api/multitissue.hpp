#pragma once
// Multi-tissue modelling: response text, Dhollander responses, SS3T-CSD and mtnormalise; and
// the conversions of a response between Python's (coeffs, lmax) pair and the core record.
#include "core/multitissue/response.hpp"
#include "python/src/boundary/signature.hpp"

namespace tqpy::api {

extern const Function response_from_text;
extern const Function response_to_text;
extern const Function estimate_responses;
extern const Function ss3t_fit;
extern const Function mtnormalise;

/// (coeffs, lmax) → response: coeffs a 2-D float64 array whose rows are copied unchanged,
/// lmax a non-negative int. TypeError naming `name` for anything else.
taloqen::TissueResponse response_from_py(PyObject* pair, const char* name);
/// The pair (float64 (rows, longest row) zero-padded, int lmax); new reference.
PyObject* response_to_py(const taloqen::TissueResponse& r);

}  // namespace tqpy::api
