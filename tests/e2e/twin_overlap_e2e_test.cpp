// Whole runs of twinned data against the simulated truth: an overlapped spot holds a reflection of
// twin 2 besides its own, so only the overlaps that agree with their reflection's other spots may
// enter its merge.  With the default twin law most overlaps hold a reflection that is not
// equivalent; with a small overlap radius almost all are exact coincidences of Friedel mates.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "tests/support/reflection_file.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/truth_compare.hpp"

namespace velno {
namespace {

using Args = std::vector<std::string>;

Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 8 images of at most 600 spots without harmonics, twinned with the default law.
const Args kTwinnedSet = {"--mode", "twinned", "--images", "8", "--spots", "600", "--harmonics", "off"};
// Overlaps closer than 0.1 pixel: what is left are the exact coincidences of Friedel mates in the
// zone perpendicular to the twin axis.
const Args kEquivalentOverlaps = {"--overlap-radius", "0.1"};

// The rms z of the merged intensities against the truth, on the scale fitted to the reflections
// without overlapped spots, for the reflections with and without such spots.
struct TruthDeviation {
  double with_overlaps = 0.0, others = 0.0;
  std::size_t merged = 0;
};

class TwinOverlapRun : public ::testing::Test {
 protected:
  TwinOverlapRun() { ::setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  void SetUp() override { reset_store(); }

  void simulate(const Args& args) {
    const test::ProcessResult sim = test::run_process(test::simulate_binary(), args, dir_.path());
    ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  }
  void run(const Args& flags) {
    const test::ProcessResult run = test::run_process(test::velno_binary(), Args{"--batch"} + flags, dir_.path());
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  }

  TruthDeviation deviation_from_truth() const {
    const test::SimTruth truth = test::read_truth(dir_.path() / "velno_truth.txt");
    const std::map<Hkl, double> true_intensity = test::true_intensities_by_reflection(truth);
    std::set<Hkl> overlapped;
    for (const test::SimSpot& s : truth.spots) {
      if (s.itwin == 12 && s.status == "accepted") overlapped.insert(CALC_EQUIV_HKL(s.hkl));
    }
    const std::vector<test::MergedReflection> merged = test::read_merged_file(dir_.path() / "sim_mrg.hkl");
    const auto without_overlaps = [&](const Hkl& h) { return !overlapped.contains(h); };
    const double k = test::scale_to_truth(merged, true_intensity, without_overlaps);
    double sum[2] = {0, 0};
    int n[2] = {0, 0};
    for (const test::MergedReflection& r : merged) {
      const double z = (r.intensity / k - true_intensity.at(r.hkl)) / (r.esd / k);
      const int group = without_overlaps(r.hkl) ? 1 : 0;
      sum[group] += z * z;
      ++n[group];
    }
    EXPECT_GT(n[0], 20) << "the set must have reflections with overlapped spots";
    return {std::sqrt(sum[0] / n[0]), std::sqrt(sum[1] / n[1]), merged.size()};
  }

  test::TempDir dir_;
};

TEST_F(TwinOverlapRun, MergedReflectionsWithOverlapsAreAsCloseToTheTruthAsTheOthers) {
  for (const char* seed : {"1", "2"}) {
    simulate(Args{"--seed", seed} + kTwinnedSet);
    run({});
    const TruthDeviation d = deviation_from_truth();
    EXPECT_LT(d.with_overlaps, 1.2 * d.others) << "seed " << seed;
    EXPECT_LT(d.others, 1.3) << "seed " << seed;
    const std::string log = test::read_file(dir_.path() / "velno.lis");
    test::expect_in_order(log, {"Overlapped twin spots tested against the other spots of their reflection",
                                " disagree and are left out of the merge\n",
                                " reflections without other spots, left out of the merged files\n",
                                " overlapped twin spots left out of the merge have batch number 12)\n"});
  }
}

// The merge of every overlap as (1 + r) times its reflection stays as an option: its
// merged reflections with overlaps are far from the truth.
TEST_F(TwinOverlapRun, MergeAllOverlapsMergesEveryOverlap) {
  simulate(Args{"--seed", "1"} + kTwinnedSet);
  run({"--merge-all-overlaps"});
  const TruthDeviation all = deviation_from_truth();
  EXPECT_GT(all.with_overlaps, 10.0 * all.others);
  const std::string log = test::read_file(dir_.path() / "velno.lis");
  EXPECT_NE(log.find("Overlapped twin spots merged with their reflection as (1 + twin ratio) times its intensity"),
            std::string::npos);
  EXPECT_EQ(log.find("batch number 12"), std::string::npos);
}

// Where the overlaps are of equivalent reflections the (1 + r) merge is right: the screening
// then costs hardly any merged reflection and the overlaps stay as close to the truth.
TEST_F(TwinOverlapRun, OverlapsOfEquivalentReflectionsStayMerged) {
  simulate(Args{"--seed", "3"} + kTwinnedSet + kEquivalentOverlaps);
  run({"--merge-all-overlaps"});
  const std::size_t merged_all = deviation_from_truth().merged;
  simulate(Args{"--seed", "3"} + kTwinnedSet + kEquivalentOverlaps);
  run({});
  const TruthDeviation screened = deviation_from_truth();
  EXPECT_GE(screened.merged, 0.98 * merged_all);
  EXPECT_LT(screened.with_overlaps, 1.2 * screened.others);
}

}  // namespace
}  // namespace velno
