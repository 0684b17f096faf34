// The structured Jacobian of the refinement against central differences of the model itself,
// column by column, for every parameter group and every extinction and absorption model; and the
// sequence-by-sequence normal equations against the products of that Jacobian.
#include "src/model/jacobian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "src/core/parallel.hpp"
#include "src/model/calc_counts.hpp"
#include "src/model/lsq.hpp"
#include "src/model/pars.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

// The last file's scale is held fixed, so five files give four refined scales.
constexpr int kFiles = 5;
// With one to six spots a sequence, 30 sequences give between 30 and 180 observations. That is
// more than the largest parameter set here: 4 scales, 1 twin ratio, 5 spline points, 3 efficiency
// and 2 absorption terms make 15 in the twinned case.
constexpr int kSequences = 30;

struct Case {
  std::string name;
  bool extinction = false;
  int exti_opt = 1;
  double exti_param = 0.0;  // scaled so that x = 1e-6 EXTI_PARAM I wav^2 is about 0.3 at I = 3000
  int abs_opt = 1;
  int data_mode = DATA_MODE_NORMAL;
  bool held_other_orders = false;  // every third spot holds an other order at 1/2 or 2/3 of its wavelength
  bool xray = false;  // the polarisation factor and the efficiency along X, the spots spread over X too
};

// Agreement of the Jacobian with central differences, relative to the column's largest entry.
constexpr double kTolerance = 1e-6;

void hold_other_orders(std::mt19937& rng);

// Spots spread over the files, wavelengths, angles and the detector height; twin components 1, 2
// and 12 in twinned mode; counts 20% off the model so that the residuals are far from zero.
void build_store(const Case& c, std::mt19937& rng, int sequences = kSequences) {
  G.NUMX = 4000;
  G.NUMY = 2000;
  G.IDATA_MODE = c.data_mode;
  G.opt.LPOLAR_CORR = c.xray;
  G.opt.POLAR_FRAC = 0.9;
  G.opt.IEFF_X_OPT = c.xray ? 2 : 0;
  G.opt.LFILE_CORR = G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = true;
  G.opt.LEXTI_CORR = c.extinction;
  G.opt.IWAV_OPT = 1;
  G.opt.NWAV = 6;
  G.opt.IEFF_OPT = 3;
  G.opt.IABS_OPT = c.abs_opt;
  G.opt.IEXTI_OPT = c.exti_opt;
  test::set_image_files(kFiles, 1);
  test::set_spectrum(0.5, 0.25, {1.0, 2.0, 3.5, 3.0, 2.2, 1.5, 1.0, 0.7});
  std::uniform_real_distribution<double> wav(G.opt.WAV_LO, G.opt.WAV_HI), tth(15.0, 165.0), y(60.0, 1900.0);
  std::uniform_real_distribution<double> x(60.0, 3900.0);
  std::uniform_real_distribution<double> off(0.8, 1.2), intensity(500.0, 5000.0);
  std::uniform_int_distribution<int> file(1, kFiles), members(1, 6), twin(0, 2);
  int spot = 0;
  G.NSEQ = 0;
  reserve_spots(6 * sequences);
  reserve_sequences(sequences);
  for (int s = 1; s <= sequences; ++s) {
    const int first = spot + 1;
    for (int m = members(rng); m > 0; --m) {
      ++spot;
      G.WAV[spot] = wav(rng);
      G.TTH[spot] = tth(rng);
      G.XY[spot] = {c.xray ? x(rng) : 1000.0, y(rng)};
      G.IFILE[spot] = file(rng);
      G.ITWIN[spot] = c.data_mode == DATA_MODE_TWINNED ? std::array{1, 2, 12}[twin(rng)] : 1;
    }
    test::add_sequence(first, spot);
  }
  PREPARE_FIXED_SPOT_FACTORS(spot);
  INIT_WAV_PARS();
  for (int j = 1; j <= G.opt.NWAV; ++j) G.WAV_SPLINE[j] = 1.0 + 0.1 * std::sin(0.9 * j);
  for (int f = 1; f <= kFiles; ++f) G.FILE_SCALE[f] = 0.8 + 0.1 * f;
  G.EFF_COEF = {0.0, 0.04, -0.03, 0.02, 0.05, -0.02};
  G.opt.UR_LIN = 0.3;
  G.opt.UR0 = c.abs_opt == 2 ? 1.07 * 0.3 : 0.1;
  G.TWIN_RATIO = 0.7;
  G.EXTI_PARAM = c.exti_param;
  for (int s = 1; s <= G.NSEQ; ++s) {
    const double truth = intensity(rng);
    for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
      double icalc = 0.0;
      double dcalc = 0.0;
      DERIV_COUNTS_SEQ(icalc, dcalc, truth, j);
      G.COUNTS[j] = icalc * off(rng);
      G.DCOUNTS[j] = std::sqrt(std::fabs(icalc)) + 1.0;
    }
  }
  if (c.held_other_orders) hold_other_orders(rng);
}

// Two-order spots: every third spot also holds the next order of its ray, 2f at half its
// wavelength or 3f at two thirds, at a fixed intensity, whose counts join its observed counts.
void hold_other_orders(std::mt19937& rng) {
  std::uniform_real_distribution<double> intensity(200.0, 2000.0);
  const int nspots = spots_in_sequences();
  for (int j = 3; j <= nspots; j += 3) {
    const double ratio = j % 2 == 0 ? 0.5 : 2.0 / 3.0;
    G.HELD_OTHER_ORDERS.push_back({j, ratio * G.WAV[j], intensity(rng)});
    G.COUNTS[j] += held_other_order_counts(G.HELD_OTHER_ORDERS.back());
  }
}

// Loads the observations, switches on the groups that can act on the data and returns the number
// of parameters. The twin ratio is left out for untwinned data and the extinction parameter
// without extinction, because their columns would be zero and the test demands a nonzero entry in
// each. Packing also sets the group ends by which a vector is later unpacked and named.
int select_every_group() {
  LOAD_LSQ_DATA(spots_in_sequences());
  G.LREFINE_FILE = G.LREFINE_WAV = G.LREFINE_EFF = G.LREFINE_ABS = true;
  G.LREFINE_TWIN = G.IDATA_MODE == DATA_MODE_TWINNED;
  G.LREFINE_EXTI = G.opt.LEXTI_CORR;
  std::vector<double> pars;
  return PACK_LSQ_PARS(pars);
}

// The packed vector counts from 1 with entry 0 unused; the copy drops that entry to give the
// solver's counting from 0.
std::vector<double> packed_parameters() {
  std::vector<double> pars;
  PACK_LSQ_PARS(pars);
  return {pars.begin() + 1, pars.end()};
}

// Evaluates the model through the solver's callback. This also writes x into the store, so the
// store stays at x after the call and whatever reads it next works at that point.
std::vector<double> model_at(const std::vector<double>& x, int nobs) {
  std::vector<double> f(static_cast<std::size_t>(nobs));
  int ifail = 0;
  NLSCON_FUNC(static_cast<int>(x.size()), nobs, 0, x.data(), f.data(), ifail);
  return f;
}

// Weighted Jacobian by central differences of the model, nobs x npars column-major.
std::vector<double> central_difference_jacobian(const std::vector<double>& x, int nobs) {
  const int npars = static_cast<int>(x.size());
  std::vector<double> jacobian(static_cast<std::size_t>(nobs) * npars);
  for (int k = 0; k < npars; ++k) {
    // The step is relative for large parameters and absolute for small ones: 5e-4 for an
    // extinction parameter of 50, 1e-5 for a scale of 0.9.
    const double h = 1e-5 * std::max(1.0, std::fabs(x[k]));
    std::vector<double> shifted = x;
    shifted[k] = x[k] + h;
    const std::vector<double> up = model_at(shifted, nobs);
    shifted[k] = x[k] - h;
    const std::vector<double> down = model_at(shifted, nobs);
    for (int i = 0; i < nobs; ++i) {
      // Both evaluations merge the sequences anew, so the difference includes the change of the
      // merged intensities with the parameter. ISIG counts from 1, hence i + 1.
      jacobian[static_cast<std::size_t>(k) * nobs + i] = (up[i] - down[i]) / (2.0 * h * G.ISIG[i + 1]);
    }
  }
  return jacobian;
}

// Each test below runs once for each of the ten models, on a store set up afresh.
class JacobianTest : public test::StoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(JacobianTest, EveryColumnAgreesWithCentralDifferences) {
  std::mt19937 rng(11);
  build_store(GetParam(), rng);
  const int npars = select_every_group();
  const int nobs = spots_in_sequences();
  const std::vector<double> x = packed_parameters();
  model_at(x, nobs);  // settles the merged intensities
  const std::vector<double> reference = central_difference_jacobian(x, nobs);
  // The differences leave the store at the last parameter minus its step. The structured Jacobian
  // takes no parameter vector, so the store has to be brought back to x first.
  model_at(x, nobs);
  std::vector<double> jacobian(reference.size());
  structured_jacobian(npars, nobs, jacobian.data());
  for (int k = 0; k < npars; ++k) {
    const auto column = [&](const std::vector<double>& j) { return j.begin() + static_cast<std::ptrdiff_t>(k) * nobs; };
    double largest = 0.0;
    for (int i = 0; i < nobs; ++i) largest = std::max(largest, std::fabs(column(reference)[i]));
    // A column of zeros on both sides would agree without testing anything.
    ASSERT_GT(largest, 0.0) << GET_PAR_NAME(k + 1);
    for (int i = 0; i < nobs; ++i) {
      ASSERT_NEAR(column(jacobian)[i], column(reference)[i], kTolerance * largest)
          << GET_PAR_NAME(k + 1) << " spot " << i + 1;
    }
  }
}

// The normal equations J^T J and the gradient J^T r against the products of the structured Jacobian.
void expect_products_of_the_jacobian(int npars, int nobs, const std::vector<double>& residuals,
                                     const std::vector<double>& normal, const std::vector<double>& gradient) {
  // Built from the current store, so the caller must not move the parameters after forming the
  // normal equations.
  std::vector<double> jacobian(static_cast<std::size_t>(nobs) * npars);
  structured_jacobian(npars, nobs, jacobian.data());
  const auto col = [&](int k) { return jacobian.data() + static_cast<std::ptrdiff_t>(k) * nobs; };
  for (int a = 0; a < npars; ++a) {
    double g = 0.0;
    for (int i = 0; i < nobs; ++i) g += col(a)[i] * residuals[i];
    EXPECT_NEAR(gradient[a], g, 1e-9 * (std::fabs(g) + 1.0)) << a;
    // The full square is compared, so both triangles have to be filled.
    for (int b = 0; b < npars; ++b) {
      double n = 0.0;
      for (int i = 0; i < nobs; ++i) n += col(a)[i] * col(b)[i];
      // The tolerance scales with the two diagonal elements, whose geometric mean bounds the
      // element between them. Index a * (npars + 1) is the diagonal: with 13 parameters and a = 2
      // it is 28 = 2 * 13 + 2.
      EXPECT_NEAR(normal[static_cast<std::size_t>(b) * npars + a], n, 1e-9 * std::sqrt(normal[a * (npars + 1)] * normal[b * (npars + 1)]))
          << a << "," << b;
    }
  }
}

// Model minus observation over esd; the sign fixes that of the gradient. The call also leaves the
// store evaluated at the packed parameters, which the normal equations need.
std::vector<double> weighted_residuals(int nobs) {
  const std::vector<double> f = model_at(packed_parameters(), nobs);
  std::vector<double> residuals(static_cast<std::size_t>(nobs));
  for (int i = 0; i < nobs; ++i) residuals[i] = (f[i] - G.IOBS[i + 1]) / G.ISIG[i + 1];
  return residuals;
}

TEST_P(JacobianTest, NormalEquationsAreTheProductsOfTheJacobian) {
  std::mt19937 rng(5);
  build_store(GetParam(), rng);
  const int npars = select_every_group();
  const int nobs = spots_in_sequences();
  const std::vector<double> residuals = weighted_residuals(nobs);
  std::vector<double> normal(static_cast<std::size_t>(npars) * npars), gradient(npars);
  structured_normal_equations(npars, nobs, residuals.data(), normal.data(), gradient.data());
  expect_products_of_the_jacobian(npars, nobs, residuals, normal, gradient);
}

INSTANTIATE_TEST_SUITE_P(
    Models, JacobianTest,
    ::testing::Values(Case{.name = "no_extinction"}, Case{.name = "abs_model_2", .abs_opt = 2},
                      Case{.name = "abs_model_3_twinned", .abs_opt = 3, .data_mode = DATA_MODE_TWINNED},
                      Case{.name = "exti_1", .extinction = true, .exti_opt = 1, .exti_param = 50.0},
                      Case{.name = "exti_2", .extinction = true, .exti_opt = 2, .exti_param = 50.0},
                      Case{.name = "exti_3", .extinction = true, .exti_opt = 3, .exti_param = 50.0},
                      Case{.name = "exti_4", .extinction = true, .exti_opt = 4, .exti_param = 50.0},
                      Case{.name = "exti_5", .extinction = true, .exti_opt = 5, .exti_param = 50.0},
                      Case{.name = "exti_6", .extinction = true, .exti_opt = 6, .exti_param = 50.0},
                      Case{.name = "exti_held_at_half", .extinction = true, .exti_opt = 3, .exti_param = -40.0},
                      Case{.name = "held_other_orders", .held_other_orders = true},
                      Case{.name = "held_other_orders_twinned_abs_3", .abs_opt = 3, .data_mode = DATA_MODE_TWINNED,
                           .held_other_orders = true},
                      Case{.name = "held_other_orders_exti_4", .extinction = true, .exti_opt = 4, .exti_param = 50.0,
                           .held_other_orders = true},
                      Case{.name = "xray_held_other_orders_exti_5", .extinction = true, .exti_opt = 5,
                           .exti_param = 50.0, .held_other_orders = true, .xray = true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A refinement of over a hundred thousand observations sums its normal equations in blocks of
// sequences on parallel threads: the same sums, to the bit, on one thread and on several.
class LargeRefinement : public test::StoreTest {};

TEST_F(LargeRefinement, NormalEquationsAreTheSameOnAnyNumberOfThreads) {
  std::mt19937 rng(3);
  build_store(Case{.name = "large", .extinction = true, .exti_opt = 3, .exti_param = 50.0}, rng, 40000);
  const int npars = select_every_group();
  const int nobs = spots_in_sequences();
  ASSERT_GT(nobs, 100000);
  const std::vector<double> residuals = weighted_residuals(nobs);
  std::vector<std::vector<double>> normals, gradients;
  const int threads_before = parallel_threads();
  for (const int threads : {1, 4, 3}) {
    set_parallel_threads(threads);
    std::vector<double> normal(static_cast<std::size_t>(npars) * npars), gradient(npars);
    structured_normal_equations(npars, nobs, residuals.data(), normal.data(), gradient.data());
    normals.push_back(normal);
    gradients.push_back(gradient);
  }
  set_parallel_threads(threads_before);
  EXPECT_TRUE(normals[1] == normals[0] && normals[2] == normals[0]);
  EXPECT_TRUE(gradients[1] == gradients[0] && gradients[2] == gradients[0]);
  expect_products_of_the_jacobian(npars, nobs, residuals, normals[0], gradients[0]);
}

}  // namespace
}  // namespace velno
