#include "kvf/sphere/odf8.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"

namespace kvf::odf8 {

namespace {

#include "kvf/sphere/odf8_tables.inc"

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

/// Calls `on_line(fields, count)` for every line that is not blank, with up to four fields
/// split on whitespace (a fourth field only signals "too many").
template <class OnLine>
void for_each_row(std::string_view text, OnLine&& on_line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::array<std::string_view, 4> fields{};
    std::size_t n = 0, i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      if (n < fields.size()) fields[n] = line.substr(i, j - i);
      ++n;
      i = j;
    }
    if (n == 0) continue;
    on_line(fields, n);
  }
}

template <class T>
bool parse_field(std::string_view s, T& value) {
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

/// Rows of three numbers; the row count is fixed by the sphere.
template <class Row>
std::vector<Row> parse_table(std::string_view text, std::size_t rows, const char* what) {
  std::vector<Row> out;
  out.reserve(rows);
  for_each_row(text, [&](const auto& f, std::size_t n) {
    KVF_ASSERT(n == 3, message("odf8 {} must have 3 columns", what));
    Row r{};
    for (std::size_t c = 0; c < 3; ++c) KVF_ASSERT(parse_field(f[c], r[c]), message("bad odf8 {}", what));
    out.push_back(r);
  });
  KVF_ASSERT(out.size() == rows, message("odf8 {} table has the wrong number of rows", what));
  return out;
}

std::vector<Direction> parse_vertices() {
  return parse_table<Direction>(std::string_view(kOdf8VertexText, sizeof kOdf8VertexText - 1), kVertexCount,
                                "vertices");
}

std::vector<Face> parse_faces() {
  return parse_table<Face>(std::string_view(kOdf8FaceText, sizeof kOdf8FaceText - 1), kFaceCount, "faces");
}

}  // namespace

const std::vector<Direction>& VERTICES_RAS() {
  // Function-local statics: one thread parses, concurrent first callers wait for it.
  static const std::vector<Direction> table = parse_vertices();
  return table;
}

const std::vector<Face>& FACES() {
  static const std::vector<Face> table = parse_faces();
  return table;
}

std::span<const Direction> hemisphere() { return std::span<const Direction>(VERTICES_RAS()).first(kHemisphereCount); }

}  // namespace kvf::odf8
