/*
 * Exposes three helper entry points to Python. Each one pairs a constexpr Signature, checked at
 * compile time by well_formed, with a handler that receives its parsed arguments through call. The
 * handler reads the arguments while the interpreter lock is held and hands an owned result back as
 * a Python object. Only b0_mask does enough work to go through run, which releases the lock while
 * the core computes.
 */
#include "python/src/api/utility.hpp"

#include "core/acquisition/affine.hpp"
#include "core/acquisition/b0_mask.hpp"
#include "python/src/boundary/inputs.hpp"
#include "python/src/boundary/pool.hpp"
#include "python/src/boundary/results.hpp"

namespace tqpy::api {

namespace {

constexpr Signature kVersion{"version", {}, "The engine's version text."};
static_assert(well_formed(kVersion));

PyObject* py_version(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kVersion, args, kwargs, [](Args&) -> PyObject* { return check(PyUnicode_FromString("0.2.0")); });
}

constexpr Param kB0MaskParams[] = {f32("data", 4), f64("bvals", 1), kw(b0_threshold())};
constexpr Signature kB0Mask{"b0_mask", kB0MaskParams, "The fallback brain mask: mean b=0 above 1% of its maximum."};
static_assert(well_formed(kB0Mask));

PyObject* py_b0_mask(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kB0Mask, args, kwargs, [](Args& a) -> PyObject* {
    const auto data = a.f32("data");
    const auto bvals = a.f64("bvals");
    const double threshold = a.real("b0_threshold");
    // Passing nullopt makes run_impl call the job directly, without a dedicated task arena, but
    // still with the interpreter lock released; data and bvals are owned copies, so no Python
    // object is touched inside.
    auto mask = run(std::nullopt, [&] { return taloqen::b0_mask(data, bvals.data, threshold); });
    return to_numpy_bool(std::move(mask));
  });
}

constexpr Param kAffineRotationParams[] = {f64("affine", 2)};
constexpr Signature kAffineRotation{
    "affine_rotation", kAffineRotationParams,
    "Unit 3\u00d73 rotation of an affine (columns normalized), the matrix the CLI\n"
    "uses to rotate image-axis bvecs into world RAS."};
static_assert(well_formed(kAffineRotation));

PyObject* py_affine_rotation(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kAffineRotation, args, kwargs, [](Args& a) -> PyObject* {
    const taloqen::Rotation r = taloqen::affine_rotation(affine_from(a.f64("affine")));
    // The rotation is copied row-major into a fresh 3×3 array, so element (i, j) lands at index
    // 3*i + j; for example r[1][2] goes to index 5.
    kvf::NdArray<double> out({3, 3});
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) out.data[3 * i + j] = r[i][j];
    return to_numpy(std::move(out));
  });
}

}  // namespace

// Each Function holds the addresses of the internal-linkage signature and handler, which live for
// the whole program.
const Function version{&kVersion, &py_version};
const Function b0_mask{&kB0Mask, &py_b0_mask};
const Function affine_rotation{&kAffineRotation, &py_affine_rotation};

}  // namespace tqpy::api
