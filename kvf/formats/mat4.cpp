/*
 * Serialises OwnedMatRecord lists as MATLAB level-4 records through one gzip OutputFile. The typed
 * builders copy element bytes into an owned buffer and tag it with shape and type code.
 * sloped_record quantises floats to bytes and attaches slope and intercept records as companions,
 * which write_record emits straight after their parent, recursively. write_mat4_gz writes the
 * records in span order and then closes the stream.
 */
#include "kvf/formats/mat4.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kvf/base/error.hpp"
#include "kvf/formats/output_file.hpp"

namespace kvf {

namespace {
// rows * cols is computed in 64 bits so the shape check cannot wrap. The bytes are copied in host
// representation, and memcpy is skipped for an empty span, whose data() may be null.
template <class T>
OwnedMatRecord record_of(std::string name, std::span<const T> values, std::uint32_t rows, std::uint32_t cols,
                         Mat4Type type) {
  KVF_ASSERT(static_cast<std::uint64_t>(rows) * cols == values.size(), "matrix record size differs from its shape");
  OwnedMatRecord r;
  r.name = std::move(name);
  r.data.resize(values.size_bytes());
  if (!values.empty()) std::memcpy(r.data.data(), values.data(), values.size_bytes());
  r.mrows = rows;
  r.ncols = cols;
  r.type = type;
  return r;
}

void write_record(OutputFile& out, const OwnedMatRecord& r) {
  // Header order: type code, rows, cols, 0 for a real matrix, then name length including the NUL
  // written after it.
  const std::int32_t head[5] = {static_cast<std::int32_t>(r.type), static_cast<std::int32_t>(r.mrows),
                                static_cast<std::int32_t>(r.ncols), 0, static_cast<std::int32_t>(r.name.size() + 1)};
  out.write(head, sizeof head);
  out.write(r.name.c_str(), r.name.size() + 1);
  out.write(r.data);
  // Companions, and theirs in turn, follow their parent directly in the stream.
  for (const auto& c : r.companions) write_record(out, c);
}
}  // namespace

OwnedMatRecord float_record(std::string name, std::span<const float> values, std::uint32_t rows, std::uint32_t cols) {
  return record_of(std::move(name), values, rows, cols, Mat4Type::Float32);
}
OwnedMatRecord int32_record(std::string name, std::span<const std::int32_t> values, std::uint32_t rows,
                            std::uint32_t cols) {
  return record_of(std::move(name), values, rows, cols, Mat4Type::Int32);
}
OwnedMatRecord int16_record(std::string name, std::span<const std::int16_t> values, std::uint32_t rows,
                            std::uint32_t cols) {
  return record_of(std::move(name), values, rows, cols, Mat4Type::Int16);
}
OwnedMatRecord uint8_record(std::string name, std::span<const std::uint8_t> values, std::uint32_t rows,
                            std::uint32_t cols) {
  return record_of(std::move(name), values, rows, cols, Mat4Type::UInt8);
}

// For example, values {1, 2, NaN, 3} give lo = 1, hi = 3 and slope = 2/255.99. Then 2 maps to
// 127.995, stored as 127; 3 maps to 255.99, clamped to 255; and NaN maps to 0.
OwnedMatRecord sloped_record(std::string name, std::span<const float> values, std::uint32_t rows,
                             std::uint32_t cols) {
  // NaN never becomes a bound; it quantises to 0 like the minimum.
  float lo = 0.0f, hi = 0.0f;
  bool any = false;
  for (float v : values) {
    if (std::isnan(v)) continue;
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
  // The floor keeps inv finite when all values are equal or all are NaN: every byte is then 0, and
  // the intercept alone carries the value.
  const float slope = std::max((hi - lo) / 255.99f, 1e-12f);
  const float inv = 1.0f / slope;
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    float q = (values[i] - lo) * inv;
    // The negated test also sends NaN to 0, since every comparison with NaN is false.
    if (!(q > 0.0f)) q = 0.0f;
    if (q > 255.0f) q = 255.0f;
    bytes[i] = static_cast<std::uint8_t>(q);
  }
  OwnedMatRecord r = uint8_record(name, bytes, rows, cols);
  r.companions.push_back(float_record(name + ".slope", std::span<const float>(&slope, 1), 1, 1));
  r.companions.push_back(float_record(name + ".inter", std::span<const float>(&lo, 1), 1, 1));
  return r;
}

void write_mat4_gz(const std::filesystem::path& path, std::span<const OwnedMatRecord> records, int level) {
  OutputFile out(path, level);
  for (const auto& r : records) write_record(out, r);
  out.close();
}

}  // namespace kvf
