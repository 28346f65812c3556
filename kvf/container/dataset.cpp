/*
 * Read accessors over a finished dataset, each building a view or a copy from the stored backings
 * without changing them. Lookups by name go through the ordered maps and fail with InvalidArgument
 * when the name is absent. Views borrow the backing bytes and stay valid only as long as the
 * dataset does.
 */
#include "kvf/container/dataset.hpp"

#include "kvf/base/message.hpp"

namespace kvf {

namespace {
TypedView2D<float> float_view(const ArrayMap& map, std::string_view name, std::string_view missing) {
  auto it = map.find(name);
  // `missing` is the format string, so the absent name is substituted into its placeholder.
  if (it == map.end()) throw KvfError::of(KvfErrorKind::InvalidArgument, message(missing, name));
  // Writers store these arrays as float32; the bytes are taken as such.
  return TypedView2D<float>::over(it->second.bytes.bytes(), static_cast<std::size_t>(it->second.ncols));
}
}  // namespace

TypedView2D<float> KvfDataset::sh_view() const { return float_view(sh, "coefficients", "no SH array named '{}'"); }

TypedView2D<float> KvfDataset::odf_view() const { return float_view(odf, "amplitudes", "no ODF array named '{}'"); }

TypedView2D<float> KvfDataset::directions_view() const {
  // An empty backing yields a default view with zero rows and zero columns instead of going
  // through `over`.
  if (directions.size() == 0) return {};
  return TypedView2D<float>::over(directions.bytes(), 3);
}

std::span<const std::uint32_t> KvfDataset::offsets_view() const {
  const auto b = offsets.bytes();
  KVF_ASSERT(b.size() % 4 == 0, "offsets: byte length is not a whole number of uint32");
  // The bytes are reinterpreted in place as uint32, four bytes per entry.
  return {reinterpret_cast<const std::uint32_t*>(b.data()), b.size() / 4};
}

std::span<const std::uint8_t> KvfDataset::mask_view() const {
  const auto b = mask.bytes();
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

std::vector<float> KvfDataset::scalar_dpv_f32(std::string_view name) const {
  auto it = dpv.find(name);
  if (it == dpv.end()) throw KvfError::of(KvfErrorKind::InvalidArgument, message("no DPV named '{}'", name));
  return read_scalar_array_as_f32(it->second, "DPV", name);
}

std::vector<float> KvfDataset::scalar_dpf_f32(std::string_view name) const {
  auto it = dpf.find(name);
  if (it == dpf.end()) throw KvfError::of(KvfErrorKind::InvalidArgument, message("no DPF named '{}'", name));
  return read_scalar_array_as_f32(it->second, "DPF", name);
}

std::uint32_t KvfDataset::peaks_per_voxel(std::size_t i) const {
  const auto o = offsets_view();
  KVF_ASSERT(i + 1 < o.size(), message("peaks_per_voxel: voxel {} out of range for {} voxels", i, header.nb_voxels));
  // The fixel count is the difference of adjacent offsets: offsets [0, 2, 5] give voxel 0 two
  // fixels and voxel 1 three.
  return o[i + 1] - o[i];
}

std::vector<std::string> KvfDataset::dpf_names() const {
  std::vector<std::string> names;
  // Names come out in the map's sorted key order.
  for (const auto& [name, array] : dpf) names.push_back(name);
  return names;
}

std::vector<KvfDataset::DpfEntry> KvfDataset::iter_dpf() const {
  std::vector<DpfEntry> out;
  // Each entry borrows its name and bytes from the dataset, so it is valid only while the dataset
  // and its dpf map are unchanged.
  for (const auto& [name, a] : dpf) out.push_back({name, a.bytes.bytes(), a.ncols, a.nrows(), a.dtype});
  return out;
}

}  // namespace kvf
