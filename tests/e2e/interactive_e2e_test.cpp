// Interactive mode on simulated data sets: the GEASC reader recovers the positions the simulator
// placed, and a whole interactive run merges the same intensities as the suite-mode run of the
// same data.
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "tests/support/reflection_file.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::run_process;
using test::StoreTest;
using test::TempDir;

constexpr int IMAGES = 12;

void simulate(const fs::path& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--dir",     dir.string(), "--seed",      "11",  "--images",
                                   std::to_string(IMAGES),    "--spots",     "600", "--harmonics", "off"};
  args.insert(args.end(), extra.begin(), extra.end());
  const test::ProcessResult sim = run_process(test::simulate_binary(), args, dir.parent_path());
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
}

std::string log_of(const fs::path& dir) { return test::read_file(dir / "velno.lis"); }

TEST_F(StoreTest, GeascPositionsComeBackAsTheSimulatorPlacedThem) {
  TempDir work;
  const fs::path dir = work.path() / "set";
  simulate(dir, {"--interactive"});
  const test::SimTruth truth = test::read_truth(dir / "velno_truth.txt");
  STORE_BASE_NAME((dir / "sim_").string());
  G.LPLAIN_NUMBERS = false;
  std::map<int, std::vector<const test::SimSpot*>> accepted;  // by file number, in file order
  for (const test::SimSpot& s : truth.spots) {
    if (s.status == "accepted") accepted[s.file_number].push_back(&s);
  }
  ASSERT_EQ(accepted.size(), static_cast<std::size_t>(IMAGES));
  SpotBuffer buffer;
  for (const auto& [number, spots] : accepted) {
    RefusalCounters counters;
    const std::string name = MAKE_FILE_NAME(number, ".geasc");
    ASSERT_EQ(READ_GEASC_FILE(buffer, counters, truth.param("WAV_LO"), name), static_cast<int>(spots.size())) << name;
    for (std::size_t i = 0; i < spots.size(); ++i) {
      const test::SimSpot& s = *spots[i];
      const std::size_t b = i + 1;
      ASSERT_EQ(buffer.hkl[b], s.hkl) << name << " spot " << b;
      // The truth holds the pixel position to 0.1 pixel and two-theta to 0.01 degree.
      EXPECT_NEAR(buffer.x[b], s.x, 1e-6) << name << " spot " << b;
      EXPECT_NEAR(buffer.y[b], s.y, 1e-6) << name << " spot " << b;
      EXPECT_NEAR(buffer.tth[b], s.tth, 0.012) << name << " spot " << b;
      EXPECT_EQ(buffer.wav[b], s.wav);
      EXPECT_EQ(buffer.counts[b], s.counts);
      EXPECT_EQ(buffer.esd[b], s.esd);
    }
  }
}

TEST(InteractiveRun, MergesTheSameIntensitiesAsTheSuiteRun) {
  TempDir work;
  const fs::path suite_dir = work.path() / "suite";
  const fs::path interactive_dir = work.path() / "interactive";
  simulate(suite_dir, {});
  simulate(interactive_dir, {"--interactive"});
  ASSERT_FALSE(fs::exists(interactive_dir / "___orvex_velno.in"));

  const test::ProcessResult suite = run_process(test::velno_binary(), {}, suite_dir);
  ASSERT_EQ(suite.exit_status, 0) << suite.out << suite.err;
  // Menu item 14 loads the options the simulator saved, which the suite file carries in suite mode.
  const test::ProcessResult interactive =
      run_process(test::velno_binary(), {"sim_1", "sim_" + std::to_string(IMAGES)}, interactive_dir, "14\n");
  ASSERT_EQ(interactive.exit_status, 0) << interactive.out << interactive.err;

  const std::string log = log_of(interactive_dir);
  EXPECT_NE(log.find("\n  Interactive mode (command line arguments found)\n"), std::string::npos);
  EXPECT_NE(log.find("\nData from VELDRIM instrument, measured on 14/03/2026\n"), std::string::npos);
  EXPECT_NE(log.find("Reading data file 12 : sim_012.geasc\n"), std::string::npos);

  std::map<Hkl, test::MergedReflection> by_hkl;
  for (const test::MergedReflection& r : test::read_merged_file(suite_dir / "sim_mrg.hkl")) by_hkl[r.hkl] = r;
  const std::vector<test::MergedReflection> merged = test::read_merged_file(interactive_dir / "sim_mrg.hkl");
  ASSERT_EQ(merged.size(), by_hkl.size());
  ASSERT_GT(merged.size(), 500U);
  // The two runs differ only by the two-theta of the ".int" files, rounded to 0.01 degree, where
  // the GEASC reader derives it from the position: a small fraction of an esd.
  double sum_deviation = 0.0;
  for (const test::MergedReflection& r : merged) {
    const auto it = by_hkl.find(r.hkl);
    ASSERT_NE(it, by_hkl.end()) << r.hkl[0] << " " << r.hkl[1] << " " << r.hkl[2];
    const test::MergedReflection& s = it->second;
    const double deviation = std::fabs(r.intensity - s.intensity) / s.esd;
    EXPECT_LT(deviation, 0.25) << r.hkl[0] << " " << r.hkl[1] << " " << r.hkl[2] << ": " << r.intensity << " vs "
                               << s.intensity;
    EXPECT_NEAR(r.esd, s.esd, 0.02 * s.esd + 0.1);
    sum_deviation += deviation;
  }
  EXPECT_LT(sum_deviation / static_cast<double>(merged.size()), 0.03);
}

}  // namespace
}  // namespace velno
