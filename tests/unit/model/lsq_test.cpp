#include "src/model/lsq.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/calc_counts.hpp"
#include "src/model/pars.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

struct SpotData {
  int file = 1;
  double counts = 0, dcounts = 1;
  double wav = 1.0, tth = 90.0;
};

// A store whose spots all share one model factor (no refinable correction on, flat nominal
// spectrum, spots at the detector centre), grouped into the given sequences.
void build_store(const std::vector<std::vector<SpotData>>& sequences, int nfiles) {
  G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = G.opt.LEXTI_CORR = false;
  G.opt.LFILE_CORR = true;
  test::set_image_files(nfiles, 101);
  test::set_spectrum(0.0, 10.0, {1.0, 1.0});
  test::SpotStoreBuilder store;
  for (const auto& members : sequences) {
    for (const SpotData& s : members) {
      store.add_spot({.hkl = {store.open_sequence(), 0, 0}, .file = s.file, .counts = s.counts, .esd = s.dcounts,
                      .wav = s.wav, .tth = s.tth});
    }
    store.close_sequence();
  }
}

// Working arrays set directly: (IOBS, ISIG, ICALC) per spot.
void set_working(const std::vector<std::array<double, 3>>& values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    G.IOBS[k + 1] = values[k][0];
    G.ISIG[k + 1] = values[k][1];
    G.ICALC[k + 1] = values[k][2];
  }
}

void set_sequences(const std::vector<std::pair<int, int>>& ranges) {
  G.NSEQ = 0;
  for (const auto& [first, last] : ranges) test::add_sequence(first, last);
}

// ---- Loading.

TEST_F(StoreTest, LoadCopiesCountsAndEsdsAndResetsIntensities) {
  build_store({{{1, 50, 5}, {1, 70, 7}}, {{1, -3, 0}}}, 1);
  G.COUNTS_SEQ[1] = G.COUNTS_SEQ[2] = 7.0;
  G.ISIG[2] = 99.0;
  LOAD_LSQ_DATA(3);
  EXPECT_EQ(log_text(), "Loading data and refinement weights for     3 reflections\n");
  const double counts[] = {50, 70, -3}, esds[] = {5, 7, 0};
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(G.IOBS[j], counts[j - 1]);
    EXPECT_EQ(G.ISIG[j], esds[j - 1]);
    EXPECT_EQ(G.ISIG_INIT[j], esds[j - 1]);
    EXPECT_DOUBLE_EQ(G.SPOT_LORENTZ[j], 2.0);  // 1 / sin^2(45 degrees)
    EXPECT_DOUBLE_EQ(G.SPOT_WAV_ROUGH[j], 1.0);
  }
  EXPECT_EQ(G.COUNTS_SEQ[1], 100.0);
  EXPECT_EQ(G.COUNTS_SEQ[2], 100.0);
}

// The message of the stop a call raises; empty when it returns.
template <class Call>
std::string stop_message(Call call) {
  try {
    call();
  } catch (const RunStop& stop) {
    return stop.what();
  }
  return "";
}

// An internal stop ("BUG(" and the routine's name) rather than one that blames the input.
bool is_internal_stop_of(const std::string& message, const std::string& routine) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return message.starts_with("BUG(") && lower.starts_with("bug(" + routine + "):");
}

// A broken sequence table or esd stops the loading before the fit can take it: no observation
// enters with a negative esd, which would leave its spot silently out of every merge, and the
// merged intensities of the last refinement are not reset for a fit of the broken table.
TEST_F(StoreTest, LoadStopsBeforeABrokenTableReachesTheFit) {
  const struct {
    const char* broken;
    int nobs;
    void (*breaks)();
  } cases[] = {
      {"a negative esd", 2, [] { G.DCOUNTS[2] = -1.0; }},
      {"sequences that skip the first spot", 2, [] { G.SEQ_FIRST[1] = 2; }},
      {"more observations than the sequences hold", 3, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken);
    reset_store();
    build_store({{{1, 50, 5}, {1, 70, 7}}}, 1);
    LOAD_LSQ_DATA(2);
    G.COUNTS_SEQ[1] = 123.0;  // as a refinement leaves it
    c.breaks();
    const std::string message = stop_message([&] { LOAD_LSQ_DATA(c.nobs); });
    EXPECT_TRUE(is_internal_stop_of(message, "load_lsq_data")) << message;
    for (int j = 1; j <= 2; ++j) EXPECT_GE(G.ISIG[j], 0.0) << j;
    EXPECT_EQ(G.COUNTS_SEQ[1], 123.0);
  }
}

// The observations follow the spot store, which grows from its start size past the 300000 of old.
// The limit that holds is the memory ceiling: a store twice that size stops the run before it
// grows, and the observations loaded stay.
TEST_F(StoreTest, ObservationsGrowWithTheStoreUpToTheMemoryCeiling) {
  constexpr int kSpots = 300001;
  ASSERT_LT(G.IOBS.size(), static_cast<std::size_t>(kSpots));
  reserve_spots(kSpots);
  reserve_sequences(1);
  for (int i = 1; i <= kSpots; ++i) {
    G.COUNTS[i] = i;
    G.DCOUNTS[i] = 2.0;
  }
  set_sequences({{1, kSpots}});
  LOAD_LSQ_DATA(kSpots);
  EXPECT_EQ(G.IOBS[kSpots], kSpots);
  EXPECT_EQ(G.ISIG[kSpots], 2.0);
  EXPECT_EQ(G.ISIG_INIT[kSpots], 2.0);
  EXPECT_NE(log_text().find("Loading data and refinement weights for 300001 reflections\n"), std::string::npos);

  G.MEMORY_CEILING = 1.5 * kSpots * static_cast<double>(bytes_per_spot());
  const std::size_t held = G.IOBS.size();
  EXPECT_STOP(reserve_spots(2 * kSpots), MEMORY_STOP);
  EXPECT_NE(log_text().find("\nERROR: 600002 spots need "), std::string::npos) << log_text();
  EXPECT_EQ(G.IOBS.size(), held);
  EXPECT_EQ(G.HKL.size(), held);
  EXPECT_EQ(G.IOBS[kSpots], kSpots);
  EXPECT_EQ(G.ISIG[kSpots], 2.0);
}

// ---- Merge statistics.

// Three sequences: two spots; three spots of which one has IOBS = 4 ISIG and one is excluded;
// a single spot, which never counts.
class MergeStatsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_sequences({{1, 2}, {3, 5}, {6, 6}});
    set_working({{100, 10, 90}, {80, 10, 90}, {50, 5, 40}, {20, 5, 40}, {30, -2, 40}, {1000, 1, 0}});
  }
};

TEST_F(MergeStatsTest, StrongLineLeavesOutSpotAtExactlyFourSigma) {
  // Spots 1-3: N 3, SI 230, SA 30, SS 25, SWD 6, SWI 264, DF 1/2 + 1/2 + 2/3.
  const MergeStats s = CALC_LSQ_MERGE_SEQ(1, 3, 4.0);
  EXPECT_EQ(s.NREF, 3);
  EXPECT_NEAR(s.R, 13.0434783, 1e-6);
  EXPECT_NEAR(s.R_EXP, 6.4642178, 1e-6);
  EXPECT_NEAR(s.WR2, 15.0755672, 1e-6);
  EXPECT_NEAR(s.GOOF, 1.8973666, 1e-6);
  EXPECT_NEAR(s.WR2_EXP, 7.9455216, 1e-6);
}

TEST_F(MergeStatsTest, AllLineCountsSpotAtExactlyFourSigma) {
  // Spots 1-4: N 4, SI 250, SA 50, SS 30, SWD 22, SWI 280, DF 1 + 4/3.
  const MergeStats s = CALC_LSQ_MERGE_SEQ(1, 3, -1.0);
  EXPECT_EQ(s.NREF, 4);
  EXPECT_NEAR(s.R, 20.0, 1e-9);
  EXPECT_NEAR(s.R_EXP, 7.3127328, 1e-6);
  EXPECT_NEAR(s.WR2, 28.0305955, 1e-6);
  EXPECT_NEAR(s.GOOF, 3.0705979, 1e-6);
  EXPECT_NEAR(s.WR2_EXP, 9.1287093, 1e-6);
}

TEST_F(MergeStatsTest, BlockText) {
  std::ostringstream out;
  WRITE_LSQ_MERGE(out, 2);
  EXPECT_EQ(out.str(),
            "  R =13.0 ( 6.5)%  wR2 =15.1 ( 7.9)%  GOOF = 1.9  (     3 reflns > 4 sig)\n"
            "  R =20.0 ( 7.3)%  wR2 =28.0 ( 9.1)%  GOOF = 3.1  (all     4 reflns)\n");
  PRINT_LSQ_MERGE();
  LOG_LSQ_MERGE();
  EXPECT_EQ(screen_text().substr(0, 8), "   R =13");
  EXPECT_EQ(log_text().substr(0, 7), "  R =13");
}

TEST_F(StoreTest, SingleMemberSequencesGiveZeroStatisticsAndCountOne) {
  set_sequences({{1, 1}, {2, 2}});
  set_working({{100, 10, 50}, {80, 10, 10}});
  std::ostringstream out;
  WRITE_LSQ_MERGE(out, 2);
  EXPECT_EQ(out.str(),
            "  R = 0.0 ( 0.0)%  wR2 = 0.0 ( 0.0)%  GOOF = 0.0  (     1 reflns > 4 sig)\n"
            "  R = 0.0 ( 0.0)%  wR2 = 0.0 ( 0.0)%  GOOF = 0.0  (all     1 reflns)\n");
}

// A count of six digits keeps its blank after "(all".
TEST_F(StoreTest, MergeBlockCountsOfSixDigitsStaySeparate) {
  constexpr int kSequences = 123456;
  std::vector<std::pair<int, int>> ranges;
  std::vector<std::array<double, 3>> spots;
  for (int s = 0; s < kSequences; ++s) {
    ranges.emplace_back(2 * s + 1, 2 * s + 2);
    spots.push_back({100, 10, 100});
    spots.push_back({1, 10, 100});  // below 4 esds: counted only by the line of all reflections
  }
  reserve_spots(2 * kSequences);
  set_sequences(ranges);
  set_working(spots);
  std::ostringstream out;
  WRITE_LSQ_MERGE(out, 2);
  EXPECT_NE(out.str().find("  (123456 reflns > 4 sig)\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  (all 246912 reflns)\n"), std::string::npos) << out.str();
}

TEST_F(StoreTest, MergeValuesAreCappedButExpectedWr2UsesUncappedValues) {
  // SA 1980, SI 20, SWD = SWI * 99^2 = 2 * 990^2, DF 1: w = 99, g = 990 sqrt(2).
  set_sequences({{1, 2}});
  set_working({{10, 1, 1000}, {10, 1, 1000}});
  const MergeStats s = CALC_LSQ_MERGE_SEQ(1, 1, -1.0);
  EXPECT_EQ(s.R, 99.9);
  EXPECT_EQ(s.WR2, 99.9);
  EXPECT_EQ(s.GOOF, 9.9);
  EXPECT_NEAR(s.WR2_EXP, 10.0 / std::sqrt(2.0), 1e-9);
}

// ---- Esds and correlations.

TEST_F(StoreTest, CorrelationsAboveNinetyPercentAreReported) {
  G.IEND_FILE = G.IEND_TWIN = 1;
  G.IEND_WAV = G.IEND_EFF = G.IEND_ABS = G.IEND_EXTI = 2;  // names "File  1" and "Wav 1"
  const struct {
    double r;
    std::string report;
  } cases[] = {
      {0.9, ""},
      {-0.9, ""},
      {0.9000001, "High correlation =  90% between parameters File  1 & Wav 1"},
      {-0.9000001, "High correlation = -90% between parameters File  1 & Wav 1"},
      {0.995, "High correlation = 100% between parameters File  1 & Wav 1"},
  };
  for (const auto& c : cases) {
    screen_.str("");
    log_.str("");
    // esds 1 and 2, so the covariance is 2r.
    const std::vector<double> covariance = {1.0, 2.0 * c.r, 2.0 * c.r, 4.0};
    const std::vector<double> esd = GET_PAR_ESDS(covariance, 2);
    EXPECT_DOUBLE_EQ(esd[1], 1.0);
    EXPECT_DOUBLE_EQ(esd[2], 2.0);
    const std::string expected_log = c.report.empty() ? "" : c.report + "\n";
    EXPECT_EQ(log_text(), expected_log) << c.r;
    EXPECT_EQ(screen_text(), c.report.empty() ? "" : " " + expected_log) << c.r;
  }
}

TEST_F(StoreTest, ZeroVarianceGivesZeroEsdAndNoCorrelation) {
  G.IEND_FILE = G.IEND_TWIN = G.IEND_WAV = G.IEND_EFF = G.IEND_ABS = G.IEND_EXTI = 2;
  const std::vector<double> esd = GET_PAR_ESDS({0.0, 0.0, 0.0, 1.0}, 2);
  EXPECT_EQ(esd[1], 0.0);
  EXPECT_EQ(log_text(), "");
}

// ---- Refinements.

class RunLsqTest : public StoreTest {
 protected:
  // Each sequence has one spot in file 1 and one in file 2 with twice the counts, so the refined
  // scale of file 1 relative to the fixed file 2 is 0.5.
  void SetUp() override {
    StoreTest::SetUp();
    build_store({{{1, 100, 10}, {2, 200, 14}}, {{1, 300, 17}, {2, 600, 24}}, {{1, 50, 7}, {2, 100, 10}}}, 2);
    G.IDATA_MODE = DATA_MODE_NORMAL;
    LOAD_LSQ_DATA(6);
    for (auto* refine : {REFINE_TWINS_PARS, REFINE_WAV_PARS, REFINE_EFF_PARS, REFINE_ABS_PARS, REFINE_EXTI_PARS}) {
      refine(false);
    }
  }
};

TEST_F(RunLsqTest, RecoversFileScaleAndReportsProgressAndTable) {
  REFINE_FILE_PARS(true);
  EXPECT_EQ(RUN_LSQ(6), 1);
  EXPECT_NEAR(G.FILE_SCALE[1], 0.5, 1e-6);
  EXPECT_EQ(G.FILE_SCALE[2], 1.0);
  EXPECT_LT(G.FILE_SCALE_ESD[1], 1e-6);
  for (int j = 1; j <= 6; ++j) EXPECT_NEAR(G.ICALC[j], G.IOBS[j], 1e-4) << j;
  const std::string log = log_text();
  EXPECT_NE(log.find("Refinement started with   1 parameters using     6 reflections\n"), std::string::npos);
  EXPECT_NE(log.find("Least-squares successful in"), std::string::npos);
  EXPECT_NE(log.find("Scale factors used for input files:"), std::string::npos);
  EXPECT_NE(screen_text().find("\n+Iteration  1\n"), std::string::npos);
}

TEST_F(RunLsqTest, DerivativesTakeTheMergeTheSolverLastMade) {
  REFINE_FILE_PARS(true);
  RUN_LSQ(6);
  const LsqRunRecord& run = lsq_run_records().back();
  ASSERT_GT(run.jacobian_evaluations, 0);
  EXPECT_EQ(run.model_evaluations, run.function_evaluations);
  EXPECT_EQ(run.most_unconverged_merges, 0);
  EXPECT_EQ(log_text().find("WARNING"), std::string::npos) << log_text();
}

// Extinction model 4 with EXTI_PARAM 1e6, then a refinement of the file scales alone.
void refine_file_scales_with_extinction_model4(int nobs) {
  G.IDATA_MODE = DATA_MODE_NORMAL;
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 4;
  G.EXTI_PARAM = 1e6;
  LOAD_LSQ_DATA(nobs);
  for (auto* refine : {REFINE_TWINS_PARS, REFINE_WAV_PARS, REFINE_EFF_PARS, REFINE_ABS_PARS, REFINE_EXTI_PARS}) {
    refine(false);
  }
  REFINE_FILE_PARS(true);
  RUN_LSQ(nobs);
}

TEST_F(StoreTest, MergesThatCannotConvergeAreReportedOnce) {
  // Extinction model 4 with EXTI_PARAM 1e6.  At cos(2theta) = 0.8 and wav 1 it keeps the counts of
  // the third sequence, all in the fixed file 2, below 9.5 (f / sqrt(1.1176), f = 10): its 20
  // counts cannot be reached whatever the refined scale of file 1.  The other two sequences, at
  // wav 3 and 2theta 180, can be.
  const double tth = std::acos(0.8) * 180.0 / M_PI;
  build_store({{{1, 100, 10, 3.0, 180.0}, {2, 200, 14, 3.0, 180.0}},
               {{1, 300, 17, 3.0, 180.0}, {2, 600, 24, 3.0, 180.0}},
               {{2, 20, 1, 1.0, tth}, {2, 20, 1, 1.0, tth}}},
              2);
  refine_file_scales_with_extinction_model4(6);
  EXPECT_EQ(lsq_run_records().back().most_unconverged_merges, 1);
  const std::string warning = "WARNING: Sequence merges not converged:     1 of     3 at the refined parameters\n";
  const std::string log = log_text();
  const std::size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  EXPECT_NE(screen_text().find(" " + warning), std::string::npos);
}

// Extinction model 4 with EXTI_PARAM 1e6 as above, the third sequence now in file 1: its counts of
// 12 are out of reach at the starting scale 1 (below 9.5) and well within reach at the refined
// scale 3 (below 28.4), which the first two sequences give.  Only the solver's trial points leave that
// merge unconverged: no warning.
TEST_F(StoreTest, MergesUnconvergedOnlyAtTrialPointsAreNotReported) {
  const double tth = std::acos(0.8) * 180.0 / M_PI;
  build_store({{{1, 300, 17, 3.0, 180.0}, {2, 100, 10, 3.0, 180.0}},
               {{1, 900, 30, 3.0, 180.0}, {2, 300, 17, 3.0, 180.0}},
               {{1, 12, 1, 1.0, tth}, {1, 12, 1, 1.0, tth}}},
              2);
  refine_file_scales_with_extinction_model4(6);
  EXPECT_NEAR(G.FILE_SCALE[1], 3.0, 1e-6);
  EXPECT_GE(lsq_run_records().back().most_unconverged_merges, 1);
  EXPECT_EQ(log_text().find("WARNING"), std::string::npos) << log_text();
  EXPECT_EQ(screen_text().find("WARNING"), std::string::npos);
}

TEST_F(StoreTest, UnconvergedMergeWarningNamesTheResult) {
  warn_unconverged_merges(0, "in the corrected intensities");
  EXPECT_EQ(log_text(), "");
  G.NSEQ = 305;
  warn_unconverged_merges(2, "in the corrected intensities");
  EXPECT_EQ(log_text(), "\nWARNING: Sequence merges not converged:     2 of   305 in the corrected intensities\n\n");
  EXPECT_EQ(screen_text(), "\n WARNING: Sequence merges not converged:     2 of   305 in the corrected intensities\n\n");
}

TEST_F(RunLsqTest, KeepsTheWeightedSumOfSquaresAtTheSolution) {
  // Two sequences off the common ratio: the fit cannot be exact.
  G.IOBS[4] = 660.0;
  G.IOBS[6] = 90.0;
  REFINE_FILE_PARS(true);
  RUN_LSQ(6);
  double sum = 0.0;
  for (int j = 1; j <= 6; ++j) sum += std::pow((G.ICALC[j] - G.IOBS[j]) / G.ISIG[j], 2);
  EXPECT_GT(sum, 1.0);
  EXPECT_NEAR(lsq_weighted_sum_of_squares(), sum, 1e-9 * sum);
}

// The esd of the file-1 scale s by hand. Each sequence has counts a = s f I (file 1, esd sa) and
// b = f I (file 2, esd sb), with I(s) the merge: the minimum over I of ra^2 + rb^2, ra = (s f I -
// a) / sa, rb = (f I - b) / sb. Differentiating its condition ra s f / sa + rb f / sb = 0 gives
// dI/ds = -(ra f / sa + s f^2 I / sa^2) / (s^2 f^2 / sa^2 + f^2 / sb^2), and the residuals' slopes
// dra/ds = f (I + s dI/ds) / sa, drb/ds = f dI/ds / sb. s^2 is the weighted sum over the degrees
// of freedom the final stage's log states: 6 spots - 1 parameter - 3 merged intensities - the
// smoother's, rounded half away from zero.
TEST_F(RunLsqTest, EsdsTakeTheDegreesOfFreedomLeftByParametersMergesAndSmoother) {
  G.IOBS[4] = 660.0;
  G.IOBS[6] = 90.0;
  REFINE_FILE_PARS(true);
  const struct {
    double smoother_dof;
    int residual_dof;
  } cases[] = {{0.0, 2}, {0.4, 2}, {0.5, 1}, {1.2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smoother_dof);
    G.FILE_SCALE[1] = 1.0;
    RUN_LSQ(6, c.smoother_dof);
    EXPECT_EQ(lsq_residual_degrees_of_freedom(), c.residual_dof);
    const double s = G.FILE_SCALE[1];
    double information = 0.0;
    for (int iseq = 1; iseq <= 3; ++iseq) {
      const int a = G.SEQ_FIRST[iseq], b = a + 1;
      const double intensity = G.COUNTS_SEQ[iseq];
      const double f = G.ICALC[b] / intensity;
      EXPECT_NEAR(G.ICALC[a], s * f * intensity, 1e-9 * G.ICALC[a]);
      const double sa = G.ISIG[a], sb = G.ISIG[b];
      const double ra = (s * f * intensity - G.IOBS[a]) / sa;
      const double slope =
          -(ra * f / sa + s * f * f * intensity / (sa * sa)) / (s * s * f * f / (sa * sa) + f * f / (sb * sb));
      const double dra = f * (intensity + s * slope) / sa, drb = f * slope / sb;
      information += dra * dra + drb * drb;
    }
    const double s2 = lsq_weighted_sum_of_squares() / c.residual_dof;
    // The covariance takes the Jacobian before the last, converged, step.
    EXPECT_NEAR(G.FILE_SCALE_ESD[1], std::sqrt(s2 / information), 1e-4 * G.FILE_SCALE_ESD[1]);
  }
}

// With every correction of a stage switched off the stage refines nothing and goes on: the
// model is the merge at unit scales, each sequence the weighted mean of its two spots.
TEST_F(RunLsqTest, NothingToRefineKeepsTheModelAndGoesOn) {
  REFINE_FILE_PARS(false);
  EXPECT_EQ(RUN_LSQ(6), 0);
  const double spots[3][2][2] = {{{100, 10}, {200, 14}}, {{300, 17}, {600, 24}}, {{50, 7}, {100, 10}}};
  double sum = 0.0;
  for (int s = 0; s < 3; ++s) {
    double wc = 0.0, w = 0.0;
    for (const auto& [counts, esd] : spots[s]) {
      wc += counts / (esd * esd);
      w += 1.0 / (esd * esd);
    }
    for (int k = 0; k < 2; ++k) {
      const int j = 2 * s + k + 1;
      EXPECT_NEAR(G.ICALC[j], wc / w, 1e-6 * wc / w) << j;
      sum += std::pow((wc / w - spots[s][k][0]) / spots[s][k][1], 2);
    }
  }
  EXPECT_NEAR(lsq_weighted_sum_of_squares(), sum, 1e-6 * sum);
  EXPECT_NE(log_text().find("No parameters selected: nothing to refine in this stage\n"), std::string::npos);
}

TEST_F(StoreTest, TooFewReflectionsStopAsBadInput) {
  // No spot left at all (even with nothing to refine), or fewer spots than parameters.
  const struct {
    std::vector<std::vector<SpotData>> sequences;
    int nfiles;
    const char* log;
  } cases[] = {
      {{}, 1, "ERROR:     0 reflections for   0 parameters\n"},
      {{{{1, 100, 10}, {2, 200, 14}}}, 4, "ERROR:     2 reflections for   3 parameters\n"},
  };
  for (const auto& c : cases) {
    reset_store();
    log_.str("");
    build_store(c.sequences, c.nfiles);
    const int nobs = c.sequences.empty() ? 0 : static_cast<int>(c.sequences[0].size());
    LOAD_LSQ_DATA(nobs);
    REFINE_FILE_PARS(true);
    EXPECT_STOP(RUN_LSQ(nobs), "ERROR: Too few reflections for the refinement");
    EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
  }
}

TEST_F(RunLsqTest, ParameterWithoutEffectIsAStationaryPoint) {
  // The twin ratio does nothing for untwinned data: its Jacobian column is zero.
  REFINE_FILE_PARS(true);
  REFINE_TWINS_PARS(true);
  EXPECT_STOP(RUN_LSQ(6), "ERROR: Least-squares failed at stationary point");
  const std::string log = log_text();
  const std::size_t heading = log.find("\nRefinement detected a stationary point\n"
                                       " The following parameters have a zero Jacobian:\n"
                                       "   Twin\n"
                                       " The following parameters have extreme uncertainties:\n"
                                       " The following parameters have extreme correlations:\n");
  EXPECT_NE(heading, std::string::npos) << log;
  EXPECT_NE(screen_text().find("  The following parameters have a zero Jacobian:\n    Twin\n"), std::string::npos);
}

TEST_F(RunLsqTest, WorkSpaceBeyondTheMemoryCeilingStops) {
  REFINE_FILE_PARS(true);
  G.MEMORY_CEILING = 100.0;  // bytes: less than the solver's vectors of six observations
  EXPECT_STOP(RUN_LSQ(6), MEMORY_STOP);
  EXPECT_NE(log_text().find("ERROR: The refinement's work space for 1 parameters and 6 observations exceeds the "
                            "memory available\n"),
            std::string::npos);
}

TEST_F(RunLsqTest, CallbackRefusesParametersThatMakeAFactorNotPositive) {
  REFINE_FILE_PARS(true);
  std::vector<double> pars;
  PACK_LSQ_PARS(pars);
  std::vector<double> f(6);
  int ifail = 0;
  for (const double scale : {-0.5, 0.0}) {
    const double x[] = {scale};
    NLSCON_FUNC(1, 6, 0, x, f.data(), ifail);
    EXPECT_EQ(ifail, 1) << scale;
    EXPECT_EQ(G.NFACTOR_NOT_POSITIVE, 3) << scale;  // the three spots of file 1
  }
}

TEST_F(StoreTest, RefinementStopsShortOfAFactorThatIsNotPositive) {
  // The spots of file 1 have negative counts: the least-squares scale of file 1 is negative, which
  // no spot factor may be, so the refined scale stays above 0.
  build_store({{{1, -100, 10}, {2, 200, 14}}, {{1, -300, 17}, {2, 600, 24}}, {{1, -50, 7}, {2, 100, 10}}}, 2);
  G.IDATA_MODE = DATA_MODE_NORMAL;
  LOAD_LSQ_DATA(6);
  for (auto* refine : {REFINE_TWINS_PARS, REFINE_WAV_PARS, REFINE_EFF_PARS, REFINE_ABS_PARS, REFINE_EXTI_PARS}) {
    refine(false);
  }
  REFINE_FILE_PARS(true);
  RUN_LSQ(6);
  EXPECT_GT(G.FILE_SCALE[1], 0.0);
  EXPECT_EQ(G.NFACTOR_NOT_POSITIVE, 0);
  EXPECT_GT(lsq_run_records().back().refused_nonpositive_points, 0);
  EXPECT_NE(log_text().find("Trial parameters refused, making spot factors zero or negative:"), std::string::npos);
}

TEST_F(RunLsqTest, StartWithAFactorNotPositiveStopsWithTheRemedy) {
  REFINE_FILE_PARS(true);
  G.FILE_SCALE[1] = -1.0;
  EXPECT_STOP(RUN_LSQ(6), "ERROR: Correction factors not positive");
  EXPECT_NE(log_text().find("ERROR:      3 spots have a zero or negative correction factor in the "
                            "refinement\n  The spectrum or efficiency model"),
            std::string::npos)
      << log_text();
}

TEST_F(StoreTest, RefinementRecoversTheEfficiencyAlongX) {
  // Noiseless spots at X = 500, 1500, 2500 and 3500 of a 4000-pixel image (stretched to
  // t = -9/11, -1/3, 1/3, 9/11) whose counts carry the efficiency 1 + 0.08 t along X.
  G.opt.LWAV_CORR = G.opt.LABS_CORR = G.opt.LEXTI_CORR = G.opt.LFILE_CORR = false;
  G.opt.LEFF_CORR = true;
  G.opt.IEFF_OPT = 0;
  G.opt.IEFF_X_OPT = 1;
  G.NUMX = 4000;
  test::set_image_files(1, 1);
  test::set_spectrum(0.0, 10.0, {1.0, 1.0});
  test::SpotStoreBuilder store;
  const double xs[] = {500.0, 1500.0, 2500.0, 3500.0};
  for (int s = 0; s < 20; ++s) {
    for (int k = 0; k < 4; ++k) {
      const double u = xs[k] / 2000.0 - 1.0;
      const double t = 3.0 * u / (std::fabs(u) + 2.0);
      const double counts = (100.0 + 10.0 * s) * 2.0 * (1.0 + 0.08 * t);  // Lorentz factor 2 at 2theta 90
      store.add_spot({.hkl = {s + 1, 0, 0}, .counts = counts, .esd = 1.0});
      G.XY[store.spot_count()][0] = xs[k];
    }
    store.close_sequence();
  }
  LOAD_LSQ_DATA(80);
  G.EFF_COEF[1] = 0.0;
  for (auto* refine : {REFINE_FILE_PARS, REFINE_TWINS_PARS, REFINE_WAV_PARS, REFINE_ABS_PARS, REFINE_EXTI_PARS}) {
    refine(false);
  }
  REFINE_EFF_PARS(true);
  RUN_LSQ(80);
  EXPECT_NEAR(G.EFF_COEF[1], 0.08, 1e-6);
  EXPECT_NE(log_text().find("Efficiency parameters along X:\n"), std::string::npos);
}

TEST_F(RunLsqTest, CallbackRefusesConstraints) {
  std::vector<double> f(6);
  int ifail = 1;
  const double x[] = {0.5};
  EXPECT_STOP(NLSCON_FUNC(1, 6, 1, x, f.data(), ifail), "BUG(f): NCON .NE. 0");
  REFINE_FILE_PARS(true);
  std::vector<double> pars;
  PACK_LSQ_PARS(pars);
  NLSCON_FUNC(1, 6, 0, x, f.data(), ifail);
  EXPECT_EQ(ifail, 0);
  EXPECT_EQ(G.FILE_SCALE[1], 0.5);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(f[j - 1], G.ICALC[j]);
  EXPECT_NEAR(f[0], 100.0, 1e-9);
}

}  // namespace
}  // namespace velno
