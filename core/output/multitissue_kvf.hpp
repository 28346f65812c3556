#pragma once
// An SS3T-CSD result as a KVF dataset on the canonical RAS+ grid: the white-matter FOD as
// Tournier SH, GM and CSF fractions, white-matter fixels with amplitude and dispersion, and
// the three response functions in a header member; written in any output format.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/multitissue/response.hpp"
#include "core/output/output_format.hpp"
#include "kvf/base/ndarray.hpp"
#include "kvf/sphere/orientation.hpp"

namespace taloqen {

struct MultitissueResponses {
  TissueResponse wm, gm, csf;
};

/// {"coeffs": one array per shell, "lmax": L}.
nlohmann::json tissue_json(const TissueResponse& response);
/// {"csf": …, "gm": …, "wm": …}.
nlohmann::json responses_json(const TissueResponse& wm, const TissueResponse& gm, const TissueResponse& csf);

/// `wm` (X, Y, Z, R); `gm`, `csf` (X, Y, Z) or (X, Y, Z, C) — C must be 1; `mask` (X, Y, Z).
/// Checks the shapes ("tissue volumes do not share spatial shape …") and channels ("expected
/// GM and CSF to have one channel each (l=0); …") before anything is built, the SH count
/// ("sphere sampling plan: …") and the dataset ("KVF validation failed: …") before anything
/// is written, then `write_dataset`. Peaks run sequentially (5 peaks, threshold 0.5, 25°).
void write_multitissue_kvf(const std::filesystem::path& path, const kvf::Affine4& affine,
                           kvf::NdArray<std::uint8_t> mask, kvf::NdArray<float> wm, kvf::NdArray<float> gm,
                           kvf::NdArray<float> csf, std::uint32_t lmax_wm, const MultitissueResponses& responses,
                           const std::string& responses_member, OutputFormat format, bool overwrite);

}  // namespace taloqen
