// The program as a process: banners, run mode and the stop without input.
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_file;
using test::run_process;
using test::TempDir;

TEST(VelnoProcess, NoArgumentsAndNoSuiteFileStops) {
  TempDir dir;
  const test::ProcessResult result = run_process(test::velno_binary(), {}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.out.find(" VELNO  Laue normalization software for neutrons (build: 25/11/2015)\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("ERROR: No parameter files or command line arguments"), std::string::npos);
  const std::string log = read_file(dir.path() / "velno.lis");
  const std::string rule(74, '=');
  EXPECT_EQ(log.rfind(rule + "\n  VELNO  Laue normalization software for for neutrons (build: 25/11/2015)\n", 0), 0u);
  EXPECT_NE(log.find("Please cite: "), std::string::npos);
  // The credit line follows the title: 15 blanks, the author and, in parentheses, the institution.
  const std::string credit = "\n" + std::string(15, ' ') + "Method and software by " VELNO_CREDIT_AUTHOR
                             " (" VELNO_CREDIT_INSTITUTION ")\n" + std::string(11, ' ') + "Please cite: " VELNO_CITATION "\n" + rule + "\n";
  EXPECT_NE(log.find(credit), std::string::npos) << log;
  EXPECT_NE(log.find("\nDetermining Velno run mode:\nERROR: No parameter files or command line arguments\n"),
            std::string::npos);
  EXPECT_EQ(log.find("VELNO finished"), std::string::npos);
}

}  // namespace
}  // namespace velno
