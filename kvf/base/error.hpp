#pragma once
// Error types of the container library, and the internal-invariant error shared by every layer.
#include <stdexcept>
#include <string>

namespace kvf {

/// Kinds of container failure; the display text of each is fixed by the format.
enum class KvfErrorKind { Io, Hdf5, Zip, Json, Format, UnsupportedDtype, InvalidArgument, FileNotFound };

/// The container library's single error type. `text()` is the display text, whole (`what()`
/// stops at an embedded NUL of a quoted caller text).
class KvfError : public std::runtime_error {
 public:
  KvfError(KvfErrorKind kind, const std::string& display)
      : std::runtime_error(display), kind_(kind), text_(display) {}
  KvfErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  /// The error of `kind` whose display text is the kind's fixed form filled with `payload`
  /// ("format error: {}", "I/O error: {}", …).
  static KvfError of(KvfErrorKind kind, const std::string& payload) {
    static constexpr const char* kPrefix[] = {"I/O error: ",    "HDF5 error: ",          "ZIP error: ",
                                              "JSON error: ",   "format error: ",        "unsupported dtype: ",
                                              "invalid argument: ", "file not found: "};
    return KvfError(kind, kPrefix[static_cast<int>(kind)] + payload);
  }

 private:
  KvfErrorKind kind_;
  std::string text_;
};

/// An impossible state inside the system (not a caller error). Surfaces in Python as a
/// dedicated BaseException subclass, never as a process abort.
class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& what) : std::logic_error(what) {}
};

}  // namespace kvf

/// Checks an internal invariant; throws kvf::InternalError with `msg` when it does not hold.
#define KVF_ASSERT(cond, msg)                                  \
  do {                                                         \
    if (!(cond)) throw ::kvf::InternalError(std::string(msg)); \
  } while (0)
