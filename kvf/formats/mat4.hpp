#pragma once
// MATLAB level-4 matrices in one gzip stream, the container of DSI Studio fibre files.
// Each record: five little-endian int32 (type code, rows, cols, 0 = real, name length + 1),
// the name and a NUL, then the column-major data.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kvf {

/// Level-4 type codes of a little-endian numeric matrix.
enum class Mat4Type : std::int32_t { Float32 = 10, Int32 = 20, Int16 = 30, UInt8 = 50 };

struct OwnedMatRecord {
  std::string name;
  std::vector<std::byte> data;  // column-major, little-endian elements
  std::uint32_t mrows = 0;
  std::uint32_t ncols = 0;
  Mat4Type type = Mat4Type::Float32;
  std::vector<OwnedMatRecord> companions;  // written directly after this record
};

/// Type-10 record of `values` (rows × cols, column-major).
OwnedMatRecord float_record(std::string name, std::span<const float> values, std::uint32_t rows, std::uint32_t cols);
OwnedMatRecord int32_record(std::string name, std::span<const std::int32_t> values, std::uint32_t rows,
                            std::uint32_t cols);
OwnedMatRecord int16_record(std::string name, std::span<const std::int16_t> values, std::uint32_t rows,
                            std::uint32_t cols);
OwnedMatRecord uint8_record(std::string name, std::span<const std::uint8_t> values, std::uint32_t rows,
                            std::uint32_t cols);
/// 8-bit quantised record: slope = max((hi − lo)/255.99, 1e-12), byte = min(trunc(max((v − lo)/slope,
/// 0)), 255), with the companions "{name}.slope" and "{name}.inter" (= lo), both 1 × 1 floats.
OwnedMatRecord sloped_record(std::string name, std::span<const float> values, std::uint32_t rows,
                             std::uint32_t cols);

/// Writes the records (each followed by its companions) through one gzip stream at `level`.
/// `Io` on failure; the file may then be partial (callers write to a temporary sibling).
void write_mat4_gz(const std::filesystem::path& path, std::span<const OwnedMatRecord> records, int level = 6);

}  // namespace kvf
