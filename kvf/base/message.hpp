#pragma once
// Message texts of the system: `{}` templates filled in order, numbers through the one
// number formatting (`num`), shapes as "[a, b, c]", texts as they are (embedded NULs kept).
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

#include "kvf/base/numfmt.hpp"

namespace kvf {

namespace message_detail {
template <class T>
std::string display(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return num(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::size_t>>) {
    return shape_str(v);
  } else {
    return std::string(std::string_view(v));
  }
}
}  // namespace message_detail

/// Fills the `{}` placeholders of `tmpl` with `args` in order.
template <class... Args>
std::string message(std::string_view tmpl, const Args&... args) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  (store.push_back(message_detail::display(args)), ...);
  return fmt::vformat(tmpl, store);
}

}  // namespace kvf
