#include "src/core/report.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

using RunRecordTest = StoreTest;

// A message sent to both screen and log counts once, whether by one call or two. The same text
// logged again after another warning is a new entry.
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
  // The second commit of a.hkl adds no entry and leaves the name in its first place.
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
  // A held log that was dropped does not count as a written file.
  EXPECT_TRUE(files_written().empty());

  std::filesystem::remove("x.lis");
  hold_log_file("x.lis");
  log_line("banner");
  close_log_file();
  EXPECT_EQ(test::read_file("x.lis"), "banner\n");

  test::write_file("x.lis", "earlier run\n");
  hold_log_file("x.lis");
  log_line("banner");
  // Committing replaces the earlier log, and the banner held until now comes out ahead of the
  // later line.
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
  // The later of the two errors wins, and the last line does not count because ERROR: is not at
  // its start.
  EXPECT_EQ(last_log_error(), "ERROR: Unknown instrument type \"X\"");
  reset_store();
  EXPECT_EQ(last_log_error(), "");
}

// Files of the working directory that are hidden temporaries.
bool temporaries_left() {
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) return true;
  }
  return false;
}

// Within a run a completed file waits under its temporary name: the run's files go into place
// together (with the log, and removing what the run replaces with nothing), or none of them.
TEST_F(RunRecordTest, TheFilesOfARunGoIntoPlaceTogetherOrNotAtAll) {
  test::TempDir dir;
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completes" : "abandoned");
    reset_store();
    for (const char* name : {"a.hkl", "b.cif", "old.new", "x.lis"}) test::write_file(name, "earlier\n");
    begin_run_files();
    hold_log_file("x.lis");
    log_line("banner");
    commit_log_file();
    for (const char* name : {"a.hkl", "b.cif", "a.hkl"}) {
      AtomicFile file(name);
      file.stream() << "this run: " << name << "\n";
      file.commit();
    }
    remove_with_run_files("old.new");
    for (const char* name : {"a.hkl", "b.cif", "old.new", "x.lis"}) EXPECT_EQ(test::read_file(name), "earlier\n");
    EXPECT_EQ(files_written(), (std::vector<std::string>{"x.lis", "a.hkl", "b.cif"}));
    if (completes) {
      commit_run_files();
      EXPECT_EQ(test::read_file("a.hkl"), "this run: a.hkl\n");
      EXPECT_EQ(test::read_file("b.cif"), "this run: b.cif\n");
      EXPECT_FALSE(std::filesystem::exists("old.new"));
      EXPECT_EQ(test::read_file("x.lis"), "banner\n");
    } else {
      // In the order completed: a.hkl was written again after b.cif.
      EXPECT_EQ(abandon_run_files(), (std::vector<std::string>{"b.cif", "a.hkl", "old.new"}));
      log_line("stopped");
      close_log_file();
      for (const char* name : {"a.hkl", "b.cif", "old.new"}) EXPECT_EQ(test::read_file(name), "earlier\n");
      EXPECT_EQ(test::read_file("x.lis"), "banner\nstopped\n");  // a stop replaces the log
      EXPECT_EQ(files_written(), std::vector<std::string>{"x.lis"});
    }
    EXPECT_FALSE(temporaries_left());
  }
}

// The output folder takes the run's files and the log; a file put in place at once stays in the
// working directory.
TEST_F(RunRecordTest, OutputFolderTakesTheRunsFiles) {
  test::TempDir dir;
  set_output_folder("out/one");
  begin_run_files();
  hold_log_file("x.lis");
  commit_log_file();
  AtomicFile file("a.hkl");
  file.stream() << "a\n";
  file.commit();
  AtomicFile options("velno.opt", FilePlacement::working_directory_now);
  options.stream() << "o\n";
  options.commit();
  EXPECT_EQ(test::read_file("velno.opt"), "o\n");
  commit_run_files();
  set_output_folder("");
  EXPECT_EQ(test::read_file("out/one/a.hkl"), "a\n");
  EXPECT_TRUE(std::filesystem::exists("out/one/x.lis"));
  EXPECT_FALSE(std::filesystem::exists("a.hkl"));
  EXPECT_FALSE(std::filesystem::exists("x.lis"));
}

}  // namespace
}  // namespace velno
