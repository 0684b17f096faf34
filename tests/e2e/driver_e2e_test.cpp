// The program as a process: banners, run mode and the stop without input.
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_file;
using test::run_process;
using test::TempDir;
namespace fs = std::filesystem;

TEST(VelnoProcess, NoArgumentsAndNoSuiteFileStops) {
  TempDir dir;
  const test::ProcessResult result = run_process(test::velno_binary(), {}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  // The banner's version and build date are those of --version.
  const test::ProcessResult version = run_process(test::velno_binary(), {"--version"}, dir.path());
  ASSERT_TRUE(version.out.starts_with("velno version ")) << version.out;
  const std::string version_and_date = version.out.substr(6, version.out.size() - 7);
  EXPECT_TRUE(result.out.starts_with(" VELNO  Laue normalization software for neutrons, " + version_and_date + "\n"))
      << result.out;
  const std::string looked_for = " ERROR: Found no suite input file ___orvex_velno.in in " +
                                 fs::canonical(dir.path()).string() +
                                 ", and no first and last data file names were given (velno FIRST LAST)\n";
  EXPECT_EQ(result.err, looked_for + " ERROR: No parameter files or command line arguments\n");
  const std::string log = read_file(dir.path() / "velno.lis");
  const std::string rule(74, '=');
  EXPECT_EQ(log.rfind(rule + "\n  VELNO  Laue normalization software for neutrons, " + version_and_date + "\n", 0), 0u);
  EXPECT_NE(log.find("Please cite: "), std::string::npos);
  // The credit line follows the title: 15 blanks, the author and, in parentheses, the institution.
  const std::string credit = "\n" + std::string(15, ' ') + "Method and software by " VELNO_CREDIT_AUTHOR
                             " (" VELNO_CREDIT_INSTITUTION ")\n" + std::string(11, ' ') + "Please cite: " VELNO_CITATION "\n" + rule + "\n";
  EXPECT_NE(log.find(credit), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\nDetermining Velno run mode:\n" + looked_for.substr(1) +
                            "ERROR: No parameter files or command line arguments\n"))
      << log;
  EXPECT_EQ(log.find("VELNO finished"), std::string::npos);
}

}  // namespace
}  // namespace velno
