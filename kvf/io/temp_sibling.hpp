#pragma once
// Temporary places for all-or-nothing writes: a sibling of the destination (same directory,
// so the final rename is one step) and a private scratch directory.
#include <filesystem>

namespace kvf {

/// ".{stem}.tmp.{pid}.{nanoseconds}{rest}" in the parent of `path` (the current directory when
/// it has none): stem is the file name up to its first ".", rest the remainder from that "."
/// (whole name and empty rest when there is no "." or the name starts with one), so the
/// extension stays at the end. A path without a file name uses "out".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

/// Removes `path` (a file or a whole tree) when destroyed unless `release`d.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();
  void release() { path_.clear(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A fresh directory ".tmp" + six random alphanumerics under the system temporary directory,
/// removed with its contents when destroyed. `Io` when it cannot be created.
class TempDirectory {
 public:
  TempDirectory();
  const std::filesystem::path& path() const { return guard_.path(); }

 private:
  RemoveOnExit guard_;
};

}  // namespace kvf
