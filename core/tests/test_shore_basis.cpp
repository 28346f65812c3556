// SHORE basis: index order and counts, Γ and factorials, penalty weights, and the design
// matrix against dipy's shore_matrix and against closed forms.
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/shore/basis.hpp"
#include "core/error.hpp"
#include "core/shore/math.hpp"

namespace {

using taloqen::GradientTable;
using taloqen::ShoreBasis;
using taloqen::ShoreIndex;
namespace math = taloqen::math;
constexpr double kSqrtPi = 1.7724538509055160273;

// Checks the closed-form coefficient count against hand values, against the defining sum, and at
// the extremes of the argument range, then checks that constructor bounds, index order and stored
// parameters are preserved. For N = 2 the sum is 1 (order 0) + 1 (order 1) + 6 (order 2) = 8.
TEST(ShoreBasis, CoefficientCountsAndOrder) {
  // Pairs of radial order N and expected basis size K; each is checked both through the static
  // count and through a constructed basis.
  const std::pair<std::uint32_t, std::size_t> counts[] = {{0, 1}, {1, 2}, {2, 8}, {3, 14}, {4, 29}, {6, 72}, {8, 145}};
  for (auto [N, K] : counts) {
    EXPECT_EQ(ShoreBasis::coefficient_count(N), K) << "N=" << N;
    EXPECT_EQ(ShoreBasis(N, 700.0).size(), K) << "N=" << N;
  }
  // The closed form agrees with the defining sum, and saturates instead of wrapping.
  std::size_t sum = 0;
  // Every order up to 400 is compared, so the closed form must match the running sum at odd and
  // even N alike.
  for (std::uint32_t N = 0; N <= 400; ++N) {
    // Order N adds (N/2 + 1)(2(N/2) + 1) terms with integer division, so an odd order adds as many
    // as the even order below it: N = 4 and N = 5 each add 3·5 = 15.
    sum += (N / 2 + 1) * (2 * (N / 2) + 1);
    EXPECT_EQ(ShoreBasis::coefficient_count(N), sum) << "N=" << N;
  }
  // The argument is one below the largest 32-bit value, far beyond what the product can hold in a
  // size_t.
  EXPECT_EQ(ShoreBasis::coefficient_count(4294967294u), SIZE_MAX);
  // Every basis is bounded before anything is allocated, whoever builds it.
  EXPECT_EQ(ShoreBasis(taloqen::kMaxShoreRadialOrder, 700.0).size(), 413u);
  // One past the bound and the largest 32-bit value must both be rejected by the constructor.
  for (std::uint32_t N : {taloqen::kMaxShoreRadialOrder + 1, 4294967295u}) {
    try {
      ShoreBasis(N, 700.0);
      // ADD_FAILURE rather than FAIL so the loop still tries the second order after a missing
      // throw.
      ADD_FAILURE() << "N=" << N;
    } catch (const taloqen::TaloqenError& e) {
      // The message names the requested order verbatim, including the full 32-bit value.
      EXPECT_EQ(std::string(e.what()), "radial_order " + std::to_string(N) + " is too large (at most 12)");
    }
  }
  // Order 6 is enough to see every pattern in the index order: odd n, several even l per n, and
  // the full m range.
  const ShoreBasis b(6, 700.0);
  // Indices run by n, then over even l ≤ n, then m from −l to l; n = 1 has only l = 0, which is
  // why the count per order is the same for N and N + 1.
  const ShoreIndex first[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, -2}, {2, 2, -1}, {2, 2, 0}, {2, 2, 1}, {2, 2, 2}};
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(b.indices()[k], first[k]) << "k=" << k;
  // The last index has the largest n, l and m.
  EXPECT_EQ(b.indices().back(), (ShoreIndex{6, 6, 6}));
  EXPECT_EQ(b.radial_order(), 6u);
  EXPECT_EQ(b.zeta(), 700.0);
}

// For the two sampled indices the expected weights equal (n(n+1))² radially and (l(l+1))²
// angularly: n = 4 gives 20² = 400, l = 2 gives 6² = 36, and n = l = 6 gives 42² = 1764 for both.
TEST(ShoreBasis, RegularizationWeights) {
  const ShoreBasis b(6, 700.0);
  // Both weight vectors hold one entry per basis column, in the basis's index order.
  const auto reg = b.regularization();
  ASSERT_EQ(reg.radial.size(), 72u);
  ASSERT_EQ(reg.angular.size(), 72u);
  // Indices are found by value rather than by position, so the checks do not depend on where (4,
  // 2, 1) and (6, 6, −3) fall in the order.
  for (std::size_t k = 0; k < b.size(); ++k) {
    const ShoreIndex& ix = b.indices()[k];
    if (ix == ShoreIndex{4, 2, 1}) {
      EXPECT_EQ(reg.radial[k], 400.0);
      EXPECT_EQ(reg.angular[k], 36.0);
    }
    if (ix == ShoreIndex{6, 6, -3}) {
      EXPECT_EQ(reg.radial[k], 1764.0);
      EXPECT_EQ(reg.angular[k], 1764.0);
    }
  }
  // Column 0 is (0, 0, 0), which carries no penalty in either weight vector.
  EXPECT_EQ(reg.radial[0], 0.0);
  EXPECT_EQ(reg.angular[0], 0.0);
}

// Γ is checked at half-integers, on the negative axis and at integers, where Γ(n + 1) must match a
// factorial built by repeated multiplication.
TEST(ShoreMath, GammaAndFactorial) {
  // Γ(1/2) = √π and Γ(3/2) = √π/2 are known exactly.
  EXPECT_NEAR(math::gamma(0.5), kSqrtPi, 1e-15 * kSqrtPi);
  EXPECT_NEAR(math::gamma(1.5), kSqrtPi / 2, 1e-15 * kSqrtPi);
  // Γ(−1/2) = −2√π; the looser tolerance allows for the extra operations of the reflection branch.
  EXPECT_NEAR(math::gamma(-0.5), -2 * kSqrtPi, 1e-14 * kSqrtPi);  // reflection branch
  double f = 1.0;
  for (int n = 1; n <= 15; ++n) {
    f *= n;
    // A few ulps for small n; the g = 7 approximation stays within 1e-14 further out.
    const double tol = n <= 5 ? 8 * std::numeric_limits<double>::epsilon() : 1e-14;
    EXPECT_NEAR(math::gamma(n + 1.0), f, tol * f) << "n=" << n;
  }
  EXPECT_EQ(math::factorial(0), 1.0);
  // 20! is an integer whose odd part fits in 53 bits, so the double literal is exact and equality
  // is required.
  EXPECT_EQ(math::factorial(20), 2432902008176640000.0);
  // 21! is only required to match to a relative 1e-13.
  EXPECT_NEAR(math::factorial(21), 51090942171709440000.0, 1e-13 * 51090942171709440000.0);
}

// The channel check accepts exactly the basis size for the given order (72 at order 6), and the
// error text reports both the found and the expected count.
TEST(ShoreBasis, ChannelCheckMessage) {
  EXPECT_NO_THROW(taloqen::check_channels(72, 6));
  try {
    taloqen::check_channels(73, 6);
    FAIL();
  } catch (const taloqen::TaloqenError& e) {
    EXPECT_EQ(std::string(e.what()), "coefficients have 73 channels but a radial-order-6 SHORE basis has 72");
  }
}

// The degree-0 block is the single constant kShoreY00, independent of both angles.
TEST(ShoreBasis, SphericalHarmonicBlocks) {
  EXPECT_EQ(taloqen::brainsuite_sh_block(0, 1.0, 2.0), std::vector<double>{taloqen::kShoreY00});
  // Degree 2 at (φ, θ) in closed form, with the sign pattern cos for m < 0 and (−1)^(m+1) sin
  // for m > 0 on top of the Condon–Shortley phase.
  const double phi = 0.7, theta = 1.1, c = std::cos(theta), s = std::sin(theta);
  // Normalisations sqrt((2l+1)/(4π) · (l−m)!/(l+m)!) for l = 2: 1/3! = 1/6 for m = 1 and 1/4! =
  // 1/24 for m = 2.
  const double n21 = std::sqrt(5 / (4 * std::numbers::pi) / 6), n22 = std::sqrt(5 / (4 * std::numbers::pi) / 24);
  // Associated Legendre values at cos θ, with the Condon–Shortley sign in the m = 1 term.
  const double p21 = -3 * c * s, p22 = 3 * s * s;
  // Entries are ordered m = −2, −1, 0, 1, 2, so the block index is l + m.
  const std::vector<double> expect = {
      std::sqrt(2.0) * n22 * p22 * std::cos(2 * phi), std::sqrt(2.0) * n21 * p21 * std::cos(phi),
      std::sqrt(5 / (4 * std::numbers::pi)) * (3 * c * c - 1) / 2, std::sqrt(2.0) * n21 * p21 * std::sin(phi),
      -std::sqrt(2.0) * n22 * p22 * std::sin(2 * phi)};
  const std::vector<double> got = taloqen::brainsuite_sh_block(2, phi, theta);
  ASSERT_EQ(got.size(), 5u);
  // An absolute tolerance of 1e-15 works because every entry here is below 1 in magnitude.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(got[i], expect[i], 1e-15) << "i=" << i;
}

// Peer table: dipy 1.12 dipy.reconst.shore.shore_matrix(6, 700.0, gtab, tau=Δ − δ/3) with
// gtab = gradient_table(bvals, bvecs=kBvecs, b0_threshold=50), Δ = 0.0431, δ = 0.0106.
// Columns in dipy's order: for l = 0, 2, …, 6; for n = l … (6 + l)/2; for m = −l … l.
const double kBvals[8] = {0, 1000, 1000, 1000, 1000, 2500, 2500, 2500};
// Row 0 is the b = 0 volume with a zero direction; row 4 is the z axis; row 7, (0.6, 0, 0.8), is a
// unit vector in the x–z plane.
const taloqen::Vec3 kBvecs[8] = {
    {0.0, 0.0, 0.0},
    {0.018681436816318283, 0.742906754880426, 0.669134184952101},
    {-0.6442915638816851, -0.3762033705437209, -0.6658523895747738},
    {0.6054175337735679, -0.05957666161708024, 0.7936751421016629},
    {0.0, 0.0, 1.0},
    {-0.7620842566379824, 0.6462546051008533, -0.03978154308814695},
    {0.8604248818876323, -0.17270545711195887, -0.4794182388190954},
    {0.6, 0.0, 0.8},
};
// Eight rows, one per volume, by 50 columns: dipy's layout has 4 + 15 + 18 + 13 = 50 terms for l =
// 0, 2, 4, 6, fewer than the 72 of this basis.
const double kDipyShore[8][50] = {
    {0.0031139674274212195, 0.0038138156364145998, 0.004263975508337332, 0.0046056199356493488, 0, -0, 0, 0, 0, 0, -0, 0, 0, 0, 0, -0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0.0019711498005908819, 0.00094222695453203761, 9.8004822758023331e-06, -0.00063632973592242211, -0.00099432027330770517, -4.5069825682018896e-05, 0.00035722880045068671, -0.0017922967205181979, 5.0038809394937661e-05, -0.0013741259430965097, -6.22853806595714e-05, 0.00049368133738999652, -0.0024769095909087349, 6.9152392842709973e-05, -0.0014802558523795977, -6.7095959946188275e-05, 0.00053181056114505216, -0.0026682124270906811, 7.4493342277495402e-05, 0.00014442456206481934, 2.7856165291257754e-05, -0.00042350763659821126, -8.5344278246628119e-07, -0.00027479040000259373, -3.3938953102596574e-05, 2.1312869176992361e-05, 0.00036863028172844428, -1.4573135545203882e-05, 0.00028238434655109647, 5.4465424168367843e-05, -0.00082805809143815111, -1.6686834912286419e-06, -0.00053728054587017318, -6.635872013379353e-05, 4.1671725014287099e-05, 0.0007207598190819795, -2.8493943822976564e-05, -1.3233542928694411e-05, -5.234539103844871e-06, 6.9908229557386862e-05, 4.2688493178555276e-06, 1.3114273445044026e-05, 1.5390436908673451e-06, -2.9682469919628525e-06, 6.1203319918236776e-05, -6.5997108465530975e-07, 5.6491161301057484e-05, -7.0540778555920876e-06, -4.1421704142674556e-05, 2.0115161240403592e-06},
    {0.0019711498005908824, 0.00094222695453203816, 9.8004822758030853e-06, -0.00063632973592242146, 0.00049319757292469544, -0.0015467595020685842, 0.00034354894797565441, -0.00090315653769073038, 0.00087391161646252946, 0.00068158680680779893, -0.0021375832481550293, 0.00047477612074270636, -0.0012481399227530323, 0.0012077241673447662, 0.0007342288126868633, -0.0023026783890709511, 0.0005114452098297326, -0.0013445393666612656, 0.0013010021212057181, -7.6224019432461859e-05, 5.4720908119746557e-06, 0.00020704742213209767, -2.2595277916991903e-05, -0.00027520929734268796, -1.3193436306276765e-05, 0.00036687355594000143, -0.00037221414029365852, 0.00012624325544188718, -0.00014903607538220126, 1.0699238177465991e-05, 0.00040482692256751192, -4.4179138911749072e-05, -0.00053809958973614251, -2.5796303875509599e-05, 0.00071732500261623025, -0.00072776711441042497, 0.00024683557065896278, -1.3700725150915539e-05, 3.7206101561976408e-05, -3.6442977020869503e-05, 8.1758439162214902e-07, -7.2373895401800836e-06, 5.2743092721729044e-05, -1.7331253385878845e-06, 3.0796816794047282e-05, -1.2824148250610911e-05, -5.5612467318563474e-05, 6.0357353119968662e-05, -2.0282236917306313e-05, -4.0292837607166551e-07},
    {0.0019711498005908819, 0.00094222695453203761, 9.8004822758023331e-06, -0.00063632973592242211, 0.00065435932553221758, -0.0017324478011503238, 0.00092607247967835748, 0.00017048309746673182, -0.0001300449654314193, 0.00090430834959219822, -0.0023941998695268031, 0.0012798091859079915, 0.00023560341006543129, -0.00017971891508753492, 0.00097415213908494825, -0.0025791146629887988, 0.0013786545890404017, 0.00025380011806199539, -0.00019359941290545256, 6.0231192230664437e-05, -0.00023019910191617672, 0.0004452487059792748, -0.00034458420248873942, -0.00016167222816158069, 3.3909121036361005e-05, -8.8487090071444411e-05, 6.9766281391922007e-05, -2.492467946169535e-05, 0.00011776629692957711, -0.00045009395937841952, 0.00087056704962864412, -0.00067374401874898359, -0.00031610763330116833, 6.6300391353634787e-05, -0.0001730132932431413, 0.00013640966259822091, -4.8733672598068816e-05, 3.3503210051116252e-06, -1.6058555014048556e-05, 4.4039593385482192e-05, -7.199875594291155e-05, 5.359570087863578e-05, 2.6157094066844399e-05, -4.5190707921615039e-05, -2.5740125701238196e-06, -1.0651412451967438e-05, 2.1820612787666561e-05, -1.8224323778165293e-05, 8.5747371861334511e-06, -2.2361516776519213e-06},
    {0.0019711498005908819, 0.00094222695453203761, 9.8004822758023331e-06, -0.00063632973592242211, 0, -0, 0.002081621466019964, 0, 0, 0, -0, 0.0028767492094364955, 0, 0, 0, -0, 0.0030989334525632173, 0, 0, 0, 0, 0, 0, 0.00064359178245576316, 0, 0, 0, 0, 0, 0, 0, 0, 0.0012583749075372589, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.00011831386659087441, 0, 0, 0, 0, 0, 0},
    {0.00099272275735946391, -0.00063742261904134391, -0.00088968955755456267, -0.00044247517894919315, 0.00037026073485477552, -0.00013762437386812326, -0.0013042273468505147, 0.00011670676124286619, -0.0022357198459930097, 0.0002401862581529425, -8.9276232336629553e-05, -0.0008460456557556165, 7.5707083266788754e-05, -0.0014503001089163641, 2.6389149671019865e-05, -9.8087370831011007e-06, -9.2954632833467112e-05, 8.3179011440841548e-06, -0.00015934378151526014, -0.0014136383175339618, 8.6346922190183567e-05, -0.00018268917659817457, 0.00014512360582459832, 0.00074767873923618279, -0.00012306618035483156, 0.0011031194488631379, 0.00014430507035414561, -0.00048143364259566008, -0.0019370837000398135, 0.00011831966737785622, -0.00025033576253037366, 0.00019886032222459095, 0.0010245310138220223, -0.00016863542041458348, 0.0015115851608474464, 0.00019773869747938437, -0.0006597000450226135, -0.00029421697410757095, 7.9871450686703108e-05, 0.0004282356613004479, -5.1251487118537213e-05, 6.6824618219437024e-05, -8.0075937751736324e-05, -0.00028132362612051225, 6.7905147074061312e-05, -0.00040350248106297258, -8.5652728166793951e-05, 0.00014584144455626145, -3.144817211645845e-05, 0.00054847200031272754},
    {0.00099272275735946391, -0.00063742261904134391, -0.00088968955755456267, -0.00044247517894919315, 0.0016126761087158759, 0.0018725708316497153, -0.00040686093630356966, -0.00037586453886025585, -0.00067457425535414055, 0.0010461348009721816, 0.0012147271877389237, -0.0002639286229410364, -0.00024382141734968185, -0.00043759289329819908, 0.00011493833182304093, 0.00013346149697826413, -2.8997711970774749e-05, -2.6788542878851331e-05, -4.8078122557984204e-05, 0.00062394326114391992, 0.0011376166526163708, 0.00048992681097514946, -0.0009190241700519859, -0.00051817725226054848, 0.00018446757262244656, -0.00020493390576409716, -0.00076874752171363493, -0.00063268612374573917, 0.00085497846650052717, 0.0015588560718424961, 0.00067133808413455723, -0.0012593226412084364, -0.00071004916649142289, 0.00025277266729455865, -0.00028081732329782486, -0.0010534011955442833, -0.00086695865720957303, 0.00010656346638550001, 0.00029643042997963651, 0.00029397734274749944, -0.00010679825247884366, -0.00041754869291941819, -3.3429294538757758e-05, 0.0003082634387279829, 6.709965873581574e-06, 0.00017465850524969604, 7.2169207199663182e-05, -0.0002980966331954437, -0.000452101918057808, -0.00026505733305491998},
    {0.00099272275735946391, -0.00063742261904134391, -0.00088968955755456267, -0.00044247517894919315, 0.0008171151190628673, -0.0021789736508343134, 0.0012056130645385305, 0, 0, 0.00053005842762366816, -0.0014134891403297823, 0.00078207507167992873, 0, 0, 5.8237266730053617e-05, -0.00015529937794680972, 8.5926215259964872e-05, 0, 0, 0.00019415469265536797, -0.00073220319880427042, 0.0014187491377739235, -0.0011377368287059882, -0.00047201388698214428, 0, 0, 0, 0, 0.00026604675733820965, -0.0010033251532082133, 0.0019440869670409046, -0.0015590207470224519, -0.00064679231973604177, 0, 0, 0, 0, 2.9177127478758366e-05, -0.00013476337923232944, 0.0003615399164680125, -0.00058867933293581959, 0.00045486649776765273, 0.00017489314059714842, -0.00036477412041860852, 0, 0, 0, 0, 0, 0},
};

// Each direction component is multiplied by scale_dirs and is not renormalised, so the length of g
// reaches the design matrix; Δ and δ are the values given for the peer table.
GradientTable peer_table(double scale_dirs = 1.0) {
  std::vector<taloqen::Vec3> bvecs(std::begin(kBvecs), std::end(kBvecs));
  for (auto& g : bvecs)
    for (double& x : g) x *= scale_dirs;
  return GradientTable::make(std::vector<double>(std::begin(kBvals), std::end(kBvals)), bvecs, 0.0431, 0.0106);
}

// Each of this basis's columns whose (n, l) also occurs in dipy's layout must equal some dipy
// column in that block, up to sign, and no dipy column may be claimed twice; columns outside
// dipy's layout (22 of the 72) are skipped.
TEST(ShoreBasis, DesignMatrixMatchesDipyUpToSignPerColumn) {
  const ShoreBasis basis(6, 700.0);
  const Eigen::MatrixXd A = basis.design_matrix(peer_table());
  ASSERT_EQ(A.rows(), 8);
  ASSERT_EQ(A.cols(), 72);
  // dipy's column range of each (n, l) block.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> dipy_start;
  // Walks dipy's loop order and records where each (n, l) block of 2l + 1 columns starts.
  int col = 0;
  for (std::uint32_t l = 0; l <= 6; l += 2)
    for (std::uint32_t n = l; n <= (6 + l) / 2; ++n) {
      dipy_start[{n, l}] = col;
      col += 2 * static_cast<int>(l) + 1;
    }
  ASSERT_EQ(col, 50);
  int matched = 0;
  std::set<int> used;
  for (std::size_t k = 0; k < basis.size(); ++k) {
    const ShoreIndex& ix = basis.indices()[k];
    const auto it = dipy_start.find({ix.n, ix.l});
    if (it == dipy_start.end()) continue;
    // The column's largest magnitude sets the relative tolerance; a column of zeros would match
    // any all-zero dipy column, hence the assertion.
    const double scale = A.col(static_cast<Eigen::Index>(k)).cwiseAbs().maxCoeff();
    ASSERT_GT(scale, 0.0);
    int found = -1;
    // The search is limited to the 2l + 1 columns of the same (n, l) block, because m order and
    // sign conventions differ between the two bases; it stops at the first match.
    for (int j = it->second; j < it->second + 2 * static_cast<int>(ix.l) + 1 && found < 0; ++j) {
      for (double sign : {1.0, -1.0}) {
        double err = 0;
        for (int v = 0; v < 8; ++v) err = std::max(err, std::abs(A(v, static_cast<Eigen::Index>(k)) - sign * kDipyShore[v][j]));
        // Both signs are tried for each candidate; a match within 1e-10 of the column scale
        // counts.
        if (err <= 1e-10 * scale) found = j;
      }
    }
    EXPECT_GE(found, 0) << "no dipy column matches (" << ix.n << "," << ix.l << "," << ix.m << ")";
    if (found >= 0) {
      // The set keeps the match injective, so together with matched == 50 every dipy column is
      // matched exactly once.
      EXPECT_TRUE(used.insert(found).second) << "dipy column " << found << " matched twice";
      ++matched;
    }
  }
  EXPECT_EQ(matched, 50);
}

// Row 0 has b = 0, so only the isotropic (l = 0) terms survive, and each must equal Y00 times the
// Laguerre value at zero times the radial normalisation.
TEST(ShoreBasis, B0RowHoldsOnlyIsotropicLaguerreAtZero) {
  const double zeta = 700.0;
  const ShoreBasis basis(6, zeta);
  const Eigen::MatrixXd A = basis.design_matrix(peer_table());
  for (std::size_t k = 0; k < basis.size(); ++k) {
    const ShoreIndex& ix = basis.indices()[k];
    const double got = A(0, static_cast<Eigen::Index>(k));
    if (ix.l != 0) {
      EXPECT_EQ(got, 0.0) << "k=" << k;
      continue;
    }
    // L_n^{(1/2)}(0) = binom(n + 1/2, n); κ(n, 0) = sqrt(2 n! / (ζ^1.5 Γ(n + 3/2))).
    const double n = ix.n;
    // binom(n + 1/2, n) as a ratio of Γ functions; for n = 1 this is Γ(2.5)/Γ(1.5) = 1.5.
    const double laguerre0 = std::tgamma(n + 1.5) / (std::tgamma(1.5) * std::tgamma(n + 1));
    const double kappa = std::sqrt(2 * std::tgamma(n + 1) / (std::pow(zeta, 1.5) * std::tgamma(n + 1.5)));
    // The tolerance is relative to the computed entry.
    EXPECT_NEAR(got, taloqen::kShoreY00 * laguerre0 * kappa, 1e-13 * std::abs(got)) << "n=" << n;
  }
}

// Row 4 is the direction (0, 0, 1), where θ = 0 and every m ≠ 0 harmonic vanishes, so those
// entries must be exactly zero; of the zonal columns, only the n = l ones are required to be
// non-zero.
TEST(ShoreBasis, ZAxisDirectionHasNoNonzonalTerms) {
  const ShoreBasis basis(6, 700.0);
  const Eigen::MatrixXd A = basis.design_matrix(peer_table());
  for (std::size_t k = 0; k < basis.size(); ++k) {
    const ShoreIndex& ix = basis.indices()[k];
    if (ix.m != 0) {
      EXPECT_EQ(A(4, static_cast<Eigen::Index>(k)), 0.0) << "k=" << k;
    } else if (ix.n == ix.l) {
      EXPECT_NE(A(4, static_cast<Eigen::Index>(k)), 0.0) << "k=" << k;
    }
  }
}

TEST(ShoreBasis, DirectionLengthActsAsQScale) {
  // Directions are not normalised: r = q·|g|, so doubling g equals quadrupling b.
  const ShoreBasis basis(6, 700.0);
  // Doubling every direction component should reproduce the matrix of the original directions with
  // all b-values multiplied by 4.
  const Eigen::MatrixXd doubled = basis.design_matrix(peer_table(2.0));
  std::vector<double> b4(std::begin(kBvals), std::end(kBvals));
  for (double& b : b4) b *= 4;
  const GradientTable t4 = GradientTable::make(b4, std::vector<taloqen::Vec3>(std::begin(kBvecs), std::end(kBvecs)), 0.0431, 0.0106);
  const Eigen::MatrixXd quad_b = basis.design_matrix(t4);
  // Agreement is required to 1e-12 of the largest entry.
  EXPECT_LE((doubled - quad_b).cwiseAbs().maxCoeff(), 1e-12 * quad_b.cwiseAbs().maxCoeff());
  // The doubled table must also differ clearly from the unscaled one, so the previous equality is
  // not met trivially.
  EXPECT_GT((doubled - basis.design_matrix(peer_table())).cwiseAbs().maxCoeff(), 1e-3 * quad_b.cwiseAbs().maxCoeff());
}

}  // namespace
