#pragma once
// Byte sinks of the foreign-format writers: a file created with mode 0666 (before the umask),
// written plainly or through one gzip stream (no file name, modification time 0), and the
// all-or-nothing replacement of a destination through a temporary sibling.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include <zlib.h>

namespace kvf {

class OutputFile {
 public:
  /// Creates or truncates `path`; `gzip_level` < 0 writes plain bytes. `Io` on failure.
  OutputFile(const std::filesystem::path& path, int gzip_level);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  void write(std::span<const std::byte> bytes);
  void write(const void* data, std::size_t n) { write({static_cast<const std::byte*>(data), n}); }
  /// Finishes the gzip stream and closes the file; `Io` when anything did not reach the disk.
  void close();

 private:
  void put(const std::byte* data, std::size_t n);
  void deflate_chunk(const std::byte* data, std::size_t n, int flush);
  [[noreturn]] void fail(int err) const;

  std::filesystem::path path_;
  int fd_ = -1;
  bool gzip_ = false;
  z_stream zs_{};
  std::vector<unsigned char> out_;
};

/// Writes `path` in one call (plain or gzip); `Io` on failure.
void write_file_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes, int gzip_level);

/// Runs `write(temp)` on a temporary sibling of `destination` and renames it into place only
/// after success; on any failure the sibling is removed and `destination` is left untouched.
/// A directory sibling replaces an existing destination (file or directory) whole.
void replace_atomically(const std::filesystem::path& destination,
                        const std::function<void(const std::filesystem::path&)>& write);

}  // namespace kvf
