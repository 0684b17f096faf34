// The error-parameter analysis of a verbose run is a report only: the reflection files equal those
// of a quiet run on the same data.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::run_process;
using test::TempDir;

// The seed and every other simulator option are fixed here, so two calls differ only in IVERBOSE.
// Both programs work inside dir, velno without arguments on what the simulator left there. A
// failed ASSERT leaves only this helper, and the calling test carries on.
void simulate_and_run(const fs::path& dir, const std::string& verbose) {
  const test::ProcessResult sim = run_process(
      test::simulate_binary(),
      {"--seed", "31", "--images", "10", "--spots", "400", "--harmonics", "off", "--opt", "IVERBOSE=" + verbose}, dir);
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  const test::ProcessResult run = run_process(test::velno_binary(), {}, dir);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
}

TEST(MleAnalysisRun, VerboseRunWritesTheSameReflectionFiles) {
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  // Separate directories keep the second run from overwriting the files of the first.
  TempDir verbose, quiet;
  simulate_and_run(verbose.path(), "1");
  simulate_and_run(quiet.path(), "0");
  const std::string verbose_log = test::read_file(verbose.path() / "velno.lis");
  EXPECT_NE(verbose_log.find("\n====== MLE analysis of error parameters =======\n"), std::string::npos);
  EXPECT_NE(verbose_log.find("\n\nNB: Data was processed using the unoptimised parameters\n"), std::string::npos);
  EXPECT_EQ(test::read_file(quiet.path() / "velno.lis").find("MLE analysis"), std::string::npos);
  // The files are compared as whole texts, without a tolerance, so even a change in the last
  // printed digit of an intensity or esd fails.
  for (const char* name : {"sim_mrg.hkl", "sim_wav.hkl"}) {
    EXPECT_EQ(test::read_file(verbose.path() / name), test::read_file(quiet.path() / name)) << name;
  }
}

}  // namespace
}  // namespace velno
