/*
 * Exercises the two per-run records, warnings and written files, and checks that reset_store()
 * empties both.
 */
#include "src/report.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

using RunRecordTest = StoreTest;

TEST_F(RunRecordTest, WarningsAreRecordedOnceInOrderWithoutLeadingBlanks) {
  both_line("WARNING: first");
  log_line("no warning here");
  screen_line("   WARNING: second");
  // The same text as the warning just before it, expected to add no second entry; the later
  // "WARNING: first" does, as another warning came between.
  log_line("   WARNING: second");
  log_line("WARNING: first");
  EXPECT_EQ(run_warnings(), (std::vector<std::string>{"WARNING: first", "WARNING: second",
                                                      "WARNING: first"}));
  reset_store();
  EXPECT_TRUE(run_warnings().empty());
}

TEST_F(RunRecordTest, CommittedFilesAreListedOnceAndUncommittedOnesNot) {
  test::TempDir dir;
  // "a.hkl" is committed twice, yet is expected once, at its first position.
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

}  // namespace
}  // namespace velno
