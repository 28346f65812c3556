#pragma once
// The bundle every model fit receives: a 4-D float32 series, its mask and its gradient table.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/acquisition/gradient_table.hpp"
#include "kvf/base/graddev.hpp"
#include "kvf/base/ndarray.hpp"

namespace taloqen {

using Mat3 = std::array<std::array<double, 3>, 3>;

struct DwiData {
  kvf::NdArray<float> data;         // (X, Y, Z, N), C order
  kvf::NdArray<std::uint8_t> mask;  // (X, Y, Z), 1 = inside
  GradientTable table;
  std::vector<Vec3> bvecs_image;    // directions in the image-axis frame
  Mat3 rotation{};                  // image-axis → the frame of table.bvecs
  /// Optional per-voxel gradient-nonlinearity field; never supplied from Python.
  std::shared_ptr<const kvf::GradDevField> graddev;

  /// Couples the arrays with the table: identity rotation, direction copy = table.bvecs.
  static DwiData from_table(kvf::NdArray<float> data, kvf::NdArray<std::uint8_t> mask, GradientTable table);

  std::size_t nx() const { return data.shape[0]; }
  std::size_t ny() const { return data.shape[1]; }
  std::size_t nz() const { return data.shape[2]; }
  std::size_t nvol() const { return data.shape[3]; }
  /// Pointer to the N samples of voxel (i, j, k).
  const float* voxel(std::size_t i, std::size_t j, std::size_t k) const {
    return data.ptr() + ((i * ny() + j) * nz() + k) * nvol();
  }
};

/// The one mask-shape check of the system: throws the Other error "mask shape {} does not match
/// {} spatial shape {}" (`what` names the array the mask belongs to, e.g. "data") unless the
/// mask has exactly the spatial shape.
void check_mask_shape(const std::vector<std::size_t>& mask_shape, std::string_view what,
                      const std::vector<std::size_t>& spatial_shape);

/// Effective b-values and unit directions of one voxel under gradient-coil tensor M.
void effective_table_into(const Mat3& M, const DwiData& dwi, std::vector<double>& out_bvals,
                          std::vector<Vec3>& out_bvecs);

}  // namespace taloqen
