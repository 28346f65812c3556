/*
 * Serialises the header to the pretty-printed JSON of header.json, and maps SH basis names to
 * dipy's. `to_json` builds an insertion-ordered document member by member, converting numbers
 * through `number64` or `number32` and free-form extras through `from_json`. It then hands the
 * document to `dump`, which prints the layout itself so that reals go through `append_double`. Any
 * nlohmann exception raised on the way becomes a `Json` error, and `write_to` stores the resulting
 * text.
 */
#include "kvf/container/header.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "kvf/base/error.hpp"
#include "kvf/base/message.hpp"
#include "kvf/io/directory.hpp"

namespace kvf {

namespace {

using ojson = nlohmann::ordered_json;

// Extra members are checked against these names so that none can overwrite a fixed member.
constexpr std::string_view kFixedKeys[] = {"VOXEL_TO_RASMM",
                                           "DIMENSIONS",
                                           "NB_VOXELS",
                                           "NB_PEAKS",
                                           "NB_SPHERE_VERTICES",
                                           "NB_SPHERE_FACES",
                                           "SH_ORDER",
                                           "SH_BASIS",
                                           "SH_FULL_BASIS",
                                           "SH_LEGACY",
                                           "CANONICAL_DENSE_REPRESENTATION",
                                           "SPHERE_ID",
                                           "ODF_SAMPLE_DOMAIN",
                                           "ARRAY_QUANTIZATION",
                                           "PAM_METADATA"};

// Non-finite values have no JSON number form, so they become null.
ojson number64(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

// A float32 held as the double whose shortest form is the float's shortest form, so that the
// 64-bit printer writes 0.01f as 0.01.
ojson number32(float v) {
  if (!std::isfinite(v)) return ojson(nullptr);
  char buf[64];
  // to_chars on a float gives the shortest digits that read back as that float. For 0.01f that is
  // "0.01", which from_chars turns into the double 0.01 rather than the float's exact value
  // 0.009999999776….
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0.0;
  std::from_chars(buf, res.ptr, d);
  return ojson(d);
}

void append_double(std::string& out, double v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest form that reads back exactly, in fixed
  // or scientific notation, whichever is shorter.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  out += s;
  // Keep reals recognisable as reals: 1 is written 1.0.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Pretty printer with the layout of a two-space indented dump, but numbers through
// std::to_chars so that they are the shortest that read back exactly.
void dump(const ojson& j, std::string& out, int indent) {
  const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
  const std::string close_pad(static_cast<std::size_t>(indent), ' ');
  switch (j.type()) {
    case ojson::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += pad;
        // The library escapes keys with the strict handler, so invalid UTF-8 throws a nlohmann
        // exception that to_json turns into a Json error.
        out += ojson(it.key()).dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
        out += ": ";
        // Nested containers are indented two more spaces, and closing brackets line up with the
        // parent's indent.
        dump(it.value(), out, indent + 2);
      }
      out += "\n" + close_pad + "}";
      return;
    }
    case ojson::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ",\n";
        first = false;
        out += pad;
        dump(e, out, indent + 2);
      }
      out += "\n" + close_pad + "]";
      return;
    }
    case ojson::value_t::number_float: {
      const double v = j.get<double>();
      if (!std::isfinite(v)) {
        out += "null";
      } else {
        append_double(out, v);
      }
      return;
    }
    default:
      // Strings, integers, booleans and null keep the library's compact form.
      out += j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
      return;
  }
}

ojson from_json(const nlohmann::json& v) {
  // Extra values arrive key-sorted; keep that order and the non-finite rule.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      ojson o = ojson::object();
      // nlohmann::json stores objects with sorted keys and ordered_json keeps insertion order, so
      // the sorted order carries over.
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = from_json(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      ojson a = ojson::array();
      for (const auto& e : v) a.push_back(from_json(e));
      return a;
    }
    case nlohmann::json::value_t::number_float: return number64(v.get<double>());
    // Other scalars are copied by printing them and reparsing the text as ordered_json.
    default: return ojson::parse(v.dump());
  }
}

}  // namespace

std::string Header::to_json() const {
  try {
    ojson j = ojson::object();
    ojson affine = ojson::array();
    for (int r = 0; r < 4; ++r) {
      ojson row = ojson::array();
      // The affine is stored row-major: row r, column c is element r·4 + c.
      for (int c = 0; c < 4; ++c) row.push_back(number64(voxel_to_rasmm[static_cast<std::size_t>(r * 4 + c)]));
      affine.push_back(std::move(row));
    }
    j["VOXEL_TO_RASMM"] = std::move(affine);
    j["DIMENSIONS"] = ojson::array({dimensions[0], dimensions[1], dimensions[2]});
    j["NB_VOXELS"] = nb_voxels;
    j["NB_PEAKS"] = nb_peaks;
    if (nb_sphere_vertices) j["NB_SPHERE_VERTICES"] = *nb_sphere_vertices;
    if (nb_sphere_faces) j["NB_SPHERE_FACES"] = *nb_sphere_faces;
    if (sh_order) j["SH_ORDER"] = *sh_order;
    if (sh_basis) j["SH_BASIS"] = *sh_basis;
    if (sh_full_basis) j["SH_FULL_BASIS"] = *sh_full_basis;
    if (sh_legacy) j["SH_LEGACY"] = *sh_legacy;
    if (canonical_dense_representation) {
      j["CANONICAL_DENSE_REPRESENTATION"] = *canonical_dense_representation == CanonicalRepresentation::Sh ? "sh" : "odf";
    }
    if (sphere_id) j["SPHERE_ID"] = *sphere_id;
    if (odf_sample_domain) j["ODF_SAMPLE_DOMAIN"] = *odf_sample_domain;
    // Quantisation entries follow the unordered_map's iteration order. Slope and intercept go
    // through number32 so that they print as float32 values.
    if (!array_quantization.empty()) {
      ojson q = ojson::object();
      for (const auto& [key, spec] : array_quantization) {
        ojson s = ojson::object();
        s["slope"] = number32(spec.slope);
        s["intercept"] = number32(spec.intercept);
        s["stored_dtype"] = spec.stored_dtype;
        q[key] = std::move(s);
      }
      j["ARRAY_QUANTIZATION"] = std::move(q);
    }
    if (pam_metadata) {
      ojson p = ojson::object();
      if (pam_metadata->total_weight) p["total_weight"] = number64(*pam_metadata->total_weight);
      if (pam_metadata->ang_thr) p["ang_thr"] = number64(*pam_metadata->ang_thr);
      if (pam_metadata->basis_assumed) p["basis_assumed"] = *pam_metadata->basis_assumed;
      j["PAM_METADATA"] = std::move(p);
    }
    // Each extra key is compared with every fixed name before it is inserted, so a clash throws
    // before anything is printed.
    for (const auto& [key, value] : extra) {
      for (std::string_view fixed : kFixedKeys) {
        if (key == fixed) {
          throw KvfError::of(KvfErrorKind::Json, message("extra header member '{}' would replace a fixed member", key));
        }
      }
      j[key] = from_json(value);
    }
    std::string out;
    dump(j, out, 0);
    return out;
  } catch (const nlohmann::json::exception& e) {
    // Library errors, such as invalid UTF-8 in a string, become a Json error carrying the
    // library's message.
    throw KvfError::of(KvfErrorKind::Json, e.what());
  }
}

void Header::write_to(const std::filesystem::path& path) const {
  const std::string text = to_json();
  // The text is written as its raw bytes, with no trailing newline added.
  write_whole_file(path, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

std::optional<std::string> Header::dipy_basis_name() const {
  if (!sh_basis) return std::nullopt;
  std::string name = *sh_basis;
  for (char& c : name) {
    // Lowercasing covers ASCII letters only, so "MRtrix3" matches "mrtrix3".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "dipy" || name == "descoteaux07") {
    // An unset SH_LEGACY counts as false: "Descoteaux07" with no legacy flag gives "descoteaux07".
    return sh_legacy.value_or(false) ? "descoteaux07_legacy" : "descoteaux07";
  }
  if (name == "mrtrix" || name == "mrtrix3" || name == "tournier07") return "tournier07";
  return std::nullopt;
}

}  // namespace kvf
