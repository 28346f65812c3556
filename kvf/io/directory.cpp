/*
 * Writes a dataset as a tree of raw files: the mask, offsets and directions first, then each named
 * array map in its own subdirectory, then the header. MapWriter handles one map at a time. It
 * holds a reference to a header copy and fills that copy's quantization table, so the header can
 * only be written after every map. Float32 arrays may be replaced by uint8 codes from
 * quantize_f32, and write_whole_file performs every byte-level write.
 */
#include "kvf/io/directory.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kvf/base/message.hpp"
#include "kvf/container/filename.hpp"

namespace kvf {

namespace {

// Takes the error number as an argument so a caller can capture errno before a later call such as
// close overwrites it.
KvfError io_error(const std::filesystem::path& path, int err) {
  return KvfError::of(KvfErrorKind::Io, message("{}: {}", path.string(), std::strerror(err)));
}

void make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw KvfError::of(KvfErrorKind::Io, message("{}: {}", dir.string(), ec.message()));
}

/// uint8 codes of a float32 array, or nothing when its range does not allow quantisation.
std::optional<std::pair<std::vector<std::uint8_t>, QuantizationSpec>> quantize_f32(std::span<const float> v) {
  if (v.empty()) return std::nullopt;
  float lo = v[0], hi = v[0];
  for (float x : v.subspan(1)) {
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  // Dividing the range by 255.99 instead of 255 puts the maximum at q just under 256, so it
  // truncates to 255 while the other bins keep equal width. Example: lo 0 and hi 1 give a scale of
  // about 0.0039; 1 maps to q ≈ 255.99, code 255, and 0.5 maps to q ≈ 127.99, code 127.
  const float scale = (hi - lo) / 255.99f;
  // A constant array (scale 0), an infinite value or an overflowing range gives no usable scale,
  // so the array is stored unquantized. A NaN first element also ends here, because lo and hi stay
  // NaN.
  if (!(std::isfinite(scale) && scale > 0.0f)) return std::nullopt;
  const float inv = 1.0f / scale;
  std::vector<std::uint8_t> codes(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float q = (v[i] - lo) * inv;
    // NaN fails both comparisons and lands on 0.
    codes[i] = q >= 255.0f ? 255 : (q > 0.0f ? static_cast<std::uint8_t>(q) : 0);
  }
  return std::pair{std::move(codes), QuantizationSpec{scale, lo, "uint8"}};
}

/// Array and group names become file names: a separator or a dot-only name would write
/// outside the dataset directory.
void check_component(const std::string& name, std::string_view what) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw KvfError::of(KvfErrorKind::InvalidArgument, message("{} name '{}' is not a plain file name", what, name));
  }
}

struct MapWriter {
  std::uint64_t min_elements;
  bool quantize;
  Header& header;

  // may_quantize lets the caller exclude a whole map. label becomes the prefix of the header key;
  // for example, label "sh" and array "coeffs" give the key "sh/coeffs".
  void write(const ArrayMap& map, const std::filesystem::path& dir, bool may_quantize, const std::string& label) {
    if (map.empty()) return;
    make_directories(dir);
    for (const auto& [name, a] : map) {
      check_component(name, "array");
      const std::uint64_t elements = a.nrows() * a.ncols;
      // Quantization needs all four conditions: the writer-wide switch, the per-map permission,
      // float32 data, and at least min_elements values counted as rows times columns.
      if (quantize && may_quantize && a.dtype == DType::Float32 && elements >= min_elements) {
        const auto* f = reinterpret_cast<const float*>(a.bytes.bytes().data());
        if (auto q = quantize_f32(std::span<const float>(f, static_cast<std::size_t>(elements)))) {
          write_whole_file(dir / KvfFilename{name, a.ncols, DType::Uint8}.to_filename(),
                           std::as_bytes(std::span<const std::uint8_t>(q->first)));
          header.array_quantization.insert_or_assign(message("{}/{}", label, name), q->second);
          continue;
        }
      }
      // Arrays that are too small, not float32, excluded or not quantizable are written unchanged,
      // with their own dtype in the file name.
      write_whole_file(dir / KvfFilename{name, a.ncols, a.dtype}.to_filename(), a.bytes.bytes());
    }
  }
};

}  // namespace

void write_whole_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  // O_TRUNC drops the old contents, so a shorter rewrite leaves no stale tail. The 0666 mode is
  // still reduced by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw io_error(path, errno);
  std::size_t done = 0;
  // write may accept fewer bytes than requested or be interrupted, so the loop resumes from done
  // until every byte is written and retries on EINTR.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      throw io_error(path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Errors reported by close also fail the call, not only errors from write.
  if (::close(fd) != 0) throw io_error(path, errno);
}

void save_directory(const KvfDataset& dataset, const std::filesystem::path& directory,
                    std::uint64_t quantize_min_elements, bool quantize) {
  make_directories(directory);
  // The header is a copy, so the caller's dataset is not touched. Its quantization entries are
  // cleared so the written header lists only the arrays this call actually quantized.
  Header header = dataset.header;
  header.array_quantization.clear();
  // These three arrays are always written, even when empty.
  write_whole_file(directory / "mask.uint8", dataset.mask.bytes());
  write_whole_file(directory / "offsets.uint32", dataset.offsets.bytes());
  write_whole_file(directory / "directions.3.float32", dataset.directions.bytes());
  if (dataset.vertices) {
    make_directories(directory / "sphere");
    write_whole_file(directory / "sphere" / "vertices.3.float32", dataset.vertices->bytes());
    if (dataset.faces) write_whole_file(directory / "sphere" / "faces.3.uint32", dataset.faces->bytes());
  }
  MapWriter w{quantize_min_elements, quantize, header};
  w.write(dataset.odf, directory / "odf", true, "odf");
  w.write(dataset.sh, directory / "sh", true, "sh");
  w.write(dataset.dpv, directory / "dpv", true, "dpv");
  // Per-fixel maps and groups pass false and are never quantized.
  w.write(dataset.dpf, directory / "dpf", false, "dpf");
  w.write(dataset.groups, directory / "groups", false, "groups");
  // Each group name becomes a directory, so it gets the same check as array names and cannot leave
  // dpg.
  for (const auto& [group, arrays] : dataset.dpg) {
    check_component(group, "group");
    w.write(arrays, directory / "dpg" / group, true, message("dpg/{}", group));
  }
  // Written last because MapWriter has only now finished recording the quantization entries.
  header.write_to(directory / "header.json");
}

}  // namespace kvf
