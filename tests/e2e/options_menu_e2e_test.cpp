// The options menu answered on standard input in a whole run.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

TEST(OptionsMenuRun, ScriptedAnswersReachTheMenuAndTheLog) {
  test::TempDir dir;
  const test::ProcessResult sim =
      test::run_process(test::simulate_binary(), {"--images", "6", "--spots", "200", "--harmonics", "off"}, dir.path());
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  // Efficiency off, then save the options; the rest of the run answers with the end of input.
  const test::ProcessResult run = test::run_process(test::velno_binary(), {}, dir.path(), "3\n13\n\n");
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("   3  Efficiency         : Off\n"), std::string::npos);
  const std::string log = test::read_file(dir.path() / "velno.lis");
  EXPECT_NE(log.find("\n====== Data processing options ======\n"), std::string::npos);
  EXPECT_NE(log.find("\nEfficiency model: not refined\n"), std::string::npos);
  EXPECT_NE(test::read_file(dir.path() / "velno.opt").find("LEFF_CORR:\n       F\n"), std::string::npos);
}

}  // namespace
}  // namespace velno
