#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/correct/isig_adjust.hpp"
#include "src/model/lsq.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::Spot;
using test::StoreTest;

// A flat nominal spectrum and no refinable correction: a spot at 2theta = 90 degrees has the
// model factor wav^4 / sin^2(45) = 2 wav^4, and the relative wavelength variation of wav^2 over
// +-0.01 Angstrom is ((wav + 0.01)^2 - (wav - 0.01)^2) / (wav - 0.01)^2 = 0.04 wav / (wav - 0.01)^2.
class MleTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test::switch_off_corrections();
    G.opt.IVERBOSE = 1;
    test::set_image_files(1, 1);
    test::set_spectrum(0.3, 2.0, {1.0, 1.0});
  }
  void load() {
    LOAD_LSQ_DATA(builder_.spot_count());
    CALC_ALL_COUNTS_SEQ();
  }
  // Sequences of `members` spots at one wavelength whose counts scatter about the model with the
  // variance m^2 * esd^2 + r^2 * counts^2, esd^2 = counts + 100; true intensities log-uniform
  // between 10 and 1e4.
  void add_scattered_data(double m, double r, int sequences, int members, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> exponent(1.0, 4.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int s = 1; s <= sequences; ++s) {
      const double expected = 2.0 * std::pow(10.0, exponent(rng));
      for (int k = 0; k < members; ++k) {
        const double esd = std::sqrt(expected + 100.0);
        const double sd = std::sqrt(m * m * esd * esd + r * r * expected * expected);
        builder_.add_spot(Spot{{s, 0, 0}, 1, expected + sd * normal(rng), esd, 1.0, 90.0});
      }
      builder_.close_sequence();
    }
    load();
  }
  std::vector<double> isig_copy() const { return {G.ISIG.begin() + 1, G.ISIG.begin() + 1 + builder_.spot_count()}; }
  MleParams option_start() const {
    const Options& o = G.opt;
    return {0.0, o.ALL_SIG_MULT * o.ALL_SIG_MULT, 1e5 * o.ALL_REL_ERR * o.ALL_REL_ERR,
            100.0 * o.WAV_ERR1 * o.WAV_ERR1, 100.0 * o.WAV_ERR2 * o.WAV_ERR2, 10.0 * o.EXTI_ERR};
  }

  test::SpotStoreBuilder builder_;
};

TEST_F(MleTest, VarianceModelByHand) {
  builder_.add_spot(Spot{{1, 0, 0}, 1, 1000.0, 10.0, 1.0, 90.0});
  builder_.add_spot(Spot{{1, 0, 0}, 1, 1000.0, 10.0, 1.0, 90.0});
  builder_.add_spot(Spot{{1, 0, 0}, 1, 0.0, 0.3, 1.0, 90.0});
  builder_.close_sequence();
  load();
  G.ISIG[2] = -G.ISIG[2];
  const double v = 0.04 / (0.99 * 0.99);
  // P1 * 100 + 1e-5 * P2 * 1e6 + (0.01 * P3 + 0.01 * P4 / tan^2(45)) * (v * 1000)^2
  const double expected = 4.0 * 100.0 + 10.0 * 10.0 + 0.03 * (v * 1000.0) * (v * 1000.0);
  std::vector<double> V;
  MLE_VAR_CALC(V, {0.0, 4.0, 10.0, 1.0, 2.0, 2.0}, 3);
  EXPECT_NEAR(V[1], expected, 1e-9 * expected);
  EXPECT_EQ(V[2], -1.0);
  EXPECT_EQ(V[3], 1.0);  // 4 * 0.09 is floored at 1

  // With extinction (model 3, Q = 2e-6 * 125 * 1000 = 0.25 at the merged 1000) P5 adds
  // (|1 - 1/sqrt(1.25)| * 0.1 * P5 * 1000)^2.
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 3;
  G.EXTI_PARAM = 125.0;
  G.COUNTS_SEQ[1] = 1000.0;
  const double exti = (1.0 - 1.0 / std::sqrt(1.25)) * 0.1 * 2.0 * 1000.0;
  MLE_VAR_CALC(V, {0.0, 4.0, 10.0, 1.0, 2.0, 2.0}, 3);
  EXPECT_NEAR(V[1], expected + exti * exti, 1e-9 * expected);
}

TEST_F(MleTest, VariantOneRecoversTheErrorMultiplierAndRelativeError) {
  G.opt.WAV_ERR1 = G.opt.WAV_ERR2 = 0.0;  // the simulated scatter has no wavelength term
  add_scattered_data(1.3, 0.02, 1500, 40, 7);
  MleParams P = option_start();
  ASSERT_TRUE(MLE_REFINE_VARS(P, true, false, builder_.spot_count()));
  const double mult = std::sqrt(P[1]);
  const double rel = std::sqrt(P[2] * 1e-5);
  std::printf("MLE recovery: error mult %.4f (true 1.3), rel error %.4f%% (true 2%%)\n", mult, 100 * rel);
  RecordProperty("error_mult", std::to_string(mult));
  RecordProperty("rel_error", std::to_string(rel));
  // The merge takes one of 40 degrees of freedom from each sequence: about 1.3% of variance.
  EXPECT_NEAR(mult, 1.3, 0.03);
  EXPECT_NEAR(rel, 0.02, 0.002);
  EXPECT_EQ(P[3], 0.0);
  EXPECT_EQ(P[4], 0.0);

  // The analysis logs the same figures and leaves the esds as it found them.
  const auto isig = isig_copy();
  MLE_VARS_ANALYSIS(builder_.spot_count());
  EXPECT_EQ(isig_copy(), isig);
  const std::string log = log_text();
  EXPECT_NE(log.find("\n Optimisation of parameters 1 & 2\n  Error mult = 1.2"), std::string::npos) << log;
  EXPECT_NE(log.find("  Rel error =  2.0%\n"), std::string::npos) << log;
}

TEST_F(MleTest, ExcludedSpotsTakeNoPartInTheFit) {
  add_scattered_data(1.0, 0.01, 200, 10, 3);
  MleParams reference = option_start();
  MLE_REFINE_VARS(reference, true, true, builder_.spot_count());
  G.IOBS[5] += 1e6;  // a wild spot, excluded
  G.ISIG[5] = -G.ISIG[5];
  MleParams P = option_start();
  MLE_REFINE_VARS(P, true, true, builder_.spot_count());
  for (int k = 1; k <= 4; ++k) EXPECT_NEAR(P[k], reference[k], 1e-9 * std::abs(reference[k]) + 1e-12) << k;
}

TEST_F(MleTest, AnalysisLogBlock) {
  add_scattered_data(1.0, 0.005, 100, 5, 5);
  MLE_VARS_ANALYSIS(builder_.spot_count());
  const std::string log = log_text();
  test::expect_in_order(log, {"\n\n====== MLE analysis of error parameters =======\n\n Unoptimised parameters\n"
                              "  Error mult = 1.00  Rel error =  0.5%  Wav error 1 & 2 = 10.0% 10.0%\n  R =",
                              "\n\n Optimisation of parameters 1 & 2\n  Error mult =",
                              "\n\n Optimisation of parameters 3 & 4\n  Wav error 1 & 2 =",
                              "\n\n Optimisation of all 4 parameters\n  Error mult =",
                              "\n\nNB: Data was processed using the unoptimised parameters\n"});
  // The unoptimised block and one block per variant, each of a strong and an all line.
  int merge_lines = 0;
  for (std::size_t p = log.find("  R ="); p != std::string::npos; p = log.find("  R =", p + 1)) ++merge_lines;
  EXPECT_EQ(merge_lines, 8);
}

TEST_F(MleTest, NothingInQuietMode) {
  add_scattered_data(1.0, 0.005, 20, 5, 5);
  G.opt.IVERBOSE = 0;
  const std::string before = log_text();
  MLE_VARS_ANALYSIS(builder_.spot_count());
  EXPECT_EQ(log_text(), before);
}

// A singular normal matrix leaves that variant at the option values with a warning; the other
// variants are fitted as usual.
struct SingularCase {
  const char* name;
  bool zero_intensities;       // no relative error term: P2 and the wavelength terms vanish
  std::vector<bool> singular;  // variants 1, 2, 3
};

class MleSingular : public MleTest, public ::testing::WithParamInterface<SingularCase> {};

TEST_P(MleSingular, VariantKeepsTheOptionValues) {
  const SingularCase& c = GetParam();
  add_scattered_data(1.0, 0.01, 100, 5, 9);
  if (c.zero_intensities) {
    for (int j = 1; j <= builder_.spot_count(); ++j) G.IOBS[j] = G.ICALC[j] = 0.0;
  }
  const std::vector<std::pair<bool, bool>> variants = {{true, false}, {false, true}, {true, true}};
  for (std::size_t v = 0; v < variants.size(); ++v) {
    MleParams P = option_start();
    const MleParams start = P;
    const std::size_t warnings_before = log_text().size();
    const bool fitted = MLE_REFINE_VARS(P, variants[v].first, variants[v].second, builder_.spot_count());
    EXPECT_EQ(fitted, !c.singular[v]) << "variant " << v + 1;
    const bool warned = log_text().find("WARNING: Singular normal matrix", warnings_before) != std::string::npos;
    EXPECT_EQ(warned, c.singular[v]) << "variant " << v + 1;
    for (int k = 1; k <= 5; ++k) {
      EXPECT_TRUE(std::isfinite(P[k]));
      if (c.singular[v]) {
        EXPECT_EQ(P[k], start[k]) << "variant " << v + 1 << " P" << k;
      }
    }
  }
  MLE_VARS_ANALYSIS(builder_.spot_count());
  EXPECT_EQ(log_text().find("nan"), std::string::npos);
  EXPECT_EQ(log_text().find("inf"), std::string::npos);
}

// Every spot at 2theta = 90 degrees makes the two wavelength terms identical.
INSTANTIATE_TEST_SUITE_P(Cases, MleSingular,
                         ::testing::Values(SingularCase{"one_angle", false, {false, true, true}},
                                           SingularCase{"zero_intensities", true, {true, true, true}}),
                         [](const ::testing::TestParamInfo<SingularCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velno
