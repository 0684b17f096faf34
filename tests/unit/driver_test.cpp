/*
 * Checks how the run mode is chosen from a suite input file or G.COMMAND_ARGS, and when that input
 * file is deleted at the end of a run. Files are written and read by relative name with a TempDir
 * in place, and messages are read back through the fixture's log and screen text.
 */
#include "src/driver.hpp"

#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_file;
using test::StoreTest;
using test::TempDir;
using test::write_file;

TEST_F(StoreTest, RunModeSuiteFileWinsOverArguments) {
  TempDir dir;
  G.COMMAND_ARGS = {"Si_7", "Si_24"};
  write_file(SUITE_INPUT_FILE, "4\n");
  EXPECT_EQ(GET_RUN_MODE(), RUN_MODE_SUITE);
  EXPECT_NE(log_text().find("\nDetermining Velno run mode:\n  Orvex mode (Orvex input file found)\n"),
            std::string::npos);
}

TEST_F(StoreTest, RunModeFromArguments) {
  TempDir dir;
  G.COMMAND_ARGS = {"Si_7", "Si_24"};
  EXPECT_EQ(GET_RUN_MODE(), RUN_MODE_INTERACTIVE);
  EXPECT_NE(log_text().find("  Interactive mode (command line arguments found)\n"), std::string::npos);
}

TEST_F(StoreTest, NoRunModeStops) {
  TempDir dir;
  EXPECT_STOP(GET_RUN_MODE(), "ERROR: No parameter files or command line arguments");
  // The log names what was looked for; the stop message follows it there (run_velno).
  EXPECT_NE(log_text().find("\nERROR: Found no suite input file ___orvex_velno.in in " + std::filesystem::current_path().string() +
                            ", and no first and last data file names were given (velno FIRST LAST)\n"),
            std::string::npos)
      << log_text();
}

// In a suite run the input survives for a flag that reads as false, F or .false.; T, an empty
// file, garbage and a missing flag file all let it be deleted. An interactive run leaves it alone.
TEST_F(StoreTest, FinishDeletesSuiteInputUnlessFlagSaysF) {
  const struct {
    const char* flag;  // nullptr: no flag file
    int run_mode;
    bool kept;
  } cases[] = {
      {"F\n", RUN_MODE_SUITE, true},      {" .false.\n", RUN_MODE_SUITE, true},
      {"T\n", RUN_MODE_SUITE, false},     {"", RUN_MODE_SUITE, false},
      {"garbage\n", RUN_MODE_SUITE, false}, {nullptr, RUN_MODE_SUITE, false},
      {nullptr, RUN_MODE_INTERACTIVE, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(SUITE_INPUT_FILE, "4\n");
    if (c.flag) write_file(SUITE_DELETE_FLAG_FILE, c.flag);
    FINISH_FILES(c.run_mode);
    // A deleted file must not read as "4\n", so one comparison covers both outcomes.
    EXPECT_EQ(test::read_file(SUITE_INPUT_FILE) == "4\n", c.kept) << (c.flag ? c.flag : "(none)");
    if (c.flag) {
      EXPECT_EQ(read_file(SUITE_DELETE_FLAG_FILE), c.flag);  // never deleted
    }
  }
  EXPECT_NE(screen_text().find(" See \"velno.lis\" for more details\n"), std::string::npos);
}

}  // namespace
}  // namespace velno
