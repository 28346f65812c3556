// Response text reading and writing, and the forward model checked against the closed form
// of a zonal response convolved with a delta fibre (Funk–Hecke with Legendre polynomials).
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/multitissue/forward_model.hpp"
#include "core/multitissue/response.hpp"

namespace {

using taloqen::ResponseError;
using taloqen::ResponseErrorKind;
using taloqen::TissueResponse;

// Texts a and b must parse to the same two rows; b adds CRLF endings, a trailing comment, a blank
// line, leading tabs, an exponent form and a leading plus sign.
TEST(MtResponseText, ParsesRowsCommentsBlankLinesAndCrlf) {
  const std::string a = "# header\n1000 0 0 0 0\n500 -200 50 -10 2\n";
  const std::string b = "# header\r\n1000 0 0 0 0   # trailing\r\n\r\n  \t500\t-200 50 -1e1 +2\n";
  for (const std::string& text : {a, b}) {
    const TissueResponse r = TissueResponse::parse_mrtrix_text(text, "<text>");
    ASSERT_EQ(r.rows.size(), 2u);
    // Five columns give lmax 8 because each column holds one even order l = 0, 2, 4, 6, 8, so lmax
    // = 2·(columns − 1).
    EXPECT_EQ(r.lmax, 8u);
    EXPECT_EQ(r.rows[1], (std::vector<double>{500, -200, 50, -10, 2}));
  }
  // One column per row gives lmax 0, and a last row without a final newline still counts.
  EXPECT_EQ(TissueResponse::parse_mrtrix_text("3.5\n1.25", "x").lmax, 0u);
  // Non-breaking space (U+00A0) is white space too.
  EXPECT_EQ(TissueResponse::parse_mrtrix_text("1\xc2\xa0" "2\n", "x").rows[0].size(), 2u);
}

TEST(MtResponseText, ErrorsNameWhatWentWrong) {
  struct Case {
    const char* text;
    ResponseErrorKind kind;
    const char* message;
  };
  // Row numbers count every physical line, including comment and blank lines, as "row 3" in the
  // third case shows. Columns count from 1.
  const Case cases[] = {
      {"# only a comment\n", ResponseErrorKind::Empty, "response file <text> is empty"},
      {"", ResponseErrorKind::Empty, "response file <text> is empty"},
      {"1 2 3 4 5\n1 2 3 4\n", ResponseErrorKind::Ragged, "response file <text>: row 2 has 4 columns, expected 5"},
      {"# a\n\n1000 abc\n", ResponseErrorKind::NotANumber,
       "response file <text>: row 3 column 2 is not a number (abc)"},
      {"1 nan\n", ResponseErrorKind::NotANumber, "response file <text>: row 1 column 2 is not a number (nan)"},
      {"1 2\n3 ++4\n", ResponseErrorKind::NotANumber, "response file <text>: row 2 column 2 is not a number (++4)"},
      // A bad number is reported before a ragged row further down.
      {"1 2\n3\n4 x\n", ResponseErrorKind::NotANumber, "response file <text>: row 3 column 2 is not a number (x)"},
  };
  // Every case must throw. Reaching ADD_FAILURE means the text parsed, and checking both kind and
  // message keeps the enum and the wording in step.
  for (const Case& c : cases) {
    try {
      TissueResponse::parse_mrtrix_text(c.text, "<text>");
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ResponseError& e) {
      EXPECT_EQ(e.response_kind(), c.kind) << c.text;
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(MtResponseText, NumbersAndRoundTrip) {
  // Numbers are written with 15 digits after the point and an unpadded exponent. That is 16
  // significant digits, which the round trip below must reproduce to about 1e-15 relative.
  EXPECT_EQ(taloqen::format_response_number(12.5), "1.250000000000000e1");
  EXPECT_EQ(taloqen::format_response_number(-0.5), "-5.000000000000000e-1");
  EXPECT_EQ(taloqen::format_response_number(0.0), "0.000000000000000e0");
  EXPECT_EQ(taloqen::format_response_number(1.5e-120), "1.500000000000000e-120");
  TissueResponse r;
  r.lmax = 8;
  // 1/3 and a value given to 17 significant digits cannot be written exactly, so they test that
  // the written text still parses back within the tolerance.
  r.rows = {{1234.5678901234567, 0, 0, 0, 0}, {512.25, -201.125, 49.0625, -9.875, 1.0 / 3.0}};
  const std::string text = taloqen::format_response_txt(r);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "# taloqen Dhollander-2016 response (lmax=8, 2 shells)\n");
  const TissueResponse back = TissueResponse::parse_mrtrix_text(text, "x");
  ASSERT_EQ(back.rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(back.rows[i][j], r.rows[i][j], 1e-15 * (1 + std::abs(r.rows[i][j])));
  EXPECT_EQ(back.lmax, 8u);
  // A response with a single empty row still gets the header, with lmax 0 and 1 shell, followed by
  // an empty line for that row.
  TissueResponse empty_row;
  empty_row.rows = {{}};
  EXPECT_EQ(taloqen::format_response_txt(empty_row), "# taloqen Dhollander-2016 response (lmax=0, 1 shells)\n\n");
}

// The first two volumes have b = 0 and the rest have b = 3000. Gaussian components give directions
// that are uniform over the sphere once scaled to unit length.
std::vector<taloqen::ShellPlan> two_shells(std::size_t n_dwi, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  taloqen::GradientTable t;
  t.bvals.assign(2, 0.0);
  t.bvecs.assign(2, {0, 0, 0});
  for (std::size_t i = 0; i < n_dwi; ++i) {
    t.bvals.push_back(3000.0);
    t.bvecs.push_back({nd(rng), nd(rng), nd(rng)});  // deliberately not unit length
  }
  return taloqen::build_shell_plans(t, t.shells(50.0));
}

// GM has only an l = 0 column, so H has one column. Each row's entry is its shell's single value:
// 1200 for the two b = 0 rows and 300 for the 12 b = 3000 rows.
TEST(MtForwardModel, IsotropicTissueIsItsRowValue) {
  const auto shells = two_shells(12, 1);
  TissueResponse gm{{{1200.0}, {300.0}}, 0};
  const taloqen::TissueOrder t[] = {{&gm, 0}};
  const auto d = taloqen::build_h(14, shells, t);
  ASSERT_EQ(d.h.cols(), 1);
  for (int i = 0; i < 14; ++i) EXPECT_NEAR(d.h(i, 0), i < 2 ? 1200.0 : 300.0, 1e-4);
}

TEST(MtForwardModel, DeltaFibreGivesTheResponseProfile) {
  // A fibre along u has SH coefficients Y(u); convolved with zonal row R its signal at g is
  // Σ_l R_l·√((2l+1)/4π)·P_l(u·g), whatever the SH convention used inside.
  const auto shells = two_shells(40, 2);
  TissueResponse wm{{{900.0, 0, 0, 0, 0}, {400.0, -150.0, 40.0, -8.0, 1.5}}, 8};
  TissueResponse csf{{{1500.0}, {60.0}}, 0};
  const taloqen::TissueOrder t[] = {{&csf, 0}, {&wm, 8}};
  // The 42 rows are 2 b = 0 plus 40 diffusion volumes. CSF takes column 0, and WM's lmax-8 basis
  // has 1 + 5 + 9 + 13 + 17 = 45 coefficients starting at column 1, hence blocks[1] = {1, 45}.
  const auto d = taloqen::build_h(42, shells, t);
  ASSERT_EQ(d.blocks.size(), 2u);
  EXPECT_EQ(d.blocks[1], (std::pair<std::size_t, std::size_t>{1, 45}));
  // The vector has unit length: 0.2304 + 0.36 + 0.4096 = 1.
  const kvf::Direction u{0.48f, -0.6f, 0.64f};
  const kvf::AmplitudeMatrix yu = kvf::sh2amp_cart(std::span<const kvf::Direction>(&u, 1), 8);
  std::vector<double> c(46, 0.0);
  c[0] = 0.25;  // CSF fraction
  // Setting WM's coefficients to Y(u) makes the fibre a delta along u.
  for (std::size_t j = 0; j < 45; ++j) c[1 + j] = yu(0, j);
  const Eigen::VectorXd pred = d.h * Eigen::Map<const Eigen::VectorXd>(c.data(), 46);

  std::vector<double> via_predictors(42, 0.0);
  // Each per-tissue predictor gets only its own slice of c, and together they must add up to the
  // same signal as the dense H.
  taloqen::PerShellPredictor pw(42, shells, {&wm, 8}), pc(42, shells, {&csf, 0});
  pw.add_scaled(std::span<const double>(c).subspan(1), via_predictors, 1.0);
  pc.add_scaled(std::span<const double>(c).subspan(0, 1), via_predictors, 1.0);

  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t dd = 0; dd < shells[s].indices.size(); ++dd) {
      const auto& g = shells[s].directions[dd];
      // On the b = 0 shell only l = 0 contributes, so the angle is unused there and is set to 1.
      const double cosang = s == 0 ? 1.0 : u[0] * g[0] + u[1] * g[1] + u[2] * g[2];
      double expect = 0.25 * csf.rows[s][0];
      for (std::size_t k = 0; k < wm.rows[s].size(); ++k) {
        const unsigned l = 2 * static_cast<unsigned>(k);
        // The b=0 row is isotropic, so its direction does not matter.
        const double p = s == 0 ? (l == 0 ? 1.0 : 0.0) : std::legendre(l, cosang);
        expect += wm.rows[s][k] * std::sqrt((2 * l + 1) / (4 * std::numbers::pi)) * p;
      }
      const std::size_t row = shells[s].indices[dd];
      // The tolerance scales with the b = 3000 row magnitude, 1e-4 × 400 = 0.04, allowing for the
      // float direction u.
      EXPECT_NEAR(pred[static_cast<Eigen::Index>(row)], expect, 1e-4 * 400) << s << " " << dd;
      EXPECT_NEAR(via_predictors[row], pred[static_cast<Eigen::Index>(row)], 1e-9);
    }
  }
}

}  // namespace
