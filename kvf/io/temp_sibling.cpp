/*
 * Provides temporary paths for all-or-nothing writes and cleans them up. temp_sibling names a
 * hidden file next to a destination. RemoveOnExit deletes a path when its scope ends unless it has
 * been released. TempDirectory creates a scratch directory with mkdtemp and owns it through a
 * RemoveOnExit.
 */
#include "kvf/io/temp_sibling.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"

namespace kvf {

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") name = "out";
  std::string stem = name, rest;
  const auto dot = name.find('.');
  // Example: "/d/data.tar.gz" gives stem "data" and rest ".tar.gz", so the result is
  // "/d/.data.tmp.<pid>.<ns>.tar.gz". ".hidden" has its dot at 0 and keeps the whole name as the
  // stem.
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    rest = name.substr(dot);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Only the sub-second part in nanoseconds is used. A clock reading before the epoch gives 0.
  const long long ns =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000LL;
  const std::string sibling = message(".{}.tmp.{}.{}{}", stem, static_cast<long long>(::getpid()), ns, rest);
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(sibling) : parent / sibling;
}

RemoveOnExit::~RemoveOnExit() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error-code overload keeps the destructor from throwing, and a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::filesystem::path make_temp_directory() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw KvfError::of(KvfErrorKind::Io, message("temporary directory: {}", ec.message()));
  std::string tmpl = (base / ".tmpXXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a mutable, NUL-terminated copy of
  // the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw KvfError::of(KvfErrorKind::Io, message("{}: {}", tmpl, std::strerror(errno)));
  }
  return std::filesystem::path(buf.data());
}
}  // namespace

TempDirectory::TempDirectory() : guard_(make_temp_directory()) {}

}  // namespace kvf
