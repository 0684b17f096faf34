// The systematic absence verdict of whole runs on simulated lattices of each centring.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

struct LatticeCase {
  const char* centring;
  const char* verdict;  // the last line of the log block
};

// The simulator writes no reflection that its centring forbids, so every forbidden class of a
// centred lattice is empty and the verdict is the "generated" form, which stays in the log.
TEST(AbsencesSimulated, VerdictForEachLattice) {
  const LatticeCase cases[] = {
      {"P", "No systematic absences found"},
      {"I", "HKLs appear to be generated using I centering"},
      {"C", "HKLs appear to be generated using C centering"},
      {"F", "HKLs appear to be generated using A centering B centering C centering F centering"},
  };
  for (const LatticeCase& c : cases) {
    SCOPED_TRACE(c.centring);
    test::TempDir dir;
    const test::ProcessResult sim = test::run_process(
        test::simulate_binary(),
        {"--seed", "7", "--images", "10", "--spots", "300", "--harmonics", "off", "--centring", c.centring},
        dir.path());
    ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    const test::ProcessResult run = test::run_process(test::velno_binary(), {}, dir.path());
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

    const std::string log = test::read_file(dir.path() / "velno.lis");
    const std::size_t block = log.find("====== Search for odd/even systematic absences ======");
    ASSERT_NE(block, std::string::npos);
    const std::size_t end = log.find("======", block + 60);
    const std::string text = log.substr(block, end - block);
    EXPECT_NE(text.find("\n\n  " + std::string(c.verdict) + "\n"), std::string::npos) << text;
    EXPECT_EQ(run.out.find("centering"), std::string::npos);
  }
}

}  // namespace
}  // namespace velno
