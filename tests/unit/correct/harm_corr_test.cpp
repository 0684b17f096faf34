#include "src/correct/harm_corr.hpp"

#include <cmath>
#include <initializer_list>
#include <utility>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/model/lsq.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

// The extinction factor of model 3 by hand: Q = 2x with x = 1e-6 EXTI_PARAM I wav^2, the counts
// reduced by 1 / sqrt(1 + Q).
double model3_extinction(double exti_param, double intensity, double wav) {
  return 1.0 / std::sqrt(1.0 + 2.0 * 1e-6 * exti_param * intensity * wav * wav);
}

using test::Spot;
using test::StoreTest;

constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// Only the Lorentz-type factor and a nominal spectrum R(wav) = 2.5 - wav act; every spot lies on the
// detector centre.  A spot of d-spacing d at wavelength wav has sin(theta) = wav / 2d, so its factor
// is wav^4 R(wav) / sin^2(theta) = 4 d^2 wav^2 R(wav), and an order on the same ray at r wav has
// 4 d^2 r^4 wav^2 R(r wav): the harmonic at wav/2 d^2 wav^2 R(wav/2) / 4.
class HarmTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test::switch_off_corrections();
    test::set_image_files(1, 1);
    test::set_spectrum(0.3, 1.7, {2.2, 0.5});
  }
  static double spectrum(double wav) { return 2.5 - wav; }
  static double main_factor(double d, double wav) { return 4.0 * d * d * wav * wav * spectrum(wav); }
  static double order_factor(double d, double wav, double ratio) {
    return 4.0 * d * d * std::pow(ratio, 4) * wav * wav * spectrum(ratio * wav);
  }
  static double harmonic_factor(double d, double wav) { return order_factor(d, wav, 0.5); }

  // One sequence of reflection hkl at d-spacing d: intensity i1 with a harmonic of intensity i2 at
  // `ratio` times each spot's wavelength, noise-free counts with counting esds.
  void add_sequence(const Hkl& hkl, double d, double i1, double i2, const std::vector<double>& wavs,
                    double ratio = 0.5) {
    add_spots(hkl, d, i1, i2, wavs, ratio);
    builder_.close_sequence();
  }
  // The same spots added to the open sequence.
  void add_spots(const Hkl& hkl, double d, double i1, double i2, const std::vector<double>& wavs,
                 double ratio = 0.5) {
    for (const double wav : wavs) {
      const double counts = i1 * main_factor(d, wav) + i2 * order_factor(d, wav, ratio);
      builder_.add_spot(Spot{hkl, 1, counts, std::sqrt(counts), wav, 2.0 * std::asin(wav / (2.0 * d)) * kDegPerRad});
    }
  }
  // Loads the working arrays and merges every sequence, as the correction pass leaves them.
  void load() {
    LOAD_LSQ_DATA(builder_.spot_count());
    CALC_ALL_COUNTS_SEQ();
  }
  // Four strong sequences at d = 1 Angstrom, the first two contaminated (the second, 200, by its
  // other order 300 at 2/3 of the wavelength); a single spot last.
  void add_contaminated_set() {
    add_sequence({1, 0, 0}, 1.0, 1e5, 5e4, kWavs);
    add_sequence({2, 0, 0}, 1.0, 8e4, 3e4, kWavs, 2.0 / 3.0);
    add_sequence({3, 0, 0}, 1.0, 6e4, 0.0, kWavs);
    add_sequence({4, 0, 0}, 1.0, 9e4, 0.0, kWavs);
    add_sequence({5, 0, 0}, 1.0, 7e4, 0.0, {1.2});
    load();
  }
  std::vector<double> working_copy(const std::vector<double>& v) const {
    return {v.begin() + 1, v.begin() + 1 + builder_.spot_count()};
  }

  // Every spot with the esd `esd`, and the sequences merged again with those weights.
  void set_esds(double esd) {
    for (int j = 1; j <= builder_.spot_count(); ++j) G.ISIG[j] = esd;
    CALC_ALL_COUNTS_SEQ();
  }

  const std::vector<double> kWavs = {0.8, 1.0, 1.2, 1.4, 1.6, 1.8};
  test::SpotStoreBuilder builder_;
};

TEST_F(HarmTest, HarmonicContributionIsTheModelAtHalfTheWavelength) {
  for (const double wav : {0.8, 1.3, 1.8}) add_sequence({1, 0, 0}, 1.0, 1.0, 0.0, {wav});
  load();
  for (int j = 1; j <= 3; ++j) {
    const double wav = G.WAV[j];
    EXPECT_NEAR(CALC_ICALC_WAV2(1000.0, j), 1000.0 * harmonic_factor(1.0, wav), 1e-9) << wav;
    EXPECT_EQ(G.WAV[j], wav);
    // The cached factors of the spot belong to its own wavelength again.
    double icalc = 0.0, dcalc = 0.0;
    DERIV_COUNTS_SEQ(icalc, dcalc, 1000.0, j);
    EXPECT_NEAR(icalc, 1000.0 * main_factor(1.0, wav), 1e-9) << wav;
  }
}

// A spot indexed h = g f (f primitive) holds the next order n f that the centring allows, n > g, at
// g / n of its wavelength: 2h at wav/2 only for g = 1, or when the centring forbids (g + 1) f.
TEST_F(HarmTest, OtherOrderComesFromThePrimitiveIndexAndTheCentring) {
  const struct {
    int icentre;
    Hkl hkl, other;
    double ratio;
  } cases[] = {
      {1, {1, 0, 0}, {2, 0, 0}, 0.5},        {1, {2, 0, 0}, {3, 0, 0}, 2.0 / 3.0},
      {1, {3, 0, 0}, {4, 0, 0}, 0.75},       {1, {2, -4, 6}, {3, -6, 9}, 2.0 / 3.0},
      {1, {0, 3, -3}, {0, 4, -4}, 0.75},     {1, {1, 2, 3}, {2, 4, 6}, 0.5},
      {5, {2, 0, 0}, {4, 0, 0}, 0.5},        {5, {1, 1, 0}, {2, 2, 0}, 0.5},
      {5, {2, 2, 0}, {3, 3, 0}, 2.0 / 3.0},  {4, {2, 0, 0}, {4, 0, 0}, 0.5},
      {6, {2, 2, 2}, {3, 3, 3}, 2.0 / 3.0},  {6, {2, 0, 0}, {4, 0, 0}, 0.5},
      {7, {1, 0, 1}, {2, 0, 2}, 0.5},        {7, {3, 0, 0}, {6, 0, 0}, 0.5},
  };
  for (const auto& c : cases) {
    G.ICENTRE = c.icentre;
    const OtherOrder other = other_order(c.hkl);
    EXPECT_EQ(other.hkl, c.other) << c.icentre << " " << c.hkl[0] << c.hkl[1] << c.hkl[2];
    EXPECT_DOUBLE_EQ(other.wav_ratio, c.ratio) << c.icentre << " " << c.hkl[0] << c.hkl[1] << c.hkl[2];
  }
}

// The orders of a spot's primitive reflection f inside the band 0.5..2.0 Angstrom: a spot of hkl
// = g f at wav lies on the ray of n f at g wav / n, so the band holds n from g wav / 2.0 up to g wav
// / 0.5, of those the ones the centring allows.
TEST_F(HarmTest, HarmonicRangeIsTheOrdersOfThePrimitiveReflectionInTheBand) {
  const struct {
    int icentre;
    Hkl hkl;
    double wav;
    int lowest, highest;
  } cases[] = {
      {1, {1, 2, 3}, 1.2, 1, 2},   // g = 1: 1.2 and 0.6; 3 f at 0.4 is below the band
      {1, {1, 2, 3}, 0.5, 1, 1},   // at the band's lower end nothing shorter fits
      {1, {2, 0, 0}, 0.9, 1, 3},   // g = 2: f at 1.8, 2f at 0.9, 3f at 0.6; 4f at 0.45 is out
      {1, {2, 0, 0}, 1.5, 2, 6},   // f at 3.0 is above the band; 6f at 0.5 just inside
      {1, {3, 3, 0}, 0.6, 1, 3},   // g = 3: f at 1.8, 2f at 0.9, 3f at 0.6
      {1, {0, 3, -3}, 1.0, 2, 6},  // f at 3.0 out, 2f at 1.5 in, up to 6f at 0.5
      {5, {2, 0, 0}, 0.9, 2, 2},   // I: odd multiples of 100 are absent, so only 200 at 0.9
      {5, {2, 0, 0}, 1.5, 2, 6},   // I: 200, 400 at 0.75, 600 at 0.5
      {6, {3, 3, 3}, 0.6, 1, 3},   // F: every multiple of 111 is allowed
      {7, {3, 0, 0}, 0.9, 3, 3},   // R obverse: of n 00 only n = 3, 6, ...; 600 at 0.45 is out
  };
  for (const auto& c : cases) {
    G.ICENTRE = c.icentre;
    const HarmonicRange range = harmonic_range(c.hkl, c.wav, 0.5, 2.0);
    EXPECT_EQ(range.lowest, c.lowest) << c.icentre << " " << c.hkl[0] << c.hkl[1] << c.hkl[2] << " at " << c.wav;
    EXPECT_EQ(range.highest, c.highest) << c.icentre << " " << c.hkl[0] << c.hkl[1] << c.hkl[2] << " at " << c.wav;
  }
}

// Spots of 200 (g = 2) and 300 (g = 3) at d = 1 and wav 1.2 hold 300 at 0.8 and 400 at 0.9
// Angstrom on the same ray (same two-theta, sin(theta) = 0.6): their counts are I times
// 0.8^4 R(0.8) / 0.36 = 0.4096 x 1.7 / 0.36 = 1.934222... and 0.9^4 R(0.9) / 0.36 = 0.6561 x 1.6 /
// 0.36 = 2.916; the spot keeps its wavelength and its own factor 1.2^4 x 1.3 / 0.36 = 7.488.
TEST_F(HarmTest, NonPrimitiveSpotsTakeTheirOtherOrderAtItsOwnWavelength) {
  const struct {
    Hkl hkl;
    double factor;
  } cases[] = {{{2, 0, 0}, 0.4096 * 1.7 / 0.36}, {{3, 0, 0}, 0.6561 * 1.6 / 0.36}};
  for (const auto& c : cases) add_sequence(c.hkl, 1.0, 1.0, 0.0, {1.2});
  load();
  for (int j = 1; j <= 2; ++j) {
    const HarmonicCounts other = harmonic_counts(1000.0, j);
    EXPECT_NEAR(other.counts, 1000.0 * cases[j - 1].factor, 1e-9) << j;
    EXPECT_NEAR(other.slope, cases[j - 1].factor, 1e-12) << j;
    EXPECT_EQ(G.WAV[j], 1.2);
    double icalc = 0.0, dcalc = 0.0;
    DERIV_COUNTS_SEQ(icalc, dcalc, 1000.0, j);
    EXPECT_NEAR(icalc, 1000.0 * 1.2 * 1.2 * 1.2 * 1.2 * 1.3 / 0.36, 1e-9) << j;
  }
}

TEST_F(HarmTest, SpotAtTheSpectrumFloorGetsNoHarmonic) {
  // R is 1 up to 1.3 Angstrom and falls to 0 at 2.3, where the spot lies; its wav/2 has R = 1.
  test::set_spectrum(0.3, 1.0, {1.0, 1.0, 0.0});
  add_sequence({1, 0, 0}, 2.0, 1.0, 0.0, {2.3, 1.0});
  load();
  EXPECT_EQ(CALC_ICALC_WAV2(1000.0, 1), 0.0);
  EXPECT_GT(CALC_ICALC_WAV2(1000.0, 2), 0.0);
}

TEST_F(HarmTest, FitRecoversTheHarmonicRatioAndLeavesTheDataAlone) {
  add_sequence({1, 0, 0}, 1.0, 5e4, 2e4, kWavs);
  load();
  const auto iobs = working_copy(G.IOBS);
  const auto icalc = working_copy(G.ICALC);
  const double iest = 5e4;
  const HarmFit fit = FIT_HARM_INTS(1, iest);
  EXPECT_NEAR(fit.alpha, 0.4, 0.4 * 0.01);
  EXPECT_EQ(working_copy(G.IOBS), iobs);
  for (int j = 1; j <= builder_.spot_count(); ++j) EXPECT_NEAR(G.ICALC[j], icalc[j - 1], 1e-6 * icalc[j - 1]);
  // Without extinction the correction and the refit are linear in alpha, so the chi-square is
  // ((alpha - 0.4) / esd)^2 exactly: zero at the truth, and its value at 0.8 fixes the esd.
  EXPECT_LT(FIT_HARM_FUNC(0.4, 1, iest), 1e-6);
  const double esd = 0.4 / std::sqrt(FIT_HARM_FUNC(0.8, 1, iest));
  EXPECT_NEAR(fit.alpha_esd, esd, 0.02 * esd);
  EXPECT_LT(fit.alpha_esd, fit.alpha);
}

TEST_F(HarmTest, FitWithExtinctionTakesTheHarmonicsExtinctionAtHalfTheWavelength) {
  // Model 3: Q = 2x with x = 1e-6 EXTI_PARAM I wav^2, so a spot's counts are I f / sqrt(1 + 2x),
  // the main reflection's at wav and its harmonic's at wav/2 with its own intensity.
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 3;
  G.EXTI_PARAM = 5.0;
  const double i1 = 5e4, i2 = 2e4, d = 1.0;
  const auto extinction = [](double intensity, double wav) { return model3_extinction(5.0, intensity, wav); };
  for (const double wav : kWavs) {
    const double counts = i1 * main_factor(d, wav) * extinction(i1, wav) +
                          i2 * harmonic_factor(d, wav) * extinction(i2, 0.5 * wav);
    builder_.add_spot(Spot{{1, 0, 0}, 1, counts, std::sqrt(counts), wav, 2.0 * std::asin(wav / (2.0 * d)) * kDegPerRad});
  }
  builder_.close_sequence();
  load();
  const auto iobs = working_copy(G.IOBS);
  const double iest = 5e4;
  EXPECT_LT(FIT_HARM_FUNC(0.4, 1, iest), 1e-6);
  EXPECT_GT(FIT_HARM_FUNC(0.5, 1, iest), 1.0);
  const HarmFit fit = FIT_HARM_INTS(1, iest);
  EXPECT_NEAR(fit.alpha, 0.4, 0.4 * 0.01);
  EXPECT_EQ(working_copy(G.IOBS), iobs);
}

TEST_F(HarmTest, FlatChiSquareGivesNoContamination) {
  // Every spot at the spectrum floor: no trial correction changes anything.
  test::set_spectrum(0.3, 1.0, {0.0, 0.0});
  add_sequence({1, 0, 0}, 2.0, 1e9, 0.0, {1.0, 1.5, 2.0});
  load();
  const HarmFit fit = FIT_HARM_INTS(1, 1000.0);
  EXPECT_EQ(fit.alpha, 0.0);
  EXPECT_EQ(fit.alpha_esd, -1.0);
}

// Two spots of d = 2 at wav 1 and 1.5 with esd 100 have the factors f = 24 and 36 and the harmonic
// factors h = 2 and 3.9375.  Noise-free counts with a harmonic alpha0 * Iest give, as the refit is
// linear, chi-square(alpha) = A (alpha - alpha0)^2 with
// A = Iest^2 w1 w2 (h1 f2 - h2 f1)^2 / (w1 f1^2 + w2 f2^2), w = 1 / 100^2, so that 1 / sqrt(A) is
// the true esd of alpha.  Worked by hand for each alpha0 = 10^x0: the coarse search picks 1, the
// passes keep it or move as listed, and the curvature is taken about the alpha at the start of the
// last pass (step s = 10^(1/256)), with the best value of that pass before it is replaced.
TEST_F(HarmTest, CurvatureIsTakenAboutTheBestBeforeTheLastReplacement) {
  constexpr double kIest = 1000.0;
  const double w = 1e-4;
  const double a = kIest * kIest * w * w * std::pow(2.0 * 36.0 - 3.9375 * 24.0, 2) / (w * (24.0 * 24.0 + 36.0 * 36.0));
  const double s = std::pow(10.0, 1.0 / 256.0);
  const struct {
    const char* what;
    double x0;
    double last_start, fitted;  // log10 of alpha at the start of the last pass and at the end
  } cases[] = {
      {"no pass moves", 0.0, 0.0, 0.0},
      {"the last pass moves up", 1.0 / 256.0, 0.0, 1.0 / 256.0},
      {"pass 7 moves down, the last one up", -1.0 / 256.0, -1.0 / 128.0, -1.0 / 256.0},
  };
  for (const auto& c : cases) {
    builder_ = test::SpotStoreBuilder();
    const double alpha0 = std::pow(10.0, c.x0);
    add_sequence({1, 0, 0}, 2.0, 1e4, alpha0 * kIest, {1.0, 1.5});
    load();
    set_esds(100.0);
    const HarmFit fit = FIT_HARM_INTS(1, kIest);
    const double start = std::pow(10.0, c.last_start), fitted = std::pow(10.0, c.fitted);
    const auto chi = [&](double alpha) { return a * (alpha - alpha0) * (alpha - alpha0); };
    const double curvature = 0.5 * (chi(start / s) + chi(start * s)) - chi(start);
    EXPECT_NEAR(fit.alpha, fitted, 1e-9) << c.what;
    EXPECT_NEAR(fit.alpha_esd, (s - 1.0) * fitted / std::sqrt(curvature), 1e-6) << c.what;
    EXPECT_NEAR(fit.alpha_esd * std::sqrt(a), 1.0, 0.02) << c.what;
  }
}

// The correction of a sequence with alpha 0.5 and Iest 1000 (a harmonic of 500) subtracts c = 1000
// and 1968.75 counts from the two spots of d = 2 (factors 24 and 36, esds 100).  The harmonic's
// relative error e = sqrt((esd / alpha)^2 + 0.1^2) is one error of both spots: each keeps its own
// esd and shares c e, the correction counts in the spot's esd with that share, and the merged
// intensity (S = 1e-4 (24^2 + 36^2) = 0.1872) drops by 1e-4 (24 x 1000 + 36 x 1968.75) / S = 9.4875 / S
// and has the variance 1/S + (9.4875 e / S)^2.
TEST_F(HarmTest, CorrectionSharesATenthOfTheHarmonicAsModelErrorAcrossTheSequence) {
  const struct {
    double alpha_esd;
    double share2;  // 1968.75^2 e^2
  } cases[] = {{0.0, 38759.765625}, {0.1, 193798.828125}, {0.15, 387597.65625}};
  for (const auto& c : cases) {
    builder_ = test::SpotStoreBuilder();
    add_sequence({1, 0, 0}, 2.0, 1e4, 0.0, {1.0, 1.5});
    load();
    set_esds(100.0);
    G.HARM_NCORR = 0;
    G.HARM_CORR_MAX = -1e-6;
    ASSERT_TRUE(HARMONIC_CORR_INTS(1, 1000.0, HarmFit{0.5, c.alpha_esd}, nullptr)) << c.alpha_esd;
    const double e = std::sqrt(std::pow(c.alpha_esd / 0.5, 2) + 0.01);
    EXPECT_NEAR(G.IOBS[1], G.COUNTS[1] - 1000.0, 1e-6) << c.alpha_esd;
    EXPECT_NEAR(G.IOBS[2], G.COUNTS[2] - 1968.75, 1e-6) << c.alpha_esd;
    EXPECT_EQ(G.ISIG[1], 100.0) << c.alpha_esd;
    EXPECT_EQ(G.ISIG[2], 100.0) << c.alpha_esd;
    EXPECT_NEAR(G.ISIG_SHARED[1], 1000.0 * e, 1e-9) << c.alpha_esd;
    EXPECT_NEAR(G.ISIG_SHARED[2] * G.ISIG_SHARED[2], c.share2, 1e-6) << c.alpha_esd;
    EXPECT_NEAR(G.HARM_CORR_MAX, 1968.75 / std::sqrt(1e4 + c.share2), 1e-12) << c.alpha_esd;
    EXPECT_EQ(G.HARM_NCORR, 2) << c.alpha_esd;
    const double s = 0.1872;
    EXPECT_NEAR(G.COUNTS_SEQ[1], 1e4 - 9.4875 / s, 1e-6) << c.alpha_esd;
    EXPECT_NEAR(CALC_DCOUNTS_SEQ(1), std::sqrt(1.0 / s + std::pow(9.4875 * e / s, 2)), 1e-9) << c.alpha_esd;
  }
}

// The limit on the alpha esd is HARM_CUTOFF_MULT (1 + 2 max(0, d - 1)): 3 times the multiplier at
// d = 2, twice at 1.5, once at 1 and below.
TEST_F(HarmTest, AlphaEsdLimitGrowsLinearlyAboveOneAngstrom) {
  const struct {
    double d, cutoff_mult, alpha_esd;
    bool corrected;
  } cases[] = {
      {2.0, 1.0, 2.99, true}, {2.0, 1.0, 3.01, false}, {2.0, 0.5, 1.49, true}, {2.0, 0.5, 1.51, false},
      {1.5, 1.0, 1.99, true}, {1.5, 1.0, 2.01, false}, {1.0, 1.0, 0.99, true}, {1.0, 1.0, 1.01, false},
      {0.8, 1.0, 0.99, true}, {0.8, 1.0, 1.01, false}, {0.5, 1.0, 0.99, true}, {0.5, 2.0, 1.99, true},
  };
  for (const auto& c : cases) {
    builder_ = test::SpotStoreBuilder();
    add_sequence({1, 0, 0}, c.d, 1e4, 0.0, {0.6, 0.7});
    load();
    G.opt.HARM_CUTOFF_MULT = c.cutoff_mult;
    const double counts = G.IOBS[1];
    EXPECT_EQ(HARMONIC_CORR_INTS(1, 1000.0, HarmFit{10.0, c.alpha_esd}, nullptr), c.corrected)
        << "d " << c.d << " mult " << c.cutoff_mult << " esd " << c.alpha_esd;
    EXPECT_EQ(G.IOBS[1] < counts, c.corrected) << "d " << c.d << " mult " << c.cutoff_mult << " esd " << c.alpha_esd;
  }
}

// Three clean sequences of 9e4, 8e4 and 7e4 make Imax = 7e4, so a sequence of d = 2 has
// Iest = 7e4 exp(-B) = 53801.7; its harmonic of 2e4 at wav 1 and 1.5 adds h / f = 1/12 and
// 0.109375 of 2e4 to the intensity of each spot.  Two spots fit alpha and are corrected back to
// their intensity of 1e4; one spot is never fitted and keeps its contaminated intensity.
TEST_F(HarmTest, SequenceOfOneSpotIsNeverFitted) {
  const struct {
    std::vector<double> wavs;
    double merged;
    const char* counts;
  } cases[] = {
      {{1.0}, 1e4 + 2e4 / 12.0, "    4 equivalence groups with insignificant contamination\n"
                                "    0 equivalence groups with alpha exceeding limit\n"
                                "    0 equivalence groups corrected using linear regression\n"},
      {{1.0, 1.5}, 1e4, "    3 equivalence groups with insignificant contamination\n"
                        "    0 equivalence groups with alpha exceeding limit\n"
                        "    1 equivalence groups corrected using linear regression\n"},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh store
    builder_ = test::SpotStoreBuilder();
    add_sequence({1, 0, 0}, 1.0, 9e4, 0.0, kWavs);
    add_sequence({2, 0, 0}, 1.0, 8e4, 0.0, kWavs);
    add_sequence({3, 0, 0}, 1.0, 7e4, 0.0, kWavs);
    add_sequence({1, 2, 3}, 2.0, 1e4, 2e4, c.wavs);
    load();
    log_.str("");
    HARMONIC_CORR();
    EXPECT_NEAR(G.COUNTS_SEQ[4], c.merged, 2e4 * 0.11 * 0.01) << c.wavs.size();
    EXPECT_NE(log_text().find(c.counts), std::string::npos) << log_text();
  }
}

TEST_F(HarmTest, DistributionTableAndImaxOfTheStrongSequences) {
  add_contaminated_set();
  const IntensityDistribution dist = CALC_Q_DISTRIB();
  EXPECT_EQ(dist.nstrong, 5);
  EXPECT_DOUBLE_EQ(dist.b, 0.2631906816);
  // Merged intensities, largest first: the first sequence (1e5 plus its harmonic), 9e4, the second
  // sequence (8e4 plus a harmonic share below 1e4), 7e4, 6e4.
  ASSERT_GT(G.COUNTS_SEQ[2], 8e4);
  ASSERT_LT(G.COUNTS_SEQ[2], 9e4);
  EXPECT_EQ(dist.imax, G.COUNTS_SEQ[2]);
  EXPECT_NE(log_text().find("Assumed intensity distribution versus d-spacing\n"
                            "       4.00  2.83  2.00  1.41  1.00  0.71  0.50  0.35  0.25\n"
                            "        984   968   936   877   769   591   349   122    15\n"),
            std::string::npos)
      << log_text();
}

TEST_F(HarmTest, StageCorrectsTheContaminatedSequencesOnly) {
  add_contaminated_set();
  G.ISIG[3] = -G.ISIG[3];  // an excluded spot of the first sequence
  const auto clean_counts = std::vector<double>{G.COUNTS_SEQ[3], G.COUNTS_SEQ[4]};
  HARMONIC_CORR();

  EXPECT_NEAR(G.COUNTS_SEQ[1], 1e5, 1e5 * 2e-3);
  EXPECT_NEAR(G.COUNTS_SEQ[2], 8e4, 8e4 * 2e-3);
  EXPECT_NEAR(G.COUNTS_SEQ[3], clean_counts[0], 1e-6 * clean_counts[0]);
  EXPECT_NEAR(G.COUNTS_SEQ[4], clean_counts[1], 1e-6 * clean_counts[1]);
  EXPECT_LT(G.ISIG[3], 0.0);
  // Every included spot of the two contaminated sequences is corrected by many esds; the added
  // 10% model error keeps a correction below 10 of its new esds.
  EXPECT_EQ(G.HARM_NCORR, 11);
  EXPECT_GT(G.HARM_CORR_MAX, 1.0);
  EXPECT_LT(G.HARM_CORR_MAX, 10.0);

  const std::string log = log_text();
  EXPECT_NE(log.find("\n====== Correction for harmonic (wav/2) contribution ======\n\n"), std::string::npos);
  EXPECT_NE(log.find("Alpha esd limit set by HARM_CUTOFF_MULT=  1.00\n"
                     "Limit increase linearly for d-space > 1\n"
                     "   Alpha is the ratio of harmonic intensity to max. intensity estimate\n\n"
                     "    3 equivalence groups with insignificant contamination\n"
                     "    0 equivalence groups with alpha exceeding limit\n"
                     "    2 equivalence groups corrected using linear regression\n"
                     "    11 hkls corrected by > 1 esd   Max. correction ="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nMerge statistics after harmonic correction:\n  R ="), std::string::npos);
  EXPECT_NE(screen_text().find("\n Merge statistics after harmonic (wav/2) correction:\n   R ="), std::string::npos);
  // The harmonic reflections 200 and 300 with ten times their fitted intensities, 5e4 and 3e4.
  for (const auto& [hkl, intensity] : {std::pair{"   2   0   0", 5e5}, std::pair{"   3   0   0", 3e5}}) {
    const std::size_t at = log.find(std::string("\n") + hkl);
    ASSERT_NE(at, std::string::npos) << hkl;
    double value = 0.0;
    ASSERT_TRUE(read_fixed_field(log.substr(at + 1, 28), 13, 8, 1, value));
    EXPECT_NEAR(value, intensity, intensity * 0.01) << hkl;
  }
}

TEST_F(HarmTest, CorrectionAboveTheLimitIsRejected) {
  add_contaminated_set();
  G.opt.HARM_CUTOFF_MULT = 1e-6;
  const auto iobs = working_copy(G.IOBS);
  const auto isig = working_copy(G.ISIG);
  HARMONIC_CORR();
  EXPECT_EQ(working_copy(G.IOBS), iobs);
  EXPECT_EQ(working_copy(G.ISIG), isig);
  EXPECT_EQ(G.HARM_NCORR, 0);
  EXPECT_EQ(G.HARM_CORR_MAX, -1e-6);
  const std::string log = log_text();
  EXPECT_NE(log.find("    2 equivalence groups with alpha exceeding limit\n"
                     "    0 equivalence groups corrected using linear regression\n\n"
                     "No significant harmonic contamination detected, suggest disabling correction\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Merge statistics after harmonic"), std::string::npos);
}

TEST_F(HarmTest, FewerThanThreeStrongSequencesLeaveTheDataUnchanged) {
  add_sequence({1, 0, 0}, 1.0, 1e5, 5e4, kWavs);
  add_sequence({2, 0, 0}, 1.0, 8e4, 3e4, kWavs);
  add_sequence({3, 0, 0}, 1.0, 1e-3, 0.0, kWavs);  // weak: below 10 esd
  load();
  const auto iobs = working_copy(G.IOBS);
  const auto isig = working_copy(G.ISIG);
  const double merged = G.COUNTS_SEQ[1];
  HARMONIC_CORR();
  EXPECT_EQ(working_copy(G.IOBS), iobs);
  EXPECT_EQ(working_copy(G.ISIG), isig);
  EXPECT_EQ(G.COUNTS_SEQ[1], merged);
  EXPECT_EQ(G.HARM_NCORR, 0);
  EXPECT_NE(log_text().find("\nWARNING: Fewer than 3 strong equivalence groups (I > 10 sig), harmonic correction "
                            "not possible\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("equivalence groups corrected"), std::string::npos);
}

TEST_F(HarmTest, VerboseListingShowsEachSpotOfACorrectedSequence) {
  test::TempDir dir;
  G.opt.IVERBOSE = 1;
  add_contaminated_set();
  const double old_merged = G.COUNTS_SEQ[1];
  const double first_counts = G.IOBS[1], first_esd = G.ISIG[1];
  HARMONIC_CORR();
  const std::vector<std::string> lines = test::read_lines(dir.path() / "velno_har.lis");
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "   H   K   L    wav    Ints (   Old,          New,         Wav/2 )");
  EXPECT_EQ(lines[1], "");
  // Old = counts / factor of the spot at the merged intensity.
  const double f = main_factor(1.0, 0.8);
  EXPECT_EQ(lines[2].substr(0, 38), "   1   0   0   0.800   " + fmt_f(first_counts / f, 8, 1) + "(" +
                                        fmt_f(first_esd / f, 5, 1) + ")");
  // New + Wav/2 = Old on every spot line; the true intensity is 1e5.
  for (int line = 2; line < 8; ++line) {
    double old_value = 0, new_value = 0, harmonic = 0;
    ASSERT_TRUE(read_fixed_field(lines[line], 24, 8, 1, old_value));
    ASSERT_TRUE(read_fixed_field(lines[line], 39, 8, 1, new_value));
    ASSERT_TRUE(read_fixed_field(lines[line], 54, 8, 1, harmonic));
    EXPECT_NEAR(new_value + harmonic, old_value, 0.11) << lines[line];
    EXPECT_NEAR(new_value, 1e5, 150.0) << lines[line];
  }
  EXPECT_EQ(lines[8].substr(0, 19), "    Refined alpha =");
  EXPECT_EQ(lines[8].substr(32), ")  for harmonic d-spacing =  0.50");
  EXPECT_EQ(lines[9].substr(0, 26), "    Merged results" + fmt_f(old_merged, 8, 1));
  EXPECT_NE(log_text().find("\n\nDetails of corrections written to \"velno_har.lis\"\n"), std::string::npos);
}

TEST_F(HarmTest, HarmonicReflectionLineCarriesTheExtinctionError) {
  // Model 3 extinction, Q = 2e-6 * EXTI_PARAM * I * wav^2 at the harmonic's wavelength: with
  // I = 500 and wav/2 = 0.5, Q = 0.25; esd = sqrt(50^2 + ((1 - 1/sqrt(1.25)) * 0.2 * 500)^2) = 51.10.
  add_sequence({1, 2, 3}, 2.0, 1.0, 0.0, {1.0, 0.8});
  load();
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 3;
  G.EXTI_PARAM = 1000.0;
  G.opt.ITYPE = 12;
  G.opt.IFRIEDEL = 0;
  OUTPUT_HARM_COUNTS(1, 1000.0, HarmFit{0.5, 0.05});
  EXPECT_NE(log_text().find("\n   2   4   6  5000.0   511.0\n"), std::string::npos) << log_text();
}

// ---- Deconvolution with the measured 2h.

// The fixture's factors: a spot of d = 2 at wav 1.0 and 1.5 has f = 24 and 36 and the wav/2 factors
// h = 2 and 3.9375; at d = 1 and wav 1.0, 1.4: f = 6 and 8.624, h = 0.5 and 0.81; at d = 0.5 and wav
// 0.6, 0.8: f = 0.684 and 1.088.  Every spot has the esd 100 (w = 1e-4).
class DeconvolutionTest : public HarmTest {
 protected:
  void SetUp() override {
    HarmTest::SetUp();
    G.opt.IHARM_OPT = HARM_METHOD_DECONVOLVE;
    G.HARM_NCORR = 0;
    G.HARM_CORR_MAX = -1e-6;
  }
  // Loads the store with esds of 100 and marks the given spots as carrying two orders.
  void load_with_two_order_spots(std::initializer_list<int> spots) {
    load();
    set_esds(100.0);
    for (const int j : spots) G.IMULT[j] = 2;
  }
  // Esd of a merged intensity from spots of factors f and esds s.
  static double merged_esd(std::initializer_list<std::pair<double, double>> spots) {
    double sum = 0.0;
    for (const auto& [f, s] : spots) sum += f * f / (s * s);
    return 1.0 / std::sqrt(sum);
  }
};

// Sequence 1 is 2h = (2,0,0), I = 800, measured on its own; sequence 2 is h = (1,0,0), I = 1e4, whose
// spot 3 at wav 1.0 also carries 800 x 2 = 1600 counts of 2h.
TEST_F(DeconvolutionTest, TwoOrderSpotLosesTheMeasured2hAndGainsItsVariance) {
  add_sequence({2, 0, 0}, 1.0, 800.0, 0.0, {1.0, 1.4});
  add_spots({1, 0, 0}, 2.0, 1e4, 800.0, {1.0});
  add_sequence({1, 0, 0}, 2.0, 1e4, 0.0, {1.5});
  load_with_two_order_spots({3});
  const auto iobs = working_copy(G.IOBS);
  const auto isig = working_copy(G.ISIG);
  const double i2h = G.COUNTS_SEQ[1];
  const DeconvolutionCounts counts = DECONVOLVE_HARMONICS(nullptr);
  const double esd_2h = merged_esd({{6.0, 100.0}, {8.624, 100.0}});
  EXPECT_EQ(counts.measured_2h, 1);
  EXPECT_EQ(counts.spots, 1);
  EXPECT_NEAR(G.IOBS[3], 24e4, 1e-6);
  EXPECT_EQ(G.ISIG[3], 100.0);
  EXPECT_NEAR(G.ISIG_SHARED[3], 2.0 * esd_2h, 1e-9);
  EXPECT_NEAR(G.COUNTS_SEQ[2], 1e4, 1e-6);
  // The merged esd of h: spots of factors 24 and 36 (S = 0.1872) and the error of I(2h) in full,
  // through the 24 x 2 esd_2h / 100^2 it moves the weighted sum by.
  EXPECT_NEAR(CALC_DCOUNTS_SEQ(2), std::sqrt(1.0 / 0.1872 + std::pow(1e-4 * 24.0 * 2.0 * esd_2h / 0.1872, 2)), 1e-9);
  // The group without a two-order spot and the one-order spot are not touched.
  EXPECT_EQ(G.COUNTS_SEQ[1], i2h);
  for (const int j : {1, 2, 4}) {
    EXPECT_EQ(G.IOBS[j], iobs[j - 1]) << j;
    EXPECT_EQ(G.ISIG[j], isig[j - 1]) << j;
  }
  EXPECT_EQ(G.HARM_NCORR, 1);
  EXPECT_NEAR(G.HARM_CORR_MAX, 1600.0 / std::hypot(100.0, 2.0 * esd_2h), 1e-9);
}

// The chain 3f-2f-f of the primitive f = (1,0,0), given in the order f, 2f, 3f: 3f, I = 500 at
// d = 2/3, is clean (factors 4 (4/9) wav^2 R(wav) at wav 0.6 and 0.8: 1.216 and 1.934222...); the
// other order of 2f (g = 2) is 3f at 2/3 of the wavelength, so its spot at wav 1.0 carries
// 500 (64/81) R(2/3) = 500 x 1.448560 counts of 3f; f, I = 1e4, carries 1600 counts of 2f at wav/2.
// Only 2f corrected first gives f its true intensity.
TEST_F(DeconvolutionTest, ChainIsCorrectedFromTheShortestSpacingUp) {
  add_spots({1, 0, 0}, 2.0, 1e4, 800.0, {1.0});
  add_sequence({1, 0, 0}, 2.0, 1e4, 0.0, {1.5});
  add_spots({2, 0, 0}, 1.0, 800.0, 500.0, {1.0}, 2.0 / 3.0);
  add_sequence({2, 0, 0}, 1.0, 800.0, 0.0, {1.4});
  add_sequence({3, 0, 0}, 2.0 / 3.0, 500.0, 0.0, {0.6, 0.8});
  load_with_two_order_spots({1, 3});
  const DeconvolutionCounts counts = DECONVOLVE_HARMONICS(nullptr);
  EXPECT_EQ(counts.measured_2h, 2);
  EXPECT_EQ(counts.spots, 2);
  EXPECT_NEAR(G.COUNTS_SEQ[3], 500.0, 1e-9);
  EXPECT_NEAR(G.COUNTS_SEQ[2], 800.0, 1e-9);
  EXPECT_NEAR(G.COUNTS_SEQ[1], 1e4, 1e-6);
  const double part_3f = 64.0 / 81.0 * (2.5 - 2.0 / 3.0);
  EXPECT_NEAR(G.IOBS[3], G.COUNTS[3] - 500.0 * part_3f, 1e-6);
  const double esd_3f = merged_esd({{1.216, 100.0}, {0.64 * 1.7 * 16.0 / 9.0, 100.0}});
  EXPECT_NEAR(G.ISIG_SHARED[3], part_3f * esd_3f, 1e-9);
  // 2f: factors 6 and 8.624, S = 1e-4 (6^2 + 8.624^2), with the error of 3f shared through spot 3.
  const double s_2f = 1e-4 * (36.0 + 8.624 * 8.624);
  const double esd_2f = std::sqrt(1.0 / s_2f + std::pow(1e-4 * 6.0 * G.ISIG_SHARED[3] / s_2f, 2));
  EXPECT_NEAR(CALC_DCOUNTS_SEQ(2), esd_2f, 1e-9);
  EXPECT_NEAR(G.ISIG_SHARED[1], 2.0 * esd_2f, 1e-9);
}

// Without a 2h group, I(h) and I(2h) come from the two-order spots of d = 2 at wav 1.0 and 1.5
// (I = 1e4 and 500): with w = 1e-4 the normal matrix is N11 = 0.1872, N12 = 0.018975,
// N22 = 0.001950390625, det = 5.0625e-6, so esd I(h) = sqrt(N22 / det) and esd I(2h) = sqrt(N11 / det).
TEST_F(DeconvolutionTest, WithoutA2hGroupBothIntensitiesAreSolvedTogether) {
  add_sequence({1, 0, 0}, 2.0, 1e4, 500.0, {1.0, 1.5});
  load_with_two_order_spots({1, 2});
  const JointHarmonic joint = solve_joint_harmonic(1);
  ASSERT_TRUE(joint.separable);
  EXPECT_NEAR(joint.intensity, 1e4, 1e-6);
  EXPECT_NEAR(joint.harmonic, 500.0, 1e-6);
  EXPECT_NEAR(joint.esd, std::sqrt(0.001950390625 / 5.0625e-6), 1e-9);
  EXPECT_NEAR(joint.harmonic_esd, std::sqrt(0.1872 / 5.0625e-6), 1e-9);
  const DeconvolutionCounts counts = DECONVOLVE_HARMONICS(nullptr);
  EXPECT_EQ(counts.joint, 1);
  EXPECT_EQ(counts.insignificant, 1);  // 500 is below 3 x 192.3
  EXPECT_NEAR(G.IOBS[1], G.COUNTS[1] - 1000.0, 1e-6);
  EXPECT_NEAR(G.IOBS[2], G.COUNTS[2] - 1968.75, 1e-6);
  EXPECT_EQ(G.ISIG[2], 100.0);
  EXPECT_NEAR(G.ISIG_SHARED[2], 3.9375 * joint.harmonic_esd, 1e-9);
  // The merged intensity and its esd are the joint solution's.
  EXPECT_NEAR(G.COUNTS_SEQ[1], 1e4, 1e-6);
  EXPECT_NEAR(CALC_DCOUNTS_SEQ(1), std::sqrt(0.001950390625 / 5.0625e-6), 1e-9);
}

// A group of one one-order spot (wav 1.5) and two two-order spots (wav 1.0 and 1.2) of d = 2 with
// esds 100: factors f = 24, 36, 29.952 and wav/2 factors h = 2, 3.9375, 2.736 (0 for the one-order
// spot).  N11 = 1e-4 (24^2 + 36^2 + 29.952^2) = 0.2769122304, N12 = 1e-4 (24 x 2 + 29.952 x 2.736) =
// 0.0129948672, N22 = 1e-4 (2^2 + 2.736^2) = 0.0011485696, and the merged esd of the group is
// sqrt(N22 / (N11 N22 - N12^2)), the error of the joint I(2h) included in full.
TEST_F(DeconvolutionTest, MergedEsdOfAJointlySolvedGroupIsTheJointSolutions) {
  add_sequence({1, 0, 0}, 2.0, 1e4, 500.0, {1.0, 1.5, 1.2});
  load_with_two_order_spots({1, 3});
  G.IOBS[2] -= 500.0 * 3.9375;  // the one-order spot has no harmonic
  CALC_ALL_COUNTS_SEQ();
  const double n11 = 0.2769122304, n12 = 0.0129948672, n22 = 0.0011485696;
  const double det = n11 * n22 - n12 * n12;
  DECONVOLVE_HARMONICS(nullptr);
  EXPECT_NEAR(G.COUNTS_SEQ[1], 1e4, 1e-6);
  EXPECT_NEAR(CALC_DCOUNTS_SEQ(1), std::sqrt(n22 / det), 1e-9);
  EXPECT_NEAR(G.ISIG_SHARED[3], 2.736 * std::sqrt(n11 / det), 1e-9);
  EXPECT_EQ(G.ISIG_SHARED[2], 0.0);
}

// With extinction each order keeps its own: model 3, Q = 2e-6 EXTI_PARAM I wav^2, counts
// I f / sqrt(1 + Q).  The joint solution returns both true intensities, and the counts it
// subtracts are those of I(2h) with its extinction at wav/2.
TEST_F(DeconvolutionTest, JointSolutionKeepsEachOrdersExtinction) {
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 3;
  G.EXTI_PARAM = 20.0;
  const double i1 = 1e4, i2 = 5e3, d = 2.0;
  const auto extinction = [](double intensity, double wav) { return model3_extinction(20.0, intensity, wav); };
  for (const double wav : {1.0, 1.5, 1.2}) {
    const double counts = i1 * main_factor(d, wav) * extinction(i1, wav) +
                          i2 * harmonic_factor(d, wav) * extinction(i2, 0.5 * wav);
    builder_.add_spot(Spot{{1, 0, 0}, 1, counts, 100.0, wav, 2.0 * std::asin(wav / (2.0 * d)) * kDegPerRad});
  }
  builder_.close_sequence();
  load_with_two_order_spots({1, 2, 3});
  const JointHarmonic joint = solve_joint_harmonic(1);
  ASSERT_TRUE(joint.separable);
  EXPECT_NEAR(joint.intensity, i1, 1e-6 * i1);
  EXPECT_NEAR(joint.harmonic, i2, 1e-6 * i2);
  DECONVOLVE_HARMONICS(nullptr);
  EXPECT_NEAR(G.IOBS[1], i1 * main_factor(d, 1.0) * extinction(i1, 1.0), 1e-6 * G.IOBS[1]);
  EXPECT_NEAR(G.COUNTS_SEQ[1], i1, 1e-6 * i1);
}

// Groups whose spots cannot separate I(h) from I(2h), one spot alone and two spots at one wavelength,
// lose their two-order spots, whose contamination nothing measures; a spot left out before (here a
// two-order spot between the two of the second group) stays out and is not counted again; a
// modulation satellite is never corrected.
TEST_F(DeconvolutionTest, InseparableGroupsLoseTheirTwoOrderSpotsAndSatellitesAreLeftAlone) {
  add_sequence({1, 0, 0}, 2.0, 1e4, 500.0, {1.5});
  add_sequence({3, 0, 0}, 2.0, 1e4, 500.0, {1.2, 1.5, 1.2});
  add_sequence({5, 0, 0}, 2.0, 1e4, 500.0, {1.0, 1.5});
  load_with_two_order_spots({1, 2, 3, 4, 5, 6});
  G.ISIG[3] = -G.ISIG[3];
  CALC_ALL_COUNTS_SEQ();
  G.IDATA_MODE = DATA_MODE_MODULATED;
  for (const int j : {1, 2, 3, 4}) G.ITWIN[j] = 1;
  for (const int j : {5, 6}) G.ITWIN[j] = 2;
  EXPECT_FALSE(solve_joint_harmonic(1).separable);
  EXPECT_FALSE(solve_joint_harmonic(2).separable);
  const auto iobs = working_copy(G.IOBS);
  const auto isig = working_copy(G.ISIG);
  const std::vector<double> merged(G.COUNTS_SEQ.begin() + 1, G.COUNTS_SEQ.begin() + 4);
  const DeconvolutionCounts counts = DECONVOLVE_HARMONICS(nullptr);
  EXPECT_EQ(counts.two_order_groups, 2);
  EXPECT_EQ(counts.inseparable, 2);
  EXPECT_EQ(counts.left_out, 3);
  EXPECT_EQ(counts.spots, 0);
  EXPECT_EQ(working_copy(G.IOBS), iobs);
  for (int j = 1; j <= 6; ++j) {
    const bool left_out_now = j == 1 || j == 2 || j == 4;
    EXPECT_EQ(G.ISIG[j], left_out_now ? -isig[j - 1] : isig[j - 1]) << j;
  }
  EXPECT_EQ(CALC_DCOUNTS_SEQ(1), -1.0);
  EXPECT_EQ(CALC_DCOUNTS_SEQ(2), -1.0);
  EXPECT_EQ(std::vector<double>(G.COUNTS_SEQ.begin() + 1, G.COUNTS_SEQ.begin() + 4), merged);
}

// The listing of the first test's set, with a single two-order spot of (5,0,0) that is left out: the
// spot of (1,0,0) at wav 1.0 has the factor 24, so Old = 241600 / 24, New = 240000 / 24 and the wav/2
// part 1600 / 24, with the esds 100 / 24 and 2 x 9.518 / 24 (the merged esd of 2h is
// 100 / sqrt(36 + 8.624^2)).
TEST_F(DeconvolutionTest, ListingShowsEachCorrectedSpotAndEachGroupLeft) {
  add_sequence({2, 0, 0}, 1.0, 800.0, 0.0, {1.0, 1.4});
  add_spots({1, 0, 0}, 2.0, 1e4, 800.0, {1.0});
  add_sequence({1, 0, 0}, 2.0, 1e4, 0.0, {1.5});
  add_sequence({5, 0, 0}, 2.0, 1e4, 500.0, {1.5});
  load_with_two_order_spots({3, 5});
  std::ostringstream listing;
  DECONVOLVE_HARMONICS(&listing);
  EXPECT_EQ(listing.str(),
            "\n   1   0   0   1.000    10066.7(  4.2) 10000.0(  4.2)    66.7(  0.8)\n"
            "    Other order   2   0   0: I =   800.0(  9.5)  from its merged group\n"
            "\n   5   0   0    two-order spots left out: I(h) and I(2h) not separable\n");
}

TEST_F(DeconvolutionTest, StageLogsHowEachGroupWasTreated) {
  add_sequence({2, 0, 0}, 1.0, 800.0, 0.0, {1.0, 1.4});
  add_sequence({1, 0, 0}, 2.0, 1e4, 800.0, {1.0, 1.5});
  add_sequence({3, 0, 0}, 2.0, 1e4, 500.0, {1.0, 1.5});
  add_sequence({5, 0, 0}, 2.0, 1e4, 500.0, {1.5});
  load_with_two_order_spots({3, 4, 5, 6, 7});
  HARMONIC_CORR();
  EXPECT_NE(log_text().find("Two-order spots (IMULT = 2) corrected with the measured intensity of 2h\n\n"
                            "    1 equivalence groups without two-order spots\n"
                            "    1 equivalence groups corrected with the merged 2h group\n"
                            "    1 equivalence groups corrected with I(h) and I(2h) solved together\n"
                            "    1   of them with I(2h) below 3.0 esds\n"
                            "    1 equivalence groups left: no 2h group, I(h) and I(2h) not separable\n"
                            "    1   their two-order spots left out of the merged and unmerged data\n"
                            "    4 two-order spots corrected\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("Assumed intensity distribution"), std::string::npos);
}

}  // namespace
}  // namespace velno
