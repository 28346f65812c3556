// Tournier SH evaluation: analytic Legendre values, dipy's tournier07 basis as a peer, the
// cardinality check and the clamping row sampler.
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "kvf/base/error.hpp"
#include "kvf/sphere/mrtrix_sh.hpp"

namespace {

using kvf::Direction;
// Pi from <numbers>, used by every normalisation below.
constexpr double kPi = std::numbers::pi;

TEST(MrtrixSh, PlmMatchesClosedFormLegendre) {
  // Orthonormal associated Legendre with the Condon–Shortley phase:
  // N(l,m) = sqrt((2l+1)/(4π)·(l−m)!/(l+m)!).
  struct Case {
    unsigned l, m;
    double (*value)(double);
  };
  // Each closed form is N(l,m) times P_l^m with the Condon–Shortley sign. For (2,1): (l−m)!/(l+m)!
  // = 1/6, and P = −3x·√(1−x²).
  const Case cases[] = {
      {0, 0, [](double) { return std::sqrt(1 / (4 * kPi)); }},
      {2, 0, [](double x) { return std::sqrt(5 / (4 * kPi)) * (3 * x * x - 1) / 2; }},
      {2, 1, [](double x) { return std::sqrt(5 / (4 * kPi) / 6) * -3 * x * std::sqrt(1 - x * x); }},
      {2, 2, [](double x) { return std::sqrt(5 / (4 * kPi) / 24) * 3 * (1 - x * x); }},
      {3, 3, [](double x) { return std::sqrt(7 / (4 * kPi) / 720) * -15 * std::pow(1 - x * x, 1.5); }},
      {4, 0, [](double x) { return std::sqrt(9 / (4 * kPi)) * (35 * std::pow(x, 4) - 30 * x * x + 3) / 8; }},
      {4, 2, [](double x) { return std::sqrt(9 / (4 * kPi) / 360) * 7.5 * (7 * x * x - 1) * (1 - x * x); }},
  };
  for (double x : {-0.93, -0.2, 0.0, 0.41, 0.77}) {
    for (const Case& c : cases) {
      // The array is indexed by degree, l = 0…6, so it has seven entries; degrees below m must be
      // exactly zero.
      const std::vector<double> P = kvf::plm_sph_array(6, c.m, x);
      ASSERT_EQ(P.size(), 7u);
      EXPECT_NEAR(P[c.l], c.value(x), 1e-14) << "l=" << c.l << " m=" << c.m << " x=" << x;
      for (unsigned l = 0; l < c.m; ++l) EXPECT_EQ(P[l], 0.0);
    }
  }
  // Sectoral start: k/2 factors s·(2j−1)/(2j).
  EXPECT_DOUBLE_EQ(kvf::plm_sph_helper(0.5, 4), 0.5 * 1 / 2 * 0.5 * 3 / 4);
  // With k = 0 there are no factors, and the empty product is 1.
  EXPECT_EQ(kvf::plm_sph_helper(0.5, 0), 1.0);
}

TEST(MrtrixSh, PlmIsZeroAtPolesForNonzeroOrder) {
  // At x = ±1, √(1−x²) is 0, so every m > 0 value vanishes. The l = 2 zonal value is N·(3−1)/2 = N
  // at both poles.
  for (double x : {1.0, -1.0}) {
    for (unsigned m = 1; m <= 4; ++m) {
      for (double v : kvf::plm_sph_array(8, m, x)) EXPECT_EQ(v, 0.0);
    }
    EXPECT_NEAR(kvf::plm_sph_array(8, 0, x)[2], std::sqrt(5 / (4 * kPi)), 1e-15);
  }
}

TEST(MrtrixSh, AmplitudesMatchDipyTournier07) {
  // Peer: dipy 1.12 dipy.reconst.shm.real_sh_tournier(8, theta, phi, legacy=False) at these
  // float32 directions (theta = arccos z, phi = arctan2(y, x)).
  const std::vector<Direction> dirs = {
      {0.003033931367099285f, 0.7367970943450928f, -0.6761071085929871f},
      {-0.6323984861373901f, -0.32285621762275696f, -0.704156219959259f},
      {0.04208768531680107f, 0.9378646016120911f, -0.3444395065307617f},
      {-0.7153653502464294f, 0.5647546052932739f, 0.41146644949913025f},
  };
  const double dipy[4][45] = {
      {0.282094792, 0.00244227386, 0.544257109, 0.117124596, 0.00224110373, -0.296550837, -0.00303782298, -0.47867692, 0.00465283051, 0.0666062184, -0.359675518, 0.000274266412, -0.564965627, -0.00591345406, 0.184419909, 0.00270028592, 0.347383972, -0.00986606762, -0.50527984, -0.000684728958, -0.527636516, -0.0482798911, -0.00217266462, 0.0831425783, -0.00624209984, 0.598948426, 0.00715313703, -0.109273469, -0.00208527522, -0.232295086, 0.0123230018, 0.651023264, -0.00626361575, 0.245760432, -0.00435789335, 0.00650233724, 0.369941379, 2.6774868e-05, 0.529153156, 0.00303606245, 0.380251073, 0.013405508, -0.498679473, -0.00669751589, 0.063279184},
      {0.282094792, 0.223069754, -0.248381295, 0.153755911, -0.486519839, 0.161528761, 0.151133069, -0.440874244, 0.477329255, -0.071617464, -0.345941286, -0.140281566, 0.345642571, -0.0687509154, -0.0496376322, 0.0266570573, -0.211826358, 0.542732093, -0.563086388, 0.0353812615, 0.233373067, -0.141215391, 0.457122293, 0.0256201983, -0.0878089504, -0.178253086, 0.213515922, -0.083392454, -0.0279231027, 0.0302501318, 0.133714218, -0.456752037, 0.472382561, 0.0933609677, -0.440026132, 0.0754032499, 0.351371567, 0.14769702, -0.318630718, 0.014558918, -0.155147725, 0.46039517, -0.418304117, 0.184350695, -0.0379236363},
      {0.282094792, 0.0431256746, 0.35293426, -0.203138744, 0.0158383055, -0.479529708, -0.08674019, -0.499927461, -0.00633159264, -0.468894461, -0.0070377461, -0.0210421445, 0.0704032296, -0.0676679932, 0.478347091, 0.124343017, 0.579583133, -0.0213310179, 0.440982657, -0.0243996895, 0.358597914, 0.216715422, 0.0160924681, 0.271308822, 0.0596894826, 0.117634401, 0.132182699, -0.450904468, -0.154438872, -0.613953847, 0.0755312723, -0.343703327, 0.0775618885, -0.161988992, 0.0410928856, -0.0781767735, -0.324647635, -0.00350826701, -0.456926404, -0.021926121, -0.427731409, -0.078386742, -0.273898679, -0.199324613, 0.411840438},
      {0.282094792, -0.441395991, -0.253883755, -0.155199798, 0.321590368, 0.105321572, -0.194991045, -0.500309201, -0.0707687711, 0.282160017, -0.113814361, -0.357407443, 0.0168861484, -0.231910867, -0.385334094, 0.298846223, 0.121567297, -0.135567455, 0.296208704, 0.409973705, -0.117351027, 0.309508363, 0.148646612, -0.0978238948, 0.137303126, -0.267903393, -0.600258755, -0.253092707, 0.279669572, 0.626422521, 0.358502797, -0.0271981238, 0.229366733, 0.0991621824, -0.435681416, -0.125665625, -0.297032551, 0.159178576, 0.103958016, 0.0459651504, 0.453266059, 0.134295262, -0.303615827, -0.0215626692, 0.205575581},
  };
  // One row per direction and (8+1)(8+2)/2 = 45 columns; the 2e-7 tolerance suits float32 entries.
  const kvf::AmplitudeMatrix A = kvf::sh2amp_cart(dirs, 8);
  ASSERT_EQ(A.rows, 4u);
  ASSERT_EQ(A.cols, 45u);
  for (std::size_t d = 0; d < 4; ++d)
    for (std::size_t k = 0; k < 45; ++k) EXPECT_NEAR(A(d, k), dipy[d][k], 2e-7) << "dir " << d << " coeff " << k;
}

TEST(MrtrixSh, ZAxisKeepsOnlyZonalColumns) {
  const std::vector<Direction> dirs = {{0.f, 0.f, 1.f}, {0.f, 0.f, -1.f}};
  const kvf::AmplitudeMatrix A = kvf::sh2amp_cart(dirs, 6);
  for (std::size_t d = 0; d < 2; ++d) {
    for (int l = 0; l <= 6; l += 2) {
      // Column l(l+1)/2 is the m = 0 term of band l (0, 3, 10, 21), with c ± m its other orders.
      // On the z axis only m = 0 survives.
      const int c = l * (l + 1) / 2;
      // Y_l0 at the poles is ±sqrt((2l+1)/(4π)); even l makes both poles positive.
      EXPECT_NEAR(A(d, c), std::sqrt((2 * l + 1) / (4 * kPi)), 1e-6);
      for (int m = 1; m <= l; ++m) {
        EXPECT_EQ(A(d, c + m), 0.0f);
        EXPECT_EQ(A(d, c - m), 0.0f);
      }
    }
  }
}

TEST(MrtrixSh, CardinalityCheck) {
  // Valid counts are (l+1)(l+2)/2 for even l; l = 12 gives 13·14/2 = 91.
  const std::pair<std::size_t, std::uint32_t> ok[] = {{1, 0}, {6, 2}, {15, 4}, {28, 6}, {45, 8}, {91, 12}};
  for (auto [count, lmax] : ok) {
    EXPECT_EQ(kvf::lmax_for_sh_count(count), lmax);
    EXPECT_EQ(kvf::sh_count(lmax), count);
  }
  // None of these is in the series 1, 6, 15, 28, 45, 66, and each must be a Format error quoting
  // the count.
  for (std::size_t bad : {std::size_t{0}, std::size_t{2}, std::size_t{10}, std::size_t{44}, std::size_t{46}}) {
    try {
      kvf::lmax_for_sh_count(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const kvf::KvfError& e) {
      EXPECT_EQ(e.kind(), kvf::KvfErrorKind::Format);
      EXPECT_EQ(std::string(e.what()),
                "format error: coefficient count " + std::to_string(bad) + " is not a feasible MRtrix SH cardinality");
    }
  }
  const std::vector<Direction> dirs = {{1.f, 0.f, 0.f}};
  // Building a plan applies the same count check to the row width.
  EXPECT_THROW(kvf::RowSamplePlan::for_sh_rows_nonnegative(dirs, 44), kvf::KvfError);
}

TEST(MrtrixSh, SingleCoefficientIsConstant) {
  const std::vector<Direction> dirs = {{1.f, 0.f, 0.f}, {0.f, 0.f, 1.f}, {0.6f, -0.8f, 0.f}};
  // lmax 0 leaves only the constant term, so every direction gets Y00 whatever its angle.
  const kvf::AmplitudeMatrix A = kvf::sh2amp_cart(dirs, 0);
  ASSERT_EQ(A.cols, 1u);
  for (std::size_t d = 0; d < 3; ++d) EXPECT_EQ(A(d, 0), static_cast<float>(kvf::kShY00));
}

TEST(MrtrixSh, RowPlanClampsNegativeAndNaN) {
  const std::vector<Direction> dirs = {{1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, {0.f, 0.f, 1.f}};
  const auto plan = kvf::RowSamplePlan::for_sh_rows_nonnegative(dirs, 6);
  // Width 6 implies lmax 2; the output has one amplitude per direction.
  EXPECT_EQ(plan.lmax(), 2u);
  EXPECT_EQ(plan.input_width(), 6u);
  EXPECT_EQ(plan.output_width(), 3u);
  // Prefilled with −7, so each slot must be overwritten, not merely left unchanged.
  std::vector<float> out(3, -7.0f);

  // Y_20 alone is negative on the equator and positive at the pole.
  const float y20[6] = {0, 0, 0, 1, 0, 0};
  plan.apply_row_into(y20, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_NEAR(out[2], std::sqrt(5 / (4 * kPi)), 1e-6);

  const float negative[6] = {-1, 0, 0, 0, 0, 0};
  // A negative constant term makes every amplitude negative, so all clamp to 0.
  plan.apply_row_into(negative, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);

  const float nan_row[6] = {std::nanf(""), 0, 0, 0, 0, 0};
  // A NaN coefficient must also come out as 0, not propagate.
  plan.apply_row_into(nan_row, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);

  const float short_row[5] = {1, 0, 0, 0, 0};
  // A row one value short of the plan's input width is refused.
  EXPECT_THROW(plan.apply_row_into(short_row, out), kvf::InternalError);
}

TEST(MrtrixSh, SampleRowsMatchesPlanPerRow) {
  const std::vector<Direction> dirs = {{1.f, 0.f, 0.f}, {0.f, 0.8f, 0.6f}, {0.f, 0.f, 1.f}, {-0.6f, 0.f, -0.8f}};
  const std::vector<float> rows = {
      1.0f, 0.3f, -0.2f, 0.1f, 0.5f, -0.4f,   //
      -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,    //
      0.2f, -0.7f, 0.9f, 0.3f, -0.1f, 0.25f,  //
  };
  // Input is row-major, three rows of six; output is row-major, three rows by four directions, 12
  // values.
  const std::vector<float> out = kvf::sample_rows_nonnegative(rows, 3, dirs, 6);
  ASSERT_EQ(out.size(), 12u);
  const auto plan = kvf::RowSamplePlan::for_sh_rows_nonnegative(dirs, 6);
  const kvf::AmplitudeMatrix& A = plan.matrix();
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t d = 0; d < 4; ++d) {
      double v = 0;
      // The reference sums in double from the plan's own matrix, then clamps at 0.
      for (std::size_t k = 0; k < 6; ++k) v += static_cast<double>(A(d, k)) * rows[r * 6 + k];
      EXPECT_NEAR(out[r * 4 + d], std::max(v, 0.0), 1e-6) << r << "," << d;
    }
  }
  // 7 is no valid SH count, so the call throws.
  EXPECT_THROW(kvf::sample_rows_nonnegative(rows, 3, dirs, 7), kvf::KvfError);
}

}  // namespace
