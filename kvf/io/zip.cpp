/*
 * Builds a ZIP from a dataset. It writes the directory form into a scratch directory, lists the
 * files recursively, and adds each one as an entry of an archive opened on a temporary sibling of
 * the destination. Archive wraps one libzip handle: entries are added in listing order, close
 * writes the archive, and a handle that was never closed is discarded. The sibling is renamed onto
 * the destination only after close succeeds.
 */
#include "kvf/io/zip.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <zip.h>

#include "kvf/base/message.hpp"
#include "kvf/io/directory.hpp"
#include "kvf/io/temp_sibling.hpp"

namespace kvf {

namespace {

constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFFull;  // beyond this an entry would need ZIP64
// Every entry gets this fixed stamp, so entry timestamps do not depend on when the archive is
// written.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosMidnight = 0;

struct Entry {
  std::string name;
  std::filesystem::path file;
  std::uint64_t size;
};

KvfError fs_error(const std::filesystem::path& p, const std::error_code& ec) {
  return KvfError::of(KvfErrorKind::Io, message("{}: {}", p.string(), ec.message()));
}

// Recurses depth-first and builds "/"-separated names relative to the root; directories add no
// entry of their own. Errors from increment are left in ec and checked after the loop.
void collect(const std::filesystem::path& dir, const std::string& prefix, std::vector<Entry>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw fs_error(dir, ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    const std::string name = prefix + e.path().filename().string();
    if (e.is_directory(ec)) {
      collect(e.path(), name + "/", out);
    } else {
      const auto size = e.file_size(ec);
      if (ec) throw fs_error(e.path(), ec);
      out.push_back({name, e.path(), size});
    }
  }
  if (ec) throw fs_error(dir, ec);
}

KvfError zip_failure(zip_error_t* err) { return KvfError::of(KvfErrorKind::Zip, zip_error_strerror(err)); }

class Archive {
 public:
  explicit Archive(const std::filesystem::path& path) {
    int code = 0;
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za_ == nullptr) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      // The error is built before zip_error_fini releases err, and then thrown.
      KvfError e = zip_failure(&err);
      zip_error_fini(&err);
      throw e;
    }
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    // An archive that was never closed is discarded.
    if (za_ != nullptr) zip_discard(za_);
  }

  void add(const Entry& entry, CompressionMethod method) {
    // libzip reads the file when the archive is closed, so the scratch tree must still exist at
    // close.
    zip_source_t* src = zip_source_file(za_, entry.file.c_str(), 0, static_cast<zip_int64_t>(entry.size));
    if (src == nullptr) throw zip_failure(zip_get_error(za_));
    const zip_int64_t idx = zip_file_add(za_, entry.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      // When zip_file_add fails, the source still belongs to the caller and must be freed here; on
      // success the archive owns it.
      zip_source_free(src);
      throw zip_failure(zip_get_error(za_));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    const zip_int32_t cm = method == CompressionMethod::Deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(za_, i, cm, 0) != 0 ||
        zip_file_set_dostime(za_, i, kDosMidnight, kDosDate1980, 0) != 0) {
      throw zip_failure(zip_get_error(za_));
    }
  }

  void close() {
    // On failure za_ stays set, so the destructor discards the handle.
    if (zip_close(za_) != 0) throw zip_failure(zip_get_error(za_));
    za_ = nullptr;
  }

 private:
  zip_t* za_ = nullptr;
};

}  // namespace

void save_archive_with(const KvfDataset& dataset, const std::filesystem::path& path, CompressionMethod method,
                       std::uint64_t quantize_min_elements, bool quantize) {
  TempDirectory tmp;
  const std::filesystem::path tree = tmp.path() / "archive.kvfd";
  save_directory(dataset, tree, quantize_min_elements, quantize);
  std::vector<Entry> entries;
  collect(tree, "", entries);
  for (const Entry& e : entries) {
    // The size check runs before any archive is opened, so a too-large entry leaves the
    // destination untouched.
    if (e.size > kMaxEntrySize) throw KvfError::of(KvfErrorKind::Zip, "Large file option has not been set");
  }
  const std::filesystem::path sibling = temp_sibling(path);
  RemoveOnExit sibling_guard(sibling);
  {
    Archive archive(sibling);
    for (const Entry& e : entries) archive.add(e, method);
    archive.close();
  }
  std::error_code ec;
  std::filesystem::rename(sibling, path, ec);
  if (ec) throw fs_error(path, ec);
  // Released only after the rename succeeds; on any earlier failure the guard removes the sibling.
  sibling_guard.release();
}

}  // namespace kvf
