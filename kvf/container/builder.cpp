/*
 * Collects the pieces of a dataset, checks that they agree and moves them into a KvfDataset.
 * Setters replace any array of the same name, and the byte-span setters first copy the bytes into
 * a new backing. validate ties the counts together: one offset row per nonzero mask byte, an
 * offsets sentinel equal to the peak count, one row per voxel or per peak, and SH column counts
 * that fit the declared order. finalize consumes the builder, runs validate and fills the header
 * from those same counts.
 */
#include "kvf/container/builder.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "kvf/base/message.hpp"

namespace kvf {

KvfBuilder::KvfBuilder(const std::array<double, 16>& affine_, const std::array<std::uint64_t, 3>& dimensions_,
                       std::vector<std::uint8_t> mask_)
    : affine(affine_), dimensions(dimensions_), mask(std::move(mask_)) {
  // The product is taken in 128 bits so that three large dimensions cannot wrap around and match
  // the mask length by accident.
  const unsigned __int128 n = static_cast<unsigned __int128>(dimensions[0]) * dimensions[1] * dimensions[2];
  KVF_ASSERT(n == mask.size(), "mask length must equal product of dimensions");
}

void KvfBuilder::set_sh_data(const std::string& name, std::span<const std::byte> bytes, std::uint64_t ncols,
                             DType dtype) {
  // The span's bytes are copied, so the caller's buffer need not outlive the builder.
  set_sh_data(name, DataArray{MmapBacking::copy_of(bytes), ncols, dtype});
}
void KvfBuilder::set_dpv_data(const std::string& name, std::span<const std::byte> bytes, std::uint64_t ncols,
                              DType dtype) {
  set_dpv_data(name, DataArray{MmapBacking::copy_of(bytes), ncols, dtype});
}
void KvfBuilder::set_dpf_data(const std::string& name, std::span<const std::byte> bytes, std::uint64_t ncols,
                              DType dtype) {
  set_dpf_data(name, DataArray{MmapBacking::copy_of(bytes), ncols, dtype});
}

void KvfBuilder::set_sh_data(const std::string& name, DataArray array) {
  sh.insert_or_assign(name, std::move(array));
  // The first SH array set marks SH as the canonical dense form unless a form was already chosen;
  // later calls leave it unchanged.
  if (!canonical_dense_representation) canonical_dense_representation = CanonicalRepresentation::Sh;
}
void KvfBuilder::set_dpv_data(const std::string& name, DataArray array) { dpv.insert_or_assign(name, std::move(array)); }
void KvfBuilder::set_dpf_data(const std::string& name, DataArray array) { dpf.insert_or_assign(name, std::move(array)); }

void KvfBuilder::set_extra_value(const std::string& key, nlohmann::json value) {
  extra.insert_or_assign(key, std::move(value));
}

namespace {

KvfError format_error(const std::string& text) { return KvfError::of(KvfErrorKind::Format, text); }

// Every array in the map must have exactly the expected number of rows; before counting, ncols ×
// element size is checked against the 64-bit range so the row byte size cannot overflow.
void check_rows(const ArrayMap& map, std::string_view label, std::uint64_t expected) {
  for (const auto& [name, a] : map) {
    const std::uint64_t e = dtype_size(a.dtype);
    if (a.ncols > std::numeric_limits<std::uint64_t>::max() / e) {
      throw format_error(message("{} '{}' row byte size overflow", label, name));
    }
    const std::uint64_t rows = a.nrows();
    if (rows != expected) throw format_error(message("{} '{}' has {} rows, expected {}", label, name, rows, expected));
  }
}

/// The SH degree implied by a column count; nothing when the count fits no degree.
std::optional<std::uint64_t> sh_degree(std::uint64_t n, bool full) {
  // No columns counts as degree 0.
  if (n == 0) return 0;
  if (full) {
    // In the full basis n = (l + 1)², so l = √n − 1; e.g. 9 columns give l = 2. Rounding followed
    // by the exact check rejects counts that are not squares.
    const double l = std::round(std::sqrt(static_cast<double>(n)) - 1.0);
    if (l < 0) return std::nullopt;
    const auto li = static_cast<std::uint64_t>(l);
    return (li + 1) * (li + 1) == n ? std::optional(li) : std::nullopt;
  }
  // In the even-degree basis n = (2h + 1)(h + 1) with l = 2h, solved for h; e.g. 15 columns give
  // √121 = 11, (11 − 3) / 4 = 2, l = 4, and 5·6/2 = 15 confirms it, while 2 columns give l = 0 and
  // fail the check.
  const double half = std::floor((std::sqrt(8.0 * static_cast<double>(n) + 1.0) - 3.0) / 4.0);
  if (half < 0) return std::nullopt;
  const auto li = 2 * static_cast<std::uint64_t>(half);
  return (li + 1) * (li + 2) / 2 == n ? std::optional(li) : std::nullopt;
}

}  // namespace

void KvfBuilder::validate() const {
  std::uint64_t m = 0;
  // Every nonzero mask byte counts as one voxel, whatever its value.
  for (std::uint8_t b : mask) m += b != 0;
  // offsets holds one entry per voxel plus a final sentinel, so r is its length minus one, or 0
  // when it is empty.
  const std::uint64_t r = offsets.empty() ? 0 : offsets.size() - 1;
  if (r != m) throw format_error(message("offset rows {} do not match mask voxel count {}", r, m));
  const std::uint64_t s = offsets.empty() ? 0 : offsets.back();
  const std::uint64_t p = directions.size();
  // The sentinel, the last offset, must equal the total number of peak directions.
  if (s != p) throw format_error(message("offset sentinel {} does not match peak count {}", s, p));
  if (!odf.empty() && !vertices && !sphere_id) {
    throw format_error("ODF data requires either explicit sphere vertices or SPHERE_ID");
  }
  check_rows(odf, "odf", r);
  check_rows(sh, "sh", r);
  check_rows(dpv, "dpv", r);
  // dpf arrays are per peak, so they need p rows rather than r.
  check_rows(dpf, "dpf", p);
  // Column checks run only when an SH order is declared; a missing full-basis flag means the
  // even-degree basis.
  if (sh_order && !sh.empty()) {
    const std::uint64_t L = *sh_order;
    const bool full = sh_full_basis.value_or(false);
    // E.g. L = 8 needs 45 columns, or 81 with the full basis.
    const std::uint64_t c = full ? (L + 1) * (L + 1) : (L + 1) * (L + 2) / 2;
    for (const auto& [name, a] : sh) {
      // Only the array named coefficients must match the order exactly; the other arrays may be of
      // a lower degree.
      if (name == "coefficients") {
        if (a.ncols != c) {
          throw format_error(message("SH array 'coefficients' has {} columns, expected {} for order {} (full_basis={})",
                                     a.ncols, c, L, full));
        }
        continue;
      }
      const auto l = sh_degree(a.ncols, full);
      if (!l) {
        throw format_error(message("SH array '{}' has {} columns, which is not a valid SH cardinality (full_basis={})",
                                   name, a.ncols, full));
      }
      if (*l > L) {
        throw format_error(
            message("SH array '{}' has {} columns implying lmax={}, which exceeds SH_ORDER={}", name, a.ncols, *l, L));
      }
    }
  }
}

KvfDataset KvfBuilder::finalize() && {
  // Moving into a local first consumes the builder whether or not validation then throws.
  KvfBuilder self = std::move(*this);
  self.validate();
  KvfDataset d;
  Header& h = d.header;
  h.voxel_to_rasmm = self.affine;
  h.dimensions = self.dimensions;
  // After validate, these equal the mask voxel count and the offsets sentinel.
  h.nb_voxels = self.offsets.empty() ? 0 : self.offsets.size() - 1;
  h.nb_peaks = self.directions.size();
  if (self.vertices) h.nb_sphere_vertices = self.vertices->size();
  if (self.faces) h.nb_sphere_faces = self.faces->size();
  h.sh_order = self.sh_order;
  h.sh_basis = std::move(self.sh_basis);
  h.sh_full_basis = self.sh_full_basis;
  h.sh_legacy = self.sh_legacy;
  h.canonical_dense_representation = self.canonical_dense_representation;
  h.sphere_id = std::move(self.sphere_id);
  h.odf_sample_domain = std::move(self.odf_sample_domain);
  h.pam_metadata = std::move(self.pam_metadata);
  h.extra = std::move(self.extra);
  d.mask = MmapBacking::from_vector(std::move(self.mask));
  d.offsets = MmapBacking::from_vector(std::move(self.offsets));
  d.directions = MmapBacking::from_vector(std::move(self.directions));
  if (self.vertices) d.vertices = MmapBacking::from_vector(std::move(*self.vertices));
  if (self.faces) d.faces = MmapBacking::from_vector(std::move(*self.faces));
  d.odf = std::move(self.odf);
  d.sh = std::move(self.sh);
  d.dpv = std::move(self.dpv);
  d.dpf = std::move(self.dpf);
  return d;
}

}  // namespace kvf
