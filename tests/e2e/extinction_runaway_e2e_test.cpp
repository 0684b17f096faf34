// Whole runs with extinction refined: data without extinction, mild, strong and extreme real
// extinction end with intensities close to the simulated truth.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/store.hpp"
#include "tests/support/reflection_file.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/truth_compare.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 12 images of at most 400 spots without harmonics, every sequence refined.
const Args kSmallSet = {"--images", "12", "--spots", "400", "--harmonics", "off", "--opt", "SEQ_FRAC=0",
                        "--opt", "LHARM_CORR=F"};
// A hundredth of the simulator's counts: the strongest spots near 40000 counts.
const Args kWeakCounts = {"--intensity-scale", "0.01"};
// A true spectrum that falls by a factor 2.8 across the band, as extinction that saturates does.
const Args kFallingSpectrum = {"--spline", "1.4,1.3,1.2,1.1,1.0,0.9,0.8,0.7,0.6,0.5"};

Args extinction_model(int model) {
  return {"--opt", "LEXTI_CORR=T", "--opt", "IEXTI_OPT=" + std::to_string(model)};
}

class ExtinctionRun : public ::testing::Test {
 protected:
  // The runs are small: one BLAS thread per program keeps them from crowding a shared machine.
  ExtinctionRun() { ::setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  void SetUp() override { reset_store(); }

  test::ProcessResult simulate_and_run(const Args& args) {
    const test::ProcessResult sim = test::run_process(test::simulate_binary(), args, dir_.path());
    EXPECT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    return test::run_process(test::velno_binary(), {}, dir_.path(), "\n\n");
  }

  test::SimTruth truth() const { return test::read_truth(dir_.path() / "velno_truth.txt"); }
  std::string log() const { return test::read_file(dir_.path() / "velno.lis"); }

  // R of the merged intensities against the true ones, sum |I/k - T| / sum T, on the scale k
  // that fits them best by weighted least squares.
  double merged_r_against_truth() const {
    const std::map<Hkl, double> true_intensity = test::true_intensities_by_reflection(truth());
    return test::merged_r_against_truth(test::read_merged_file(dir_.path() / "sim_mrg.hkl"), true_intensity);
  }

  test::TempDir dir_;
};

// Weak data without extinction and a falling spectrum.  The preliminary stage, without the spectrum,
// takes the fall for extinction; the later stages refine the spectrum, find no extinction and go on
// without it, with intensities as close to the truth as a run without extinction gives.
class FallingSpectrum : public ExtinctionRun, public ::testing::WithParamInterface<int> {};

TEST_P(FallingSpectrum, IsNotTakenForExtinction) {
  const test::ProcessResult run =
      simulate_and_run(Args{"--seed", "2"} + kSmallSet + kWeakCounts + kFallingSpectrum + extinction_model(GetParam()));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::string text = log();
  EXPECT_NE(text.find("Extinction not determined by the data"), std::string::npos);
  EXPECT_EQ(text.find("WARNING"), std::string::npos);
  EXPECT_LT(merged_r_against_truth(), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Models, FallingSpectrum, ::testing::Values(3, 1, 5, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "model" + std::to_string(info.param); });

// Real extinction beyond a factor of 10 (model 3, the strongest spot corrected about 13x): both
// starts of the full stage agree on it, so the run keeps it, says so with a warning and merges
// intensities close to the truth.
TEST_F(ExtinctionRun, ExtinctionBeyondTenfoldIsKeptWithAWarning) {
  const test::ProcessResult run =
      simulate_and_run(Args{"--seed", "2", "--exti", "1500", "--exti-opt", "3"} + kSmallSet + extinction_model(3));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_GT(truth().param("MAX_EXTI_CORRECTION"), 10.0);
  test::expect_in_order(log(), {"Summary of refineable correction factors:",
                                "WARNING: Extinction corrects some spots by more than a factor of 10\n",
                                "         Largest extinction correction factor =  1.", "Degrees of freedom:"});
  EXPECT_LT(merged_r_against_truth(), 0.04);  // the extinction parameter within about 3 %
}

// Extinction by model and level (the true largest correction) in runs that ended in a second
// minimum (merged R near 40 %) or in a false runaway stop: every stage converges and the merged
// intensities meet the truth.
struct ExtinctionCase {
  const char* name;
  Args args;
};

const Args kAbsorption = {"--ur-lin", "0.15", "--opt", "LABS_CORR=T"};

Args true_extinction(int model, const char* parameter) {
  return Args{"--images", "16", "--exti", parameter, "--exti-opt", std::to_string(model)} + extinction_model(model);
}

class ExtinctionLevel : public ExtinctionRun, public ::testing::WithParamInterface<ExtinctionCase> {};

TEST_P(ExtinctionLevel, EndsNearTheTruth) {
  const test::ProcessResult run = simulate_and_run(GetParam().args);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(log().find("WARNING"), std::string::npos) << log();
  EXPECT_LT(merged_r_against_truth(), 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    ModelsAndLevels, ExtinctionLevel,
    ::testing::Values(ExtinctionCase{"model3_2x", Args{"--seed", "7"} + true_extinction(3, "38")},
                      ExtinctionCase{"model3_1p6x", Args{"--seed", "1"} + true_extinction(3, "8")},
                      ExtinctionCase{"model3_1p5x", Args{"--seed", "2"} + true_extinction(3, "6.464")},
                      ExtinctionCase{"model2_1p5x_absorption", Args{"--seed", "1"} + true_extinction(2, "3.789") + kAbsorption},
                      ExtinctionCase{"model4_8x_absorption", Args{"--seed", "1"} + true_extinction(4, "76.47") + kAbsorption}),
    [](const ::testing::TestParamInfo<ExtinctionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velno
