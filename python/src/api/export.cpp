/*
 * Two Python entries that write model results to disk. shore_export handles SHORE coefficients
 * with optional peaks and scalars; ss3t_export handles three-tissue maps with their responses.
 * Each reads its arguments and resolves the output format from the path and the optional format
 * name. It then flattens the affine to the row-major Affine4 layout and does the writing inside
 * run. Both return None.
 */
#include "python/src/api/export.hpp"

#include "core/output/multitissue_kvf.hpp"
#include "core/output/shore_export.hpp"
#include "python/src/api/multitissue.hpp"
#include "python/src/boundary/inputs.hpp"
#include "python/src/boundary/pool.hpp"

namespace tqpy::api {

namespace {

constexpr Param kShoreExportParams[] = {
    path("path"),
    f32("coefficients", 4),
    f64("affine", 2),
    count("radial_order"),
    real("zeta"),
    mask("mask", "None"),
    kw(text("format", "None")),
    kw(text("fixel_container", "\"nifti\"")),
    kw(count("lmax", "None")),
    kw(f32_maps("dpvs")),
    kw(flag("peaks", "True")),
    kw(size("npeaks", "5")),
    kw(real("peak_relative_threshold", "0.5")),
    kw(real("peak_min_separation_deg", "25.0")),
    kw(flag("global_normalize", "True")),
    kw(flag("anisotropic_power", "True")),
    kw(flag("microstructure", "True")),
    kw(text("units", "\"um\"")),
    kw(real_or_none("outlier_factor", "10.0")),
    kw(text_elided("field_name", "\"coefficients\"")),
    kw(flag("overwrite", "False")),
    kw(threads()),
};
constexpr Signature kShoreExport{"shore_export", kShoreExportParams,
                                 "Write SHORE-derived ODFs, peaks and scalars (canonical RAS+) in any\n"
                                 "supported format: KVF, DSI Studio, dipy PAM5 or MRtrix3."};
static_assert(well_formed(kShoreExport));

// Copies a nested [row][col] affine into the row-major 16-element Affine4, so entry (r, c) lands
// at r·4 + c. For example, the x translation at (0, 3) becomes out[3].
kvf::Affine4 flat_affine(const taloqen::Affine& a) {
  kvf::Affine4 out{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) out[r * 4 + c] = a[r][c];
  return out;
}

PyObject* py_shore_export(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kShoreExport, args, kwargs, [](Args& a) -> PyObject* {
    taloqen::ShoreExportRequest r;
    r.path = a.path("path");
    auto coefficients = a.f32("coefficients");
    const auto affine_array = a.f64("affine");
    r.radial_order = a.count("radial_order");
    r.zeta = a.real("zeta");
    auto mask = a.opt_mask("mask");
    r.format = a.opt_text("format");
    r.fixel_container = a.text("fixel_container");
    r.options.lmax = a.opt_count("lmax");
    auto dpvs = a.f32_maps("dpvs");
    r.options.peaks = a.flag("peaks");
    r.options.npeaks = a.size("npeaks");
    // The core holds these options in float; the doubles from Python are narrowed with a plain
    // cast.
    r.options.peak_relative_threshold = static_cast<float>(a.real("peak_relative_threshold"));
    r.options.peak_min_separation_deg = static_cast<float>(a.real("peak_min_separation_deg"));
    r.options.global_normalize = a.flag("global_normalize");
    r.options.anisotropic_power = a.flag("anisotropic_power");
    r.microstructure = a.flag("microstructure");
    r.units = a.text("units");
    r.outlier_factor = a.opt_real("outlier_factor");
    r.options.field_name = a.text("field_name");
    r.overwrite = a.flag("overwrite");
    const auto n_threads = a.threads();
    // Calls from Python always run quiet.
    r.options.quiet = true;

    // The format first, then the affine, then the rest of the plan.
    taloqen::resolve_format(r.path, r.format, r.fixel_container);
    const kvf::Affine4 affine = flat_affine(affine_from(affine_array));
    // The plan is built from r before run; only the writing, which takes the moved arrays, happens
    // inside it.
    const taloqen::ShoreExportPlan plan = taloqen::plan_shore_export(r);
    run(n_threads, [&] {
      // coefficients, mask and dpvs are moved in, so they are not used after this point.
      taloqen::run_shore_export(plan, std::move(coefficients), affine, std::move(mask), std::move(dpvs));
      return 0;
    });
    Py_RETURN_NONE;
  });
}

constexpr Param kSs3tExportParams[] = {
    path("path"),
    f64("affine", 2),
    mask("mask"),
    f32("wm", 4),
    f32("gm", 3),
    f32("csf", 3),
    count("lmax_wm"),
    object("wm_response"),
    object("gm_response"),
    object("csf_response"),
    kw(text("format", "None")),
    kw(text("fixel_container", "\"nifti\"")),
    kw(flag("overwrite", "False")),
};
constexpr Signature kSs3tExport{"ss3t_export", kSs3tExportParams,
                                "Write SS3T tissue maps (WM FOD SH, GM/CSF, WM peaks) in any supported\n"
                                "format: KVF, DSI Studio, dipy PAM5 or MRtrix3."};
static_assert(well_formed(kSs3tExport));

PyObject* py_ss3t_export(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(kSs3tExport, args, kwargs, [](Args& a) -> PyObject* {
    const std::filesystem::path path = a.path("path");
    const auto affine_array = a.f64("affine");
    auto mask = a.mask("mask");
    auto wm = a.f32("wm");
    auto gm = a.f32("gm");
    auto csf = a.f32("csf");
    // lmax_wm is the order of the WM SH coefficients in wm.
    const std::uint32_t lmax_wm = a.count("lmax_wm");
    PyObject* wm_response = a.object("wm_response");
    PyObject* gm_response = a.object("gm_response");
    PyObject* csf_response = a.object("csf_response");
    const auto format_name = a.opt_text("format");
    const std::string fixel_container = a.text("fixel_container");
    const bool overwrite = a.flag("overwrite");

    // Unlike shore_export, this entry keeps the resolved format and passes it to the writer.
    const taloqen::OutputFormat format = taloqen::resolve_format(path, format_name, fixel_container);
    const kvf::Affine4 affine = flat_affine(affine_from(affine_array));
    taloqen::MultitissueResponses responses;
    // Each response tuple is converted under its own argument name, so a malformed one is reported
    // as that argument.
    responses.wm = response_from_py(wm_response, "wm_response");
    responses.gm = response_from_py(gm_response, "gm_response");
    responses.csf = response_from_py(csf_response, "csf_response");
    // This entry has no threads parameter, so run gets nullopt.
    run(std::nullopt, [&] {
      taloqen::write_multitissue_kvf(path, affine, std::move(mask), std::move(wm), std::move(gm), std::move(csf),
                                     lmax_wm, responses, "ss3t_responses", format, overwrite);
      return 0;
    });
    Py_RETURN_NONE;
  });
}

}  // namespace

const Function shore_export{&kShoreExport, &py_shore_export};
const Function ss3t_export{&kSs3tExport, &py_ss3t_export};

}  // namespace tqpy::api
