/*
 * Checks the list of refused spots, the rejects file whose lines can be pasted into that list, and
 * the debug list with its log listings. Tests put small list and data files into a temporary
 * directory, set the base name and file numbers in the shared store G, run the readers, and
 * compare the store, the log and the screen text. The file table has to be set before anything
 * that turns a file position into a name. The store arrays used here count from 1, and log_ or
 * screen_ is emptied where whole text is compared after earlier output.
 */
#include "src/input/reject_debug.hpp"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "src/input/read_files.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;
using test::TempDir;
using test::write_file;

const std::string kRejectHeader1 = "Orvex Rejects File Version 1, Option 1\n\ncaption\n";
const std::string kRejectHeader2 = "Orvex Rejects File Version 2, Option 2\n\ncaption\n";

// A ".int" file with one spot line per hkl(m); mode 1 writes no twin column.
std::string int_file(const std::vector<Hklm>& spots, int mode) {
  char text[128];
  std::snprintf(text, sizeof text, "Orvex Intensities File Version 1, Option%2d\n\n\n", mode);
  std::string out = text;
  for (const Hklm& s : spots) {
    std::snprintf(text, sizeof text, "%4d%4d%4d", s[0], s[1], s[2]);
    out += text;
    if (mode != 1) {
      std::snprintf(text, sizeof text, "%4d", s[3]);
      out += text;
    }
    out += "  1.200  1   100.0  200.0   45.00    500    20\n";
  }
  return out;
}

// IFILE holds a position in this table, not the number on disk: with {7, 12}, position 2 is file
// 12. Without plain numbers the names are padded to three digits, Si_007; with them they are Si_7.
void set_file_table(const std::string& base, const std::vector<int>& numbers, bool plain) {
  STORE_BASE_NAME(base);
  G.LPLAIN_NUMBERS = plain;
  G.NFILES = static_cast<int>(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) G.FILE_NUMBER[i + 1] = numbers[i];
}

// Reads the files named by the last set_file_table() call and, if velno_rej.dat is in the current
// directory, applies it. The number of spots kept comes back through ndata.
int read_all() {
  int ndata = 0;
  READ_DATA_FILES(ndata, 0.85, 1.0, RUN_MODE_SUITE);
  return ndata;
}

bool stored(int ndata, const Hkl& hkl) {
  for (int i = 1; i <= ndata; ++i) {
    if (G.HKL[static_cast<std::size_t>(i)] == hkl) return true;
  }
  return false;
}

// ---- Entry lines.

TEST_F(StoreTest, EntryLines) {
  // A name has to start in column 1, and tabs separate as well as blanks. A "!" opens a comment
  // after a blank, but "3! x" is a bad number. With count 3 a further number is ignored, while
  // with count 4 a missing one is an error. The eleven-digit 12345678901 is cut to its first ten
  // digits, 1234567890, which still fits a 32-bit int.
  const struct {
    std::string line;
    int count, status;
    std::string name;
    Hklm values;
  } cases[] = {
      {"Si_007 1 -2 3", 3, 0, "Si_007", {1, -2, 3, 0}},
      {"Si_007\t1\t2\t3  ! comment 9 9", 3, 0, "Si_007", {1, 2, 3, 0}},
      {"Si_007   1   2   3  12  ! wav= 1.20", 4, 0, "Si_007", {1, 2, 3, 12}},
      {"Si_007 1 2 3 4 5", 3, 0, "Si_007", {1, 2, 3, 0}},
      {"Si_007 12345678901 2 3", 3, 0, "Si_007", {1234567890, 2, 3, 0}},
      {"Si_007 1 2", 3, 1, "", {}},
      {"Si_007 1 2 3", 4, 1, "", {}},
      {" Si_007 1 2 3", 3, 1, "", {}},
      {"Si_007 1 2.5 3", 3, 1, "", {}},
      {"Si_007 1 2 x", 3, 1, "", {}},
      {"Si_007 1 2 3! x", 3, 1, "", {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.line + "\n");
    std::string name;
    Hklm values{};
    screen_.str("");
    EXPECT_EQ(READ_NAME_HKLM(in, name, values.data(), c.count), c.status) << c.line;
    if (c.status == 0) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(values, c.values) << c.line;
      EXPECT_EQ(screen_text(), "");
    } else {
      const std::string expected = c.count == 3 ? "Expected \"file-name h k l\", instead of:"
                                                : "Expected \"file-name h k l m\", instead of:";
      EXPECT_EQ(screen_text(), " " + expected + "\n " + c.line + "\n");
    }
  }
}

TEST_F(StoreTest, EntryLinesSkipBlankLinesAndEndWithTheFile) {
  // The carriage return must not spoil the last number. The second call finds just an empty line
  // and returns -1 for the end of the file, distinct from 1 for a bad entry.
  std::istringstream in("\n   \n\t\nSi_1 1 2 3\r\n\n");
  std::string name;
  Hklm values{};
  EXPECT_EQ(READ_NAME_HKLM(in, name, values.data(), 3), 0);
  EXPECT_EQ(name, "Si_1");
  EXPECT_EQ(READ_NAME_HKLM(in, name, values.data(), 3), -1);
}

// 120 + 6 = 126 characters fit. With 128 letters the line is 134 long, and the cut at 132 leaves "
// 1 2" after the name, so the third index is missing and the entry is bad.
TEST_F(StoreTest, EntryLinesAreReadTo132Characters) {
  std::string name;
  Hklm values{};
  std::istringstream fits(std::string(120, 'a') + " 1 2 3\n");
  EXPECT_EQ(READ_NAME_HKLM(fits, name, values.data(), 3), 0);
  std::istringstream cut(std::string(128, 'a') + " 1 2 3\n");
  EXPECT_EQ(READ_NAME_HKLM(cut, name, values.data(), 3), 1);
}

// ---- Reject list.

TEST_F(StoreTest, RejectNamesMatchWithoutCaseAndSlashDirection) {
  TempDir dir;
  set_file_table("data\\Si_", {7}, false);
  write_file("velno_rej.dat", kRejectHeader1 +
                                  "DATA/si_007 1 2 3\n"
                                  "data\\Si_007 4 5 6\n"
                                  "\n"
                                  "data\\Si_008 7 8 9\n"
                                  "data\\Si_0070 1 1 1\n"
                                  "Si_007 2 2 2\n"
                                  "data/SI_007\t-1 -2 -3  ! comment\n");
  // The first two entries and the last one match. Si_008 is another file, Si_0070 merely starts
  // with the name, and the plain Si_007 lacks the directory.
  EXPECT_EQ(READ_REJECT_HKLS("data\\Si_007", "velno_rej.dat", 0), 3);
  EXPECT_TRUE(IS_REJECT_HKL(1, 2, 3, 0));
  EXPECT_TRUE(IS_REJECT_HKL(4, 5, 6, 0));
  EXPECT_TRUE(IS_REJECT_HKL(-1, -2, -3, 0));
  EXPECT_FALSE(IS_REJECT_HKL(7, 8, 9, 0));
  EXPECT_FALSE(IS_REJECT_HKL(1, 1, 1, 0));
  EXPECT_FALSE(IS_REJECT_HKL(2, 2, 2, 0));
  // Entries of an option 1 list are held with m = 0, so the same hkl asked for with m = 1 is no
  // match.
  EXPECT_FALSE(IS_REJECT_HKL(1, 2, 3, 1));
  EXPECT_FALSE(IS_REJECT_HKL(3, 2, 1, 0));

  EXPECT_EQ(READ_REJECT_HKLS("data\\Si_007", "no_such_list.dat", 0), -1);
  EXPECT_EQ(G.NREJ, 0);
  EXPECT_FALSE(IS_REJECT_HKL(1, 2, 3, 0));
}

TEST_F(StoreTest, RejectListRefusesExactlyItsSpots) {
  TempDir dir;
  set_file_table("Si_", {7, 8}, false);
  write_file("Si_007.int", int_file({{1, 2, 3, 0}, {1, 2, 4, 0}, {3, 2, 1, 0}}, 1));
  write_file("Si_008.int", int_file({{1, 2, 3, 0}, {5, 5, 5, 0}}, 1));
  write_file("velno_rej.dat", kRejectHeader1 + "si_007 1 2 3\nSI_008 5 5 5\n");
  const int ndata = read_all();
  // Two of five spots go. 1 2 3 is listed for Si_007 alone, so the one in Si_008 stays and becomes
  // spot 3, behind the two left from the first file.
  ASSERT_EQ(ndata, 3);
  EXPECT_EQ(G.HKL[1], (Hkl{1, 2, 4}));
  EXPECT_EQ(G.HKL[2], (Hkl{3, 2, 1}));
  EXPECT_EQ(G.HKL[3], (Hkl{1, 2, 3}));
  EXPECT_EQ(G.IFILE[3], 2);
  EXPECT_NE(log_text().find("      2 rejected as entries in \"velno_rej.dat\""), std::string::npos);
}

TEST_F(StoreTest, RejectsFileHeaderAndLine) {
  G.IDATA_MODE = 1;
  EXPECT_EQ(rejects_file_header(),
            "Orvex Rejects File Version 2, Option 1\n\n"
            "Base-name                                  h   k   l   Comments ...\n");
  G.IDATA_MODE = 2;
  const std::string header2 = rejects_file_header();
  EXPECT_EQ(header2,
            "Orvex Rejects File Version 2, Option 2\n\n"
            "Base-name                                  h   k   l   m   Comments ...\n");
  EXPECT_EQ(header2.substr(header2.rfind("\n\n") + 2).find('h'), 43u);  // "h" in column 44

  set_file_table("Si_", {7, 12}, false);
  G.HKL[4] = {-3, 10, 123};
  G.ITWIN[4] = 12;
  G.IFILE[4] = 2;
  G.WAV[4] = 1.2345;
  G.XY[4] = {1023.5, 87.49};
  G.IOBS[4] = 500.0;
  G.ICALC[4] = 300.0;
  G.ISIG[4] = 40.0;
  G.IDATA_MODE = 1;
  // The name is padded to 40 columns: 6 for Si_012 and 34 blanks. The last figure is (IOBS -
  // ICALC) / ISIG = (500 - 300) / 40 = 5.0.
  EXPECT_EQ(rejects_file_line(4), std::string("Si_012") + std::string(34, ' ') +
                                      "  -3  10 123  ! wav= 1.23  x,y=( 1024   87)  I(hkl) - Imerge =  5.0 esds");
  G.IDATA_MODE = 2;
  // A second argument replaces the computed deviation, and the printed value is limited to 99.9
  // either way so that it fits its five columns.
  EXPECT_EQ(rejects_file_line(4, -250.0), std::string("Si_012") + std::string(34, ' ') +
                                              "  -3  10 123  12  ! wav= 1.23  x,y=( 1024   87)  I(hkl) - Imerge =-99.9 esds");
  EXPECT_NE(rejects_file_line(4, 150.0).find("= 99.9 esds"), std::string::npos);

  // A name longer than 40 characters is written in full.
  STORE_BASE_NAME(std::string(45, 'd') + "/Si_");
  EXPECT_EQ(rejects_file_line(4, 0.0).substr(0, 64), std::string(45, 'd') + "/Si_012  -3  10 123");
}

TEST_F(StoreTest, RejectsLineCopiedIntoTheListRefusesThatSpot) {
  for (const int mode : {1, 2}) {
    reset_store();
    TempDir dir;
    set_file_table("Si_", {7}, false);
    // In mode 2 the same hkl appears for both twin components; only the listed one is refused.
    const Hkl second = mode == 1 ? Hkl{2, 2, 3} : Hkl{1, 2, 3};
    write_file("Si_007.int", int_file({{1, 2, 3, 1}, {second[0], second[1], second[2], 2}, {4, 5, 6, 1}}, mode));
    ASSERT_EQ(read_all(), 3);
    // Spot 2 becomes an outlier listed in the rejects format; its line goes into the list.
    G.ICALC[2] = 10.0;
    G.IOBS[2] = 90.0;
    G.ISIG[2] = 8.0;
    // The header option and the presence of m follow G.IDATA_MODE, which the first read_all() has
    // set from the data file, so both have to be written after it. The part behind "!" is a
    // comment to the list reader, which is why the line can be used unedited.
    write_file("velno_rej.dat", rejects_file_header() + rejects_file_line(2) + "\n");
    const int ndata = read_all();
    ASSERT_EQ(ndata, 2) << mode;
    EXPECT_EQ(G.HKL[1], (Hkl{1, 2, 3}));
    EXPECT_EQ(G.HKL[2], (Hkl{4, 5, 6}));
    EXPECT_EQ(G.ITWIN[1], mode == 1 ? 0 : 1);
    // This has force in mode 1, where spot 2 was 2 2 3; in mode 2 the twin number of the remaining
    // 1 2 3 shows that the right component went.
    EXPECT_FALSE(stored(ndata, {2, 2, 3}));
  }
}

TEST_F(StoreTest, RejectListOptionMustFitTheDataMode) {
  const struct {
    int mode;
    std::string header;
    const char* log_line;
    const char* stop;
  } cases[] = {
      {2, kRejectHeader1, "ERROR: Rejects file does not contain twin/satellite numbers",
       "ERROR: Rejects file does not contain twins/satellite numbers"},
      {3, kRejectHeader1, "ERROR: Rejects file does not contain twin/satellite numbers",
       "ERROR: Rejects file does not contain twins/satellite numbers"},
      {1, kRejectHeader2, "ERROR: Rejects file contains twin/satellite numbers",
       "ERROR: Rejects file contains twins/satellite numbers"},
  };
  for (const auto& c : cases) {
    reset_store();
    log_.str("");
    TempDir dir;
    // Two files are needed: the list is checked against the mode once the first has been read, so
    // the stop comes after the second is announced in the log.
    set_file_table("Si_", {1, 2}, true);
    write_file("Si_1.int", int_file({{1, 2, 3, 1}}, c.mode));
    write_file("Si_2.int", int_file({{1, 2, 3, 1}}, c.mode));
    write_file("velno_rej.dat", c.header + "Si_9 1 2 3 1\n");
    EXPECT_STOP(read_all(), c.stop);
    // The first file is read: the data mode is not known before it.
    const std::string log = log_text();
    EXPECT_NE(log.find("Reading data file  2 : Si_2.int\n"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - std::string(c.log_line).size() - 1), std::string(c.log_line) + "\n");
  }
}

TEST_F(StoreTest, RejectListHeaderErrors) {
  // A title wrong in spelling or punctuation, or an empty file, gives the general error; a bad
  // version or option is named with its value. Option 2 belongs to version 2, so it is refused
  // under version 1.
  const struct {
    std::string header;
    std::vector<std::string> log_lines;
    const char* stop;
  } cases[] = {
      {"Orvex Reject File Version 1, Option 1\n", {"", "ERROR: Invalid header in velno_rej.dat"},
       "ERROR: Invalid header in reject file"},
      {"Orvex Rejects File Version 1. Option 1\n", {"", "ERROR: Invalid header in velno_rej.dat"},
       "ERROR: Invalid header in reject file"},
      {"", {"", "ERROR: Invalid header in velno_rej.dat"}, "ERROR: Invalid header in reject file"},
      {"Orvex Rejects File Version 3, Option 1\n", {"", "ERROR: Invalid header version= 3 in velno_rej.dat"},
       "ERROR: Invalid header version in reject file"},
      {"Orvex Rejects File Version 1, Option 2\n", {"", "ERROR: Invalid header option= 2 in velno_rej.dat"},
       "ERROR: Invalid header option in reject file"},
      {"Orvex Rejects File Version 2, Option 0\n", {"", "ERROR: Invalid header option= 0 in velno_rej.dat"},
       "ERROR: Invalid header option in reject file"},
  };
  for (const auto& c : cases) {
    log_.str("");
    TempDir dir;
    write_file("velno_rej.dat", c.header);
    EXPECT_STOP(READ_REJECT_HKLS("Si_1", "velno_rej.dat", 0), c.stop);
    std::string expected;
    for (const auto& line : c.log_lines) expected += line + "\n";
    EXPECT_EQ(log_text(), expected);
  }
}

TEST_F(StoreTest, MalformedRejectEntryStops) {
  TempDir dir;
  write_file("velno_rej.dat", kRejectHeader1 + "Si_1 1 2 3\nSi_1 4 5\n");
  EXPECT_STOP(READ_REJECT_HKLS("Si_1", "velno_rej.dat", 1), "ERROR: Invalid data in reject file");
  EXPECT_EQ(screen_text(), " Expected \"file-name h k l\", instead of:\n Si_1 4 5\n");

  screen_.str("");
  write_file("velno_rej.dat", kRejectHeader2 + "Si_1 1 2 3\n");
  // Three indices suit option 1, but this header has option 2, so m is required.
  EXPECT_STOP(READ_REJECT_HKLS("Si_1", "velno_rej.dat", 2), "ERROR: Invalid data in reject file");
  EXPECT_EQ(screen_text(), " Expected \"file-name h k l m\", instead of:\n Si_1 1 2 3\n");
}

TEST_F(StoreTest, RejectListGrowsBeyondTheOldCapacityAndKeepsOnlyTheDataFile) {
  constexpr int kEntries = 10001;
  TempDir dir;
  std::string text = kRejectHeader1;
  for (int i = 0; i < kEntries; ++i) text += "Si_1 " + std::to_string(i) + " 0 0\nSi_2 1 1 1\n";
  write_file("velno_rej.dat", text + "SI_1 -1 0 0\n");
  // Si_1 has 10001 entries, 0 to 10000, and the differently cased SI_1 adds one, which makes
  // 10002; the equally many Si_2 entries are skipped and not stored.
  EXPECT_EQ(READ_REJECT_HKLS("Si_1", "velno_rej.dat", 1), kEntries + 1);
  EXPECT_TRUE(IS_REJECT_HKL(0, 0, 0, 0));
  EXPECT_TRUE(IS_REJECT_HKL(kEntries - 1, 0, 0, 0));
  EXPECT_TRUE(IS_REJECT_HKL(-1, 0, 0, 0));
  EXPECT_FALSE(IS_REJECT_HKL(1, 1, 1, 0));
}

// The limit that holds is the memory ceiling.  Under a ceiling the spot store already fills, a list
// reads within the entries the store starts with and stops, before growing, at the first it has no
// room for.
TEST_F(StoreTest, RejectListBeyondTheMemoryCeilingStopsBeforeGrowing) {
  TempDir dir;
  const std::size_t start = G.IREJ.size();
  // The ceiling equals what the spot store takes by itself, so the list has no bytes left to grow
  // into. Slot 0 of the list is not used, which leaves room for start - 1 entries.
  G.MEMORY_CEILING = static_cast<double>(G.HKL.size()) * static_cast<double>(bytes_per_spot());
  std::string text = kRejectHeader1;
  for (std::size_t i = 1; i < start; ++i) text += "Si_1 " + std::to_string(i) + " 0 0\n";
  write_file("velno_rej.dat", text);
  EXPECT_EQ(READ_REJECT_HKLS("Si_1", "velno_rej.dat", 1), static_cast<int>(start) - 1);

  write_file("velno_rej.dat", text + "Si_1 0 0 1\n");
  // Entry number start is the first without a slot. The size checked below is unchanged because
  // the stop comes before the resize.
  EXPECT_STOP(READ_REJECT_HKLS("Si_1", "velno_rej.dat", 1), MEMORY_STOP);
  EXPECT_NE(log_text().find("\nERROR: " + std::to_string(start) + " reject entries need "), std::string::npos)
      << log_text();
  EXPECT_EQ(G.IREJ.size(), start);
}

// ---- Debug list.

TEST_F(StoreTest, DebugListLoadAndMatch) {
  TempDir dir;
  set_file_table("Run/Si_", {7, 8}, false);
  LOAD_DEBUG_HKLS();
  EXPECT_EQ(G.NDEBUG_HKL, 0);
  EXPECT_EQ(log_text(), "");

  write_file("velno_debug.dat", "RUN/SI_007 1 2 3\n\nrun/si_008  -4 5 -6 ! note\n");
  LOAD_DEBUG_HKLS();
  EXPECT_EQ(log_text(), "DEBUG: Loading velno_debug.dat\n\n");
  ASSERT_EQ(G.NDEBUG_HKL, 2);
  EXPECT_EQ(G.DEBUG_NAME[1], "run/si_007");
  // The first argument is the position in the file table, 1 for number 7 and 2 for number 8. Names
  // are kept in lower case, hence the match despite "RUN/SI_007".
  EXPECT_TRUE(IS_DEBUG_HKL(1, 1, 2, 3));
  EXPECT_FALSE(IS_DEBUG_HKL(2, 1, 2, 3));
  EXPECT_TRUE(IS_DEBUG_HKL(2, -4, 5, -6));
  EXPECT_FALSE(IS_DEBUG_HKL(1, -4, 5, -6));

  // The list is loaded anew: a missing file empties it.
  std::filesystem::remove("velno_debug.dat");
  LOAD_DEBUG_HKLS();
  EXPECT_EQ(G.NDEBUG_HKL, 0);
  EXPECT_FALSE(IS_DEBUG_HKL(1, 1, 2, 3));
}

TEST_F(StoreTest, DebugListCapacityAndMalformedEntry) {
  TempDir dir;
  std::string text;
  // Exactly MAX_DEBUG entries are accepted and one more stops. They count although no file table
  // is set, unlike the reject list, which keeps the entries of one data file.
  for (int i = 1; i <= MAX_DEBUG; ++i) text += "Si_1 " + std::to_string(i) + " 0 0\n";
  write_file("velno_debug.dat", text);
  LOAD_DEBUG_HKLS();
  EXPECT_EQ(G.NDEBUG_HKL, MAX_DEBUG);
  write_file("velno_debug.dat", text + "Si_1 100 0 0\n");
  EXPECT_STOP(LOAD_DEBUG_HKLS(), "ERROR: Too many debug HKLs");
  write_file("velno_debug.dat", "Si_1 1 0\n");
  EXPECT_STOP(LOAD_DEBUG_HKLS(), "ERROR: Invalid data in debug file");
}

// ---- Debug listings.

class DebugListings : public StoreTest {
 protected:
  // Spots 1 and 2 share 1 2 3 but lie in different files, so a listing that ignored the file would
  // show both. Sequence 1 covers spots 1 and 2, sequence 2 spot 3 alone.
  void SetUp() override {
    StoreTest::SetUp();
    set_file_table("Si_", {3, 4}, true);
    const Hkl hkls[] = {{1, 2, 3}, {1, 2, 3}, {4, 5, 6}};
    const int files[] = {1, 2, 2};
    for (std::size_t i = 1; i <= 3; ++i) {
      G.HKL[i] = hkls[i - 1];
      G.IFILE[i] = files[i - 1];
      G.ITWIN[i] = static_cast<int>(i);
      G.WAV[i] = 1.0 + 0.1 * static_cast<double>(i);
      G.XY[i] = {100.0 * static_cast<double>(i), 50.0};
      G.TTH[i] = 30.5;
      G.COUNTS[i] = 1234.5;
      G.DCOUNTS[i] = 21.0;
      // 1200.25 is an exact tie at one decimal: the listings expect 1200.3, rounded away from
      // zero, where rounding to even would give 1200.2.
      G.ICALC[i] = 1200.25;
      G.IOBS[i] = 1234.5;
      G.ISIG[i] = -22.0;
    }
    G.NSEQ = 2;
    G.SEQ_FIRST[1] = 1;
    G.SEQ_LAST[1] = 2;
    G.SEQ_FIRST[2] = 3;
    G.SEQ_LAST[2] = 3;
    G.COUNTS_SEQ[1] = 987.65;
    G.COUNTS_SEQ[2] = 5.0;
  }
  void load(const std::string& list) {
    write_file("velno_debug.dat", list);
    LOAD_DEBUG_HKLS();
    log_.str("");
  }
  TempDir dir_;
};

TEST_F(DebugListings, NormalMode) {
  G.IDATA_MODE = 1;
  // si_4 is file position 2, so spot 2 is listed and spot 1, with the same hkl in Si_3, is not.
  // Spot 2 belongs to sequence 1, whose 987.65 is printed as 987.6.
  load("si_4 1 2 3\n");
  OUTPUT_DEBUG_DATA(3);
  OUTPUT_DEBUG_CALC();
  OUTPUT_DEBUG_SEQ();
  EXPECT_EQ(log_text(),
            "DEBUG:   1   2   3 (File  2) in global array     2\n"
            "DEBUG: WAV,XY,TTH,COUNT,DCOUNT=  1.200  200.0   50.0   30.50  1234.5   21.0\n"
            "DEBUG:   1   2   3 (File  2) ICALC,IOBS,ISIG=    1200.3    1234.5     -22.0\n"
            "DEBUG:   1   2   3 (File  2) ISEQ,COUNTS_SEQ=    1     987.6\n");
}

TEST_F(DebugListings, TwinnedMode) {
  G.IDATA_MODE = 2;
  // Twinned mode adds ITWIN to the calc and sequence lines and a third line to the data listing,
  // where ISEQ_TWIN and ISPOT_TWIN are 0 because SetUp() does not fill them.
  load("Si_4 4 5 6\n");
  OUTPUT_DEBUG_DATA(3);
  OUTPUT_DEBUG_CALC();
  OUTPUT_DEBUG_SEQ();
  EXPECT_EQ(log_text(),
            "DEBUG:   4   5   6 (File  2) in global array     3\n"
            "DEBUG: WAV,XY,TTH,COUNT,DCOUNT=  1.300  300.0   50.0   30.50  1234.5   21.0\n"
            "DEBUG: ITWIN,ISEQ_TWIN,ISPOT_TWIN=      3      0      0\n"
            "DEBUG:   4   5   6 (File  2) ITWIN,ICALC,IOBS,ISIG=  3    1200.3    1234.5     -22.0\n"
            "DEBUG:   4   5   6 (File  2) ITWIN,ISEQ,COUNTS_SEQ= 3    2       5.0\n");
}

TEST_F(DebugListings, NoMatchAndNoList) {
  G.IDATA_MODE = 1;
  // 4 5 6 exists, but in Si_4. A loaded list without a match says so once per listing, while an
  // empty list leaves the listings silent.
  load("Si_3 4 5 6\n");
  OUTPUT_DEBUG_DATA(3);
  OUTPUT_DEBUG_CALC();
  OUTPUT_DEBUG_SEQ();
  EXPECT_EQ(log_text(),
            "DEBUG: No matching HKLs for OUTPUT_DEBUG_DATA\n"
            "DEBUG: No matching HKLs for OUTPUT_DEBUG_CALC\n"
            "DEBUG: No matching HKLs for OUTPUT_DEBUG_SEQ\n");
  std::filesystem::remove("velno_debug.dat");
  LOAD_DEBUG_HKLS();
  log_.str("");
  OUTPUT_DEBUG_DATA(3);
  OUTPUT_DEBUG_CALC();
  OUTPUT_DEBUG_SEQ();
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace velno
