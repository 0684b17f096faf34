#include "src/refine/refine_data.hpp"

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/calc_counts.hpp"
#include "src/correct/isig_adjust.hpp"
#include "src/model/lsq.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

struct SpotData {
  int file = 1;
  double counts = 0;
  double wav = 1.0, tth = 90.0;
};

double sin_deg(double angle) { return std::sin(angle * std::numbers::pi / 180.0); }
double cos_deg(double angle) { return std::cos(angle * std::numbers::pi / 180.0); }

// Counts of a spot for intensity i with no correction but the Lorentz-type factor
// wav^4 / sin^2(theta) (flat spectrum, detector centre).
double lorentz(double wav, double tth) { return std::pow(wav, 4) / std::pow(sin_deg(0.5 * tth), 2); }

class RefineTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = G.opt.LEXTI_CORR = false;
    G.opt.LFILE_CORR = true;
    G.IDATA_MODE = DATA_MODE_NORMAL;
    test::set_spectrum(0.0, 10.0, {1.0, 1.0});
  }

  // One sequence per inner list; esds are 1 unless `esd` says otherwise.  Returns NOBS.
  int build(const std::vector<std::vector<SpotData>>& sequences, int nfiles,
            const std::function<double(double)>& esd = [](double) { return 1.0; }) {
    test::set_image_files(nfiles, 11);
    test::SpotStoreBuilder store;
    for (const auto& members : sequences) {
      for (const SpotData& s : members) {
        store.add_spot({.hkl = {store.open_sequence(), 0, 0}, .file = s.file, .counts = s.counts, .esd = esd(s.counts),
                        .wav = s.wav, .tth = s.tth});
      }
      store.close_sequence();
    }
    return store.spot_count();
  }

  // Sequences of four spots over a spread of wavelengths and angles, counts from `counts`.
  int build_spread(int nseq, int nfiles, const std::function<double(int seq, int file, double wav, double tth)>& counts) {
    std::vector<std::vector<SpotData>> sequences;
    for (int s = 1; s <= nseq; ++s) {
      std::vector<SpotData> members;
      for (int k = 0; k < 4; ++k) {
        const int file = 1 + (s + k) % nfiles;
        const double wav = 0.9 + 0.5 * ((s * 7 + k * 3) % 11) / 10.0;
        const double tth = 30.0 + 120.0 * ((s * 5 + k * 7) % 13) / 12.0;
        members.push_back({file, counts(s, file, wav, tth), wav, tth});
      }
      sequences.push_back(members);
    }
    return build(sequences, nfiles, [](double c) { return std::sqrt(std::fabs(c)) + 1.0; });
  }

  static double intensity_of(int seq) { return 500.0 + 150.0 * (seq % 9); }

  void load_for_scales(int nobs) {
    LOAD_LSQ_DATA(nobs);
    log_.str("");
  }
};

// ---- Initial file scales: one sequence with equal factors and esds, so every spot's model
// ---- counts are the mean of the counts m and q(f) = m / counts of file f.

TEST_F(RefineTest, InitialScalesOfTwoFilesUseTheMeanOfBoth) {
  load_for_scales(build({{{1, 100}, {2, 300}}}, 2));
  INITIAL_FILE_SCALES();
  // q = 2 and 2/3, M = 4/3.
  EXPECT_NEAR(G.FILE_SCALE[1], 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(G.FILE_SCALE[2], 2.0, 1e-12);
  EXPECT_EQ(log_text(), "Calculating initial image file scale factors\n");
}

TEST_F(RefineTest, InitialScalesOfThreeFilesWithOneFileBelowThreeEsds) {
  // The third file's only spot has exactly 3 esds, so its q is 1; m = 403/3.
  load_for_scales(build({{{1, 100}, {2, 300}, {3, 3}}}, 3));
  INITIAL_FILE_SCALES();
  const double m = 403.0 / 3.0;
  const double q[] = {m / 100, m / 300, 1.0};
  const double mean = (q[0] + q[1] + q[2]) / 3.0;
  for (int f = 1; f <= 3; ++f) EXPECT_NEAR(G.FILE_SCALE[f], mean / q[f - 1], 1e-12) << f;
}

// Ten files, q = 90 / counts.  Passes 1-4 take out the four files farthest from the mean, wherever
// they stand in the file table; pass 5 averages the six left (and then removes one more, which no
// longer matters).
TEST_F(RefineTest, InitialScalesOfTenFilesAreTheMeanOfSixAfterFourRemovals) {
  const std::vector<double> near = {100, 95, 105, 90, 110, 100};
  const std::vector<double> far = {50, 200, 25, 25};
  const double mean = (0.9 + 90.0 / 95 + 90.0 / 105 + 1.0 + 90.0 / 110 + 0.9) / 6.0;  // of the near files
  const struct {
    const char* order;
    std::vector<double> counts;
  } cases[] = {
      {"far files last", {100, 95, 105, 90, 110, 100, 50, 200, 25, 25}},
      {"far files first", {25, 25, 200, 50, 100, 95, 105, 90, 110, 100}},
      {"far files between", {100, 25, 95, 105, 200, 90, 25, 110, 50, 100}},
  };
  for (const auto& c : cases) {
    SetUp();
    std::vector<SpotData> members;
    for (int f = 1; f <= 10; ++f) members.push_back({f, c.counts[f - 1]});
    load_for_scales(build({members}, 10));
    INITIAL_FILE_SCALES();
    for (int f = 1; f <= 10; ++f) EXPECT_NEAR(G.FILE_SCALE[f], mean * c.counts[f - 1] / 90.0, 1e-12) << c.order << " " << f;
  }
}

TEST_F(RefineTest, InitialScaleOfASingleFileIsOne) {
  load_for_scales(build({{{1, 100}, {1, 300}}}, 1));
  INITIAL_FILE_SCALES();
  EXPECT_NEAR(G.FILE_SCALE[1], 1.0, 1e-12);
}

// ---- Stages.

// The preliminary stage cannot tell uR (the factor depends on uR^2 near 0 and the spectrum is not
// refined yet): it keeps the starting uR, and the full stage refines it.
TEST_F(RefineTest, PreliminaryStageKeepsTheStartingAbsorptionForTheFullStage) {
  // Truth: file 1 counts 0.8 of file 2; spherical absorption uR = 0.3 * wav.
  const double ur_lin = 0.3;
  const int nobs = build_spread(40, 2, [&](int s, int file, double wav, double tth) {
    const double u = ur_lin * wav;
    const double absorption = 1.0 - (0.205 - 0.059 * u - 0.006 * u * u) * u * u * cos_deg(tth);
    return intensity_of(s) * (file == 1 ? 0.8 : 1.0) * lorentz(wav, tth) * absorption;
  });
  G.opt.LABS_CORR = true;
  G.opt.IABS_OPT = 1;
  G.opt.LWAV_CORR = G.opt.LEFF_CORR = true;
  G.opt.NWAV = 3;
  G.opt.IEFF_OPT = 1;
  PRELIM_REFINE(nobs);
  EXPECT_NEAR(G.FILE_SCALE[1] / G.FILE_SCALE[2], 0.8, 1e-3);
  EXPECT_EQ(G.opt.UR_LIN, 0.1);
  const std::string log = log_text();
  EXPECT_EQ(log.substr(0, 49), "\n====== Preliminary parameter refinement ======\n\n");
  EXPECT_NE(log.find("Modifying weights for preliminary refinements\n"), std::string::npos);
  EXPECT_NE(log.find("Calculating initial image file scale factors\n"
                     "Refining scale factors for each image file\n"
                     "Not refining wavelength distribution\n"
                     "Not refining efficiency correction factors\n"
                     "Not refining absorption: uR kept at its starting value until the spectrum is refined\n"
                     "Refinement started with"),
            std::string::npos)
      << log;
  EXPECT_EQ(screen_text().substr(0, 35), "\n Preliminary Parameter Refinement\n");
  G.opt.LWAV_CORR = G.opt.LEFF_CORR = false;  // the fixture's spots do not tell these
  FULL_REFINE(nobs);
  EXPECT_NEAR(G.FILE_SCALE[1] / G.FILE_SCALE[2], 0.8, 1e-6);
  EXPECT_NEAR(G.opt.UR_LIN, ur_lin, 1e-5);
}

// Spherical absorption of uR = ur_lin * wav, the factor the simulated counts carry.
double absorption_of(double ur_lin, double wav, double tth) {
  const double u = ur_lin * wav;
  return 1.0 - (0.205 - 0.059 * u - 0.006 * u * u) * u * u * cos_deg(tth);
}

// The absorption factor is nearly even in uR: started on the negative side, the full stage first
// finds the mirror of the true uR.  Where the truth is positive, the mirrored start finds it again
// and the non-negative solution is kept; where the data carry a negative uR, it fits better and is
// kept with the warning.
TEST_F(RefineTest, FullStageKeepsTheNonNegativeAbsorptionWhereBothSignsFit) {
  const struct {
    double truth, start;
    bool mirrored, warned;
  } cases[] = {{0.3, 0.1, false, false}, {0.3, -0.1, true, false}, {-0.3, -0.1, true, true}};
  for (const auto& c : cases) {
    SetUp();
    clear_lsq_run_records();
    const int nobs = build_spread(40, 2, [&](int s, int, double wav, double tth) {
      return intensity_of(s) * lorentz(wav, tth) * absorption_of(c.truth, wav, tth);
    });
    G.opt.LABS_CORR = true;
    G.opt.IABS_OPT = 1;
    PRELIM_REFINE(nobs);
    log_.str("");
    screen_.str("");
    G.opt.UR_LIN = c.start;
    FULL_REFINE(nobs);
    const std::string log = log_text();
    EXPECT_NEAR(G.opt.UR_LIN, c.truth, 1e-5) << c.truth << " from " << c.start << log;
    EXPECT_EQ(log.find("Refined uR is negative: refining again from the opposite sign\n") != std::string::npos,
              c.mirrored)
        << log;
    // A retry from the opposite sign is an attempt within the full stage: one record per stage is kept.
    std::vector<std::string> kept_stages;
    for (const LsqRunRecord& r : kept_lsq_run_records()) kept_stages.push_back(r.stage);
    EXPECT_EQ(kept_stages, (std::vector<std::string>{"preliminary", "full"}));
    EXPECT_EQ(lsq_run_records().size() > kept_stages.size(), c.mirrored);
    if (c.mirrored) {
      const std::string choice = c.warned ? "The negative uR fits significantly better: keeping it\n"
                                          : "Both signs of uR fit the data: keeping the non-negative solution\n";
      test::expect_in_order(log, {"Refined uR is negative", "Weighted sums of squares:", " with uR < 0,",
                                  " with uR >= 0\n" + choice});
      EXPECT_NE(screen_text().find(" " + choice), std::string::npos);
    }
    const std::string warning = "WARNING: Refined absorption uR = UR0 + UR_LIN*wav is negative from 0.850 to 1.700 A\n";
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << c.start << log;
    EXPECT_EQ(screen_text().find(" " + warning) != std::string::npos, c.warned) << c.start;
    if (!c.warned) continue;
    const std::string values = "         UR0 =  0.00000  UR_LIN =" + fmt_f(G.opt.UR_LIN, 9, 5) + "  uR =" +
                               fmt_f(0.85 * G.opt.UR_LIN, 9, 5) + " at 0.850 A and" + fmt_f(1.7 * G.opt.UR_LIN, 9, 5) +
                               " at 1.700 A\n";
    EXPECT_NE(log.find(warning + values), std::string::npos) << log;
  }
}

// The negative uR is kept only when the non-negative mirror fits worse by more than 9 s^2 (three
// esds).  True uR = -0.3 * wav with an alternating error of +-sigma on every spot, so that s^2 is
// about 1.1 whatever sigma is, while the mirror's extra misfit D falls as 1 / sigma^2: sigma = 800
// gives D = 6.4 s^2 (two esds would keep the negative uR), sigma = 500 gives D = 15.7 s^2 (four
// esds would keep the non-negative one).
TEST_F(RefineTest, TheNegativeAbsorptionMustFitBetterByThreeEsds) {
  const struct {
    double sigma;
    bool negative_kept;
  } cases[] = {{800.0, false}, {500.0, true}};
  for (const auto& c : cases) {
    SetUp();
    int sign = 1;
    const int nobs = build_spread(60, 2, [&](int s, int, double wav, double tth) {
      sign = -sign;
      return 40.0 * intensity_of(s) * lorentz(wav, tth) * absorption_of(-0.3, wav, tth) + sign * c.sigma;
    });
    for (int j = 1; j <= nobs; ++j) G.DCOUNTS[j] = c.sigma;
    G.opt.LABS_CORR = true;
    G.opt.IABS_OPT = 1;
    G.opt.ALL_REL_ERR = G.opt.WAV_ERR1 = G.opt.WAV_ERR2 = 0.0;
    PRELIM_REFINE(nobs);
    log_.str("");
    G.opt.UR_LIN = -0.1;
    FULL_REFINE(nobs);
    const std::string log = log_text();
    test::expect_in_order(log, {"Refined uR is negative: refining again from the opposite sign\n",
                                "Weighted sums of squares:", c.negative_kept
                                                                 ? "The negative uR fits significantly better: keeping it\n"
                                                                 : "Both signs of uR fit the data: keeping the non-negative solution\n"});
    EXPECT_EQ(G.opt.UR_LIN < 0.0, c.negative_kept) << c.sigma << log;
  }
}

// With both parameters refined uR can change sign inside WAV_LO..WAV_HI; its mirror then changes
// sign too, so there is no non-negative solution to try: the refined uR stays, with the warning.
TEST_F(RefineTest, AbsorptionThatChangesSignInTheRangeIsKeptWithTheWarning) {
  const int nobs = build_spread(40, 2, [](int s, int, double wav, double tth) {
    const double u = -0.3 + 0.3 * wav;
    return intensity_of(s) * lorentz(wav, tth) * (1.0 - (0.205 - 0.059 * u - 0.006 * u * u) * u * u * cos_deg(tth));
  });
  G.opt.LABS_CORR = true;
  G.opt.IABS_OPT = 3;
  PRELIM_REFINE(nobs);
  log_.str("");
  FULL_REFINE(nobs);
  EXPECT_NEAR(G.opt.UR0, -0.3, 1e-4);
  EXPECT_NEAR(G.opt.UR_LIN, 0.3, 1e-4);
  const std::string log = log_text();
  EXPECT_EQ(log.find("opposite sign"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: Refined absorption uR = UR0 + UR_LIN*wav is negative from 0.850 to 1.000 A\n"),
            std::string::npos)
      << log;
}

// Counts that rise where absorption would lower them (as an unrefined spectrum can make them look):
// the best fit is uR = 0, where the absorption factor has no slope, so the data cannot tell uR from
// zero.  The refinement is made again without absorption, its first report (with its warnings)
// dropped, and the later stages leave absorption out.  A refinement that starts at uR = 0 would
// stop on a zero column, so the final stage must not try.
TEST_F(RefineTest, AnUndeterminedAbsorptionIsLeftOutOfLaterRefinements) {
  const int nobs = build_spread(40, 2, [](int s, int file, double wav, double tth) {
    return intensity_of(s) * (file == 1 ? 0.8 : 1.0) * lorentz(wav, tth) * (1.0 + 0.01 * wav * wav * cos_deg(tth));
  });
  G.opt.LABS_CORR = true;
  G.opt.IABS_OPT = 2;
  PRELIM_REFINE(nobs);
  EXPECT_EQ(G.opt.UR_LIN, 0.1);
  EXPECT_EQ(G.opt.UR0, 0.107);
  log_.str("");
  screen_.str("");
  FULL_REFINE(nobs);
  const std::string notice = "Absorption uR not determined by the data (UR_LIN =";
  const std::string log = log_text();
  test::expect_in_order(log, {"Refining absorption parameter(s)\n", notice, "): refining without absorption\n",
                              "No absorption correction\n", "Refinement started with   1 parameters"});
  EXPECT_EQ(log.find("Refinement started with   2 parameters"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_NE(screen_text().find(" " + notice), std::string::npos);
  EXPECT_EQ(G.opt.UR_LIN, 0.0);
  EXPECT_EQ(G.opt.UR0, 0.0);
  EXPECT_NEAR(G.FILE_SCALE[1] / G.FILE_SCALE[2], 0.8, 1e-3);
  log_.str("");
  FINAL_REFINE(nobs, 0.0);
  EXPECT_NE(log_text().find("No absorption correction\n"), std::string::npos);
  EXPECT_EQ(log_text().find("Refining absorption"), std::string::npos);
  EXPECT_EQ(G.opt.UR_LIN, 0.0);
}

// A determined uR is one more than two esds from zero.  Here uR = 0.05 * wav is small but
// measured, and it stays; the absorption of the counts is what the model writes.
TEST_F(RefineTest, ASmallMeasuredAbsorptionIsKept) {
  const int nobs = build_spread(40, 2, [](int s, int, double wav, double tth) {
    return intensity_of(s) * lorentz(wav, tth) * absorption_of(0.05, wav, tth);
  });
  G.opt.LABS_CORR = true;
  G.opt.IABS_OPT = 1;
  PRELIM_REFINE(nobs);
  FULL_REFINE(nobs);
  EXPECT_NEAR(G.opt.UR_LIN, 0.05, 1e-4) << log_text();
  EXPECT_EQ(log_text().find("not determined"), std::string::npos);
}

TEST_F(RefineTest, NegativeAbsorptionRangeEndsWhereUrCrossesZero) {
  // uR = UR0 + UR_LIN * wav over the default 0.85 - 1.7 A: the negative part named in the warning.
  const struct {
    double ur0, ur_lin;
    const char* range;
  } cases[] = {
      {-0.24, 0.2, "from 0.850 to 1.200 A"},
      {0.24, -0.2, "from 1.200 to 1.700 A"},
      {-0.1, 0.0, "from 0.850 to 1.700 A"},
      {0.0, 0.1, nullptr},
      {-0.1, 0.2, nullptr},  // zero at 0.5 A, below the range
      {0.0, -2e-6, nullptr},  // -0.0000034 at 1.7 A prints as zero
      {0.0, -4e-6, "from 0.850 to 1.700 A"},
  };
  G.opt.LABS_CORR = true;
  for (const auto& c : cases) {
    log_.str("");
    G.opt.UR0 = c.ur0;
    G.opt.UR_LIN = c.ur_lin;
    warn_on_negative_absorption();
    if (c.range == nullptr) {
      EXPECT_EQ(log_text(), "") << c.ur0 << " " << c.ur_lin;
    } else {
      EXPECT_EQ(log_text().find(std::string("is negative ") + c.range + "\n"), log_text().find("is negative "))
          << log_text();
      EXPECT_NE(log_text().find(c.range), std::string::npos) << log_text();
    }
  }
  G.opt.LABS_CORR = false;
  log_.str("");
  warn_on_negative_absorption();
  EXPECT_EQ(log_text(), "");
}

TEST_F(RefineTest, PreliminaryStageWithoutFileCorrectionKeepsEqualScales) {
  const int nobs = build_spread(20, 2, [](int s, int, double wav, double tth) {
    const double u = 0.2 * wav;
    return intensity_of(s) * lorentz(wav, tth) * (1.0 - (0.205 - 0.059 * u - 0.006 * u * u) * u * u * cos_deg(tth));
  });
  G.opt.LFILE_CORR = false;
  G.opt.LABS_CORR = true;
  G.opt.IABS_OPT = 1;
  G.FILE_SCALE[1] = 0.7;
  PRELIM_REFINE(nobs);
  EXPECT_EQ(G.opt.UR_LIN, 0.1);  // the starting value, refined from the full stage on
  EXPECT_EQ(G.FILE_SCALE[1], 0.7);  // not used and not changed
  const std::string log = log_text();
  EXPECT_NE(log.find("Using equal scale factors for all image files\n"), std::string::npos);
  EXPECT_EQ(log.find("Calculating initial image file scale factors"), std::string::npos);
}

// Extinction of model 3: Q = 2e-6 * param * I * wav^2, counts reduced by 1 / sqrt(1 + Q).
double extinct_counts(double exti_param, double intensity, double wav, double tth) {
  const double q = 2e-6 * exti_param * intensity * wav * wav;
  return intensity * lorentz(wav, tth) / std::sqrt(1.0 + q);
}

class ExtinctionStageTest : public RefineTest {
 protected:
  int build_extinct(double exti_param) {
    const int nobs = build_spread(30, 1, [&](int s, int, double wav, double tth) {
      return extinct_counts(exti_param, 4.0 * intensity_of(s), wav, tth);
    });
    G.opt.LFILE_CORR = false;
    G.opt.LEXTI_CORR = true;
    G.opt.IEXTI_OPT = 3;
    return nobs;
  }
};

TEST_F(ExtinctionStageTest, FullStageWeightsUseMergedIntensities) {
  const int nobs = build_extinct(40.0);
  G.EXTI_PARAM = 30.0;
  // The weights the full stage must use: merged with the current parameters, then the error model.
  LOAD_LSQ_DATA(nobs);
  CALC_ALL_COUNTS_SEQ();
  ADD_ISIG_FINAL();
  const std::vector<double> expected(G.ISIG.begin() + 1, G.ISIG.begin() + 1 + nobs);
  // Weights from the loader's start intensities differ, so the comparison can tell.
  LOAD_LSQ_DATA(nobs);
  ADD_ISIG_FINAL();
  EXPECT_GT(std::fabs(G.ISIG[1] - expected[0]), 1e-3);

  FULL_REFINE(nobs);
  for (int j = 1; j <= nobs; ++j) EXPECT_DOUBLE_EQ(G.ISIG[j], expected[j - 1]) << j;
  EXPECT_NEAR(G.EXTI_PARAM, 40.0, 1e-3);
  EXPECT_EQ(screen_text().substr(0, 27), " Full Parameter Refinement\n");
}

// Counts that extinction would lower rise instead: the best extinction parameter lies below zero,
// which no model describes and where the model is clamped.  The solver stops short of zero, the
// data do not determine the parameter, and the stage refines again without extinction.
TEST_F(ExtinctionStageTest, AnExtinctionBelowZeroIsLeftOut) {
  const int nobs = build_extinct(-10.0);  // Q down to about -0.27
  G.EXTI_PARAM = 8.0;
  FINAL_REFINE(nobs, 0.0);
  EXPECT_EQ(G.EXTI_PARAM, 0.0);
  EXPECT_TRUE(G.LEXTI_NOT_DETERMINED);
  const std::string log = log_text();
  test::expect_in_order(log, {"Refining extinction correction factors\n",
                              "Extinction not determined by the data (parameter =",
                              "): refining without extinction\n", "Refinement started with   0 parameters",
                              "\nDegrees of freedom:\n"});
  EXPECT_EQ(log.find("ERROR"), std::string::npos);
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

// Extinction that corrects the strongest spot by more than a factor of 10: where the full stage's
// two starts disagreed without one fitting better, the data do not single it out and the final
// stage stops after the correction summary, naming the factor and the remedy; otherwise the run
// goes on with a warning.
TEST_F(ExtinctionStageTest, ExtinctionBeyondTenfoldStopsOnlyWhereTheStartsDisagree) {
  for (const bool ambiguous : {true, false}) {
    SetUp();
    log_.str("");
    screen_.str("");
    const int nobs = build_extinct(5000.0);  // Q up to about 130: a factor of about 11.6
    G.EXTI_PARAM = 4000.0;
    G.LEXTI_AMBIGUOUS = ambiguous;
    if (ambiguous) {
      EXPECT_STOP(FINAL_REFINE(nobs, 0.0), "");
    } else {
      FINAL_REFINE(nobs, 0.0);
    }
    EXPECT_NEAR(G.EXTI_PARAM, 5000.0, 1.0);
    const std::string log = log_text();
    const std::string headline = ambiguous ? "\n ERROR: Runaway extinction parameter detected\n"
                                           : "\nWARNING: Extinction corrects some spots by more than a factor of 10\n";
    test::expect_in_order(log, {"\nSummary of refineable correction factors:\n  File scale factor ", headline,
                                " Largest extinction correction factor =  1.1"});
    EXPECT_EQ(log.find("Degrees of freedom:") == std::string::npos, ambiguous);
    EXPECT_EQ(screen_text().find("\n        Disable extinction correction and re-run\n\n") != std::string::npos, ambiguous);
  }
}

// The preliminary extinction can be far off; the full stage refines from it and from the starting
// estimate under the same weights and keeps the lower weighted sum, saying so.
TEST_F(ExtinctionStageTest, FullStageRefinesFromThePreliminaryValueAndTheStartingEstimate) {
  const int nobs = build_extinct(40.0);
  G.EXTI_PARAM_START = 10.0;
  G.EXTI_PARAM = 400.0;
  clear_lsq_run_records();
  FULL_REFINE(nobs);
  EXPECT_NEAR(G.EXTI_PARAM, 40.0, 1e-3);
  test::expect_in_order(log_text(), {"Extinction refined from two starts, weighted sums of squares:\n",
                                     "  from the preliminary parameter    400.0000:",
                                     "\n  from the starting estimate         10.0000:", "Keeping the refinement from the "});
  EXPECT_EQ(lsq_run_records().size(), 2u);
  ASSERT_EQ(kept_lsq_run_records().size(), 1u);  // the record of the refinement kept
  EXPECT_EQ(kept_lsq_run_records()[0].stage, "full");
}

TEST_F(RefineTest, FinalStageReportsMergeStatisticsAndDegreesOfFreedom) {
  const int nobs = build_spread(25, 3, [](int s, int file, double wav, double tth) {
    return intensity_of(s) * (0.9 + 0.1 * file) * lorentz(wav, tth);
  });
  FINAL_REFINE(nobs, 2.5);
  EXPECT_NEAR(G.FILE_SCALE[1] / G.FILE_SCALE[3], 1.0 / 1.2, 1e-6);
  EXPECT_NEAR(G.FILE_SCALE[2] / G.FILE_SCALE[3], 1.1 / 1.2, 1e-6);
  const std::string log = log_text();
  EXPECT_EQ(log.substr(0, 47), "\n====== Final refinement of parameters ======\n\n");
  for (const char* text : {"Merge statistics using initial weights\n  R =", "Merge statistics using final weights:\n  R =",
                           "\nMerge statistics for final refinement:\n  R =",
                           "\nSummary of refineable correction factors:\n  File scale factor "}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
  const std::string dof = std::string("\nDegrees of freedom:\n") +
                          "  Number of observations          100\n"
                          "  Least squares parameters         -2\n"
                          "  Wavelength non-param smoother    -3\n"
                          "  Merged intensities              -25\n"
                          "Remaining degrees of freedom =     70\n";
  ASSERT_GE(log.size(), dof.size());
  EXPECT_EQ(log.substr(log.size() - dof.size()), dof);
  EXPECT_NE(screen_text().find(" Merge statistics for refinement intensities:\n   R ="), std::string::npos);
}

}  // namespace
}  // namespace velno
