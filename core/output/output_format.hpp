#pragma once
// The output formats an export can write, how one is chosen (an explicit name, or the
// destination's extension) and what each one is: a single file or a directory, and the label
// its writer's failures carry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taloqen {

struct OutputFormat {
  /// The values are the formats' stable identities.
  enum class Value : std::uint8_t {
    MrtrixFixelDirNifti = 0,
    MrtrixFixelDirMif = 1,
    KvfArchive = 2,
    KvfDirectory = 3,
    DsiStudioFz = 4,
    DsiStudioFibGz = 5,
    DipyPam5 = 6,
    MrtrixShImage = 7,
  };
  Value value = Value::KvfArchive;

  /// Exact (case-sensitive) name; `mif` picks the container of "mrtrix-fixel-dir". Throws the
  /// Other error listing the known names for anything else.
  static OutputFormat from_name(std::string_view name, bool mif);
  /// From the lower-cased last path component (".kvf", ".fz", ".fib.gz", ".pam5", ".mif",
  /// ".mif.gz", ".nii", ".nii.gz"); directory formats are never inferred.
  static std::optional<OutputFormat> infer(const std::filesystem::path& path);

  /// "kvf-archive", "mrtrix-fixel-dir", …
  std::string_view name() const;
  /// Whether the destination is a directory rather than a single file.
  bool is_directory() const;
  /// Prefix of the writer's failures, e.g. "KVF archive write".
  std::string_view label() const;

  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

/// The last normal component of `path` (trailing separators and "." components ignored), or
/// nothing when the path ends at a root or "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

/// Validates `fixel_container` ("nifti" or "mif"), then takes `format` by name or, without
/// one, infers it from `path`. Throws the Other error with the failing check's message.
OutputFormat resolve_format(const std::filesystem::path& path, const std::optional<std::string>& format,
                            std::string_view fixel_container);

}  // namespace taloqen
