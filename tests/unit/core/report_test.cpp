#include "src/core/report.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

using RunRecordTest = StoreTest;

TEST_F(RunRecordTest, WarningsAreRecordedOnceInOrderWithoutLeadingBlanks) {
  both_line("WARNING: first");
  log_line("no warning here");
  screen_line("   WARNING: second");
  log_line("   WARNING: second");
  log_line("WARNING: first");
  EXPECT_EQ(run_warnings(), (std::vector<std::string>{"WARNING: first", "WARNING: second",
                                                      "WARNING: first"}));
  reset_store();
  EXPECT_TRUE(run_warnings().empty());
}

// A held report writes nothing until it is shown; shown, its lines and warnings follow what came
// before, and the sinks write where they did; ended without showing, it leaves no trace; a stop
// that passes through shows it.
TEST_F(RunRecordTest, HeldReportsAreShownOnlyWhenKept) {
  both_line("WARNING: before");
  {
    HeldReport kept;
    both_line("WARNING: kept");
    EXPECT_EQ(log_text(), "WARNING: before\n");
    EXPECT_EQ(screen_text(), " WARNING: before\n");
    {
      HeldReport dropped;
      both_line("WARNING: dropped");
    }
    kept.end();
    log_line("after the holding");
    kept.show();
  }
  EXPECT_EQ(log_text(), "WARNING: before\nafter the holding\nWARNING: kept\n");
  EXPECT_EQ(screen_text(), " WARNING: before\n WARNING: kept\n");
  EXPECT_EQ(run_warnings(), (std::vector<std::string>{"WARNING: before", "WARNING: kept"}));
  try {
    HeldReport stopped;
    log_line("the story of the stop");
    stop_run("ERROR: stopped");
  } catch (const RunStop&) {
  }
  EXPECT_NE(log_text().find("the story of the stop\n"), std::string::npos);
}

TEST_F(RunRecordTest, CommittedFilesAreListedOnceAndUncommittedOnesNot) {
  test::TempDir dir;
  for (const char* name : {"a.hkl", "b.cif", "a.hkl"}) {
    AtomicFile file(name);
    file.stream() << "x\n";
    file.commit();
  }
  { AtomicFile abandoned("c.lis"); }
  record_file_written("d.tif");
  EXPECT_EQ(files_written(), (std::vector<std::string>{"a.hkl", "b.cif", "d.tif"}));
  EXPECT_FALSE(std::filesystem::exists("c.lis"));
  reset_store();
  EXPECT_TRUE(files_written().empty());
}

// A log held until the run finds its input never replaces the log of an earlier run; without one
// it is written at the close, and once committed it goes on in its file.
TEST_F(RunRecordTest, HeldLogKeepsAnEarlierLogAndIsWrittenWhenThereIsNone) {
  test::TempDir dir;
  test::write_file("x.lis", "earlier run\n");
  hold_log_file("x.lis");
  log_line("banner");
  close_log_file();
  EXPECT_EQ(test::read_file("x.lis"), "earlier run\n");
  EXPECT_TRUE(files_written().empty());

  std::filesystem::remove("x.lis");
  hold_log_file("x.lis");
  log_line("banner");
  close_log_file();
  EXPECT_EQ(test::read_file("x.lis"), "banner\n");

  test::write_file("x.lis", "earlier run\n");
  hold_log_file("x.lis");
  log_line("banner");
  commit_log_file();
  log_line("stage");
  close_log_file();
  EXPECT_EQ(test::read_file("x.lis"), "banner\nstage\n");
  EXPECT_EQ(files_written(), std::vector<std::string>{"x.lis"});
}

TEST_F(RunRecordTest, LastLogErrorIsTheExplanationOfTheStop) {
  EXPECT_EQ(last_log_error(), "");
  log_line("ERROR: Unable to find a_1.ldm or a_001.ldm");
  log_ff("ERROR: Unknown instrument type \"X\"");
  log_line("a line that mentions no ERROR: at its start");
  EXPECT_EQ(last_log_error(), "ERROR: Unknown instrument type \"X\"");
  reset_store();
  EXPECT_EQ(last_log_error(), "");
}

}  // namespace
}  // namespace velno
