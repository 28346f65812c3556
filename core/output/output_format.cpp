/*
 * Maps each output format between its enum value, its name, whether it is written as a directory,
 * and the label its writer's failures carry, all through one table indexed by the enum value. A
 * format comes either from an explicit name (from_name) or from the destination's extension
 * (infer). resolve_format first validates the fixel container, then prefers an explicit name and
 * falls back to inference, throwing when neither gives a format.
 */
#include "core/output/output_format.hpp"

#include <algorithm>
#include <cctype>

#include "core/error.hpp"

namespace taloqen {

namespace {

using V = OutputFormat::Value;

struct FormatRow {
  V value;
  std::string_view name;
  bool directory;
  std::string_view label;
};

// Row order must follow the enum's numeric values, because row() indexes this array directly by
// the value. Both fixel-dir rows share one name, so a name alone cannot tell them apart.
constexpr FormatRow kRows[] = {
    {V::MrtrixFixelDirNifti, "mrtrix-fixel-dir", true, "MRtrix fixel write"},
    {V::MrtrixFixelDirMif, "mrtrix-fixel-dir", true, "MRtrix fixel write"},
    {V::KvfArchive, "kvf-archive", false, "KVF archive write"},
    {V::KvfDirectory, "kvf-directory", true, "KVF directory write"},
    {V::DsiStudioFz, "dsistudio-fz", false, "DSI Studio write"},
    {V::DsiStudioFibGz, "dsistudio-fibgz", false, "DSI Studio write"},
    {V::DipyPam5, "dipy-pam5", false, "PAM5 write"},
    {V::MrtrixShImage, "mrtrix-sh-image", false, "MRtrix SH write"},
};

// Casts the enum to its integer and reads that row; for example, DipyPam5 (6) reads kRows[6].
const FormatRow& row(V v) { return kRows[static_cast<std::size_t>(v)]; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

OutputFormat OutputFormat::from_name(std::string_view name, bool mif) {
  // Handled before the table loop because that loop would stop at the first matching row, which is
  // always the Nifti one; the mif flag picks the container here.
  if (name == "mrtrix-fixel-dir") return {mif ? V::MrtrixFixelDirMif : V::MrtrixFixelDirNifti};
  for (const FormatRow& r : kRows)
    if (r.name == name) return {r.value};
  throw TaloqenError::other(kvf::message(
      "unknown output format {}; expected one of kvf-archive, kvf-directory, dsistudio-fz, dsistudio-fibgz, "
      "dipy-pam5, mrtrix-sh-image, mrtrix-fixel-dir",
      kvf::quoted(std::string(name))));
}

std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;  // a trailing separator or a "." names no component
    last = s;
  }
  // A path such as "a/.." or "/" leaves one of these as its last part, and neither names a file
  // whose extension could be read.
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

std::optional<OutputFormat> OutputFormat::infer(const std::filesystem::path& path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  // Matching ignores case: "X.FIB.GZ" lowers to "x.fib.gz" and selects DsiStudioFibGz.
  std::string lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ends_with(lower, ".kvf")) return OutputFormat{V::KvfArchive};
  if (ends_with(lower, ".fz")) return OutputFormat{V::DsiStudioFz};
  if (ends_with(lower, ".fib.gz")) return OutputFormat{V::DsiStudioFibGz};
  if (ends_with(lower, ".pam5")) return OutputFormat{V::DipyPam5};
  // MIF and NIfTI endings, compressed or not, all map to the one SH-image format; the writer
  // settles the container later from the path's ending.
  for (std::string_view e : {".mif", ".mif.gz", ".nii", ".nii.gz"})
    if (ends_with(lower, e)) return OutputFormat{V::MrtrixShImage};
  return std::nullopt;
}

std::string_view OutputFormat::name() const { return row(value).name; }
bool OutputFormat::is_directory() const { return row(value).directory; }
std::string_view OutputFormat::label() const { return row(value).label; }

OutputFormat resolve_format(const std::filesystem::path& path, const std::optional<std::string>& format,
                            std::string_view fixel_container) {
  // The container is checked even when the format will not use it, such as a .kvf path, so a bad
  // value always fails.
  if (fixel_container != "mif" && fixel_container != "nifti")
    throw TaloqenError::other(kvf::message("fixel_container must be 'nifti' or 'mif', got {}",
                                           kvf::quoted(std::string(fixel_container))));
  // An explicit format wins over the extension: "out.kvf" with format "kvf-directory" gives
  // KvfDirectory.
  if (format) return OutputFormat::from_name(*format, fixel_container == "mif");
  if (auto inferred = OutputFormat::infer(path)) return *inferred;
  throw TaloqenError::other(kvf::message(
      "cannot infer the output format from {}; use a .kvf, .fz, .fib.gz, .pam5, .mif(.gz) or .nii(.gz) extension, "
      "or pass format= (e.g. 'kvf-directory' or 'mrtrix-fixel-dir')",
      kvf::quoted(path.string())));
}

}  // namespace taloqen
