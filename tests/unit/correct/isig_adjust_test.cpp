#include "src/correct/isig_adjust.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/lsq.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

struct SpotData {
  double counts = 0, esd = 1;
  double wav = 1.0, tth = 90.0;
};

// Spots loaded as working values (IOBS = counts, ISIG = esd), one sequence per inner list.  The
// nominal spectrum is R(wav) = wav and no refinable correction is on, so the wavelength factor is
// the wavelength itself.
class IsigTest : public test::StoreTest {
 protected:
  void load(const std::vector<std::vector<SpotData>>& sequences) {
    G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = G.opt.LEXTI_CORR = G.opt.LFILE_CORR = false;
    G.NFILES = 1;
    test::set_spectrum(0.0, 1.0, {0.0, 1.0, 2.0, 3.0});
    test::SpotStoreBuilder store;
    for (const auto& members : sequences) {
      for (const SpotData& s : members) {
        store.add_spot({.file = 1, .counts = s.counts, .esd = std::fabs(s.esd), .wav = s.wav, .tth = s.tth});
      }
      store.close_sequence();
    }
    LOAD_LSQ_DATA(store.spot_count());
    int j = 0;
    for (const auto& members : sequences) {
      for (const SpotData& s : members) G.ISIG[++j] = s.esd;  // keeps the sign of an excluded spot
    }
    log_.str("");
  }
};

TEST_F(IsigTest, InitialWeightsAddRelativeAndWavelengthTerms) {
  load({{{100, 5, 1.45}, {-100, 5, 1.25}}, {{0, 3, 0.85}}});
  ADD_ISIG_INITIAL();
  EXPECT_DOUBLE_EQ(G.ISIG[1], 5 + 1 + 0.5 * 0.04 * 100);
  EXPECT_DOUBLE_EQ(G.ISIG[2], 6.0);
  EXPECT_DOUBLE_EQ(G.ISIG[3], 3.0);
  EXPECT_EQ(log_text(), "Modifying weights for preliminary refinements\n");
}

TEST_F(IsigTest, MultiplierStepScalesWeakSpotsAndAddsQuadratureTermToStrongOnes) {
  // Spots between 1 and 3 esds: esds 10 and 20, so the weak esd is 15.
  load({{{20, 10}, {50, 20}}, {{1000, 30}, {5, 10}}});
  G.opt.WEAK_SIG_MULT = 2.0;
  G.opt.ALL_SIG_MULT = 1.5;
  ADD_MULT_ISIG();
  EXPECT_DOUBLE_EQ(G.WEAK_ESD, 15.0);
  EXPECT_NEAR(G.ISIG[1], 1.5 * 2 * 10, 1e-12);
  EXPECT_NEAR(G.ISIG[2], 1.5 * std::sqrt(400 + 3 * 225), 1e-12);
  EXPECT_NEAR(G.ISIG[3], 1.5 * std::sqrt(900 + 3 * 225), 1e-12);
  EXPECT_NEAR(G.ISIG[4], 30.0, 1e-12);
  EXPECT_EQ(log_text(),
            "Multiplying errors for weak reflections (esd ~<  15) by 2.00\n"
            "Multiplying errors for all reflections by 1.50\n");

  // The weak esd is kept from its first use.
  G.ISIG[1] = 10.0;
  ADD_MULT_ISIG();
  EXPECT_DOUBLE_EQ(G.WEAK_ESD, 15.0);
  EXPECT_NEAR(G.ISIG[1], 30.0, 1e-12);
}

TEST_F(IsigTest, MultiplierStepWithDefaultsDoesNothing) {
  load({{{20, 10}, {50, 20}}});
  ADD_MULT_ISIG();
  EXPECT_EQ(G.ISIG[1], 10.0);
  EXPECT_EQ(G.ISIG[2], 20.0);
  EXPECT_EQ(G.WEAK_ESD, 0.0);
  EXPECT_EQ(log_text(), "");
}

TEST_F(IsigTest, WithoutSpotsBetweenOneAndThreeEsdsOnlyTheAllMultiplierActs) {
  load({{{1000, 10}, {5, 10}}});
  G.opt.WEAK_SIG_MULT = 2.0;
  ADD_MULT_ISIG();
  EXPECT_EQ(G.WEAK_ESD, 0.0);
  EXPECT_EQ(G.ISIG[1], 10.0);
  EXPECT_EQ(G.ISIG[2], 10.0);
  const std::string warning = "WARNING: No reflections between 1 and 3 esds; weak-reflection esds left unchanged\n";
  EXPECT_EQ(log_text(), warning);

  log_.str("");
  G.opt.ALL_SIG_MULT = 1.5;
  ADD_MULT_ISIG();
  EXPECT_DOUBLE_EQ(G.ISIG[1], 15.0);
  EXPECT_DOUBLE_EQ(G.ISIG[2], 15.0);
  EXPECT_EQ(log_text(), warning + "Multiplying errors for all reflections by 1.50\n");
}

TEST_F(IsigTest, RelativeStepAddsOrRemovesInQuadratureWithFloor) {
  load({{{100, 20}, {0, 1}}});
  ADD_ISIG_REL(-0.1);
  EXPECT_DOUBLE_EQ(G.ISIG[1], std::sqrt(400.0 - 100.0));
  EXPECT_DOUBLE_EQ(G.ISIG[2], std::sqrt(10.0));
  ADD_ISIG_REL(0.005);
  EXPECT_DOUBLE_EQ(G.ISIG[1], std::sqrt(300.0 + 0.25));
  EXPECT_EQ(log_text(),
            "Adding-10.0% relative error to all intensities\n"
            "Adding  0.5% relative error to all intensities\n");
}

TEST_F(IsigTest, WavelengthVariationOfSpectrumTimesSquaredWavelength) {
  load({{{1000, 10, 1.0, 90.0}, {1000, 10, 1.0, 60.0}}, {{0, 4, 1.0, 90.0}}});
  // g(x) = R(x) x^2 = x^3 over 0.99..1.01.
  const double v = (std::pow(1.01, 3) - std::pow(0.99, 3)) / std::pow(0.99, 3);
  EXPECT_NEAR(CALC_WAV_VARY(1.0), v, 1e-12);
  ADD_ISIG_WAV();
  const double d = v * 1000;
  // tan(45) = 1 and tan(30)^2 = 1/3 with WAV_ERR1 = WAV_ERR2 = 0.1.
  EXPECT_NEAR(G.ISIG[1], std::sqrt((0.01 + 0.01) * d * d + 100), 1e-9);
  EXPECT_NEAR(G.ISIG[2], std::sqrt((0.01 + 0.03) * d * d + 100), 1e-9);
  EXPECT_EQ(G.ISIG[3], 4.0);
  EXPECT_EQ(log_text(), "Adding error due to uncertainty in wavelength and theta\n");
}

TEST_F(IsigTest, ExtinctionStepUsesSequenceIntensity) {
  load({{{400, 10, 1.0, 90.0}}});
  ADD_ISIG_EXTI(0.1);
  EXPECT_EQ(G.ISIG[1], 10.0);
  EXPECT_EQ(log_text(), "");

  // Model 3: Q = 2x with x = 1e-6 * 1000 * 500 * 1^2 = 0.5, so the factor is 1/sqrt(2).
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 3;
  G.EXTI_PARAM = 1000.0;
  G.COUNTS_SEQ[1] = 500.0;
  ADD_ISIG_EXTI(0.1);
  const double d = (1.0 - 1.0 / std::sqrt(2.0)) * 0.1 * 400;
  EXPECT_NEAR(G.ISIG[1], std::sqrt(100 + d * d), 1e-12);
  EXPECT_EQ(log_text(), "Adding  10% error to the extinction correction factor\n");
}

TEST(ExtinctionErrorShare, PartOfTheCountsTheCorrectionRemoves) {
  struct Case {
    double x, share;
  };
  // 1 + x = 4, 1, 0.25 and below the floor 1e-4, where 1/sqrt(1e-4) = 100.
  for (const Case c : {Case{3.0, 0.5}, Case{0.0, 0.0}, Case{-0.75, 1.0}, Case{-1.0, 99.0}, Case{-5.0, 99.0}}) {
    EXPECT_NEAR(extinction_error_share(c.x), c.share, 1e-12) << c.x;
  }
}

TEST_F(IsigTest, FinalWeightsMultiplyBeforeAddingRelativeError) {
  // Weak esd 10 from the first spot; with the multiplier first the second spot's esd 1 becomes 2
  // and then the floor sqrt(10) of the relative step; the other order would give 2 sqrt(10).
  load({{{15, 10}, {0, 1}}});
  G.opt.ALL_SIG_MULT = 2.0;
  G.opt.WAV_ERR1 = G.opt.WAV_ERR2 = 0.0;
  ADD_ISIG_FINAL();
  EXPECT_DOUBLE_EQ(G.ISIG[2], std::sqrt(10.0));
  EXPECT_NEAR(G.ISIG[1], std::sqrt(400 + 0.005 * 0.005 * 225), 1e-12);
}

TEST_F(IsigTest, CorrectionPassKeepsExcludedSpotsExcluded) {
  // Weak esd 5 from the first spot alone; the esd-10 spots lie above it and take the strong
  // branch whatever their sign.
  load({{{12, 5}, {12, -5}, {12, 0}, {40, 10}, {40, -10}}});
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 3;
  G.EXTI_PARAM = 1000.0;
  G.COUNTS_SEQ[1] = 500.0;
  G.opt.WEAK_SIG_MULT = 0.5;
  G.opt.WAV_ERR1 = G.opt.WAV_ERR2 = 0.0;
  ADD_ISIG_CORRECT();
  EXPECT_DOUBLE_EQ(G.WEAK_ESD, 5.0);
  EXPECT_GT(G.ISIG[1], 1.0);
  EXPECT_DOUBLE_EQ(G.ISIG[2], -G.ISIG[1]);
  EXPECT_GT(G.ISIG[3], 1.0);
  const double strong = std::sqrt(100.0 - 0.75 * 25.0);
  const double x = 1e-6 * 1000 * 500 * 2;  // Q of model 3
  const double d_exti = (1.0 - 1.0 / std::sqrt(1.0 + x)) * 0.2 * 40;
  const double expected = std::sqrt(strong * strong + 0.005 * 0.005 * 1600 + d_exti * d_exti);
  EXPECT_NEAR(G.ISIG[4], expected, 1e-12);
  EXPECT_DOUBLE_EQ(G.ISIG[5], -G.ISIG[4]);
  EXPECT_NE(log_text().find("Adding  20% error to the extinction correction factor\n"), std::string::npos);
}

TEST_F(IsigTest, WeightsOfOneStageDoNotLeakIntoTheNext) {
  load({{{20, 10, 0.9}, {50, 20, 1.3}}, {{1000, 30, 1.6}, {5, 10, 1.1}}});
  G.opt.ALL_SIG_MULT = 1.5;
  G.opt.WEAK_SIG_MULT = 2.0;
  ADD_ISIG_FINAL();
  const std::vector<double> first(G.ISIG.begin() + 1, G.ISIG.begin() + 5);

  LOAD_LSQ_DATA(4);
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(G.ISIG[j], G.DCOUNTS[j]) << j;
  ADD_ISIG_FINAL();
  for (int j = 1; j <= 4; ++j) EXPECT_DOUBLE_EQ(G.ISIG[j], first[j - 1]) << j;
  EXPECT_GT(first[0], 30.0);
}

}  // namespace
}  // namespace velno
