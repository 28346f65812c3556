/*
 * Implements the byte sink and the replace-by-rename helper. OutputFile opens its descriptor in
 * the constructor. Each write goes straight to the descriptor through put, or through
 * deflate_chunk, which drains zlib's output buffer into put. close must be called to finish the
 * gzip trailer and to report close errors; the destructor only releases resources and reports
 * nothing. write_file_bytes is one construct, write and close cycle. replace_atomically runs a
 * caller's writer on a temporary sibling and renames the sibling over the destination only after
 * the writer returns; its RemoveOnExit guard is released only after a successful rename.
 */
#include "kvf/formats/output_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"
#include "kvf/io/temp_sibling.hpp"

namespace kvf {

namespace {
// Size of the compressed-output buffer, 256 KiB (1 << 18 bytes); deflate output is handed to the
// file each time this buffer fills.
constexpr std::size_t kChunk = 1 << 18;

KvfError io_error(const std::filesystem::path& path, const std::string& what) {
  return KvfError::of(KvfErrorKind::Io, message("{}: {}", path.string(), what));
}
}  // namespace

// The file is opened before zlib is set up, so a failed open throws before any stream exists;
// gzip_ becomes true only after deflateInit2 succeeds, which lets the destructor call deflateEnd
// only on an initialised stream.
OutputFile::OutputFile(const std::filesystem::path& path, int gzip_level) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) fail(errno);
  if (gzip_level >= 0) {
    // windowBits 15 + 16: a gzip wrapper with no name and a zero modification time.
    if (deflateInit2(&zs_, gzip_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      ::close(fd_);
      fd_ = -1;
      throw io_error(path_, "cannot start the gzip stream");
    }
    gzip_ = true;
    out_.resize(kChunk);
  }
}

OutputFile::~OutputFile() {
  if (gzip_) deflateEnd(&zs_);
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::fail(int err) const { throw io_error(path_, std::strerror(err)); }

// Loops because write may accept fewer bytes than asked; an EINTR interruption retries the same
// call, and any other error throws through fail.
void OutputFile::put(const std::byte* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Runs deflate until it leaves room in out_, since a full buffer (avail_out == 0) means more
// output may be pending; with Z_FINISH it also continues until Z_STREAM_END so the gzip trailer is
// emitted, and each pass passes whatever was produced to put.
void OutputFile::deflate_chunk(const std::byte* data, std::size_t n, int flush) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data));
  zs_.avail_in = static_cast<uInt>(n);
  int rc;
  do {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) throw io_error(path_, "gzip stream error");
    put(reinterpret_cast<const std::byte*>(out_.data()), out_.size() - zs_.avail_out);
  } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void OutputFile::write(std::span<const std::byte> bytes) {
  KVF_ASSERT(fd_ >= 0, "write after close");
  if (!gzip_) {
    put(bytes.data(), bytes.size());
    return;
  }
  // avail_in is 32-bit: feed large buffers in slices.
  const std::byte* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // Slices are at most 1 GiB (1 << 30 bytes), e.g. 3.5 GiB goes in as three 1 GiB calls and one
    // 0.5 GiB call.
    const std::size_t k = n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30);
    deflate_chunk(p, k, Z_NO_FLUSH);
    p += k;
    n -= k;
  }
}

void OutputFile::close() {
  // A second close is a no-op because fd_ is already -1.
  if (fd_ < 0) return;
  if (gzip_) {
    deflate_chunk(nullptr, 0, Z_FINISH);
    deflateEnd(&zs_);
    gzip_ = false;
  }
  // fd_ is cleared before ::close so that a failing close, which throws, leaves nothing for the
  // destructor to close again.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno);
}

void write_file_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes, int gzip_level) {
  OutputFile f(path, gzip_level);
  f.write(bytes);
  f.close();
}

void replace_atomically(const std::filesystem::path& destination,
                        const std::function<void(const std::filesystem::path&)>& write) {
  const std::filesystem::path temp = temp_sibling(destination);
  RemoveOnExit guard(temp);
  write(temp);
  std::error_code ec;
  // The error codes of these two queries are not examined: a failed query reads as not a directory
  // or as a missing destination, which leads to the plain rename below.
  const bool temp_is_dir = std::filesystem::is_directory(temp, ec);
  const auto existing = std::filesystem::symlink_status(destination, ec);
  if (temp_is_dir && std::filesystem::exists(existing)) {
    // rename() cannot put a directory over a non-empty directory or a file: move the old
    // destination aside first and put it back if the new one cannot take its place.
    const std::filesystem::path old = temp_sibling(destination).concat(".old");
    std::filesystem::rename(destination, old, ec);
    if (ec) throw io_error(destination, ec.message());
    std::filesystem::rename(temp, destination, ec);
    if (ec) {
      std::error_code ignored;
      std::filesystem::rename(old, destination, ignored);
      throw io_error(destination, ec.message());
    }
    // The guard is released only once the new tree is in place; removing the moved-aside tree
    // afterwards ignores its error.
    guard.release();
    std::filesystem::remove_all(old, ec);
    return;
  }
  // A file sibling, or a directory onto a missing destination, needs only one rename.
  std::filesystem::rename(temp, destination, ec);
  if (ec) throw io_error(destination, ec.message());
  guard.release();
}

}  // namespace kvf
