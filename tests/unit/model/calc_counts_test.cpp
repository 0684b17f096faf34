#include "src/model/calc_counts.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

class CalcCountsTest : public StoreTest {
 protected:
  // A store in which every correction is neutral: a spot at wavelength 1, 2theta 180 and the
  // detector centre has the spot factor 1.
  void SetUp() override {
    StoreTest::SetUp();
    G.opt.LFILE_CORR = false;
    G.opt.LWAV_CORR = false;
    G.opt.LEFF_CORR = false;
    G.opt.LABS_CORR = false;
    G.opt.LEXTI_CORR = false;
    G.NUMY = 2000;
    G.opt.EFF_WIDTH = 796.0;
    G.opt.EFF_THICK = 1.0;
    G.NWAV_CALIB = 2;
    G.WAV_CALIB_START = 0.5;
    G.WAV_CALIB_STEP = 2.0;
    G.WAV_CALIB[1] = 1.0;
    G.WAV_CALIB[2] = 1.0;
    G.IDATA_MODE = DATA_MODE_NORMAL;
  }

  // Appends spot j with a unit factor and the given observation.
  void set_unit_spot(int j, double iobs, double isig) {
    G.WAV[j] = 1.0;
    G.TTH[j] = 180.0;
    G.XY[j] = {2000.0, 1000.0};
    G.IFILE[j] = 1;
    G.ITWIN[j] = 1;
    G.IOBS[j] = iobs;
    G.ISIG[j] = isig;
  }

  void set_sequences(const std::vector<std::pair<int, int>>& ranges, double start = 100.0) {
    G.NSEQ = static_cast<int>(ranges.size());
    for (int s = 1; s <= G.NSEQ; ++s) {
      G.SEQ_FIRST[s] = ranges[s - 1].first;
      G.SEQ_LAST[s] = ranges[s - 1].second;
      G.COUNTS_SEQ[s] = start;
    }
    PREPARE_FIXED_SPOT_FACTORS(G.SEQ_LAST[G.NSEQ]);
  }

  void use_extinction(int model, double param) {
    G.opt.LEXTI_CORR = true;
    G.opt.IEXTI_OPT = model;
    G.EXTI_PARAM = param;
  }
};

// ---- Factors.

TEST_F(CalcCountsTest, FileScaleAppliesOnlyWhenFileCorrectionIsOn) {
  G.FILE_SCALE[3] = 1.7;
  G.opt.LFILE_CORR = true;
  EXPECT_EQ(CALC_FILE_SCALE(3), 1.7);
  G.opt.LFILE_CORR = false;
  EXPECT_EQ(CALC_FILE_SCALE(3), 1.0);
}

TEST_F(CalcCountsTest, TwinFactorsDependOnComponentAndDataMode) {
  G.TWIN_RATIO = 0.4;
  struct Case {
    int itwin, mode;
    double expected;
  };
  for (const Case& c : {Case{1, 2, 1.0}, Case{2, 2, 0.4}, Case{12, 2, 1.4}, Case{2, 1, 1.0}, Case{12, 3, 1.0}}) {
    EXPECT_DOUBLE_EQ(CALC_TWINS_FACTOR(c.itwin, c.mode), c.expected) << c.itwin << " " << c.mode;
  }
}

TEST_F(CalcCountsTest, NominalSpectrumInterpolatesAndNeverDropsBelowFloor) {
  G.NWAV_CALIB = 3;
  G.WAV_CALIB_START = 1.0;
  G.WAV_CALIB_STEP = 0.5;
  G.WAV_CALIB[1] = 2.0;
  G.WAV_CALIB[2] = -1.0;
  G.WAV_CALIB[3] = 4.0;
  EXPECT_NEAR(CALC_WAV_ROUGH(1.25), 0.5, 1e-12);
  EXPECT_EQ(CALC_WAV_ROUGH(1.5), 1e-6);  // negative table value
  EXPECT_EQ(CALC_WAV_ROUGH(1.6), 1e-6);  // interpolates to 0
  EXPECT_NEAR(CALC_WAV_ROUGH(1.9), 3.0, 1e-12);
  EXPECT_EQ(CALC_WAV_ROUGH(3.0), 4.0);  // beyond the last point
  EXPECT_EQ(CALC_WAV_ROUGH(0.2), 2.0);  // before the first point
}

TEST_F(CalcCountsTest, WavelengthSplineIsFlatAtBothEnds) {
  G.opt.NWAV = 3;
  G.WAV_SPLINE_START = 1.0;
  G.WAV_SPLINE_STEP = 0.5;
  G.WAV_SPLINE[1] = 1.0;
  G.WAV_SPLINE[2] = 2.0;
  G.WAV_SPLINE[3] = 3.0;
  EXPECT_DOUBLE_EQ(CALC_WAV_SPLINE(0.75), 1.0);   // half a step before point 1
  EXPECT_DOUBLE_EQ(CALC_WAV_SPLINE(0.2), 1.0);    // far below
  EXPECT_DOUBLE_EQ(CALC_WAV_SPLINE(1.0), 1.125);  // point 1: 1 + 0.5*(2-1)*0.25
  EXPECT_DOUBLE_EQ(CALC_WAV_SPLINE(1.5), 2.0);
  EXPECT_DOUBLE_EQ(CALC_WAV_SPLINE(2.0), 2.875);  // point 3: 3 + 0.5*(2-3)*0.25
  EXPECT_DOUBLE_EQ(CALC_WAV_SPLINE(2.25), 3.0);   // half a step past point 3
  EXPECT_DOUBLE_EQ(CALC_WAV_SPLINE(9.0), 3.0);
}

TEST_F(CalcCountsTest, WavelengthFactorCombinesSplineCorrectionAndSpectrum) {
  G.WAV_CALIB[1] = 4.0;
  G.WAV_CALIB[2] = 4.0;  // R = 4
  G.opt.NWAV = 3;
  G.WAV_SPLINE_START = 1.0;
  G.WAV_SPLINE_STEP = 0.5;
  G.WAV_SPLINE[1] = 1.0;
  G.WAV_SPLINE[2] = 2.0;
  G.WAV_SPLINE[3] = 3.0;  // S(1.5) = 2
  G.NWAVS = 2;
  G.WAVS_START = 0.5;
  G.WAVS_STEP = 2.0;
  G.WAVS_CORR[1] = 1.0;
  G.WAVS_CORR[2] = 3.0;  // C(1.5) = 2

  G.opt.LWAV_CORR = false;
  EXPECT_DOUBLE_EQ(CALC_WAV_SCALE(1.5), 4.0);
  G.opt.LWAV_CORR = true;
  G.opt.IWAV_OPT = 1;
  EXPECT_DOUBLE_EQ(CALC_WAV_SCALE(1.5), 8.0);
  G.opt.IWAV_OPT = 2;
  EXPECT_DOUBLE_EQ(CALC_WAV_SCALE(1.5), 16.0);
  G.opt.IWAV_OPT = 3;
  EXPECT_STOP(CALC_WAV_SCALE(1.5), " BUG(calc_wav_scale): Invalid IWAV_OPT");
}

TEST_F(CalcCountsTest, DetectorCrossSectionAtOneAndTwoAngstrom) {
  // wav = 1: xi = 4.4045, bases 9.748785222 and 9.2960496.
  const double a1 = std::pow(9.748785222, -24.7016);
  const double b1 = std::pow(9.2960496, -24.5142);
  EXPECT_NEAR(CALC_GD_CROSS(1.0), std::exp(std::pow(a1 + b1, -0.0415175)), 1e-6);
  EXPECT_NEAR(CALC_GD_CROSS(1.0), 14730.0472, 1e-3);
  // wav = 2: xi = 4.4045 - 2 ln 2 = 3.018205639, bases 10.26793028 and 12.58323079.
  EXPECT_NEAR(CALC_GD_CROSS(2.0), 53781.7136, 1e-2);
}

TEST_F(CalcCountsTest, FixedEfficiencyIsOneAtCentreAndRisesWithObliquity) {
  // wav = 1: mu = 8.04e-5 * 14730.0472 = 1.184295797.
  const double mu = 1.184295797;
  EXPECT_EQ(CALC_EFFIC_FIXED(1.0, 1000.0), 1.0);
  EXPECT_NEAR(CALC_IP_EFFIC(1.0, 1000.0), 1.0 - std::exp(-mu), 1e-9);
  // One EFF_WIDTH off centre the path is sqrt(2) times longer.
  const double expected = (1.0 - std::exp(-mu * std::sqrt(2.0))) / (1.0 - std::exp(-mu));
  EXPECT_NEAR(CALC_EFFIC_FIXED(1.0, 1796.0), expected, 1e-9);
  EXPECT_NEAR(CALC_EFFIC_FIXED(1.0, 204.0), 1.17091958, 1e-8);
  G.opt.EFF_THICK = 2.0;  // twice the attenuation
  EXPECT_NEAR(CALC_IP_EFFIC(1.0, 1000.0), 1.0 - std::exp(-2.0 * mu), 1e-9);
}

TEST_F(CalcCountsTest, ZeroThicknessSwitchesTheFixedEfficiencyOffAndKeepsThePolynomial) {
  G.opt.EFF_THICK = 0.0;
  G.opt.LEFF_CORR = true;
  G.opt.IEFF_OPT = 1;
  G.EFF_COEF[1] = 0.1;
  for (const double y : {0.0, 204.0, 1000.0, 1796.0, 2000.0}) {
    for (const double wav : {0.9, 1.0, 1.6}) EXPECT_EQ(CALC_EFFIC_FIXED(wav, y), 1.0) << wav << ' ' << y;
  }
  // Y = 1500: t = 0.6, so the efficiency factor is the polynomial alone, 1 + 0.1 * 0.6.
  G.WAV[1] = 1.3;
  G.XY[1] = {2000.0, 1500.0};
  EXPECT_DOUBLE_EQ(CALC_EFFIC_FACTOR(1), 1.06);
}

TEST_F(CalcCountsTest, MergeCountsTheIncludedSpotsWhoseFactorIsNotPositive) {
  // A linear efficiency 1 - 2t: 1 at the centre, -1 at the top edge (t = 1).
  G.opt.LEFF_CORR = true;
  G.opt.IEFF_OPT = 1;
  G.EFF_COEF[1] = -2.0;
  set_unit_spot(1, 10.0, 1.0);
  set_unit_spot(2, 10.0, 1.0);
  set_unit_spot(3, 10.0, -1.0);  // excluded: its factor does not matter
  G.XY[2][1] = 2000.0;
  G.XY[3][1] = 2000.0;
  set_sequences({{1, 3}});
  CALC_ALL_COUNTS_SEQ();
  EXPECT_EQ(G.NFACTOR_NOT_POSITIVE, 1);
  EXPECT_STOP(require_positive_spot_factors("in the corrected intensities"), "ERROR: Correction factors not positive");
  EXPECT_NE(log_text().find("ERROR:      1 spots have a zero or negative correction factor in the corrected "
                            "intensities\n"),
            std::string::npos);
  G.EFF_COEF[1] = -0.5;
  CALC_ALL_COUNTS_SEQ();
  EXPECT_EQ(G.NFACTOR_NOT_POSITIVE, 0);
  EXPECT_NO_THROW(require_positive_spot_factors("in the corrected intensities"));
}

TEST_F(CalcCountsTest, PolarisationFactorByHand) {
  // Image 4000 x 2000, beam centre at its middle (2000, 1000) unless given.  P = 1 - sin^2 2theta
  // (p cos^2 phi + (1 - p) sin^2 phi), phi the spot's azimuth about the centre from +X.
  const struct {
    double p, tth, x, y, x0, y0, expected;
  } cases[] = {
      {0.5, 60.0, 3000.0, 1000.0, 0.0, 0.0, 0.625},   // unpolarised: (1 + 1/4) / 2 at any azimuth
      {0.5, 60.0, 2000.0, 1500.0, 0.0, 0.0, 0.625},
      {0.9, 30.0, 2500.0, 1000.0, 0.0, 0.0, 0.775},   // phi = 0: 1 - 0.25 * 0.9
      {0.9, 30.0, 2000.0, 600.0, 0.0, 0.0, 0.975},    // phi = -90: 1 - 0.25 * 0.1
      {0.9, 30.0, 2300.0, 1300.0, 0.0, 0.0, 0.875},   // phi = 45: the unpolarised value
      {0.9, 30.0, 2000.0, 1000.0, 0.0, 0.0, 0.875},   // on the centre: no azimuth
      {1.0, 90.0, 2600.0, 1000.0, 0.0, 0.0, 0.0},     // in the plane of a fully polarised beam
      {0.95, 90.0, 2000.0, 1800.0, 0.0, 0.0, 0.95},   // across it
      {0.9, 30.0, 100.0, 500.0, 100.0, 100.0, 0.975}, // a given centre: phi = 90
  };
  G.opt.LPOLAR_CORR = true;
  for (const auto& c : cases) {
    G.opt.POLAR_FRAC = c.p;
    G.opt.POLAR_X0 = c.x0;
    G.opt.POLAR_Y0 = c.y0;
    EXPECT_NEAR(CALC_POLAR_FACTOR(c.tth, c.x, c.y), c.expected, 1e-12)
        << c.p << ' ' << c.tth << ' ' << c.x << ' ' << c.y;
  }
  G.opt.LPOLAR_CORR = false;
  EXPECT_EQ(CALC_POLAR_FACTOR(90.0, 2600.0, 1000.0), 1.0);
}

TEST_F(CalcCountsTest, PolarisationEntersTheSpotFactorAndItsSlopes) {
  // 2theta 90 along +X with p = 0.95: P = 0.05 on the Lorentz factor 1/sin^2(45) = 2.
  G.opt.LPOLAR_CORR = true;
  G.opt.POLAR_FRAC = 0.95;
  set_unit_spot(1, 1.0, 1.0);
  G.TTH[1] = 90.0;
  G.XY[1] = {2600.0, 1000.0};
  set_sequences({{1, 1}});
  double icalc = 0.0, dcalc = 0.0;
  DERIV_COUNTS_SEQ(icalc, dcalc, 10.0, 1);
  EXPECT_NEAR(dcalc, 0.1, 1e-15);
  EXPECT_NEAR(icalc, 1.0, 1e-14);
  SpotModelSlopes slopes;
  spot_model_slopes(1, 10.0, slopes);
  EXPECT_EQ(slopes.factor, dcalc);
}

TEST_F(CalcCountsTest, EfficiencyAlongXFollowsTheCoefficientsAlongY) {
  // Order 1 along Y (EFF_COEF 1) and order 2 along X (EFF_COEF 2, 3) on a 4000 x 2000 image; the
  // fixed image-plate term off.  X = 3000 and Y = 1500 both stretch to t = 0.6: P1 = 0.6,
  // P2 = 0.04.
  G.opt.EFF_THICK = 0.0;
  G.opt.LEFF_CORR = true;
  G.opt.IEFF_OPT = 1;
  G.opt.IEFF_X_OPT = 2;
  G.EFF_COEF[1] = 0.1;
  G.EFF_COEF[2] = 0.2;
  G.EFF_COEF[3] = -0.5;
  const struct {
    double x, expected;
  } along_x[] = {{3000.0, 1.10}, {4000.0, 0.7}, {0.0, 0.3}, {2000.0, 1.25}};
  for (const auto& c : along_x) EXPECT_NEAR(CALC_EFFIC_REFINE_X(c.x), c.expected, 1e-12) << c.x;
  EXPECT_NEAR(CALC_EFFIC_REFINE(1500.0), 1.06, 1e-12);  // the Y polynomial takes EFF_COEF 1 only

  set_unit_spot(1, 10.0, 1.0);
  G.XY[1] = {3000.0, 1500.0};
  set_sequences({{1, 1}});
  EXPECT_NEAR(CALC_EFFIC_FACTOR(1), 1.06 * 1.10, 1e-12);
  SpotModelSlopes slopes;
  spot_model_slopes(1, 10.0, slopes);
  EXPECT_NEAR(slopes.factor, 1.166, 1e-12);
  EXPECT_NEAR(slopes.d_eff_coef[1], 0.6 * 1.10, 1e-12);
  EXPECT_NEAR(slopes.d_eff_coef[2], 1.06 * 0.6, 1e-12);
  EXPECT_NEAR(slopes.d_eff_coef[3], 1.06 * 0.04, 1e-12);

  G.opt.LEFF_CORR = false;
  EXPECT_EQ(CALC_EFFIC_REFINE_X(3000.0), 1.0);
}

TEST_F(CalcCountsTest, PolynomialEfficiencyAtCentreEdgesAndInside) {
  G.opt.LEFF_CORR = true;
  G.opt.IEFF_OPT = 4;
  G.EFF_COEF[1] = 0.1;
  G.EFF_COEF[2] = 0.2;
  G.EFF_COEF[3] = 0.3;
  G.EFF_COEF[4] = 0.4;
  // Centre t = 0: 1 + 0.2*(-1/2) + 0.4*(3/8).
  EXPECT_DOUBLE_EQ(CALC_EFFIC_REFINE(1000.0), 1.05);
  // Edges t = -1 and +1.
  EXPECT_DOUBLE_EQ(CALC_EFFIC_REFINE(0.0), 1.2);
  EXPECT_DOUBLE_EQ(CALC_EFFIC_REFINE(2000.0), 2.0);
  // Y = 1500: u = 0.5, t = 0.6; P1..P4 = 0.6, 0.04, -0.36, -0.408.
  EXPECT_NEAR(CALC_EFFIC_REFINE(1500.0), 0.7968, 1e-12);
  const double coef[] = {0.0, 0.5};
  EXPECT_NEAR(CALC_EFFIC_POLY(1500.0, coef, 1), 1.3, 1e-12);

  G.opt.IEFF_OPT = 0;
  EXPECT_EQ(CALC_EFFIC_REFINE(1500.0), 1.0);
  G.opt.IEFF_OPT = 4;
  G.opt.LEFF_CORR = false;
  EXPECT_EQ(CALC_EFFIC_REFINE(1500.0), 1.0);
}

TEST_F(CalcCountsTest, EfficiencyFactorOfSpotIsFixedTimesPolynomial) {
  G.opt.LEFF_CORR = true;
  G.opt.IEFF_OPT = 1;
  G.EFF_COEF[1] = 0.5;
  G.WAV[4] = 1.0;
  G.XY[4] = {17.0, 1796.0};  // y = 1, u = 0.796, t = 2.388/2.796
  const double t = 2.388 / 2.796;
  EXPECT_NEAR(CALC_EFFIC_FACTOR(4), 1.17091958 * (1.0 + 0.5 * t), 1e-8);
}

TEST_F(CalcCountsTest, AbsorptionFactor) {
  G.opt.LABS_CORR = true;
  G.opt.UR0 = 0.1;
  G.opt.UR_LIN = 0.2;
  // u = 0.4: (0.205 - 0.0236 - 0.00096) * 0.16 = 0.0288704.
  EXPECT_NEAR(CALC_ABS_FACTOR(1.5, 60.0), 1.0 - 0.0288704 * 0.5, 1e-12);
  EXPECT_NEAR(CALC_ABS_FACTOR(1.5, 180.0), 1.0288704, 1e-12);
  EXPECT_EQ(CALC_ABS_FACTOR(1.5, 90.0), 1.0);
  G.opt.UR_LIN = 10.0;  // u = 9.1: a large angle term that rounding of cos(90) would show
  EXPECT_EQ(CALC_ABS_FACTOR(0.9, 90.0), 1.0);
  G.opt.LABS_CORR = false;
  EXPECT_EQ(CALC_ABS_FACTOR(1.5, 60.0), 1.0);
}

TEST_F(CalcCountsTest, LorentzFactor) {
  EXPECT_NEAR(CALC_LORENTZ(2.0, 60.0), 64.0, 1e-12);  // 16 / sin^2(30)
  EXPECT_EQ(CALC_LORENTZ(1.0, 180.0), 1.0);
}

TEST_F(CalcCountsTest, ExtinctionModelsAtOneAngle) {
  // EXTI_PARAM 250, I 10000, wav 2: x = 10; 2theta 60: c = 0.5, sin = 0.8660254038.
  struct Case {
    int model;
    double expected;
  };
  const Case cases[] = {
      {1, 46.18802154},  // 2x * 2 / sin
      {2, 23.09401077},  // 2x / sin
      {3, 20.0},
      {4, 103.06046512},  // 21.2 + 88 / 1.075
      {5, 27.05263158},   // B = 0.1375: 20 + 16.75 / 2.375
      {6, 33.28125},      // 20 + 42.5 / 3.2
  };
  for (const Case& c : cases) {
    use_extinction(c.model, 250.0);
    EXPECT_NEAR(CALC_EXTI_FACTOR(10000.0, 2.0, 60.0), c.expected, 1e-7) << "model " << c.model;
  }
}

TEST_F(CalcCountsTest, ExtinctionModelThreeIgnoresAngleAndModelFiveStepsAtNinety) {
  use_extinction(3, 250.0);
  EXPECT_DOUBLE_EQ(CALC_EXTI_FACTOR(10000.0, 2.0, 30.0), 20.0);
  EXPECT_DOUBLE_EQ(CALC_EXTI_FACTOR(10000.0, 2.0, 150.0), 20.0);
  use_extinction(5, 250.0);
  // c = 0 exactly: B = 0.0375, Q = 20 + 2.5 / 1.375.
  EXPECT_NEAR(CALC_EXTI_FACTOR(10000.0, 2.0, 90.0), 21.81818182, 1e-7);
  EXPECT_NEAR(CALC_EXTI_FACTOR(10000.0, 2.0, 89.999), 21.8185, 1e-3);
  // Just past 90 degrees B is about 0: Q = 20 + 2.5.
  EXPECT_NEAR(CALC_EXTI_FACTOR(10000.0, 2.0, 90.001), 22.4993, 1e-3);
}

TEST_F(CalcCountsTest, ExtinctionVanishesWhenOffOrWithoutPositiveIntensity) {
  use_extinction(3, 250.0);
  EXPECT_EQ(CALC_EXTI_FACTOR(-5.0, 2.0, 60.0), 0.0);
  EXPECT_EQ(CALC_EXTI_FACTOR(0.0, 2.0, 60.0), 0.0);
  G.EXTI_PARAM = 0.0;
  EXPECT_EQ(CALC_EXTI_FACTOR(10000.0, 2.0, 60.0), 0.0);
  use_extinction(3, 250.0);
  G.opt.LEXTI_CORR = false;
  EXPECT_EQ(CALC_EXTI_FACTOR(10000.0, 2.0, 60.0), 0.0);
}

TEST_F(CalcCountsTest, InvalidExtinctionModelStops) {
  use_extinction(7, 250.0);
  EXPECT_STOP(CALC_EXTI_FACTOR(10000.0, 2.0, 60.0), "BUG(calc_exti_factor): Invalid IMODEL");
}

// ---- Spot model and merges.

TEST_F(CalcCountsTest, WeightedMeanWithoutExtinction) {
  struct Case {
    double sig2, expected;
  };
  for (const Case& c : {Case{1.0, 15.0}, Case{2.0, 12.0}}) {
    set_unit_spot(1, 10.0, 1.0);
    set_unit_spot(2, 20.0, c.sig2);
    set_sequences({{1, 2}});
    CALC_ALL_COUNTS_SEQ();
    EXPECT_NEAR(G.COUNTS_SEQ[1], c.expected, 1e-12);
    EXPECT_NEAR(G.ICALC[1], c.expected, 1e-12);
    EXPECT_NEAR(G.ICALC[2], c.expected, 1e-12);
    EXPECT_EQ(G.DCALC[1], 1.0);
  }
}

TEST_F(CalcCountsTest, MergeAndEsdWithUnequalFactors) {
  set_unit_spot(1, 10.0, 1.0);
  set_unit_spot(2, 200.0, 4.0);
  G.WAV[2] = 2.0;  // factor 2^4 = 16
  set_unit_spot(3, 1e6, -1.0);  // excluded
  set_sequences({{1, 3}});
  CALC_ALL_COUNTS_SEQ();
  // (10*1/1 + 200*16/16) / (1/1 + 256/16) = 210/17.
  EXPECT_NEAR(G.COUNTS_SEQ[1], 210.0 / 17.0, 1e-12);
  EXPECT_NEAR(G.ICALC[2], 16.0 * 210.0 / 17.0, 1e-10);
  std::vector<double> esd;
  CALC_ALL_DCOUNTS_SEQ(esd);
  ASSERT_EQ(esd.size(), 2u);
  EXPECT_NEAR(esd[1], 1.0 / std::sqrt(17.0), 1e-12);
  EXPECT_NEAR(CALC_DCOUNTS_SEQ(1), 1.0 / std::sqrt(17.0), 1e-12);
}

TEST_F(CalcCountsTest, SequenceOfExcludedSpotsKeepsIntensity) {
  set_unit_spot(1, 10.0, -1.0);
  set_unit_spot(2, 20.0, -2.0);
  set_unit_spot(3, 30.0, 1.0);
  set_sequences({{1, 2}, {3, 3}}, 77.0);
  CALC_ALL_COUNTS_SEQ();
  EXPECT_EQ(G.COUNTS_SEQ[1], 77.0);
  EXPECT_NEAR(G.COUNTS_SEQ[2], 30.0, 1e-12);
  EXPECT_EQ(CALC_DCOUNTS_SEQ(1), -1.0);
  EXPECT_EQ(CALC_DCOUNTS_SEQ(2), 1.0);
}

TEST_F(CalcCountsTest, CountsOfAGroupOutsideTheSequenceTable) {
  set_unit_spot(5, 10.0, 1.0);
  set_unit_spot(6, 20.0, 1.0);
  PREPARE_FIXED_SPOT_FACTORS(6);
  G.COUNTS_SEQ[1] = 3.0;
  EXPECT_NEAR(CALC_COUNTS_SEQ(100.0, 5, 6), 15.0, 1e-12);
  EXPECT_NEAR(G.ICALC[6], 15.0, 1e-12);
  EXPECT_EQ(G.COUNTS_SEQ[1], 3.0);
}

TEST_F(CalcCountsTest, RefreshedSpotFollowsItsNewWavelength) {
  set_unit_spot(1, 0.0, 1.0);
  PREPARE_FIXED_SPOT_FACTORS(1);
  G.WAV[1] = 0.5;  // a harmonic evaluation at half the wavelength
  PREPARE_FIXED_SPOT_FACTOR(1);
  double icalc = 0.0;
  double dcalc = 0.0;
  DERIV_COUNTS_SEQ(icalc, dcalc, 32.0, 1);
  EXPECT_DOUBLE_EQ(icalc, 2.0);  // 32 * 0.5^4
  EXPECT_DOUBLE_EQ(dcalc, 0.0625);
}

// A spot sent to half its wavelength and back, or moved, always carries the factors of the place
// it is at once its fixed factors are filled again.
TEST_F(CalcCountsTest, RefreshedSpotCarriesTheFactorsOfItsCurrentPlace) {
  set_unit_spot(1, 0.0, 1.0);
  G.TTH[1] = 70.0;
  G.XY[1] = {100.0, 300.0};
  G.NWAV_CALIB = 3;
  G.WAV_CALIB[3] = 2.0;  // a sloped nominal spectrum, so every factor depends on the wavelength
  PREPARE_FIXED_SPOT_FACTORS(1);
  const struct {
    double wav, tth, y;
  } places[] = {{0.7, 70.0, 300.0}, {1.4, 70.0, 300.0}, {0.7, 70.0, 300.0}, {1.4, 70.0, 300.0},
                {1.4, 95.0, 300.0}, {0.7, 95.0, 300.0}, {0.7, 95.0, 1700.0}, {1.4, 70.0, 300.0}};
  G.WAV[1] = 1.4;
  for (const auto& p : places) {
    G.WAV[1] = p.wav;
    G.TTH[1] = p.tth;
    G.XY[1][1] = p.y;
    PREPARE_FIXED_SPOT_FACTOR(1);
    EXPECT_EQ(G.SPOT_LORENTZ[1], CALC_LORENTZ(p.wav, p.tth)) << p.wav << ' ' << p.tth << ' ' << p.y;
    EXPECT_EQ(G.SPOT_EFFIC_FIXED[1], CALC_EFFIC_FIXED(p.wav, p.y)) << p.wav << ' ' << p.tth << ' ' << p.y;
    EXPECT_EQ(G.SPOT_WAV_ROUGH[1], CALC_WAV_ROUGH(p.wav)) << p.wav << ' ' << p.tth << ' ' << p.y;
    EXPECT_NEAR(G.SPOT_COS_TTH[1], std::cos(p.tth * M_PI / 180.0), 1e-15) << p.tth;
  }
}

// A two-order spot with its other order held: at half the wavelength the unit spot's factor is
// 0.5^4 = 1/16, so an other order of intensity 160 adds 10 counts (with extinction model 3 at its
// own intensity and wavelength, Q = 2e-6 * 5000 * 160 * 0.25 = 0.4, 10 / sqrt(1.4)).  The merge
// takes them off the spot's observation and the spot's calculated counts carry them.
TEST_F(CalcCountsTest, HeldOtherOrderAddsItsCountsAtItsOwnWavelength) {
  const struct {
    bool extinction;
    double other_counts;
  } cases[] = {{false, 10.0}, {true, 10.0 / std::sqrt(1.4)}};
  for (const auto& c : cases) {
    G.opt.LEXTI_CORR = false;
    if (c.extinction) use_extinction(3, 5000.0);
    set_unit_spot(1, 10.0, 1.0);
    set_unit_spot(2, 20.0 + c.other_counts, 1.0);
    set_unit_spot(3, 1e6, -1.0);  // excluded
    G.HELD_OTHER_ORDERS = {{2, 0.5, 160.0}};
    set_sequences({{1, 3}});
    EXPECT_NEAR(held_other_order_counts(G.HELD_OTHER_ORDERS[0]), c.other_counts, 1e-12);
    EXPECT_EQ(G.WAV[2], 1.0);  // the spot is back at its own wavelength
    if (c.extinction) continue;
    CALC_ALL_COUNTS_SEQ();
    EXPECT_NEAR(G.COUNTS_SEQ[1], 15.0, 1e-12);
    EXPECT_NEAR(G.ICALC[1], 15.0, 1e-12);
    EXPECT_NEAR(G.ICALC[2], 25.0, 1e-12);
    EXPECT_NEAR(G.DCALC[2], 1.0, 1e-12);
  }
}

TEST_F(CalcCountsTest, MergeWithExtinctionConvergesToExactIntensity) {
  // Model 3, wav 1: Q = 0.01 I; I = 300 gives y = 1/2, so IOBS = 150 is explained exactly.
  use_extinction(3, 5000.0);
  set_unit_spot(1, 150.0, 3.0);
  set_sequences({{1, 1}});
  CALC_ALL_COUNTS_SEQ();
  EXPECT_NEAR(G.COUNTS_SEQ[1], 300.0, 1e-7);
  EXPECT_NEAR(G.ICALC[1], 150.0, 1e-7);
  EXPECT_NEAR(G.DCALC[1], 2.5 / 8.0, 1e-9);  // (1 + Q/2) / P^1.5 at Q = 3
}

TEST_F(CalcCountsTest, ExtinctionClampHoldsPAtOneHalf) {
  // EXTI_PARAM -1.5e6 at I = 1: Q = -3, P = 0.5, so the counts are sqrt(2) I around I = 1.
  use_extinction(3, -1.5e6);
  set_unit_spot(1, 0.0, 1.0);
  PREPARE_FIXED_SPOT_FACTORS(1);
  double icalc = 0.0;
  double dcalc = 0.0;
  DERIV_COUNTS_SEQ(icalc, dcalc, 1.0, 1);
  EXPECT_NEAR(icalc, std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(dcalc, std::sqrt(2.0), 1e-12);
}

// Model 4 at cos(2theta) = 0.8, where its denominator is 1: Q = 2.12 x + 1.1176 x^2, so the counts
// I f / sqrt(1 + Q) never exceed f / (1e-6 EXTI_PARAM wav^2 sqrt(1.1176)).  With EXTI_PARAM 1e6,
// wav 1 and f = 1 / sin^2(theta) = 10 that bound is 9.459.
class UnreachableCountsTest : public CalcCountsTest {
 protected:
  void SetUp() override {
    CalcCountsTest::SetUp();
    use_extinction(4, 1e6);
    const double tth = std::acos(0.8) * 180.0 / M_PI;
    for (int j = 1; j <= 4; ++j) set_unit_spot(j, 0.0, 1.0);
    G.TTH[1] = G.TTH[2] = tth;
    G.IOBS[1] = G.IOBS[2] = 9.0;   // sequence 1: within reach
    G.TTH[3] = G.TTH[4] = tth;
    G.IOBS[3] = G.IOBS[4] = 20.0;  // sequence 2: beyond reach
    set_sequences({{1, 2}, {3, 4}}, 1.0);
  }
};

TEST_F(UnreachableCountsTest, MergeThatCannotConvergeIsCounted) {
  EXPECT_EQ(CALC_ALL_COUNTS_SEQ(), 1);
  // I / sqrt(1 + 2.12 I + 1.1176 I^2) = 0.9 at the intensity of sequence 1.
  const double a = 1.1176 - 1.0 / 0.81;
  const double b = 2.12;
  const double expected = (-b - std::sqrt(b * b - 4.0 * a)) / (2.0 * a);
  EXPECT_NEAR(G.COUNTS_SEQ[1], expected, 1e-9 * expected);
  EXPECT_NEAR(G.ICALC[1], 9.0, 1e-9);
  EXPECT_GT(G.COUNTS_SEQ[2], 1000.0);  // still climbing towards counts it cannot reach
}

TEST_F(UnreachableCountsTest, UnconvergedMergeConvergesOnceTheCountsCanBeReached) {
  CALC_ALL_COUNTS_SEQ();
  G.EXTI_PARAM = 1e4;  // bound 945.9
  EXPECT_EQ(CALC_ALL_COUNTS_SEQ(), 0);
  EXPECT_NEAR(G.ICALC[3], 20.0, 1e-9);
}

// All corrections on, random spots: the spot model is the product of the factor routines.
class SpotModelTest : public CalcCountsTest {
 protected:
  void SetUp() override {
    CalcCountsTest::SetUp();
    G.opt.LFILE_CORR = G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = true;
    G.IDATA_MODE = DATA_MODE_TWINNED;
    G.TWIN_RATIO = 0.6;
    G.NFILES = 3;
    G.FILE_SCALE[1] = 0.9;
    G.FILE_SCALE[2] = 1.2;
    G.FILE_SCALE[3] = 1.0;
    G.NWAV_CALIB = 5;
    G.WAV_CALIB_START = 0.8;
    G.WAV_CALIB_STEP = 0.25;
    const double calib[] = {0.0, 0.5, 1.0, 1.5, 1.2, 0.7};
    for (int i = 1; i <= 5; ++i) G.WAV_CALIB[i] = calib[i];
    G.opt.NWAV = 4;
    G.WAV_SPLINE_START = 0.85;
    G.WAV_SPLINE_STEP = 0.3;
    const double spline[] = {0.0, 0.9, 1.1, 1.0, 0.8};
    for (int i = 1; i <= 4; ++i) G.WAV_SPLINE[i] = spline[i];
    G.opt.IWAV_OPT = 2;
    G.NWAVS = 3;
    G.WAVS_START = 0.8;
    G.WAVS_STEP = 0.5;
    G.WAVS_CORR[1] = 1.1;
    G.WAVS_CORR[2] = 0.95;
    G.WAVS_CORR[3] = 1.05;
    G.opt.IEFF_OPT = 3;
    G.EFF_COEF[1] = 0.05;
    G.EFF_COEF[2] = -0.04;
    G.EFF_COEF[3] = 0.02;
    G.opt.UR0 = 0.05;
    G.opt.UR_LIN = 0.3;

    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> wav(0.85, 1.7), tth(20.0, 170.0), y(51.0, 1906.0);
    std::uniform_real_distribution<double> obs(50.0, 5000.0);
    const int twins[] = {1, 2, 12};
    for (int j = 1; j <= kSpots; ++j) {
      G.WAV[j] = wav(rng);
      G.TTH[j] = tth(rng);
      G.XY[j] = {1000.0, y(rng)};
      G.IFILE[j] = 1 + j % 3;
      G.ITWIN[j] = twins[j % 3];
      G.IOBS[j] = obs(rng);
      G.ISIG[j] = std::sqrt(G.IOBS[j]);
    }
    set_sequences({{1, 4}, {5, 9}, {10, kSpots}});
  }

  // The spot factor built from the factor routines alone.
  static double factor_from_routines(int j) {
    return CALC_LORENTZ(G.WAV[j], G.TTH[j]) * CALC_FILE_SCALE(G.IFILE[j]) *
           CALC_TWINS_FACTOR(G.ITWIN[j], G.IDATA_MODE) * CALC_WAV_SCALE(G.WAV[j]) * CALC_EFFIC_FACTOR(j) *
           CALC_ABS_FACTOR(G.WAV[j], G.TTH[j]);
  }

  // The calculated counts built from the factor routines and the extinction quantity alone.
  static double counts_from_routines(int j, double intensity) {
    const double q = CALC_EXTI_FACTOR(intensity, G.WAV[j], G.TTH[j]);
    return intensity * factor_from_routines(j) / std::sqrt(std::max(0.5, 1.0 + q));
  }

  // Central difference of those counts by the intensity.
  static double counts_slope_from_routines(int j, double intensity) {
    const double h = 1e-4 * intensity;
    return (counts_from_routines(j, intensity + h) - counts_from_routines(j, intensity - h)) / (2.0 * h);
  }

  static double weighted_sum_of_squares(int s, double intensity) {
    double sum = 0.0;
    for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
      const double r = (G.IOBS[j] - counts_from_routines(j, intensity)) / G.ISIG[j];
      sum += r * r;
    }
    return sum;
  }

  // Bisection for the zero of the central-difference slope of the weighted sum of squares of
  // sequence s in lo..hi, where that sum has its one minimum.
  static double least_squares_intensity(int s, double lo, double hi) {
    const auto slope = [s](double intensity) {
      const double h = 1e-6 * intensity;
      return weighted_sum_of_squares(s, intensity + h) - weighted_sum_of_squares(s, intensity - h);
    };
    while (hi - lo > 1e-12 * hi) {
      const double mid = 0.5 * (lo + hi);
      if (slope(mid) < 0.0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return 0.5 * (lo + hi);
  }

  static constexpr int kSpots = 16;
};

TEST_F(SpotModelTest, DerivCountsIsTheProductOfTheFactorRoutines) {
  for (int model = 1; model <= 6; ++model) {
    use_extinction(model, 30.0);
    for (int j = 1; j <= kSpots; ++j) {
      const double intensity = 200.0 * j;
      const double q = CALC_EXTI_FACTOR(intensity, G.WAV[j], G.TTH[j]);
      ASSERT_GT(q, 0.0);
      const double p = std::max(0.5, 1.0 + q);
      const double g = factor_from_routines(j) / std::sqrt(p);
      double icalc = 0.0;
      double dcalc = 0.0;
      DERIV_COUNTS_SEQ(icalc, dcalc, intensity, j);
      EXPECT_DOUBLE_EQ(icalc, intensity * g) << "model " << model << " spot " << j;
      EXPECT_NEAR(dcalc, counts_slope_from_routines(j, intensity), 1e-7 * dcalc) << "model " << model << " spot " << j;
    }
  }
}

// The other order on a spot's ray at 1/2 and 2/3 of its wavelength, with every correction and
// extinction on: the counts are those the factor routines give at that wavelength, and the spot in
// the store, its fixed factors with it, is left as it was.
TEST_F(SpotModelTest, OtherOrderCountsAreThoseOfTheRoutinesAtItsWavelengthWithTheStoreUntouched) {
  use_extinction(4, 30.0);
  G.opt.LPOLAR_CORR = true;
  G.opt.IEFF_X_OPT = 1;
  G.EFF_COEF[4] = 0.03;
  for (int j = 1; j <= kSpots; ++j) G.XY[j][0] = 250.0 * j;
  PREPARE_FIXED_SPOT_FACTORS(kSpots);
  const Store before = G;
  for (const double ratio : {0.5, 2.0 / 3.0}) {
    for (int j = 1; j <= kSpots; ++j) {
      const double wav = ratio * G.WAV[j], tth = G.TTH[j];
      const Xy xy = G.XY[j];
      const double factor = CALC_LORENTZ(wav, tth) * CALC_POLAR_FACTOR(tth, xy[0], xy[1]) *
                            CALC_FILE_SCALE(G.IFILE[j]) * CALC_TWINS_FACTOR(G.ITWIN[j], G.IDATA_MODE) *
                            CALC_WAV_SCALE(wav) * CALC_EFFIC_FIXED(wav, xy[1]) * CALC_EFFIC_REFINE(xy[1]) *
                            CALC_EFFIC_REFINE_X(xy[0]) * CALC_ABS_FACTOR(wav, tth);
      const double intensity = 150.0 * j;
      const double q = CALC_EXTI_FACTOR(intensity, wav, tth);
      double icalc = 0.0, dcalc = 0.0;
      counts_at_wavelength(icalc, dcalc, intensity, j, wav);
      EXPECT_NEAR(icalc, intensity * factor / std::sqrt(std::max(0.5, 1.0 + q)), 1e-13 * icalc)
          << "ratio " << ratio << " spot " << j;
    }
  }
  for (int j = 1; j <= kSpots; ++j) {
    EXPECT_EQ(G.WAV[j], before.WAV[j]) << j;
    EXPECT_EQ(G.SPOT_LORENTZ[j], before.SPOT_LORENTZ[j]) << j;
    EXPECT_EQ(G.SPOT_EFFIC_FIXED[j], before.SPOT_EFFIC_FIXED[j]) << j;
    EXPECT_EQ(G.SPOT_WAV_ROUGH[j], before.SPOT_WAV_ROUGH[j]) << j;
    EXPECT_EQ(G.SPOT_POLAR[j], before.SPOT_POLAR[j]) << j;
  }
}

// Every model at strong extinction, sequences of four to seven spots observed up to 30% off the model: the merge
// finds the intensity that minimises the weighted sum of squares, from any start.
TEST_F(SpotModelTest, MergeWithExtinctionMinimisesTheWeightedSumOfSquares) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> off(0.7, 1.3);
  for (int model = 1; model <= 6; ++model) {
    use_extinction(model, 300.0);
    for (int s = 1; s <= G.NSEQ; ++s) {
      for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
        G.IOBS[j] = counts_from_routines(j, 2000.0 * s) * off(rng);
        G.ISIG[j] = std::sqrt(G.IOBS[j]);
      }
    }
    for (const double start : {100.0, 30000.0}) {
      for (int s = 1; s <= G.NSEQ; ++s) G.COUNTS_SEQ[s] = start;
      EXPECT_EQ(CALC_ALL_COUNTS_SEQ(), 0) << "model " << model << " start " << start;
      for (int s = 1; s <= G.NSEQ; ++s) {
        const double expected = least_squares_intensity(s, 200.0, 20000.0);
        EXPECT_NEAR(G.COUNTS_SEQ[s], expected, 1e-8 * expected) << "model " << model << " start " << start << " seq " << s;
      }
    }
  }
}

TEST_F(SpotModelTest, MergeWithoutExtinctionIsTheClassicWeightedMean) {
  CALC_ALL_COUNTS_SEQ();
  for (int s = 1; s <= G.NSEQ; ++s) {
    double num = 0.0;
    double den = 0.0;
    for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
      const double g = factor_from_routines(j);
      const double w = 1.0 / (G.ISIG[j] * G.ISIG[j]);
      num += G.IOBS[j] * g * w;
      den += g * g * w;
    }
    EXPECT_NEAR(G.COUNTS_SEQ[s], num / den, 1e-10 * num / den) << s;
    for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
      EXPECT_NEAR(G.ICALC[j], G.COUNTS_SEQ[s] * factor_from_routines(j), 1e-9 * G.ICALC[j]) << j;
    }
  }
}

TEST_F(SpotModelTest, MergeWithExtinctionLeavesCountsOfTheFinalIntensity) {
  use_extinction(1, 2.0);
  CALC_ALL_COUNTS_SEQ();
  for (int s = 1; s <= G.NSEQ; ++s) {
    for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
      double icalc = 0.0;
      double dcalc = 0.0;
      DERIV_COUNTS_SEQ(icalc, dcalc, G.COUNTS_SEQ[s], j);
      EXPECT_NEAR(G.ICALC[j], icalc, 1e-9 * icalc) << j;
    }
  }
}

}  // namespace
}  // namespace velno
