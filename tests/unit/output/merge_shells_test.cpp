#include "src/output/merge_shells.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/output/stats.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

UniqueObs refl(double d, std::vector<double> intensity, std::vector<double> sigma) {
  return {d, std::move(intensity), std::move(sigma)};
}

// Two reflections worked by hand:
//   d = 2: I = 10, 14 (esd 1, 1): mean 12, sum |I - mean| = 4, sample variance 8, of the mean 4;
//          weighted mean 12 with esd 1/sqrt(2), I/sigma = 16.97056.
//   d = 1: I = 20, 20, 26 (esd 1, 1, 2): mean 22, sum |I - mean| = 8, sample variance 12, of the
//          mean 4; weights 1, 1, 1/4 give 46.5 / 2.25 with esd 1/1.5, I/sigma = 31.
std::vector<UniqueObs> hand_reflections() { return {refl(2.0, {10, 14}, {1, 1}), refl(1.0, {20, 20, 26}, {1, 1, 2})}; }

// The d-spacings of possible reflections, largest first: from `largest` down to `smallest` in steps.
std::vector<double> possible_from(double largest, double smallest, double step) {
  std::vector<double> d;
  for (double x = largest; x >= smallest - 1e-12; x -= step) d.push_back(x);
  return d;
}

TEST(MergeShells, StatisticsOfHandWorkedReflections) {
  const MergeShells m = calc_merge_shells(hand_reflections(), 1, {2.5, 2.0, 1.5, 1.0, 0.5});
  ASSERT_EQ(m.shells.size(), 1u);
  const ShellStats& s = m.overall;
  EXPECT_EQ(s.nobs, 5);
  EXPECT_EQ(s.nuniq, 2);
  EXPECT_DOUBLE_EQ(s.multiplicity, 2.5);
  EXPECT_DOUBLE_EQ(s.dmax, 2.0);
  EXPECT_DOUBLE_EQ(s.dmin, 1.0);
  EXPECT_NEAR(s.rmerge, 12.0 / 90.0, 1e-12);
  EXPECT_NEAR(s.rmeas, (4.0 * std::sqrt(2.0) + 8.0 * std::sqrt(1.5)) / 90.0, 1e-12);
  EXPECT_NEAR(s.rpim, (4.0 + 8.0 * std::sqrt(0.5)) / 90.0, 1e-12);
  // Means 12 and 22: variance 50; mean variance of a mean 4: (50 - 4) / (50 + 4).
  EXPECT_NEAR(s.cc_half, 46.0 / 54.0, 1e-12);
  EXPECT_NEAR(s.mean_i_over_sigma, 0.5 * (12.0 * std::sqrt(2.0) + 31.0), 1e-9);
  // 4 possible reflections down to dmin = 1 (the one at 0.5 lies beyond), 2 measured.
  EXPECT_NEAR(s.completeness, 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(m.shells[0].rmerge, s.rmerge);
}

// Satellites count in every statistic but the completeness: the lattice allows no count of them.
TEST(MergeShells, SatellitesAreLeftOutOfTheCompleteness) {
  std::vector<UniqueObs> reflections = hand_reflections();
  UniqueObs satellite = refl(2.0, {30, 34}, {1, 1});
  satellite.satellite = true;
  reflections.push_back(satellite);
  const ShellStats s = calc_merge_shells(reflections, 1, {2.5, 2.0, 1.5, 1.0, 0.5}).overall;
  EXPECT_EQ(s.nuniq, 3);
  EXPECT_EQ(s.nobs, 7);
  EXPECT_NEAR(s.completeness, 0.5, 1e-12);  // 2 main of the 4 possible down to d = 1
}

TEST(MergeShells, SingleObservationsCountInMultiplicityAndIOverSigmaOnly) {
  std::vector<UniqueObs> reflections = hand_reflections();
  reflections.push_back(refl(1.5, {50}, {5}));
  const ShellStats s = calc_merge_shells(reflections, 1, {2.0, 1.5, 1.0}).overall;
  EXPECT_EQ(s.nobs, 6);
  EXPECT_EQ(s.nuniq, 3);
  EXPECT_NEAR(s.rmerge, 12.0 / 90.0, 1e-12);
  EXPECT_NEAR(s.cc_half, 46.0 / 54.0, 1e-12);
  EXPECT_NEAR(s.mean_i_over_sigma, (12.0 * std::sqrt(2.0) + 31.0 + 10.0) / 3.0, 1e-9);

  const ShellStats single = calc_merge_shells({refl(1.5, {50}, {5})}, 10, {2.0, 1.5}).overall;
  EXPECT_TRUE(std::isnan(single.rmerge));
  EXPECT_TRUE(std::isnan(single.cc_half));
  EXPECT_DOUBLE_EQ(single.mean_i_over_sigma, 10.0);
}

TEST(MergeShells, ShellsHoldAboutEqualNumbersFromLowToHighResolution) {
  std::vector<UniqueObs> reflections;
  for (int d = 1; d <= 25; ++d) reflections.push_back(refl(d, {1.0 * d, 1.0 * d + 1}, {1, 1}));
  // Possible reflections every 0.5 from d = 25 down to 0.5.
  const MergeShells m = calc_merge_shells(reflections, 10, possible_from(25.0, 0.5, 0.5));
  ASSERT_EQ(m.shells.size(), 10u);
  // Boundaries at 2.5 i rounded half away: 3, 5, 8, 10, 13, ... reflections.
  const int sizes[] = {3, 2, 3, 2, 3, 2, 3, 2, 3, 2};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(m.shells[i].nuniq, sizes[i]) << i;
  EXPECT_DOUBLE_EQ(m.shells[0].dmax, 25.0);
  EXPECT_DOUBLE_EQ(m.shells[0].dmin, 23.0);
  EXPECT_DOUBLE_EQ(m.shells[9].dmin, 1.0);
  // The first shell reaches to infinite d: 25 to 23, 5 possible; the second from below 23 down to
  // its own d = 21: 22.5 to 21, 4 possible; all data down to 1: 49 possible.
  EXPECT_NEAR(m.shells[0].completeness, 3.0 / 5.0, 1e-12);
  EXPECT_NEAR(m.shells[1].completeness, 2.0 / 4.0, 1e-12);
  EXPECT_NEAR(m.shells[9].completeness, 2.0 / 4.0, 1e-12);  // d 2 and 1: 2.5 down to 1.0 possible
  EXPECT_NEAR(m.overall.completeness, 25.0 / 49.0, 1e-12);
  EXPECT_EQ(m.overall.nuniq, 25);

  EXPECT_EQ(calc_merge_shells({refl(3, {1, 2}, {1, 1}), refl(2, {1, 2}, {1, 1})}, 10, {3.0, 2.0}).shells.size(), 2u);
  const MergeShells none = calc_merge_shells({}, 10, {});
  EXPECT_TRUE(none.shells.empty());
  EXPECT_EQ(none.overall.nuniq, 0);
  EXPECT_TRUE(std::isnan(none.overall.completeness));
}

// A shell's possible reflections are all those down to its smallest d-spacing, so a shell is cut
// only where the d-spacing changes: the measured reflections at its smallest d-spacing all stay in
// it, and a run of equal d-spacings may leave fewer shells.
TEST(MergeShells, ShellsAreCutOnlyWhereTheDSpacingChanges) {
  const double below_3 = 3.0 * (1.0 - 1e-12);  // 3 within the rounding of a measured d-spacing
  const struct {
    const char* what;
    std::vector<double> measured;
    std::vector<double> possible;
    int nshells;
    std::vector<int> sizes;
    std::vector<double> completeness;
  } cases[] = {
      // Cuts at 2 and 4 fall inside the runs at 3 and 2 and would give 2/3, 2/3 and 2/1.
      {"ties at both cuts", {4, 3, 3, 2, 2, 1}, {4, 3, 3, 2, 2, 2, 1}, 3, {3, 2, 1}, {1.0, 2.0 / 3.0, 1.0}},
      {"a tie within the rounding", {4, 3, below_3, 2, 2, 1}, {4, 3, 3, 2, 2, 2, 1}, 3, {3, 2, 1},
       {1.0, 2.0 / 3.0, 1.0}},
      {"one run fills every shell", {2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2}, 3, {6}, {0.75}},
      {"no ties: cuts at nint(i K / N)", {6, 5, 4, 3, 2, 1}, {6, 5, 4, 3, 2, 1}, 4, {2, 1, 2, 1}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<UniqueObs> reflections;
    for (const double d : c.measured) reflections.push_back(refl(d, {1.0, 2.0}, {1, 1}));
    const MergeShells m = calc_merge_shells(reflections, c.nshells, c.possible);
    ASSERT_EQ(m.shells.size(), c.sizes.size()) << c.what;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(m.shells[i].nuniq, c.sizes[i]) << c.what << " shell " << i + 1;
      EXPECT_NEAR(m.shells[i].completeness, c.completeness[i], 1e-12) << c.what << " shell " << i + 1;
    }
    EXPECT_EQ(m.overall.nuniq, static_cast<int>(c.measured.size())) << c.what;
    EXPECT_NEAR(m.overall.completeness, c.measured.size() / static_cast<double>(c.possible.size()), 1e-12) << c.what;
  }
}

// Simulated reflections with true intensities of spread 1 and observations with errors of 1:
// the correlation of two half data sets of n/2 observations is 1 / (1 + 2 / n).
TEST(MergeShells, CcHalfRecoversTheTrueHalfSetCorrelation) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (const int n : {2, 4, 8}) {
    std::vector<UniqueObs> reflections;
    for (int r = 0; r < 6000; ++r) {
      const double truth = 5.0 + normal(rng);
      UniqueObs u{1.0, {}, {}};
      for (int k = 0; k < n; ++k) {
        u.intensity.push_back(truth + normal(rng));
        u.sigma.push_back(1.0);
      }
      reflections.push_back(u);
    }
    const double expected = 1.0 / (1.0 + 2.0 / n);
    EXPECT_NEAR(calc_merge_shells(reflections, 1, {1.0}).overall.cc_half, expected, 0.03) << n;
  }
}

class MergeShellsStoreTest : public test::StoreTest {
 protected:
  // A spot at wavelength 1 and two-theta 90: model factor 2 in the Lorentz-only model.
  void add(test::SpotStoreBuilder& b, double iobs, double isig) { add(b, iobs, isig, {b.open_sequence(), 0, 0}); }
  void add(test::SpotStoreBuilder& b, double iobs, double isig, const Hkl& hkl) {
    b.add_spot({.hkl = hkl, .counts = iobs, .esd = isig, .wav = 1.0, .tth = 90.0});
    G.IOBS[b.spot_count()] = iobs;
    G.ISIG[b.spot_count()] = isig;
  }
};

TEST_F(MergeShellsStoreTest, CorrectedObservationsOfTheStoreAndTheirReport) {
  test::set_image_files(1, 1);
  test::set_lorentz_only_model();
  G.CELL = {0, 10, 10, 10, 90, 90, 90};
  G.opt.ITYPE = 12;
  test::SpotStoreBuilder b;
  add(b, 20.0, 2.0);
  add(b, 28.0, 2.0);
  add(b, 99.0, -2.0);  // left out
  b.close_sequence();
  add(b, 50.0, -1.0);  // a sequence with no valid spot
  b.close_sequence();
  PREPARE_FIXED_SPOT_FACTORS(b.spot_count());
  G.COUNTS_SEQ[1] = G.COUNTS_SEQ[2] = 1.0;
  CALC_ALL_COUNTS_SEQ();

  const std::vector<UniqueObs> obs = corrected_unique_obs();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_NEAR(obs[0].dspacing, 10.0, 1e-12);  // 100 in the cell of 10 A
  ASSERT_EQ(obs[0].intensity.size(), 2u);
  EXPECT_NEAR(obs[0].intensity[0], 10.0, 1e-9);
  EXPECT_NEAR(obs[0].intensity[1], 14.0, 1e-9);
  EXPECT_NEAR(obs[0].sigma[0], 1.0, 1e-12);

  output_merge_shells();
  EXPECT_NE(log_text().find("\n====== Merging statistics by resolution shell ======\n"), std::string::npos);
  EXPECT_NE(log_text().find(shell_header_line()), std::string::npos);
  // Rmerge 4/24; two observations of one reflection: CC1/2 not defined (asterisks).
  const std::string overall = shell_row_line("Overall", shell_tables_of_store().main.overall);
  EXPECT_NE(overall.find("   16.7"), std::string::npos) << overall;
  EXPECT_EQ(overall.substr(overall.size() - 7), "*******");
  EXPECT_NE(screen_text().find(" " + overall + "\n"), std::string::npos) << screen_text();
}

// One reflection, 110 and its equivalent -110, in a cubic cell of 1 A: d = 1 / sqrt(2) reaches 100
// and 110 (m-3), of which I keeps only 110 and F neither.  The reader scales the wavelengths by
// CELL_MULT, so with 2 the spots lie at d = sqrt(2) in the cell of 2 A the shells count in.
TEST_F(MergeShellsStoreTest, CompletenessCountsThePossibleReflectionsOfTheCellTheSpotsSee) {
  const struct {
    double cell_mult;
    int icentre;
    double completeness;
  } cases[] = {{1.0, 1, 0.5}, {1.0, 5, 1.0}, {1.0, 6, NAN}, {2.0, 1, 0.5}, {2.0, 5, 1.0}};
  for (const auto& c : cases) {
    reset_store();
    test::set_image_files(1, 1);
    test::set_lorentz_only_model();
    G.CELL = {0, 1, 1, 1, 90, 90, 90};
    G.opt.ITYPE = 1;
    G.opt.IFRIEDEL = 1;
    G.opt.CELL_MULT = c.cell_mult;
    G.ICENTRE = c.icentre;
    test::SpotStoreBuilder b;
    b.add_spot({.hkl = {1, 1, 0}, .counts = 20.0, .esd = 2.0, .wav = c.cell_mult, .tth = 90.0});
    b.add_spot({.hkl = {-1, 1, 0}, .counts = 28.0, .esd = 2.0, .wav = c.cell_mult, .tth = 90.0});
    b.close_sequence();
    PREPARE_FIXED_SPOT_FACTORS(b.spot_count());
    for (int j = 1; j <= 2; ++j) {
      G.IOBS[j] = G.COUNTS[j];
      G.ISIG[j] = 2.0;
    }
    G.COUNTS_SEQ[1] = 1.0;
    CALC_ALL_COUNTS_SEQ();
    const std::string what = "cell_mult " + std::to_string(c.cell_mult) + " centring " + std::to_string(c.icentre);
    const std::vector<UniqueObs> obs = corrected_unique_obs();
    ASSERT_EQ(obs.size(), 1u) << what;
    EXPECT_NEAR(obs[0].dspacing, c.cell_mult / std::sqrt(2.0), 1e-12) << what;
    EXPECT_NEAR(obs[0].dspacing, spot_dspacing(1), 1e-12) << what;
    const MergeShells m = shell_tables_of_store().main;
    ASSERT_EQ(m.shells.size(), 1u) << what;
    if (std::isnan(c.completeness)) {
      EXPECT_TRUE(std::isnan(m.overall.completeness)) << what;
    } else {
      EXPECT_DOUBLE_EQ(m.overall.completeness, c.completeness) << what;
      EXPECT_DOUBLE_EQ(m.shells[0].completeness, c.completeness) << what;
    }
  }
}

// Modulated data, cell 10 A: two main reflections, 100 and 200 (d 10 and 5 in the cell), each
// measured twice at wavelength 1 and two-theta 90 (factor 2), and two satellites on the same
// integer hkl, whose spots lie where their own d puts them: 100 m=2 at measured d 2.0 and 2.02
// (sin(theta) = 1/4 at wavelengths 1 and 1.01) with a left-out spot at d 0.71, and 200 m=3 at d 1.
class SatelliteShellsTest : public MergeShellsStoreTest {
 protected:
  static constexpr double kQuarterTth = 28.955024371859850;  // 2 asin(1/4) in degrees

  void SetUp() override {
    MergeShellsStoreTest::SetUp();
    test::set_image_files(1, 1);
    test::set_lorentz_only_model();
    G.CELL = {0, 10, 10, 10, 90, 90, 90};
    G.opt.ITYPE = 12;
    G.IDATA_MODE = DATA_MODE_MODULATED;
    test::SpotStoreBuilder b;
    spot(b, {1, 0, 0}, 1, 20.0, 1.0, 90.0);
    spot(b, {1, 0, 0}, 1, 28.0, 1.0, 90.0);
    b.close_sequence();
    spot(b, {2, 0, 0}, 1, 40.0, 1.0, 90.0);
    spot(b, {2, 0, 0}, 1, 40.0, 1.0, 90.0);
    b.close_sequence();
    spot(b, {1, 0, 0}, 2, 16.0, 1.0, kQuarterTth);
    spot(b, {1, 0, 0}, 2, 48.0, 1.01, kQuarterTth);
    spot(b, {1, 0, 0}, 2, 99.0, 1.0, 90.0, -1.0);
    b.close_sequence();
    spot(b, {2, 0, 0}, 3, 30.0, 1.0, 60.0);
    b.close_sequence();
    PREPARE_FIXED_SPOT_FACTORS(b.spot_count());
    for (int s = 1; s <= G.NSEQ; ++s) G.COUNTS_SEQ[s] = 1.0;
    CALC_ALL_COUNTS_SEQ();
  }

  void spot(test::SpotStoreBuilder& b, const Hkl& hkl, int m, double iobs, double wav, double tth, double isig = 2.0) {
    b.add_spot({.hkl = hkl, .counts = iobs, .esd = isig, .wav = wav, .tth = tth});
    G.ITWIN[b.spot_count()] = m;
    G.IOBS[b.spot_count()] = iobs;
    G.ISIG[b.spot_count()] = isig;
  }
};

TEST_F(SatelliteShellsTest, SatellitesTakeTheMeanMeasuredDSpacingOfTheirValidSpots) {
  const std::vector<UniqueObs> obs = corrected_unique_obs();
  ASSERT_EQ(obs.size(), 4u);
  const double expected[] = {10.0, 5.0, 2.01, 1.0};
  const bool satellite[] = {false, false, true, true};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(obs[i].dspacing, expected[i], 1e-9) << i;
    EXPECT_EQ(obs[i].satellite, satellite[i]) << i;
  }
}

TEST_F(SatelliteShellsTest, MainReflectionsAndSatellitesHaveTablesOfTheirOwn) {
  const ShellTables t = shell_tables_of_store();
  // Main: corrected 10, 14 and 20, 20: Rmerge 4 / 64, down to d = 5.
  EXPECT_EQ(t.main.overall.nuniq, 2);
  EXPECT_EQ(t.main.overall.nobs, 4);
  EXPECT_DOUBLE_EQ(t.main.overall.dmax, 10.0);
  EXPECT_DOUBLE_EQ(t.main.overall.dmin, 5.0);
  EXPECT_NEAR(t.main.overall.rmerge, 4.0 / 64.0, 1e-12);
  EXPECT_FALSE(std::isnan(t.main.overall.completeness));
  // Satellites: two shells by measured d, no completeness.
  EXPECT_EQ(t.satellites.overall.nuniq, 2);
  EXPECT_EQ(t.satellites.overall.nobs, 3);
  ASSERT_EQ(t.satellites.shells.size(), 2u);
  EXPECT_NEAR(t.satellites.shells[0].dmax, 2.01, 1e-9);
  EXPECT_NEAR(t.satellites.shells[1].dmin, 1.0, 1e-9);
  EXPECT_TRUE(std::isnan(t.satellites.overall.completeness));

  output_merge_shells();
  const std::string log = log_text();
  const std::size_t note = log.find("\n  Main reflections only: the modulation satellites have a table of their own below\n");
  const std::size_t table = log.find("\nModulation satellites by resolution shell\n\n" + shell_header_line() + "\n");
  ASSERT_NE(note, std::string::npos) << log;
  ASSERT_NE(table, std::string::npos) << log;
  EXPECT_LT(note, table);
  EXPECT_NE(log.find(shell_row_line("Overall", t.satellites.overall), table), std::string::npos) << log;
  EXPECT_NE(screen_text().find(" " + shell_row_line("Overall", t.main.overall) + "\n " +
                               shell_row_line("Satell.", t.satellites.overall) + "\n"),
            std::string::npos)
      << screen_text();
}

TEST_F(SatelliteShellsTest, NormalDataHaveNoSatelliteTable) {
  G.IDATA_MODE = DATA_MODE_NORMAL;
  const ShellTables t = shell_tables_of_store();
  EXPECT_EQ(t.main.overall.nuniq, 4);
  EXPECT_EQ(t.satellites.overall.nuniq, 0);
  EXPECT_TRUE(t.satellites.shells.empty());
  output_merge_shells();
  EXPECT_EQ(log_text().find("Modulation satellites"), std::string::npos);
  EXPECT_EQ(log_text().find("Main reflections only"), std::string::npos);
  EXPECT_EQ(screen_text().find("Satell."), std::string::npos);
}

TEST_F(MergeShellsStoreTest, NoValidObservationsGiveANoticeInsteadOfATable) {
  test::set_image_files(1, 1);
  test::set_lorentz_only_model();
  test::SpotStoreBuilder b;
  add(b, 50.0, -1.0);
  b.close_sequence();
  PREPARE_FIXED_SPOT_FACTORS(b.spot_count());
  output_merge_shells();
  EXPECT_NE(log_text().find("No reflections with valid observations"), std::string::npos);
  EXPECT_EQ(screen_text(), "");
}

}  // namespace
}  // namespace velno
