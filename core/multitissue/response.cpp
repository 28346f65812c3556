/*
 * Turns MRtrix3 response text into rows of doubles, and rows back into text. parse_mrtrix_text
 * takes the text line by line: it drops a trailing CR and everything after '#', splits the rest on
 * Unicode white space and reads each token strictly with parse_number. All rows must have as many
 * columns as the first, and lmax follows from that width. On the way out, format_response_number
 * writes each value in a fixed scientific form, and format_response_txt puts a header line above
 * the rows.
 */
#include "core/multitissue/response.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kvf/base/message.hpp"

namespace taloqen {

ResponseError ResponseError::empty(std::string_view source) {
  return {ResponseErrorKind::Empty, kvf::message("response file {} is empty", source)};
}

ResponseError ResponseError::ragged(std::string_view source, std::size_t row, std::size_t columns,
                                    std::size_t expected) {
  return {ResponseErrorKind::Ragged,
          kvf::message("response file {}: row {} has {} columns, expected {}", source, row, columns, expected)};
}

ResponseError ResponseError::not_a_number(std::string_view source, std::size_t line, std::size_t column,
                                          std::string_view token) {
  return {ResponseErrorKind::NotANumber,
          kvf::message("response file {}: row {} column {} is not a number ({})", source, line, column, token)};
}

ResponseError ResponseError::not_isotropic(std::string_view source, std::size_t columns) {
  return {ResponseErrorKind::NotIsotropic,
          kvf::message("response file {}: expected isotropic tissue (lmax=0, 1 column per row), got {} columns",
                       source, columns)};
}

ResponseError ResponseError::anisotropic_b0(std::string_view source, double value, std::size_t index) {
  return {ResponseErrorKind::AnisotropicB0,
          kvf::message("response file {}: anisotropic WM response on the b=0 row (coefficient {} at index {} "
                       "should be 0)",
                       source, value, index)};
}

namespace {

// Length in bytes of the Unicode white-space character starting at s[i], 0 if there is none.
std::size_t space_len(std::string_view s, std::size_t i) {
  // Past the end of the string this reads 0, which no test below matches, so a multi-byte sequence
  // cut off at the end gives 0 instead of reading out of bounds.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  // ASCII space, and tab through carriage return (0x09–0x0d).
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  // UTF-8 for U+0085 and U+00A0.
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xe2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;  // U+2000–200A, 2028, 2029, 202F
  }
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Splits on runs of white space; leading and trailing white space yield no field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos while inside white space, so "  1 2 " yields just "1" and "2".
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t w = space_len(s, i);
    if (w > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool parse_number(std::string_view tok, double& out) {
  std::string_view t = tok;
  // from_chars takes no leading '+'; a second sign after it stays an error.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
  // The whole token must be consumed, so "1.5x" is rejected. isfinite also rejects "inf" and
  // "nan", which from_chars would otherwise accept.
  return ec == std::errc() && end == t.data() + t.size() && std::isfinite(out);
}

}  // namespace

TissueResponse TissueResponse::parse_mrtrix_text(std::string_view text, std::string_view source) {
  TissueResponse r;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  // Using <= runs one more pass after a final '\n', on an empty line. Empty text therefore yields
  // no rows and ends in the Empty error.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    // Every physical line is counted, blank and comment lines included, so not_a_number reports
    // the line's position in the file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> toks = fields(line);
    if (!toks.empty()) {
      std::vector<double> row(toks.size());
      for (std::size_t c = 0; c < toks.size(); ++c) {
        if (!parse_number(toks[c], row[c])) throw ResponseError::not_a_number(source, line_no, c + 1, toks[c]);
      }
      r.rows.push_back(std::move(row));
    }
    if (last) break;
    pos = nl + 1;
  }
  if (r.rows.empty()) throw ResponseError::empty(source);
  const std::size_t width = r.rows.front().size();
  for (std::size_t i = 1; i < r.rows.size(); ++i) {
    // Here i + 1 counts data rows only, not file lines.
    if (r.rows[i].size() != width) throw ResponseError::ragged(source, i + 1, r.rows[i].size(), width);
  }
  // width is at least 1 because only non-empty token lists become rows. For example, 3 columns
  // give lmax = 4.
  r.lmax = static_cast<std::uint32_t>(2 * width - 2);
  return r;
}

std::string format_response_number(double v) {
  char buf[64];
  // Sixteen significant digits, e.g. 12.5 → "1.250000000000000e+01". A negative n from snprintf
  // gives an empty string.
  const int n = std::snprintf(buf, sizeof buf, "%.15e", v);
  std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;  // inf / nan: never produced for finite input
  std::string mant = s.substr(0, e);
  std::string_view exp(s);
  exp.remove_prefix(e + 1);
  bool neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    neg = exp[0] == '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  return mant + "e" + (neg ? "-" : "") + std::string(exp);
}

std::string format_response_txt(const TissueResponse& response) {
  // The header reports the number of rows as the number of shells.
  std::string out = kvf::message("# taloqen Dhollander-2016 response (lmax={}, {} shells)\n", response.lmax,
                                 response.rows.size());
  for (const auto& row : response.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ' ';
      out += format_response_number(row[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace taloqen
