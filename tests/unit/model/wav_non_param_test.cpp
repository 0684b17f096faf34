#include "src/model/wav_non_param.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

// ---- An independent dense reference for the smoother.

using Dense = std::vector<std::vector<double>>;  // 1-based rows and columns

// The smoother matrix written out from its definition: pinned first two and last two rows, the
// penalised normal equations (e^2 times the fourth difference plus the identity) elsewhere.
Dense smoother_matrix(const std::vector<double>& w, int n, double gamma) {
  // Row and column 0 are allocated but unused, to keep the 1-based numbering of the store.
  Dense m(n + 1, std::vector<double>(n + 1, 0.0));
  const int stencil[] = {1, -4, 6, -4, 1};
  for (int i = 1; i <= n; ++i) {
    m[i][i] = 1.0;
    // The fourth difference needs two neighbours on each side, so the outer two rows at each end
    // stay plain identity rows. With n below 5 no other row is left.
    if (i <= 2 || i >= n - 1) continue;
    const double e2 = (w[i] * gamma) * (w[i] * gamma);
    // Adds to the 1 already on the diagonal. With w = 0.2 and gamma = 2, e2 is 0.16 and the row
    // reads 0.16, -0.64, 1.96, -0.64, 0.16.
    for (int k = 0; k < 5; ++k) m[i][i - 2 + k] += e2 * stencil[k];
  }
  return m;
}

// Gauss-Jordan inverse with partial pivoting.
Dense inverse(Dense a, int n) {
  // Row operations turn a into the identity and, repeated on inv, turn the identity into the
  // inverse. The matrix is taken by value because the elimination destroys it.
  Dense inv(n + 1, std::vector<double>(n + 1, 0.0));
  for (int i = 1; i <= n; ++i) inv[i][i] = 1.0;
  for (int c = 1; c <= n; ++c) {
    int p = c;
    for (int r = c + 1; r <= n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
    // Both matrices must swap the same rows, or inv would no longer record the operations done on
    // a.
    std::swap(a[c], a[p]);
    std::swap(inv[c], inv[p]);
    // Copied first, because the loop below overwrites a[c][c] with 1 and the later columns would
    // then be divided by 1. The factor f further down is copied for the same reason, as its
    // element becomes 0.
    const double pivot = a[c][c];
    for (int k = 1; k <= n; ++k) {
      a[c][k] /= pivot;
      inv[c][k] /= pivot;
    }
    for (int r = 1; r <= n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (int k = 1; k <= n; ++k) {
        a[r][k] -= f * a[c][k];
        inv[r][k] -= f * inv[c][k];
      }
    }
  }
  return inv;
}

std::vector<double> multiply(const Dense& a, const std::vector<double>& x, int n) {
  std::vector<double> y(n + 1, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) y[i] += a[i][j] * x[j];
  return y;
}

TEST_F(StoreTest, SmootherLeavesCubicsUnchangedForAnyGamma) {
  // The fourth difference of a polynomial of degree three vanishes, so the data are the solution.
  const int n = 12;
  std::vector<double> y(n + 1), w(n + 1);
  for (int i = 1; i <= n; ++i) {
    // The weights cycle through 0.15, 0.25 and 0.05, so the result cannot depend on equal weights.
    w[i] = 0.05 + 0.1 * (i % 3);
    y[i] = 2.0 - 0.3 * i;
  }
  std::vector<double> cubic(n + 1);
  for (int i = 1; i <= n; ++i) cubic[i] = 1.0 + 0.2 * i - 0.05 * i * i + 0.004 * i * i * i;
  for (const double gamma : {0.0, 1.0, 300.0, 1e5}) {
    for (const auto* data : {&y, &cubic}) {
      // The start value of -99 exposes a point that the smoother leaves unwritten.
      std::vector<double> z(n + 1, -99.0);
      CALC_TAUT_SMOOTH(z, nullptr, *data, w, n, gamma);
      // Rounding errors in the fourth difference grow with the penalty, so the tolerance grows
      // with gamma: 1e-9 without smoothing, about 1e-4 at gamma 1e5.
      for (int i = 1; i <= n; ++i) EXPECT_NEAR(z[i], (*data)[i], 1e-9 * (1 + gamma)) << gamma << " " << i;
    }
  }
}

// Up to four points, each row is a pinned one, so even a strong gamma has nothing to act on.
TEST_F(StoreTest, SmootherIsIdentityBelowFivePoints) {
  const std::vector<double> y = {0, 3.0, -1.0, 7.5, 2.0};
  const std::vector<double> w = {0, 1.0, 1.0, 1.0, 1.0};
  for (int n = 1; n <= 4; ++n) {
    std::vector<double> z(n + 1, 0.0);
    CALC_TAUT_SMOOTH(z, nullptr, y, w, n, 1000.0);
    for (int i = 1; i <= n; ++i) EXPECT_DOUBLE_EQ(z[i], y[i]) << n << " " << i;
  }
}

// Only points 3, 4 and 5 are free. At point 4, w * gamma is 1.8 and e2 is 3.24, so the penalty
// puts 19.44 on the diagonal beside the 1 from the data. That is why this value moves well away
// from its 5.0.
TEST_F(StoreTest, SmootherMatchesDenseSolveOnSevenPoints) {
  const int n = 7;
  const std::vector<double> y = {0, 1.0, 3.0, -2.0, 5.0, 0.5, 4.0, -1.0};
  const std::vector<double> w = {0, 0.1, 0.4, 0.2, 0.9, 0.3, 0.7, 0.5};
  const double gamma = 2.0;
  const std::vector<double> expected = multiply(inverse(smoother_matrix(w, n, gamma), n), y, n);
  std::vector<double> z(n + 1, 0.0);
  CALC_TAUT_SMOOTH(z, nullptr, y, w, n, gamma);
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(z[i], expected[i], 1e-12) << i;
  // The pinned rows reproduce the data; the inner ones are pulled towards a smooth curve.
  for (int i : {1, 2, 6, 7}) EXPECT_DOUBLE_EQ(z[i], y[i]);
  EXPECT_GT(std::abs(z[4] - y[4]), 0.5);
}

TEST_F(StoreTest, SmootherTraceIsInteriorDiagonalOfInverse) {
  const int n = 25;
  std::vector<double> y(n + 1), w(n + 1);
  for (int i = 1; i <= n; ++i) {
    y[i] = std::sin(0.7 * i);
    w[i] = 0.2 + 0.03 * i;
  }
  const double gamma = 1.5;
  const Dense inv = inverse(smoother_matrix(w, n, gamma), n);
  std::vector<double> z(n + 1, 0.0), h(n + 1, -7.0);
  CALC_TAUT_SMOOTH(z, &h, y, w, n, gamma);
  for (int i = 1; i <= n; ++i) {
    // The diagonal is delivered only without the first and last ten points, here for 11 to 15.
    // These margins match the ten extra grid points that the fit puts at each end. The other
    // entries must keep their start value.
    if (i >= 11 && i <= n - 10)
      EXPECT_NEAR(h[i], inv[i][i], 1e-12) << i;
    else
      EXPECT_EQ(h[i], -7.0) << i;
  }
}

// Asking for the diagonal lowers the size limit, so 5001 points stop with it while the plain
// smoother is tested at 10001. The output vectors are empty, so the size has to be checked before
// anything is written to them.
TEST_F(StoreTest, SmootherSizeLimits) {
  std::vector<double> z, h;
  const std::vector<double> big(10002, 1.0);
  EXPECT_STOP(CALC_TAUT_SMOOTH(z, nullptr, big, big, 10001, 1.0), "BUG(calc_taut_smooth): NDATA too large");
  EXPECT_STOP(CALC_TAUT_SMOOTH(z, &h, big, big, 5001, 1.0), "BUG(solve_5diag_eqn): NDATA too large");
}

// ---- The fit on a hand store.

// A flat nominal spectrum and a flat spline, so the wavelength factor is 1 (times the correction).
void flat_wavelength_model() {
  // The correction is active only with LWAV_CORR true and IWAV_OPT 2 together. The three spline
  // points lie at 0.8, 1.3 and 1.8, around the range 0.85 to 1.7 that most tests use.
  G.opt.LWAV_CORR = true;
  G.opt.IWAV_OPT = 2;
  G.opt.NWAV = 3;
  G.WAV_SPLINE_START = 0.8;
  G.WAV_SPLINE_STEP = 0.5;
  for (int i = 1; i <= 3; ++i) G.WAV_SPLINE[i] = 1.0;
  test::set_spectrum(0.5, 2.0, {1.0, 1.0});
}

// n spots evenly over lo..hi in one sequence, with ICALC 1000, ISIG 10 and IOBS = ICALC * ratio(wav).
template <class Ratio>
void fill_spots(int n, double lo, double hi, Ratio&& ratio) {
  // Needs n of at least 2 because the spacing divides by n - 1. Equal lo and hi are allowed and
  // put all spots at one wavelength. With ISIG far below ICALC, no spot is left out of the ratios.
  reserve_spots(n);
  for (int i = 1; i <= n; ++i) {
    const double wav = lo + (hi - lo) * (i - 1) / (n - 1);
    G.WAV[i] = wav;
    G.ICALC[i] = 1000.0;
    G.ISIG[i] = 10.0;
    G.IOBS[i] = 1000.0 * ratio(wav);
  }
  G.NSEQ = 1;
  G.SEQ_FIRST[1] = 1;
  G.SEQ_LAST[1] = n;
}

TEST_F(StoreTest, RatiosAreBinnedWithWeights) {
  // Bins of ratio q = 2 from 1 to 4: [1,2), [2,4), [4,8).
  struct Spot {
    double wav, icalc, isig, iobs;
  };
  const Spot spots[] = {
      {1.0, 100, 10, 110},  // rho 1.1, weight 100
      {1.5, 200, 10, 180},  // rho 0.9, weight 400
      {2.5, 100, 100, 50},  // ISIG >= ICALC: left out
      {3.0, 0, 1, 10},      // ICALC <= 0: left out
      {4.0, 50, 2, 60},     // rho 1.2, weight 625
  };
  for (int i = 1; i <= 5; ++i) {
    G.WAV[i] = spots[i - 1].wav;
    G.ICALC[i] = spots[i - 1].icalc;
    G.ISIG[i] = spots[i - 1].isig;
    G.IOBS[i] = spots[i - 1].iobs;
  }
  G.NSEQ = 1;
  G.SEQ_FIRST[1] = 1;
  G.SEQ_LAST[1] = 5;
  std::vector<double> r, sigma;
  double wmin = 0, q = 0;
  // The weight is (ICALC / ISIG) squared. Bin 1 merges to (110 + 360) / 500 = 0.94. The bin ratio
  // is (4 / 1)^(1 / 2) = 2, the exponent being one over the number of bins less one, so the
  // longest wavelength starts the last bin.
  MERGE_WAV_RATIOS(r, sigma, wmin, q, 3);
  EXPECT_DOUBLE_EQ(wmin, 1.0);
  EXPECT_NEAR(q, 2.0, 1e-12);
  EXPECT_NEAR(r[1], (100 * 1.1 + 400 * 0.9) / 500.0, 1e-12);
  EXPECT_NEAR(sigma[1], 1.0 / std::sqrt(500.0), 1e-12);
  // Both spots in bin 2 are left out, and an empty bin gets ratio 1 with sigma 0.1, which keeps
  // the grid without gaps for the smoother.
  EXPECT_DOUBLE_EQ(r[2], 1.0);
  EXPECT_DOUBLE_EQ(sigma[2], 0.1);
  EXPECT_NEAR(r[3], 1.2, 1e-12);
  EXPECT_NEAR(sigma[3], 0.04, 1e-12);
}

TEST_F(StoreTest, TableSpansTheExtendedGrid) {
  flat_wavelength_model();
  fill_spots(2000, 0.85, 1.7, [](double) { return 1.0; });
  double dof = -1;
  LOAD_WAV_NONPARAM(dof, 700, 300.0);
  // Ten extra grid points at each end of 700 geometric bins from 0.85 to 1.7.
  const double first = 0.85 * std::pow(2.0, -10.0 / 699.0), last = 0.85 * std::pow(2.0, 709.0 / 699.0);
  EXPECT_NEAR(G.WAVS_START, first, 1e-12);
  EXPECT_NEAR(G.WAVS_START, 0.842, 0.001);
  EXPECT_DOUBLE_EQ(G.WAVS_STEP, 0.001);
  // The extended grid runs from about 0.8416 to 1.7169, a span of 0.8753; steps of 0.001 make 875
  // intervals and so 876 points.
  EXPECT_EQ(G.NWAVS, 876);
  EXPECT_NEAR(G.WAVS_START + (G.NWAVS - 1) * G.WAVS_STEP, last, 0.001);
  // Ratios of exactly 1 need no correction.
  for (int j = 1; j <= G.NWAVS; ++j) ASSERT_NEAR(G.WAVS_CORR[j], 1.0, 1e-9) << j;
  EXPECT_GT(dof, 2.0);
  EXPECT_LT(dof, 700.0);
}

TEST_F(StoreTest, CorrectionFollowsASmoothRatio) {
  flat_wavelength_model();
  // One full sine period over the range with an amplitude of 0.1. The tolerance of 0.003 below is
  // thus 3 percent of the amplitude.
  const auto ratio = [](double wav) { return 1.0 + 0.1 * std::sin(2.0 * std::numbers::pi * (wav - 0.85) / 0.85); };
  fill_spots(20000, 0.85, 1.7, ratio);
  double dof = 0;
  LOAD_WAV_NONPARAM(dof, 700, 300.0);
  for (double wav = 0.86; wav < 1.69; wav += 0.01) EXPECT_NEAR(CALC_WAV_NONPARAM(wav), ratio(wav), 0.003) << wav;
}

TEST_F(StoreTest, DegreesOfFreedomRunFromAllBinsToFew) {
  flat_wavelength_model();
  fill_spots(3000, 0.85, 1.7, [](double wav) { return 1.0 + 0.05 * wav; });
  double loose = 0, stiff = 0;
  LOAD_WAV_NONPARAM(loose, 100, 1e-6);
  EXPECT_NEAR(loose, 100.0, 1e-3);  // no smoothing: every bin is its own parameter
  // Without this the second load would stop, because NWAVS is still set from the first.
  CLEAR_WAV_NONPARAM();
  LOAD_WAV_NONPARAM(stiff, 100, 1e4);
  EXPECT_LT(stiff, 10.0);
  EXPECT_GT(stiff, 0.0);
}

// The spots carry a ratio of 1.2, so a fit that ran by mistake would change the multiplier. A
// skipped fit must still reset dof to 0 and print nothing.
TEST_F(StoreTest, FitDoesNothingUnlessNonParametricModelIsOn) {
  fill_spots(100, 0.85, 1.7, [](double) { return 1.2; });
  const struct {
    bool lwav;
    int iwav;
  } cases[] = {{true, 1}, {false, 2}, {false, 1}};
  for (const auto& c : cases) {
    G.opt.LWAV_CORR = c.lwav;
    G.opt.IWAV_OPT = c.iwav;
    double dof = 99.0;
    FIT_WAV_NONPARAM(dof);
    EXPECT_EQ(dof, 0.0);
    EXPECT_EQ(G.NWAVS, 0);
    EXPECT_DOUBLE_EQ(CALC_WAV_NONPARAM(1.2), 1.0);
  }
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(screen_text(), "");
}

// Spectrum with a smooth bump that the flat model lacks.
double spectrum_bump(double wav) { return 1.0 + 0.2 * std::exp(-std::pow((wav - 1.2) / 0.1, 2)); }

// 5000 spots of one reflection whose counts follow spectrum_bump, with the flat wavelength model.
void one_reflection_under_a_spectrum_bump() {
  flat_wavelength_model();
  const int n = 5000;
  fill_spots(n, 0.85, 1.7, spectrum_bump);
  G.NFILES = 1;
  G.FILE_SCALE[1] = 1.0;
  for (int i = 1; i <= n; ++i) {
    G.IFILE[i] = 1;
    G.TTH[i] = 90.0;
    G.XY[i] = {100.0, G.NUMY / 2.0};
    // Puts the Lorentz factor into the observed intensity, so that the bump is what remains once
    // the model accounts for that factor. ISIG follows afterwards, as it is 1 percent of the final
    // IOBS.
    G.IOBS[i] *= CALC_LORENTZ(G.WAV[i], 90.0);
    G.ISIG[i] = G.IOBS[i] / 100.0;
  }
  // Comes after the loop because the factors are prepared from the spot data filled in there.
  PREPARE_FIXED_SPOT_FACTORS(n);
  G.COUNTS_SEQ[1] = 100.0;
}

TEST_F(StoreTest, FitLogsAndTabulatesTheRatioShape) {
  one_reflection_under_a_spectrum_bump();
  const auto bump = spectrum_bump;
  double dof = 0;
  FIT_WAV_NONPARAM(dof);
  ASSERT_GT(G.NWAVS, 0);
  // Compares shapes relative to 1.6, since a common scale can move between the merged counts and
  // the correction.
  for (double wav : {0.9, 1.1, 1.2, 1.25, 1.5})
    EXPECT_NEAR(CALC_WAV_NONPARAM(wav) / CALC_WAV_NONPARAM(1.6), bump(wav) / bump(1.6), 0.01) << wav;
  EXPECT_EQ(screen_text(), " Calculating non-parametric wavelength correction\n\n");
  const std::string log = log_text();
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // log begins with the heading.
  EXPECT_EQ(log.rfind("\n====== Non-parametric wavelength correction ======\n\nMerge statistics before correction:\n", 0), 0u);
  const std::string dof_line = "\nSmoothing algorithm for gamma = 300.0 used" + fmt_i(std::lround(dof), 4) +
                               " degrees of freedom\n\nMerge statistics after correction:\n";
  EXPECT_NE(log.find(dof_line), std::string::npos) << log;
}

// The stage smooths with the strength the user chose: its table and degrees of freedom are those
// of the smoother run with WAV_GAMMA itself, and a different strength gives different ones.
TEST_F(StoreTest, FitSmoothsWithTheChosenGamma) {
  one_reflection_under_a_spectrum_bump();
  // Repeats by hand what the stage does: drop the old table, merge the counts without a
  // correction, then smooth. Keeping the old table would stop the load.
  const auto direct_fit = [](double gamma) {
    CLEAR_WAV_NONPARAM();
    CALC_ALL_COUNTS_SEQ();
    double dof = 0;
    LOAD_WAV_NONPARAM(dof, G.opt.NWAV_NONPAR, gamma);
    return dof;
  };
  for (double gamma : {30.0, 300.0}) {
    G.opt.WAV_GAMMA = gamma;
    CLEAR_WAV_NONPARAM();
    double dof = 0;
    FIT_WAV_NONPARAM(dof);
    // A copy is needed because direct_fit writes its own table over G.WAVS_CORR. The next check
    // runs it, and the loop after that compares the two tables.
    const std::vector<double> table(G.WAVS_CORR.begin() + 1, G.WAVS_CORR.begin() + 1 + G.NWAVS);
    EXPECT_NEAR(direct_fit(gamma), dof, 1e-9 * dof) << gamma;
    ASSERT_EQ(static_cast<std::size_t>(G.NWAVS), table.size());
    for (int j = 1; j <= G.NWAVS; ++j) ASSERT_NEAR(G.WAVS_CORR[j], table[j - 1], 1e-12) << gamma << " " << j;
    EXPECT_GT(std::fabs(direct_fit(2.0 * gamma) - dof), 1.0) << gamma;
  }
}

// The ten extra points at each end count as well: 4981 bins make 5001 points, one more than 5000.
// Fewer than two bins cannot define a bin ratio. NWAVS must stay 0 after a stop, which also lets
// the next row start without clearing.
TEST_F(StoreTest, FitStopsOnBinCountsItCannotUse) {
  const struct {
    int bins;
    const char* message;
  } cases[] = {
      {4981, "BUG(solve_5diag_eqn): NDATA too large"},
      {1, "ERROR: NWAV_NONPAR must be at least 2"},
      {0, "ERROR: NWAV_NONPAR must be at least 2"},
      {-5, "ERROR: NWAV_NONPAR must be at least 2"},
  };
  flat_wavelength_model();
  fill_spots(500, 0.85, 1.7, [](double) { return 1.0; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bins);
    G.opt.NWAV_NONPAR = c.bins;
    double dof = 0;
    EXPECT_STOP(FIT_WAV_NONPARAM(dof), c.message);
    EXPECT_EQ(G.NWAVS, 0);
  }
}

TEST_F(StoreTest, FitStopsWhenTheTableWouldPassItsCapacity) {
  // Ten bins from 0.5 to 12 Angstrom: the extended grid spans some 400 Angstrom.
  flat_wavelength_model();
  // The bin ratio is 24^(1/9), about 1.42. Ten more steps beyond 12 reach about 410, which at a
  // step of 0.001 would take some 400,000 points.
  fill_spots(100, 0.5, 12.0, [](double) { return 1.0; });
  double dof = 0;
  EXPECT_STOP(LOAD_WAV_NONPARAM(dof, 10, 300.0), "ERROR: Non-parametric wavelength table > 10,000 points");
  EXPECT_EQ(G.NWAVS, 0);
}

// With all spots at 1.2 there is no range to divide into bins. This is treated as a warning, not a
// stop, and dof is set to 0.
TEST_F(StoreTest, FitWithoutAWavelengthRangeLeavesNoCorrection) {
  flat_wavelength_model();
  fill_spots(50, 1.2, 1.2, [](double) { return 1.1; });
  double dof = 99.0;
  LOAD_WAV_NONPARAM(dof, 700, 300.0);
  EXPECT_EQ(dof, 0.0);
  EXPECT_EQ(G.NWAVS, 0);
  EXPECT_EQ(log_text(), "WARNING: No wavelength range to fit; non-parametric correction not applied\n");
}

TEST_F(StoreTest, FitRefusesASecondTable) {
  flat_wavelength_model();
  fill_spots(500, 0.85, 1.7, [](double) { return 1.0; });
  // A nonzero count alone stands for an existing table; its contents do not matter here.
  G.NWAVS = 5;
  double dof = 0;
  EXPECT_STOP(LOAD_WAV_NONPARAM(dof, 700, 300.0), "BUG(load_wav_nonparam): NWAVS != 0");
}

// Without a table the multiplier is 1. The three points lie at 1.0, 1.5 and 2.0, so 1.25 is
// halfway between 1 and 2 and gives 1.5, and 1.75 gives 3. Beyond the end the last value, 4, is
// held instead of being extrapolated.
TEST_F(StoreTest, MultiplierInterpolatesTheTable) {
  EXPECT_DOUBLE_EQ(CALC_WAV_NONPARAM(1.3), 1.0);
  G.NWAVS = 3;
  G.WAVS_START = 1.0;
  G.WAVS_STEP = 0.5;
  G.WAVS_CORR[1] = 1.0;
  G.WAVS_CORR[2] = 2.0;
  G.WAVS_CORR[3] = 4.0;
  EXPECT_DOUBLE_EQ(CALC_WAV_NONPARAM(1.25), 1.5);
  EXPECT_DOUBLE_EQ(CALC_WAV_NONPARAM(1.75), 3.0);
  EXPECT_DOUBLE_EQ(CALC_WAV_NONPARAM(9.0), 4.0);
  CLEAR_WAV_NONPARAM();
  EXPECT_DOUBLE_EQ(CALC_WAV_NONPARAM(1.25), 1.0);
}

// Noiseless spots of 300 sequences of four, the counts I L(wav, 2theta) (wav - 0.5) of a spectrum
// rising linearly from 0.3 at 0.8 to 1.1 at 1.6 Angstrom: the derived spectrum is that line on
// its grid, scaled to a mean of 1.
TEST_F(StoreTest, NominalSpectrumDerivedFromTheDataFollowsTheTrueOne) {
  test::set_lorentz_only_model();
  G.NWAV_CALIB = 0;
  test::set_image_files(1, 1);
  test::SpotStoreBuilder store;
  for (int s = 0; s < 300; ++s) {
    const double intensity = 100.0 + 37.0 * (s % 11);
    for (int k = 0; k < 4; ++k) {
      const double wav = 0.8 + 0.8 * std::fmod(0.2371 * s + 0.25 * k, 1.0);
      const double tth = 40.0 + 10.0 * k;
      const double counts = intensity * CALC_LORENTZ(wav, tth) * (wav - 0.5);
      store.add_spot({.hkl = {s + 1, 0, 0}, .counts = counts, .esd = std::sqrt(counts), .wav = wav, .tth = tth});
    }
    store.close_sequence();
  }
  derive_nominal_spectrum();
  ASSERT_EQ(G.NWAV_CALIB, 6);  // 1200 spots: one point per 200
  double mean = 0.0;
  for (int k = 1; k <= G.NWAV_CALIB; ++k) mean += (G.WAV_CALIB_START + (k - 1) * G.WAV_CALIB_STEP - 0.5) / 6.0;
  for (int k = 1; k <= G.NWAV_CALIB; ++k) {
    const double wav = G.WAV_CALIB_START + (k - 1) * G.WAV_CALIB_STEP;
    EXPECT_NEAR(G.WAV_CALIB[k], (wav - 0.5) / mean, 3e-3) << wav;
  }
  EXPECT_NE(log_text().find("Nominal spectrum derived from the data:   6 points from"), std::string::npos);
}

}  // namespace
}  // namespace velno
