// Whole runs on data whose true spectrum rises about 20-fold within 0.01 Angstrom at the
// short-wavelength end of the band, on data of a detector without the fixed image-plate
// efficiency (EFF_THICK 0), and without a calibration file.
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

using Args = std::vector<std::string>;

// A band of 0.849 - 1.0 Angstrom whose spectrum is 1 - 0.99 exp(-((wav - 0.85) / 0.006)^2) times
// the nominal one: 0.01 at 0.85, 0.2 at 0.855 and 0.97 at 0.862.  A 20-point spline without the
// non-parametric correction overshoots that edge; unguarded, it went below zero at the spots of
// 0.849 Angstrom.
const Args kSteepEdge = {"--seed", "9", "--images", "40", "--spots", "3000", "--band", "0.84,1.05", "--dip",
                         "0.85,0.006,0.99", "--opt", "WAV_LO=0.849", "--opt", "WAV_HI=1.0", "--opt", "NWAV=20",
                         "--opt", "IWAV_OPT=1", "--opt", "IVERBOSE=1"};

class SpectrumRun : public ::testing::Test {
 protected:
  SpectrumRun() { ::setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  void SetUp() override { reset_store(); }

  test::ProcessResult simulate_and_run(const Args& args) {
    const test::ProcessResult sim = test::run_process(test::simulate_binary(), args, dir_.path());
    EXPECT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    return test::run_process(test::velno_binary(), {"--batch"}, dir_.path());
  }

  // The whole factor of every spot of the verbose listing (columns 60-68).
  std::vector<double> listed_spot_factors() const {
    std::vector<double> factors;
    const std::vector<std::string> lines = test::read_lines(dir_.path() / "velno_all.int");
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (lines[i].size() > 68) factors.push_back(std::stod(lines[i].substr(59, 9)));
    }
    return factors;
  }

  // R of the merged intensities against the true ones on the scale that fits them best.
  double merged_r_against_truth() const {
    const std::map<Hkl, double> true_intensity =
        test::true_intensities_by_reflection(test::read_truth(dir_.path() / "velno_truth.txt"));
    return test::merged_r_against_truth(test::read_merged_file(dir_.path() / "sim_mrg.hkl"), true_intensity);
  }

  test::TempDir dir_;
};

TEST_F(SpectrumRun, EverySpotFactorStaysPositive) {
  const test::ProcessResult run = simulate_and_run(kSteepEdge);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::vector<double> factors = listed_spot_factors();
  ASSERT_GT(factors.size(), 9000u);
  int nonpositive = 0;
  for (const double f : factors) nonpositive += f > 0.0 ? 0 : 1;
  EXPECT_EQ(nonpositive, 0);
  for (const char* file : {"sim_mrg.hkl", "sim_wav.hkl"}) {
    EXPECT_EQ(test::read_file(dir_.path() / file).find('*'), std::string::npos) << file;
  }
  EXPECT_LT(merged_r_against_truth(), 0.05);
}

// Data of a detector without the image plate's obliquity term, simulated and normalised with
// EFF_THICK 0: the refined polynomial alone carries the efficiency.
TEST_F(SpectrumRun, DetectorWithoutTheImagePlateTerm) {
  const test::ProcessResult run =
      simulate_and_run({"--seed", "4", "--images", "12", "--spots", "600", "--opt", "EFF_THICK=0"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_LT(merged_r_against_truth(), 0.03);
}

// Without "velno_wav.dat" the nominal spectrum comes from the data, and the run ends as close to
// the truth as with the file.
TEST_F(SpectrumRun, WithoutACalibrationFileTheSpectrumComesFromTheData) {
  const test::ProcessResult sim =
      test::run_process(test::simulate_binary(), {"--seed", "4", "--images", "12", "--spots", "600"}, dir_.path());
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  std::filesystem::remove(dir_.path() / "velno_wav.dat");
  const test::ProcessResult run = test::run_process(test::velno_binary(), {"--batch"}, dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::string log = test::read_file(dir_.path() / "velno.lis");
  test::expect_in_order(log, {"WARNING: No wavelength calibration file velno_wav.dat: the nominal spectrum is derived "
                              "from the data\n",
                              "Nominal spectrum derived from the data:", "Merge statistics for final refinement:"});
  EXPECT_LT(merged_r_against_truth(), 0.03);
}

}  // namespace
}  // namespace velno
