/*
 * Builds the core's owned inputs from already converted arrays. It validates shapes and throws
 * TaloqenError::other, which the error mapping turns into ValueError, with the offending shape in
 * the message.
 */
#include "python/src/boundary/inputs.hpp"

#include <vector>

#include "core/error.hpp"

namespace tqpy {

using taloqen::TaloqenError;

taloqen::GradientTable gradient_table(kvf::NdArray<double> bvals, const kvf::NdArray<double>& bvecs,
                                      std::optional<double> big_delta, std::optional<double> small_delta,
                                      double b0_threshold) {
  // Rejects any shape that is not (N, 3), such as (N,) or (N, 2).
  if (bvecs.shape.size() != 2 || bvecs.shape[1] != 3)
    throw TaloqenError::other(kvf::message("bvecs must have shape (N, 3), got {}", bvecs.shape));
  // Row i is taken from the flat row-major positions 3*i, 3*i + 1 and 3*i + 2.
  std::vector<taloqen::Vec3> rows(bvecs.shape[0]);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = {bvecs.data[3 * i], bvecs.data[3 * i + 1], bvecs.data[3 * i + 2]};
  auto t = taloqen::GradientTable::make(std::move(bvals.data), std::move(rows), big_delta, small_delta,
                                        taloqen::kDefaultGmax);
  // The threshold is set on the finished table, after make has run.
  t.b0_threshold = b0_threshold;
  return t;
}

taloqen::DwiData dwi_data(kvf::NdArray<float> data, kvf::NdArray<std::uint8_t> mask, taloqen::GradientTable table) {
  // This reads shape[3], so data must already have four axes; the last one counts the volumes.
  if (data.shape[3] != table.size())
    throw TaloqenError::other(
        kvf::message("data has {} volumes but the gradient table has {}", data.shape[3], table.size()));
  // The mask must match the first three axes of data, the spatial shape.
  taloqen::check_mask_shape(mask.shape, "data", {data.shape.begin(), data.shape.begin() + 3});
  return taloqen::DwiData::from_table(std::move(data), std::move(mask), std::move(table));
}

taloqen::Affine affine_from(const kvf::NdArray<double>& a) {
  if (a.shape != std::vector<std::size_t>{4, 4})
    throw TaloqenError::other(kvf::message("affine must be 4x4, got {}", a.shape));
  taloqen::Affine m{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) m[r][c] = a.data[4 * r + c];
  return m;
}

}  // namespace tqpy
