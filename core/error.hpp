#pragma once
// The core library's single error type. `text()` is the display text shown to callers.
#include <string>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"

namespace taloqen {

enum class ErrorKind { Io, Nifti, Dimension, Parse, Fit, Other };

class TaloqenError : public std::runtime_error {
 public:
  TaloqenError(ErrorKind kind, const std::string& message)
      : std::runtime_error(display(kind, message)), kind_(kind), message_(message), text_(display(kind, message)) {}

  ErrorKind kind() const noexcept { return kind_; }
  /// The payload text without the variant's prefix.
  const std::string& message() const noexcept { return message_; }
  /// The display text, whole: `what()` stops at an embedded NUL of a quoted caller text.
  const std::string& text() const noexcept { return text_; }

  static TaloqenError io(const std::string& m) { return {ErrorKind::Io, m}; }
  static TaloqenError nifti(const std::string& m) { return {ErrorKind::Nifti, m}; }
  static TaloqenError dimension(const std::string& m) { return {ErrorKind::Dimension, m}; }
  static TaloqenError parse(const std::string& m) { return {ErrorKind::Parse, m}; }
  static TaloqenError fit(const std::string& m) { return {ErrorKind::Fit, m}; }
  static TaloqenError other(const std::string& m) { return {ErrorKind::Other, m}; }

 private:
  static std::string display(ErrorKind kind, const std::string& m) {
    switch (kind) {
      case ErrorKind::Io: return kvf::message("I/O error: {}", m);
      case ErrorKind::Nifti: return kvf::message("NIfTI error: {}", m);
      case ErrorKind::Dimension: return kvf::message("dimension mismatch: {}", m);
      case ErrorKind::Parse: return kvf::message("parse error: {}", m);
      case ErrorKind::Fit: return kvf::message("fit error: {}", m);
      case ErrorKind::Other: break;
    }
    return m;
  }
  ErrorKind kind_;
  std::string message_;
  std::string text_;
};

using kvf::InternalError;

}  // namespace taloqen
