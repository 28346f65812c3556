#include "core/output/write_dataset.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "kvf/io/directory.hpp"
#include "kvf/io/temp_sibling.hpp"
#include "kvf/io/zip.hpp"

#include "kvf/formats/dsistudio.hpp"
#include "kvf/formats/mrtrix.hpp"
#include "kvf/formats/pam5.hpp"

namespace taloqen {

namespace fs = std::filesystem;

namespace {

TaloqenError io_error(const std::error_code& ec) {
  return TaloqenError::io(kvf::message("{} (os error {})", ec.message(), ec.value()));
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool anything_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

/// `path` without trailing separators. A path ending in "." or ".." (or at a root) names no
/// entry that could be replaced — removing it would remove a directory the caller did not
/// name — and is refused before anything happens.
fs::path destination(const fs::path& path) {
  fs::path p = path;
  while (p.filename().empty() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..")
    throw TaloqenError::other(kvf::message("cannot write to {}: the path does not end in a file or directory name",
                                           kvf::quoted(path.string())));
  return p;
}

bool ends_with_lower(const fs::path& p, std::string_view suffix) {
  std::string s = p.string();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Runs the format's writer into `target` (a file, or an existing empty directory); `path` is
/// the final destination, whose ending chooses the MRtrix SH container.
void run_writer(const kvf::KvfDataset& dataset, const fs::path& target, const fs::path& path, OutputFormat format) {
  using V = OutputFormat::Value;
  switch (format.value) {
    case V::KvfArchive:
      kvf::save_archive_with(dataset, target, kvf::CompressionMethod::Deflate, 4096, false);
      return;
    case V::KvfDirectory: kvf::save_directory(dataset, target, 4096, false); return;
    case V::DsiStudioFz:
    case V::DsiStudioFibGz:
      kvf::save_dsistudio_from_kvf(dataset, target, kvf::DsiStudioOptions{format.value == V::DsiStudioFz});
      return;
    case V::DipyPam5: kvf::save_pam5(dataset, target, kvf::PamOptions{false}); return;
    case V::MrtrixShImage: {
      kvf::MrtrixShOptions o;
      o.field_name = "coefficients";
      o.gzip = ends_with_lower(path, ".gz");
      o.container = ends_with_lower(path, ".nii") || ends_with_lower(path, ".nii.gz") ? kvf::MrtrixContainer::Nifti1
                                                                                      : kvf::MrtrixContainer::Mif;
      const fs::path written = kvf::save_mrtrix_sh(dataset, target, o);
      // The writer may settle on another extension; what it wrote is what takes the place.
      if (written != target) {
        std::error_code ec;
        fs::rename(written, target, ec);
        if (ec) {
          fs::remove(written, ec);
          throw io_error(ec);
        }
      }
      return;
    }
    case V::MrtrixFixelDirNifti:
    case V::MrtrixFixelDirMif: {
      kvf::MrtrixFixelOptions o;
      o.container = format.value == V::MrtrixFixelDirMif ? kvf::MrtrixContainer::Mif : kvf::MrtrixContainer::Nifti2;
      o.write_dpf = true;
      o.write_dpv = true;
      kvf::save_mrtrix_fixels(dataset, target, o);
      return;
    }
  }
}

void labelled_write(const kvf::KvfDataset& dataset, const fs::path& target, const fs::path& path,
                    OutputFormat format) {
  try {
    run_writer(dataset, target, path, format);
  } catch (const kvf::KvfError& e) {
    throw TaloqenError::other(kvf::message("{}: {}", format.label(), e.text()));
  }
}

}  // namespace

void write_dataset(const kvf::KvfDataset& dataset, const fs::path& given, OutputFormat format, bool overwrite) {
  if (!overwrite && exists_following_links(given))
    throw TaloqenError::other(
        kvf::message("refusing to overwrite existing {} — pass --overwrite to replace", given.string()));
  const fs::path path = destination(given);

  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw io_error(ec);
  }
  const fs::path temp = kvf::temp_sibling(path);
  kvf::RemoveOnExit temp_guard(temp);  // removed on every failure below

  if (!format.is_directory()) {
    // The writer gets the destination's own file name inside the temporary sibling (a private
    // directory next to the destination): writers that choose by extension, or that make
    // their own temporary siblings of what they are given, see the name the caller chose.
    fs::create_directory(temp, ec);
    if (ec) throw io_error(ec);
    const fs::path file = temp / path.filename();
    labelled_write(dataset, file, path, format);
    fs::rename(file, path, ec);
    if (ec) throw io_error(ec);
    return;  // the guard removes the emptied temporary directory
  }

  fs::remove_all(temp, ec);
  fs::create_directory(temp, ec);
  if (ec) throw io_error(ec);
  labelled_write(dataset, temp, path, format);

  // The old destination moves aside in one rename, so that at every instant the path holds
  // either the old or the new content; it is deleted only after the new tree is in place.
  if (anything_at(path)) {
    const fs::path aside = kvf::temp_sibling(path);
    fs::rename(path, aside, ec);
    if (ec) throw io_error(ec);
    kvf::RemoveOnExit old_guard(aside);
    fs::rename(temp, path, ec);
    if (ec) {
      std::error_code back;
      fs::rename(aside, path, back);
      if (!back) old_guard.release();
      throw io_error(ec);
    }
  } else {
    fs::rename(temp, path, ec);
    if (ec) throw io_error(ec);
  }
  temp_guard.release();
}

}  // namespace taloqen
