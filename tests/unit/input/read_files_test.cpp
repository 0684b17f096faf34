/*
 * Checks how a run finds and reads its input: the numbered file names, the suite input file with
 * its fixed order of lines, and the intensity files with their fixed columns. Small builders write
 * such files as text into a temporary directory; a test then calls a reader and compares what
 * landed in G, the log and screen text, or the stop message. State in G, the log and the screen
 * outlasts a single reader call, so loops over cases reset or clear what they compare. Tables in G
 * are filled from index 1, which is why expected values are looked up with a shift of one.
 */
#include "src/input/read_files.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_lines;
using test::StoreTest;
using test::TempDir;
using test::write_file;

// ---- Helpers that write ".int" files in their fixed columns.

struct Spot {
  // The defaults describe a spot the reader accepts: one order, a wavelength well inside the
  // limits and an esd that is not negative. A test therefore names just the fields its case is
  // about, and changing a default here moves the expected values of many tests.
  int h = 1, k = 2, l = 3;
  // Written to the file in modes 2 and 3; in mode 1 the column does not exist and this value is
  // dropped.
  int itwin = 0;
  double wav = 1.2;
  int imult = 1;
  double x = 100.0, y = 200.0, tth = 45.0;
  // A negative esd marks an integration failure. An accepted spot is stored with DCOUNTS one
  // larger than its esd, so 20 here becomes 21.
  int counts = 500, esd = 20;
};

std::string int_header(int option, int version = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "Orvex Intensities File Version%2d, Option%2d", version, option);
  return std::string(text) + "\nsecond header line\nthird header line\n";
}

// Lays out one spot in fixed columns without separators. Mode 1 gives 12 + 7 + 3 + 8 + 7 + 8 + 7 +
// 6 = 58 characters before the line end; the other modes add four for the twin number and give 62.
// The cut-line test depends on these two lengths.
std::string spot_line(const Spot& s, int mode) {
  char text[128];
  const std::string twin = mode == 1 ? "" : [&] {
    char t[8];
    std::snprintf(t, sizeof t, "%4d", s.itwin);
    return std::string(t);
  }();
  // The widths are minimums, so a value too wide for its field pushes all later columns to the
  // right and the reader would take wrong numbers. Keep h, k and l within -999 to 9999, for
  // example.
  std::snprintf(text, sizeof text, "%4d%4d%4d%s%7.3f%3d%8.1f%7.1f%8.2f%7d%6d\n", s.h, s.k, s.l, twin.c_str(), s.wav,
                s.imult, s.x, s.y, s.tth, s.counts, s.esd);
  return text;
}

// One mode serves both the header and the spot lines, so the option in the header agrees with the
// columns below it.
std::string int_file(const std::vector<Spot>& spots, int mode = 1) {
  std::string text = int_header(mode);
  for (const Spot& s : spots) text += spot_line(s, mode);
  return text;
}

// n accepted spots with distinct hkl.
std::string int_file_of(int n, int mode = 1) {
  // h runs fastest, then k, then l, like the digits of a number in base 50. Spot 0 is 0 0 0, and i
  // = 24999 gives 49 49 9. Since h stays below 50, callers can use a larger h for extra lines that
  // must not coincide with these.
  std::string text = int_header(mode);
  // A mode 1 line takes 59 characters with its line end, so 60 per spot covers it. For the longer
  // lines of the other modes this is just a first guess, and the string grows as needed.
  text.reserve(text.size() + static_cast<std::size_t>(n) * 60);
  Spot s;
  for (int i = 0; i < n; ++i) {
    s.h = i % 50;
    s.k = (i / 50) % 50;
    s.l = i / 2500;
    text += spot_line(s, mode);
  }
  return text;
}

// A file table of the numbers given, base name "Si_", plain numbering.
void set_file_table(const std::vector<int>& numbers) {
  STORE_BASE_NAME("Si_");
  G.LPLAIN_NUMBERS = true;
  G.NFILES = static_cast<int>(numbers.size());
  // Room is asked for before the numbers are stored, because the loop below assigns to existing
  // slots and does not append. Entry n of the table goes to slot n, the same number that IFILE
  // later uses to point back to it.
  reserve_files(G.NFILES);
  for (std::size_t i = 0; i < numbers.size(); ++i) G.FILE_NUMBER[i + 1] = numbers[i];
}

// Looks for a whole line, not a part of one. The newline put in front lets the first line of the
// text match too, while a last line without its newline does not. A wanted line that itself starts
// with a newline also demands an empty line before it, which several error checks use.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// ---- File names.

TEST_F(StoreTest, MakeFileNameRules) {
  // Without plain numbering a number is filled with zeros to three digits: 7 becomes 007 and 42
  // becomes 042, while 1234 keeps its four digits in both styles. Zero and negative numbers add no
  // digits at all. Blanks at the end of the extension are dropped, so an extension of one blank
  // leaves a name without any.
  STORE_BASE_NAME("data/Si_");
  const struct {
    bool plain;
    int number;
    const char* extension;
    const char* expected;
  } cases[] = {
      {true, 7, ".int", "data/Si_7.int"},      {false, 7, ".int", "data/Si_007.int"},
      {false, 42, ".tif", "data/Si_042.tif"},  {false, 999, ".int", "data/Si_999.int"},
      {false, 1234, ".int", "data/Si_1234.int"}, {true, 1234, ".int", "data/Si_1234.int"},
      {true, 0, ".int", "data/Si_.int"},       {false, -3, ".ldm", "data/Si_.ldm"},
      {false, 7, " ", "data/Si_007"},          {true, 12, ".geasc   ", "data/Si_12.geasc"},
  };
  for (const auto& c : cases) {
    G.LPLAIN_NUMBERS = c.plain;
    EXPECT_EQ(MAKE_FILE_NAME(c.number, c.extension), c.expected) << c.number << c.plain;
  }
}

// Tests both sides of the limit: 255 characters are stored with their length, one more stops the
// run.
TEST_F(StoreTest, BaseNameLengthLimit) {
  STORE_BASE_NAME(std::string(255, 'a'));
  EXPECT_EQ(G.LEN_BASE, 255);
  EXPECT_STOP(STORE_BASE_NAME(std::string(256, 'a')), "ERROR: Base name of file too long");
}

// The style is learned from which file exists on disk, so empty files are enough. Once found for
// one number, it shapes names with other numbers and extensions: Si_007.ldm makes number 8 with
// .int become Si_008.int.
TEST_F(StoreTest, CheckFileNamesFindsTheNumberingStyle) {
  TempDir dir;
  STORE_BASE_NAME("Si_");
  write_file("Si_007.ldm", "");
  CHECK_FILE_NAMES(7, ".ldm");
  EXPECT_FALSE(G.LPLAIN_NUMBERS);
  EXPECT_EQ(MAKE_FILE_NAME(8, ".int"), "Si_008.int");

  // The flag is false from the step before, so this also shows that a later call can turn plain
  // numbering back on.
  write_file("Si_9.ldm", "");
  CHECK_FILE_NAMES(9, ".ldm");
  EXPECT_TRUE(G.LPLAIN_NUMBERS);

  // Three or more digits: both styles name the same file, so there is no ambiguity.
  write_file("Si_123.ldm", "");
  CHECK_FILE_NAMES(123, ".ldm");
  EXPECT_TRUE(G.LPLAIN_NUMBERS);
  write_file("Si_1234.ldm", "");
  CHECK_FILE_NAMES(1234, ".ldm");
  EXPECT_TRUE(G.LPLAIN_NUMBERS);
}

// With number 7 both spellings exist and neither may be preferred silently; with number 8 neither
// exists. Both cases stop, and the log names the two candidates, the plain one first.
TEST_F(StoreTest, CheckFileNamesAmbiguousAndMissing) {
  TempDir dir;
  STORE_BASE_NAME("Si_");
  write_file("Si_7.ldm", "");
  write_file("Si_007.ldm", "");
  EXPECT_STOP(CHECK_FILE_NAMES(7, ".ldm"), "ERROR: Ambiguous input file names");
  EXPECT_TRUE(has_line(log_text(), "ERROR: Found both Si_7.ldm and Si_007.ldm"));
  EXPECT_STOP(CHECK_FILE_NAMES(8, ".ldm"), "ERROR: Cannot find input files");
  EXPECT_TRUE(has_line(log_text(), "ERROR: Unable to find Si_8.ldm or Si_008.ldm"));
}

// The digits at the end of each argument become the number and what stands before them the base
// name, after the extension is taken off. The first pair gives 7 and 24 with the base Si_, three
// characters long.
TEST_F(StoreTest, FileArgumentsDropExtensionsAndSplitTheNumber) {
  G.COMMAND_ARGS = {"Si_7.int", "Si_24.int"};
  int first = 0, last = 0;
  GET_FILE_ARGS(first, last);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(last, 24);
  EXPECT_EQ(G.BASE_NAME, "Si_");
  EXPECT_EQ(G.LEN_BASE, 3);

  // Just the last run of digits counts as the number, so the 2 in the folder name stays in the
  // base. The zero in x012 is padding: the value is decimal 12, and the different widths do not
  // make the bases differ.
  G.COMMAND_ARGS = {"run2/x10", "run2/x012"};
  GET_FILE_ARGS(first, last);
  EXPECT_EQ(G.BASE_NAME, "run2/x");
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last, 12);
}

TEST_F(StoreTest, FileArgumentComplaints) {
  // Comparison happens after the extension is removed and the number is converted, so Si_7.int and
  // Si_007 count as identical. Bases are compared with case, so Si_ and si_ differ. Eleven nines
  // do not fit into an int and get their own complaint, and a zero first number is quoted as it
  // was typed, 0 or 000.
  const struct {
    std::vector<std::string> args;
    const char* complaint;
  } cases[] = {
      {{}, "First and last file names must follow command"},
      {{"Si_7"}, "Two file names are needed, the first and the last of the data set; got only \"Si_7\""},
      {{"Si_7", "Si_9", "Si_24"},
       "Only two file names may be given, the first and the last of the data set; got 3: \"Si_7\" \"Si_9\" \"Si_24\""},
      {{"Si_a", "Si_b"}, "Numeric part of one or both filenames is missing"},
      {{"Si_7", "Ge_24"}, "The base part of the file names do not match"},
      {{"Si_7", "si_24"}, "The base part of the file names do not match"},
      {{"Si_7", "Si_7"}, "The two file names cannot be identical"},
      {{"Si_7.int", "Si_007"}, "The two file names cannot be identical"},
      {{"Si_24", "Si_7"}, "Numeric part of second file smaller than first"},
      {{"Si_1", "Si_99999999999"}, "Numeric part of one or both filenames is too large"},
      {{"Si_0", "Si_24"}, "File numbers start at 1: the first file name has the number 0"},
      {{"Si_000", "Si_024"}, "File numbers start at 1: the first file name has the number 000"},
  };
  // The screen is emptied for each case because its whole text is compared. The log keeps growing
  // over the cases, so there just its end is checked.
  for (const auto& c : cases) {
    screen_.str("");
    G.COMMAND_ARGS = c.args;
    int first = 0, last = 0;
    EXPECT_STOP(GET_FILE_ARGS(first, last), "ERROR: Invalid command syntax");
    // Text on the screen carries one blank at the start of a line that the log does not have; the
    // same holds for the error lines compared further down.
    EXPECT_EQ(screen_text(), std::string(" ") + c.complaint +
                                 "\n\n Please try again using a command similar to:\n   velno Si_7 Si_24\n\n");
    // The log tells the same, in case it is written (when no earlier log is there to keep).
    EXPECT_TRUE(log_text().ends_with(std::string(c.complaint) +
                                     "\n\nPlease try again using a command similar to:\n  velno Si_7 Si_24\n\n"));
  }
}

// Both interactive tests write this as the .ldm file of the first number, the one file that exists
// in their directory. Its name also settles the numbering style.
const char* const CUBIC_CELL_FILE = "SYSTEM cubic\na 5.43 b 5.43 c 5.43 alpha 90 beta 90 gamma 90\n";

// The arguments say Si_7, but the directory holds Si_007.ldm, and the name on disk decides the
// style. Both ends of the range belong to the set: 24 - 7 + 1 = 18 files, with entry 1 holding 7
// and entry 18 holding 24. The files after the first need not exist at this stage.
TEST_F(StoreTest, InteractiveFileSet) {
  TempDir dir;
  write_file("Si_007.ldm", CUBIC_CELL_FILE);
  G.COMMAND_ARGS = {"Si_7", "Si_24"};
  READ_PARAM_FILES(RUN_MODE_INTERACTIVE);
  EXPECT_EQ(G.NFILES, 18);
  EXPECT_FALSE(G.LPLAIN_NUMBERS);
  for (int i = 1; i <= 18; ++i) EXPECT_EQ(G.FILE_NUMBER[static_cast<std::size_t>(i)], 6 + i);
  // Without the first image the image size takes its default; the instrument and date are unknown.
  EXPECT_EQ(log_text(),
            "\nUnable to find Si_007.tif, cannot determine all experiment information\n"
            "WARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels\n"
            "\nData from an unknown instrument, measured on an unknown date\n");
}

// The same range of 20000 files is accepted under the ceiling the fixture starts with and refused
// under a tight one, so the limit is memory and not a fixed number of files.
TEST_F(StoreTest, InteractiveFileRangeFollowsTheMemoryCeiling) {
  TempDir dir;
  write_file("Si_1.ldm", CUBIC_CELL_FILE);
  G.COMMAND_ARGS = {"Si_1", "Si_20000"};
  READ_PARAM_FILES(RUN_MODE_INTERACTIVE);
  EXPECT_EQ(G.NFILES, 20000);
  EXPECT_EQ(G.FILE_NUMBER[20000], 20000);
  reset_store();
  G.COMMAND_ARGS = {"Si_1", "Si_20000"};
  // The ceiling covers the spot slots already held plus 100000 bytes. At 20 bytes a file slot, the
  // rate used in the memory test further down, 20000 files need about 400000 bytes, so the file
  // table is what breaks the limit.
  G.MEMORY_CEILING = static_cast<double>(G.HKL.size()) * static_cast<double>(bytes_per_spot()) + 1e5;
  EXPECT_STOP(READ_PARAM_FILES(RUN_MODE_INTERACTIVE), MEMORY_STOP);
  EXPECT_NE(log_text().find("ERROR: 20000 input files need "), std::string::npos) << log_text();
}

// ---- Suite input file.

// Lines 1..3, then the file numbers, then lines e+1..e+23.  Every value differs from its default.
std::vector<std::string> suite_lines(bool listed) {
  std::vector<std::string> lines = {"4", listed ? "3" : "0", "data/Si_"};
  if (listed) {
    lines.insert(lines.end(), {"11", "13", "17"});
  } else {
    lines.push_back("5 9");
  }
  lines.insert(lines.end(), {
                                "3000 1500",
                                "VELDRIM",
                                "01/02/2003 extra",
                                "F",
                                "F",
                                "F",
                                "T",
                                "T",
                                "T",
                                "7 1 6",
                                "3 5.43 5.44 5.45 90.0 91.0 92.0",
                                "1, 12, 250.0, 650",
                                "3",
                                "4 0.25",
                                "3 0.05 0.2",
                                "3 0.5",
                                "60 3900 70 1800",
                                "0.9 1.6",
                                "1.01",
                                "1.5 0.01 2.0",
                                "700 2.0",
                                "0.3 0.4 0.15",
                                "1 1.5",
                            });
  return lines;
}

// Takes the first count lines; a smaller count makes a file that ends early. The count must not
// exceed the number of lines, as the index is not checked.
std::string join_lines(const std::vector<std::string>& lines, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += lines[i] + "\n";
  return text;
}

TEST_F(StoreTest, SuiteFileWithListedNumbers) {
  TempDir dir;
  // The extra line at the end shows that reading stops after the last expected line.
  write_file("___orvex_velno.in", join_lines(suite_lines(true), suite_lines(true).size()) + "ignored\n");
  READ_ORVEX_INPUT_FILE();
  EXPECT_EQ(G.BASE_NAME, "data/Si_");
  ASSERT_EQ(G.NFILES, 3);
  EXPECT_EQ(G.FILE_NUMBER[1], 11);
  EXPECT_EQ(G.FILE_NUMBER[2], 13);
  EXPECT_EQ(G.FILE_NUMBER[3], 17);
  EXPECT_EQ(G.NUMX, 3000);
  EXPECT_EQ(G.NUMY, 1500);
  EXPECT_EQ(G.IHOST, 3);
  // What follows the ten characters of the date in that line is dropped.
  EXPECT_EQ(G.EXPT_DATE, "01/02/2003");
  const Options& o = G.opt;
  EXPECT_FALSE(o.LFILE_CORR);
  EXPECT_FALSE(o.LWAV_CORR);
  EXPECT_FALSE(o.LEFF_CORR);
  EXPECT_TRUE(o.LEXTI_CORR);
  EXPECT_TRUE(o.LHARM_CORR);
  EXPECT_TRUE(o.LABS_CORR);
  EXPECT_EQ(o.ITYPE, 7);
  EXPECT_EQ(o.IFRIEDEL, 1);
  EXPECT_EQ(o.ITYPE_ORIG, 6);
  EXPECT_EQ(G.ICENTRE, 3);
  const double cell[] = {5.43, 5.44, 5.45, 90.0, 91.0, 92.0};
  // The six cell values go to slots 1 to 6 of CELL, hence the shift; the 3 that leads their line
  // is the centring code checked above.
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(G.CELL[static_cast<std::size_t>(i + 1)], cell[i]);
  // This line of the input has commas between its values, where the others have blanks; both
  // separate fields.
  EXPECT_EQ(o.IWAV_OPT, 1);
  EXPECT_EQ(o.NWAV, 12);
  EXPECT_DOUBLE_EQ(o.WAV_GAMMA, 250.0);
  EXPECT_EQ(o.NWAV_NONPAR, 650);
  EXPECT_EQ(o.IEFF_OPT, 3);
  EXPECT_EQ(o.IEXTI_OPT, 4);
  EXPECT_DOUBLE_EQ(o.EXTI_CORR_MAX, 0.25);
  EXPECT_EQ(o.IABS_OPT, 3);
  EXPECT_DOUBLE_EQ(o.UR0, 0.05);
  EXPECT_DOUBLE_EQ(o.UR_LIN, 0.2);
  EXPECT_EQ(o.NSEQ_MIN, 3);
  EXPECT_DOUBLE_EQ(o.SEQ_FRAC, 0.5);
  EXPECT_DOUBLE_EQ(o.X_LO, 60.0);
  EXPECT_DOUBLE_EQ(o.X_HI, 3900.0);
  EXPECT_DOUBLE_EQ(o.Y_LO, 70.0);
  EXPECT_DOUBLE_EQ(o.Y_HI, 1800.0);
  EXPECT_DOUBLE_EQ(o.WAV_LO, 0.9);
  EXPECT_DOUBLE_EQ(o.WAV_HI, 1.6);
  EXPECT_DOUBLE_EQ(o.CELL_MULT, 1.01);
  EXPECT_DOUBLE_EQ(o.ALL_SIG_MULT, 1.5);
  EXPECT_DOUBLE_EQ(o.ALL_REL_ERR, 0.01);
  EXPECT_DOUBLE_EQ(o.WEAK_SIG_MULT, 2.0);
  EXPECT_DOUBLE_EQ(o.EFF_WIDTH, 700.0);
  EXPECT_DOUBLE_EQ(o.EFF_THICK, 2.0);
  EXPECT_DOUBLE_EQ(o.WAV_ERR1, 0.3);
  EXPECT_DOUBLE_EQ(o.WAV_ERR2, 0.4);
  EXPECT_DOUBLE_EQ(o.EXTI_ERR, 0.15);
  EXPECT_EQ(o.IVERBOSE, 1);
  EXPECT_DOUBLE_EQ(o.HARM_CUTOFF_MULT, 1.5);
}

TEST_F(StoreTest, SuiteFileWithRangeAndShortDate) {
  TempDir dir;
  std::vector<std::string> lines = suite_lines(false);
  lines[6] = "1/2/03";  // 7 or fewer characters leave the date unknown
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  READ_ORVEX_INPUT_FILE();
  ASSERT_EQ(G.NFILES, 5);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(G.FILE_NUMBER[static_cast<std::size_t>(i)], 4 + i);
  EXPECT_EQ(G.EXPT_DATE, "");
  EXPECT_EQ(G.IHOST, 3);
}

TEST_F(StoreTest, SuiteFileTruncatedAtEveryLine) {
  for (const bool listed : {true, false}) {
    const std::vector<std::string> lines = suite_lines(listed);
    for (std::size_t kept = 0; kept < lines.size(); ++kept) {
      // Values read before the stop would otherwise remain for the next case, and an old log line
      // could satisfy the search below.
      reset_store();
      log_.str("");
      TempDir dir;
      write_file("___orvex_velno.in", join_lines(lines, kept));
      EXPECT_STOP(READ_ORVEX_INPUT_FILE(), "ERROR: Orvex input file is truncated");
      char expected[64];
      std::snprintf(expected, sizeof expected, "ERROR: Orvex input file truncated at line%3zu", kept + 1);
      EXPECT_TRUE(has_line(log_text(), expected)) << listed << " " << kept << "\n" << log_text();
    }
  }
}

// Puts an x before one line at a time, so the first field of that line no longer converts. The T
// and F lines are covered as well: xT is not taken as a flag.
TEST_F(StoreTest, SuiteFileTextInANumberField) {
  for (const bool listed : {true, false}) {
    const std::vector<std::string> lines = suite_lines(listed);
    // The last line that holds file numbers: three lines come first, then three listed numbers or
    // one range. The instrument and the date follow as e + 2 and e + 3, behind the image size in e
    // + 1.
    const std::size_t e = listed ? 6 : 4;
    for (std::size_t k = 1; k <= lines.size(); ++k) {
      if (k == 3 || k == e + 2 || k == e + 3) continue;  // text lines
      reset_store();
      log_.str("");
      TempDir dir;
      std::vector<std::string> broken = lines;
      broken[k - 1] = "x" + broken[k - 1];
      write_file("___orvex_velno.in", join_lines(broken, broken.size()));
      EXPECT_STOP(READ_ORVEX_INPUT_FILE(), "ERROR: Error reading the Orvex input file");
      char expected[64];
      std::snprintf(expected, sizeof expected, "ERROR: Reading line%3zu of the Orvex input file", k);
      EXPECT_TRUE(has_line(log_text(), expected)) << listed << " " << k << "\n" << log_text();
    }
  }
}

// Each block starts from a valid set of lines, changes one of them and overwrites the same file.
// The first check must come before any file is written, since it needs the file to be absent.
TEST_F(StoreTest, SuiteFileErrors) {
  TempDir dir;
  EXPECT_STOP(READ_ORVEX_INPUT_FILE(), "ERROR: Unable to open input file");
  EXPECT_TRUE(has_line(log_text(), " ERROR: Unable to open Orvex input file"));

  std::vector<std::string> lines = suite_lines(true);
  lines[0] = "3";
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  EXPECT_STOP(READ_ORVEX_INPUT_FILE(), "ERROR: Invalid version number of Orvex input file");
  EXPECT_TRUE(has_line(log_text(), " ERROR: Invalid version of Orvex input file"));

  lines = suite_lines(true);
  // The count promises a million numbers while the file holds three. A memory stop, rather than a
  // complaint about a bad line, shows that the size is checked before the whole list is read.
  lines[1] = "1000000";
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  G.MEMORY_CEILING = 1e6;
  EXPECT_STOP(READ_ORVEX_INPUT_FILE(), MEMORY_STOP);
  // Lifted again so that the next blocks meet their own error and not the memory stop.
  G.MEMORY_CEILING = 1e12;

  lines = suite_lines(false);
  // The count would be 2147483647 + 2147483647 + 1 = 4294967295, which a 32-bit int cannot hold
  // and which would wrap to -1. It has to be worked out in a wider type to be refused as too many
  // files.
  lines[3] = "-2147483647 2147483647";
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  EXPECT_STOP(READ_ORVEX_INPUT_FILE(), "ERROR: Too many input files");
  EXPECT_TRUE(has_line(log_text(), "ERROR: Number of input files exceeds 2147483647"));

  lines[3] = "1 1000000";
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  G.MEMORY_CEILING = 1e6;
  EXPECT_STOP(READ_ORVEX_INPUT_FILE(), MEMORY_STOP);
  EXPECT_NE(log_text().find("ERROR: 1000000 input files need "), std::string::npos);
  G.MEMORY_CEILING = 1e12;

  lines[3] = "9 5";
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  EXPECT_STOP(READ_ORVEX_INPUT_FILE(), "ERROR: Error reading the Orvex input file");
  EXPECT_TRUE(has_line(log_text(), "ERROR: Last file number smaller than first in Orvex input file"));

  lines = suite_lines(true);
  // Instrument names are matched with case: the upper-case spelling is known, this one is not.
  lines[7] = "veldrim";
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  EXPECT_STOP(READ_ORVEX_INPUT_FILE(), "ERROR: Unknown instrument type");
}

// A value the run cannot take stops the reading at its line, which the screen and the log name
// with the value; the stop message says what is wrong.  Line numbers of the range layout.
TEST_F(StoreTest, SuiteFileValuesOutsideTheirRangeStopAtTheirLine) {
  // Each case replaces one line of an otherwise valid file. Angles are judged together as well as
  // singly: 30, 30 and 90 are each possible, but 30 + 30 is less than 90, so three such axes
  // cannot form a cell. For the pairs of limits, equal ends such as 51 and 51 already count as an
  // empty range.
  const struct {
    std::size_t line;
    const char* text;
    const char* error;  // the line on the screen and in the log
    const char* stop;
  } cases[] = {
      {14, "0 1 5", "ERROR: ITYPE =     0 is outside the range of 1 - 12, in line 14 of the Orvex input file",
       "ERROR: HKL merging rule class outside 1 - 12"},
      {14, "15 1 5", "ERROR: ITYPE =    15 is outside the range of 1 - 12, in line 14 of the Orvex input file",
       "ERROR: HKL merging rule class outside 1 - 12"},
      {14, "5 2 5", "ERROR: IFRIEDEL =     2 is outside the range of 0 - 1, in line 14 of the Orvex input file",
       "ERROR: Friedel flag outside 0 - 1"},
      {14, "5 1 13", "ERROR: ITYPE_ORIG =    13 is outside the range of 1 - 12, in line 14 of the Orvex input file",
       "ERROR: Cell symmetry class outside 1 - 12"},
      {15, "1 10.2 12.5 -8.3 90 90 90",
       "ERROR: Cell = 10.2000 12.5000 -8.3000  90.000  90.000  90.000 is not a unit cell, in line 15 of the Orvex "
       "input file",
       "ERROR: Invalid cell in the Orvex input file"},
      {15, "1 10.2 12.5 8.3 90 190 90",
       "ERROR: Cell = 10.2000 12.5000  8.3000  90.000 190.000  90.000 is not a unit cell, in line 15 of the Orvex "
       "input file",
       "ERROR: Invalid cell in the Orvex input file"},
      {15, "1 10.2 12.5 8.3 0 90 90",
       "ERROR: Cell = 10.2000 12.5000  8.3000   0.000  90.000  90.000 is not a unit cell, in line 15 of the Orvex "
       "input file",
       "ERROR: Invalid cell in the Orvex input file"},
      {15, "1 10 10 10 30 30 90",
       "ERROR: Cell = 10.0000 10.0000 10.0000  30.000  30.000  90.000 is not a unit cell, in line 15 of the Orvex "
       "input file",
       "ERROR: Invalid cell in the Orvex input file"},
      {5, "3000 0",
       "ERROR: Image size =  3000 x     0 pixels is not positive, in line 5 of the Orvex input file",
       "ERROR: Invalid image size in the Orvex input file"},
      {5, "-1 1500",
       "ERROR: Image size =    -1 x  1500 pixels is not positive, in line 5 of the Orvex input file",
       "ERROR: Invalid image size in the Orvex input file"},
      {15, "8 10.2 12.5 8.3 90 90 90",
       "ERROR: ICENTRE =     8 is outside the range of 1 - 7, in line 15 of the Orvex input file",
       "ERROR: Lattice centring code outside 1 - 7"},
      {16, "3 10 300 700", "ERROR: IWAV_OPT =     3 is outside the range of 1 - 2, in line 16 of the Orvex input file",
       "ERROR: Wavelength model outside 1 - 2"},
      {16, "2 10 0.5 700",
       "ERROR: WAV_GAMMA = 0.5 is outside the range of 1 - 99900, in line 16 of the Orvex input file",
       "ERROR: Wavelength smoothing gamma outside 1 - 99900"},
      {16, "2 10 300 4981",
       "ERROR: NWAV_NONPAR =  4981 is outside the range of 2 - 4980, in line 16 of the Orvex input file",
       "ERROR: Number of non-parametric wavelength points outside 2 - 4980"},
      {17, "11", "ERROR: IEFF_OPT =    11 is outside the range of 0 - 10, in line 17 of the Orvex input file",
       "ERROR: Efficiency polynomial order outside 0 - 10"},
      {18, "7 0.1", "ERROR: IEXTI_OPT =     7 is outside the range of 1 - 6, in line 18 of the Orvex input file",
       "ERROR: Extinction model outside 1 - 6"},
      {18, "1 0", "ERROR: EXTI_CORR_MAX = 0 is not positive, in line 18 of the Orvex input file",
       "ERROR: Expected largest extinction correction not positive"},
      {19, "4 0 0.1", "ERROR: IABS_OPT =     4 is outside the range of 1 - 3, in line 19 of the Orvex input file",
       "ERROR: Absorption model outside 1 - 3"},
      {20, "2 1", "ERROR: SEQ_FRAC = 1 is not at least 0 and below 1, in line 20 of the Orvex input file",
       "ERROR: Fraction of weak sequences removed not in 0 - 1"},
      {21, "3931 53 51 1906", "ERROR: X_LO = 3931 is not below X_HI = 53, in line 21 of the Orvex input file",
       "ERROR: Empty range of spot X positions"},
      {21, "53 3931 51 51", "ERROR: Y_LO = 51 is not below Y_HI = 51, in line 21 of the Orvex input file",
       "ERROR: Empty range of spot Y positions"},
      {22, "1.7 0.85", "ERROR: WAV_LO = 1.7 is not below WAV_HI = 0.85, in line 22 of the Orvex input file",
       "ERROR: Empty range of spot wavelengths"},
      {23, "-1", "ERROR: CELL_MULT = -1 is not positive, in line 23 of the Orvex input file",
       "ERROR: Cell length multiplier not positive"},
      {25, "0 1", "ERROR: EFF_WIDTH = 0 is not positive, in line 25 of the Orvex input file",
       "ERROR: Efficiency obliquity distance not positive"},
      {25, "796 -1", "ERROR: EFF_THICK = -1 is negative, in line 25 of the Orvex input file",
       "ERROR: Efficiency detector thickness negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh store, screen and log for each case make sure that the message found belongs to this
    // case and not to an earlier one with the same text.
    reset_store();
    screen_.str("");
    log_.str("");
    TempDir dir;
    std::vector<std::string> lines = suite_lines(false);
    lines[c.line - 1] = c.text;
    write_file("___orvex_velno.in", join_lines(lines, lines.size()));
    EXPECT_STOP(READ_ORVEX_INPUT_FILE(), c.stop);
    EXPECT_TRUE(has_line(log_text(), c.error)) << log_text();
    EXPECT_TRUE(has_line(screen_text(), std::string(" ") + c.error)) << screen_text();
  }
}

// The limits of each range are values the run takes.
TEST_F(StoreTest, SuiteFileTakesTheLimitsOfEachRange) {
  // The cell angles 0.001 and 179.999 are extreme but still close with two right angles: 0.001 +
  // 90 is above 90, and 179.999 + 90 + 90 stays below 360. Spot positions may be negative as long
  // as the lower limit is below the upper one, and a lower wavelength limit of 0 is accepted.
  const struct {
    std::size_t line;
    const char* text;
  } cases[] = {
      {14, "1 0 1"},  {14, "12 1 12"},          {15, "1 1 1 1 0.001 90 90"},        {15, "1 1 1 1 90 179.999 90"},
      {15, "7 1 1 1 90 90 90"},
      {16, "1 3 1 2"}, {16, "2 20 99900 4980"}, {17, "0"},                          {17, "10"},
      {18, "1 0.001"}, {18, "6 0.1"},           {19, "1 0 0.1"},                    {19, "3 0 0.1"},
      {20, "2 0"},     {20, "2 0.999"},         {21, "-10 -9.99 0 0.01"},           {22, "0 0.01"},
      {23, "0.01"},    {25, "0.01 0.01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    reset_store();
    TempDir dir;
    std::vector<std::string> lines = suite_lines(false);
    lines[c.line - 1] = c.text;
    write_file("___orvex_velno.in", join_lines(lines, lines.size()));
    EXPECT_NO_THROW(READ_ORVEX_INPUT_FILE());
  }
}

// The base name in the suite file includes a folder, so it must exist before the .int file can be
// written. Just the file of the first listed number, 11, is there, and its padded name is enough
// to turn plain numbering off.
TEST_F(StoreTest, SuiteModeFileSet) {
  TempDir dir;
  std::filesystem::create_directory("data");
  const std::vector<std::string> lines = suite_lines(true);
  write_file("___orvex_velno.in", join_lines(lines, lines.size()));
  write_file("data/Si_011.int", "");
  READ_PARAM_FILES(RUN_MODE_SUITE);
  EXPECT_FALSE(G.LPLAIN_NUMBERS);
  EXPECT_EQ(log_text(), "\nData from VELDRIM instrument, measured on 01/02/2003\n");
  // With the file gone neither spelling of number 11 exists, so the same input now stops.
  std::filesystem::remove("data/Si_011.int");
  EXPECT_STOP(READ_PARAM_FILES(RUN_MODE_SUITE), "ERROR: Cannot find input files");
}

// ---- Intensity files.

int read_all(double wav_lo = 0.85, double cell_mult = 1.0) {
  // Starts at -1 so that a reader which fails to set the count cannot pass for one that found no
  // spots. The default limit of 0.85 puts the threshold for two-order spots at 1.7, and the
  // multiplier of 1.0 leaves wavelengths as read.
  int ndata = -1;
  READ_DATA_FILES(ndata, wav_lo, cell_mult, RUN_MODE_SUITE);
  return ndata;
}

TEST_F(StoreTest, SpotAcceptanceRules) {
  TempDir dir;
  set_file_table({1});
  // The eleven spots must add up: 5 accepted, 3 with integration failure, 2 with more than two
  // orders and 1 with two orders. A spot with two faults is counted once, under the first rule
  // that refuses it, so moving the checks around changes these totals.
  std::vector<Spot> spots(11);
  spots[0] = {.h = 1, .wav = 1.701, .imult = 2};              // above 2 * WAV_LO: accepted
  spots[1] = {.h = 2, .wav = 1.699, .imult = 2};              // below: multiplicity = 2
  spots[2] = {.h = 3, .imult = 3};                            // multiplicity > 2
  spots[3] = {.h = 4, .imult = 7};                            // multiplicity > 2
  spots[4] = {.h = 5, .counts = 40, .esd = 0};                // DCOUNTS 1
  spots[5] = {.h = 6, .esd = -1};                             // integration failure
  spots[6] = {.h = 7, .imult = 0, .esd = 5};                  // multiplicity 0 accepted
  spots[7] = {.h = 8, .imult = 2, .esd = -1};                 // integration failure wins over multiplicity
  spots[8] = {.h = 9, .wav = 0.8, .imult = 1};                // the wavelength limit applies later
  spots[9] = {.h = 10, .imult = 2, .esd = -3};                // integration failure
  spots[10] = {.h = -11, .k = -12, .l = -13, .wav = 1.5, .imult = 1, .x = 3999.5, .y = 1.5, .tth = 170.25,
               .counts = -25, .esd = 9};
  write_file("Si_1.int", int_file(spots));
  const int ndata = read_all();
  ASSERT_EQ(ndata, 5);
  // Accepted spots are packed without gaps in the order of the file, so slot 2 holds the spot with
  // h = 5 and slot 5 the last one with h = -11.
  const int accepted_h[] = {1, 5, 7, 9, -11};
  const int accepted_imult[] = {2, 1, 0, 1, 1};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(G.HKL[static_cast<std::size_t>(i)][0], accepted_h[i - 1]);
    EXPECT_EQ(G.IMULT[static_cast<std::size_t>(i)], accepted_imult[i - 1]) << i;
  }
  // The stored uncertainty is esd + 1, so an esd of 0 becomes 1, 5 becomes 6 and 9 becomes 10. An
  // accepted spot thus cannot end up with zero uncertainty.
  EXPECT_DOUBLE_EQ(G.DCOUNTS[2], 1.0);
  EXPECT_DOUBLE_EQ(G.COUNTS[2], 40.0);
  EXPECT_DOUBLE_EQ(G.DCOUNTS[3], 6.0);
  EXPECT_EQ(G.HKL[5], (Hkl{-11, -12, -13}));
  EXPECT_DOUBLE_EQ(G.WAV[5], 1.5);
  EXPECT_DOUBLE_EQ(G.XY[5][0], 3999.5);
  EXPECT_DOUBLE_EQ(G.XY[5][1], 1.5);
  EXPECT_DOUBLE_EQ(G.TTH[5], 170.25);
  EXPECT_DOUBLE_EQ(G.COUNTS[5], -25.0);
  EXPECT_DOUBLE_EQ(G.DCOUNTS[5], 10.0);
  EXPECT_EQ(G.IFILE[5], 1);
  EXPECT_EQ(G.ITWIN[5], 0);
  EXPECT_EQ(G.IDATA_MODE, 1);
  EXPECT_FALSE(G.LTWINS_CORR);
  // The complete log is compared, which fixes the order of the lines and the widths of the counts
  // as well as the numbers themselves.
  EXPECT_EQ(log_text(),
            "Reading data file  1 : Si_1.int\n"
            "     11 reflections read from data files\n"
            "\n"
            "Rejection list file \"velno_rej.dat\" not found\n"
            "      3 rejected due to integration failure\n"
            "      2 rejected due to multiplicity > 2\n"
            "      1 rejected due to multiplicity = 2\n");
  EXPECT_EQ(screen_text(), "      11 reflections read from data files\n");
}

// A two-order spot is kept when half its wavelength lies above WAV_LO, the shortest wavelength at
// which its other order can lie whatever the index (2h at half for hkl primitive, (g+1)f at
// g/(g+1) for hkl = g f); at the limit itself it is refused.
TEST_F(StoreTest, TwoOrderSpotsNeedTheirOtherOrderAboveTheLowerLimit) {
  // A lower limit of 0.85 puts the threshold at 1.7, and 0.6 puts it at 1.2; rows on either side
  // of it differ by 0.001, the last decimal the file can hold. The index 2 -4 6 has a common
  // factor and must be treated like 1 2 3. A spot of multiplicity 1 at 1.700 passes, since the
  // rule concerns two orders.
  const struct {
    double wav_lo;
    Spot spot;
    int mode;
    bool accepted;
  } cases[] = {
      {0.85, {.wav = 1.699, .imult = 2}, 1, false},
      {0.85, {.wav = 1.700, .imult = 2}, 1, false},
      {0.85, {.wav = 1.701, .imult = 2}, 1, true},
      {0.85, {.h = 2, .k = -4, .l = 6, .wav = 1.700, .imult = 2}, 1, false},
      {0.85, {.h = 2, .k = -4, .l = 6, .wav = 1.701, .imult = 2}, 1, true},
      {0.6, {.wav = 1.200, .imult = 2}, 1, false},
      {0.6, {.wav = 1.201, .imult = 2}, 1, true},
      {0.85, {.wav = 1.700, .imult = 1}, 1, true},
      {0.85, {.itwin = 2, .wav = 1.700, .imult = 2}, 3, false},
      {0.85, {.itwin = 2, .wav = 1.701, .imult = 2}, 3, true},
  };
  for (const auto& c : cases) {
    reset_store();
    TempDir dir;
    set_file_table({1});
    write_file("Si_1.int", int_file({c.spot}, c.mode));
    const std::string what = "wav " + std::to_string(c.spot.wav) + ", h " + std::to_string(c.spot.h);
    EXPECT_EQ(read_all(c.wav_lo), c.accepted ? 1 : 0) << what;
    EXPECT_EQ(log_text().find("      1 rejected due to multiplicity = 2\n") != std::string::npos, !c.accepted) << what;
    // The text of a refusal must be absent for accepted spots, so one left over from an earlier
    // case would fail them.
    log_.str("");
  }
}

// A number without a decimal point gets the decimals its column implies, as Fortran fixed-format
// input does: 1234 in the wavelength column is 1234 / 1000 = 1.234, and 5000 in the X column is
// 5000 / 10 = 500.
TEST_F(StoreTest, FixedPointFieldsWithoutDecimalPoint) {
  TempDir dir;
  set_file_table({1});
  // Wavelength "   1234" carries 3 decimals, X "    5000" one, two-theta "    9000" two.
  write_file("Si_1.int", int_header(1) + "   1   2   3   1234  1    5000   2000    9000    100    10\n");
  ASSERT_EQ(read_all(), 1);
  EXPECT_DOUBLE_EQ(G.WAV[1], 1.234);
  EXPECT_DOUBLE_EQ(G.XY[1][0], 500.0);
  EXPECT_DOUBLE_EQ(G.XY[1][1], 200.0);
  EXPECT_DOUBLE_EQ(G.TTH[1], 90.0);
}

TEST_F(StoreTest, MissingFilesAreDroppedFromTheTable) {
  TempDir dir;
  set_file_table({1, 2, 3, 4});
  // h is chosen as ten times the file number plus a counter, so h / 10 recovers the file: 21 and
  // 22 come from file 2, 41 from file 4. The check below uses this to prove that IFILE still leads
  // to the right entry after the table has been closed up.
  write_file("Si_2.int", int_file({{.h = 21}, {.h = 22}}));
  write_file("Si_4.int", int_file({{.h = 41}}));
  const int ndata = read_all();
  ASSERT_EQ(ndata, 3);
  ASSERT_EQ(G.NFILES, 2);
  EXPECT_EQ(G.FILE_NUMBER[1], 2);
  EXPECT_EQ(G.FILE_NUMBER[2], 4);
  const int expected_ifile[] = {1, 1, 2};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(G.IFILE[static_cast<std::size_t>(i)], expected_ifile[i - 1]);
    // Every IFILE names the file the spot came from.
    const int number = G.FILE_NUMBER[static_cast<std::size_t>(G.IFILE[static_cast<std::size_t>(i)])];
    EXPECT_EQ(G.HKL[static_cast<std::size_t>(i)][0] / 10, number);
  }
  // The position shown does not advance over a missing file: Si_1 and Si_2 both appear as file 1,
  // because Si_2 takes over the freed place.
  const std::vector<std::string> expected = {
      "Reading data file  1 : Si_1.int", " WARNING: Skipped the missing file Si_1.int",
      "Reading data file  1 : Si_2.int", "Reading data file  2 : Si_3.int",
      " WARNING: Skipped the missing file Si_3.int", "Reading data file  2 : Si_4.int",
      "      3 reflections read from data files"};
  std::string expected_log;
  for (const auto& line : expected) expected_log += line + "\n";
  // Just the start is compared, as the lines about the rejection list follow.
  EXPECT_EQ(log_text().substr(0, expected_log.size()), expected_log);
  EXPECT_TRUE(has_line(screen_text(), " WARNING: Skipped the missing file Si_1.int"));

  // The second pass finds the compacted table unchanged.
  ASSERT_EQ(read_all(), 3);
  EXPECT_EQ(G.NFILES, 2);
}

// No files is a valid input: the count is set to 0 and nothing stops.
TEST_F(StoreTest, EmptyFileTable) {
  TempDir dir;
  set_file_table({});
  EXPECT_EQ(read_all(), 0);
  EXPECT_EQ(G.NFILES, 0);
  EXPECT_FALSE(G.LTWINS_CORR);
  EXPECT_EQ(screen_text(), "       0 reflections read from data files\n");
}

TEST_F(StoreTest, FileOfMoreSpotsThanTheOldPerFileLimitReadsWhole) {
  // 25000 accepted spots after five refused lines: every line is read, the last spot intact.
  TempDir dir;
  set_file_table({1});
  std::string text = int_header(1);
  // h = 99 does not occur among the generated spots, and the negative esd has these five refused
  // before the large block begins.
  for (int i = 0; i < 5; ++i) text += spot_line({.h = 99, .esd = -1}, 1);
  // The generated text brings its own header, which must be cut off here; in the middle of the
  // file it would be read as spot lines.
  text += int_file_of(25000).substr(int_header(1).size());
  write_file("Si_1.int", text);
  EXPECT_EQ(read_all(), 25000);
  // The total counts lines read, refused ones included: 25000 + 5.
  EXPECT_TRUE(has_line(log_text(), "  25005 reflections read from data files"));
  EXPECT_TRUE(has_line(log_text(), "      5 rejected due to integration failure"));
  EXPECT_EQ(G.IFILE[25000], 1);
  // All generated spots share the same counts and esd, so the first spot serves as the reference
  // for the last.
  EXPECT_EQ(G.COUNTS[25000], G.COUNTS[1]);
  EXPECT_EQ(G.DCOUNTS[25000], G.DCOUNTS[1]);
}

TEST_F(StoreTest, SpotStoreAndFileTableGrowBeyondTheOldCapacities) {
  // 1001 files of 300 spots: more files than the old 500 and more spots than the old 300000.
  constexpr int kFiles = 1001, kSpotsPerFile = 300;
  TempDir dir;
  std::vector<int> numbers;
  // All files get the same text, so spot 300 of any file equals spot 300 of the first, and the
  // loop at the end can compare against that one.
  const std::string file = int_file_of(kSpotsPerFile);
  for (int n = 1; n <= kFiles; ++n) {
    numbers.push_back(n);
    write_file("Si_" + std::to_string(n) + ".int", file);
  }
  set_file_table(numbers);
  EXPECT_EQ(read_all(), kFiles * kSpotsPerFile);
  EXPECT_EQ(G.NFILES, kFiles);
  EXPECT_EQ(G.FILE_NUMBER[kFiles], kFiles);
  // The file position is padded to two columns and simply grows beyond that, so 999 and 1001
  // appear in full.
  EXPECT_TRUE(has_line(log_text(), "Reading data file 999 : Si_999.int"));
  EXPECT_TRUE(has_line(log_text(), "Reading data file 1001 : Si_1001.int"));
  for (int n : {1, kFiles}) {
    // Each file adds 300 accepted spots, so file n ends at slot 300 n; for file 1001 that is slot
    // 300300.
    const int last = n * kSpotsPerFile;
    EXPECT_EQ(G.IFILE[last], n);
    EXPECT_EQ(G.HKL[last], G.HKL[kSpotsPerFile]);
    EXPECT_EQ(G.XY[last], G.XY[kSpotsPerFile]);
  }
}

TEST_F(StoreTest, DataSetBeyondTheMemoryCeilingStopsBeforeGrowing) {
  TempDir dir;
  set_file_table({1});
  write_file("Si_1.int", int_file_of(40000));
  // Room for 30000 spots against a file of 40000.
  G.MEMORY_CEILING = 30000.0 * static_cast<double>(bytes_per_spot());
  // Sizes are noted before the read, to show afterwards that the stop came before any array was
  // enlarged.
  const std::size_t slots = G.HKL.size();
  EXPECT_STOP(read_all(), MEMORY_STOP);
  // The store would hold 40001 slots of every per-spot array; the ceiling allows 30000 spots.
  const double need = 40001.0 * static_cast<double>(bytes_per_spot()) + static_cast<double>(G.SEQ_FIRST.size()) * 16.0 +
                      static_cast<double>(G.FILE_NUMBER.size()) * 20.0;
  // Bytes are shown as whole megabytes of 1048576, rounded up, so one byte more than 1 MB already
  // reads as 2.
  const auto mb = [](double bytes) { return std::to_string(static_cast<long long>(std::ceil(bytes / 1048576.0))); };
  EXPECT_TRUE(has_line(log_text(), "ERROR: 40000 spots need " + mb(need) + " MB, more than the " +
                                       mb(G.MEMORY_CEILING) + " MB available"))
      << log_text();
  EXPECT_EQ(G.HKL.size(), slots);
  EXPECT_EQ(G.WAV.size(), slots);
}

TEST_F(StoreTest, HeaderErrors) {
  // Covers a wrong word, a wrong separator, an empty file, a version other than 1 and options just
  // outside 1 to 3. The question marks are split over two literals because two of them followed by
  // = form a trigraph, which some compiler modes replace by another character.
  const struct {
    std::string header;
    const char* log_line;
  } cases[] = {
      {"Orvex Intensity File Version 1, Option 1\n\n\n", "ERROR: Invalid header in Si_1.int"},
      {"Orvex Intensities File Version 1; Option 1\n\n\n", "ERROR: Invalid header in Si_1.int"},
      {"", "ERROR: Invalid header in Si_1.int"},
      {int_header(1, 2), "ERROR: Invalid header version= 2 in Si_1.int"},
      {int_header(4), "ERROR: Invalid header option??" "?= 4 in Si_1.int"},
      {int_header(0), "ERROR: Invalid header option??" "?= 0 in Si_1.int"},
  };
  for (const auto& c : cases) {
    reset_store();
    log_.str("");
    TempDir dir;
    set_file_table({1});
    write_file("Si_1.int", c.header);
    EXPECT_STOP(read_all(), "ERROR: Invalid data file header");
    // The newline in front asks for an empty line between the message and the log line before it.
    EXPECT_TRUE(has_line(log_text(), std::string("\n") + c.log_line)) << log_text();
  }
}

// The fixed text with its version and option ends at column 42, so a remark behind it must not
// upset the check.
TEST_F(StoreTest, HeaderIgnoresTextAfterColumn42) {
  TempDir dir;
  set_file_table({1});
  write_file("Si_1.int", "Orvex Intensities File Version 1, Option 1 written 2024\n\n\n" + spot_line({}, 1));
  EXPECT_EQ(read_all(), 1);
}

// The mode comes from the header of each file, and one run can hold a single mode. Each file is
// valid alone; the conflict appears when the second one is opened.
TEST_F(StoreTest, MixedDataModesStop) {
  TempDir dir;
  set_file_table({1, 2});
  write_file("Si_1.int", int_file({{}}, 1));
  write_file("Si_2.int", int_file({{.itwin = 1}}, 2));
  EXPECT_STOP(read_all(), "ERROR: *.int files have mixed normal/twin/modulate options");
  EXPECT_TRUE(has_line(log_text(), "\nERROR: *.int files have mixed normal/twin/modulate options"));
}

TEST_F(StoreTest, InvalidSpotLineStops) {
  TempDir dir;
  set_file_table({1});
  write_file("Si_1.int", int_file({{}}) + "   1   2   3  1.2x0  1   100.0  200.0   45.00    500    20\n");
  EXPECT_STOP(read_all(), "ERROR: Invalid data file");
  EXPECT_TRUE(has_line(log_text(), "\nERROR: Invalid spot data in line 5 of Si_1.int"));
}

// A file cut within its last spot line (a full disk, a broken copy) must not give that spot a
// blank esd and with it the largest weight; a blank line still reads as an all-zero spot.
TEST_F(StoreTest, SpotLineCutBeforeItsEsdStops) {
  // The esd fills columns 53 to 58 in mode 1 and 59 to 62 in part of the longer modes, whose lines
  // end at column 62. Keeping 57 characters would turn the esd 111 into 11, a believable but wrong
  // value, so a partly lost field is refused like a wholly lost one. Keeping 0 gives the blank
  // line that counts as a second spot.
  const struct {
    int mode;
    std::size_t keep;  // characters of the last line kept
    bool stops;
  } cases[] = {{1, 50, true}, {1, 57, true}, {1, 58, false}, {2, 61, true}, {2, 62, false}, {1, 0, false}};
  for (const auto& c : cases) {
    reset_store();
    log_.str("");
    TempDir dir;
    set_file_table({1});
    // The cut also removes the line end, which is put back when the file is written, so the line
    // is short but properly ended.
    const std::string last = spot_line({.itwin = 1, .counts = 12345, .esd = 111}, c.mode).substr(0, c.keep);
    write_file("Si_1.int", int_file({{.itwin = 1}}, c.mode) + last + "\n");
    if (c.stops) {
      EXPECT_STOP(read_all(), "ERROR: Invalid data file");
      EXPECT_TRUE(has_line(log_text(), "\nERROR: Invalid spot data in line 5 of Si_1.int")) << c.mode << ' ' << c.keep;
    } else {
      EXPECT_EQ(read_all(), 2) << c.mode << ' ' << c.keep;
    }
  }
}

// A twin number of 12 means that both twins overlap in the spot. Over the two files the numbers
// are 1, 2, 12, 1, 12, which gives 2 spots for twin 1, 1 for twin 2 and 2 overlapped. Slot 4 is
// the first spot of the second file, so its checks also cover the change of file.
TEST_F(StoreTest, TwinnedMode) {
  TempDir dir;
  set_file_table({1, 2});
  write_file("Si_1.int", int_file({{.h = 1, .itwin = 1}, {.h = 2, .itwin = 2}, {.h = 3, .itwin = 12}}, 2));
  write_file("Si_2.int", int_file({{.h = 4, .itwin = 1, .wav = 1.1}, {.h = 5, .itwin = 12}}, 2));
  ASSERT_EQ(read_all(), 5);
  EXPECT_EQ(G.IDATA_MODE, 2);
  EXPECT_TRUE(G.LTWINS_CORR);
  EXPECT_EQ(G.ITWIN[3], 12);
  EXPECT_EQ(G.ITWIN[4], 1);
  EXPECT_DOUBLE_EQ(G.WAV[4], 1.1);
  EXPECT_EQ(screen_text(),
            " Reflection data processed in TWINNED mode\n       5 reflections read from data files\n");
  EXPECT_NE(log_text().find("\n      5 reflections read from data files\n"
                            "\n"
                            "Reflection data processed in TWINNED mode\n"
                            "      2 distinct reflections for Twin 1\n"
                            "      1 distinct reflections for Twin 2\n"
                            "      2 overlapped reflections for Twins 1 & 2\n"
                            "\n"
                            "Rejection list file"),
            std::string::npos)
      << log_text();
}

// Shares the extra column with twinned mode but reads it differently: a negative number is
// accepted and kept with its sign, and the twin correction stays off. The three spots count as one
// main and two satellite reflections.
TEST_F(StoreTest, ModulatedMode) {
  TempDir dir;
  set_file_table({1});
  write_file("Si_1.int", int_file({{.h = 1, .itwin = 1}, {.h = 2, .itwin = 2}, {.h = 3, .itwin = -1}}, 3));
  ASSERT_EQ(read_all(), 3);
  EXPECT_EQ(G.IDATA_MODE, 3);
  EXPECT_FALSE(G.LTWINS_CORR);
  EXPECT_EQ(G.ITWIN[3], -1);
  EXPECT_TRUE(has_line(screen_text(), " Reflection data processed in MODULATED mode"));
  EXPECT_NE(log_text().find("\nReflection data processed in MODULATED mode\n"
                            "      1 main reflections\n"
                            "      2 satellite reflections\n"),
            std::string::npos);
}

TEST_F(StoreTest, CellMultiplierScalesWavelengths) {
  TempDir dir;
  set_file_table({1});
  // Multiplicity 2 at 1.702 passes the wav/2 test on the wavelength as read, before scaling.
  write_file("Si_1.int", int_file({{.wav = 1.2}, {.h = 2, .wav = 1.702, .imult = 2}}));
  // Scaled by 0.9 the second wavelength is 1.5318, and half of it, 0.7659, lies below 0.85. The
  // spot would be lost if the scaling came before the test.
  ASSERT_EQ(read_all(0.85, 0.9), 2);
  EXPECT_DOUBLE_EQ(G.WAV[1], 1.2 * 0.9);
  EXPECT_DOUBLE_EQ(G.WAV[2], 1.702 * 0.9);
  EXPECT_TRUE(has_line(log_text(), " Data file wavelengths have been scaled to simulate\n"
                                   "   the cell lengths multiplied by  0.900"));
  log_.str("");
  // Each pass starts again from the wavelengths in the file, so factors do not pile up: 1.2
  // becomes 1.212 here, not 1.2 * 0.9 * 1.01.
  ASSERT_EQ(read_all(0.85, 1.01), 2);
  EXPECT_DOUBLE_EQ(G.WAV[1], 1.2 * 1.01);
  EXPECT_TRUE(has_line(log_text(), "   the cell lengths multiplied by  1.010"));
  // Cleared so that the search for the word scaled sees just the pass with a multiplier of 1,
  // which must not mention scaling.
  log_.str("");
  ASSERT_EQ(read_all(0.85, 1.0), 2);
  EXPECT_DOUBLE_EQ(G.WAV[1], 1.2);
  EXPECT_EQ(log_text().find("scaled"), std::string::npos);
}

TEST_F(StoreTest, RejectListSummaryLines) {
  TempDir dir;
  set_file_table({1});
  write_file("Si_1.int", int_file({{.h = 1}, {.h = 2, .esd = -5}, {.h = 3}}));
  const std::string header = "Orvex Rejects File Version 1, Option 1\n\ncaption\n";

  // Refusals equal to the entries (one refused spot has a negative esd: the list wins).
  write_file("velno_rej.dat", header + "Si_1 1 2 3\nSi_1 2 2 3\nSi_2 3 2 3\n");
  // The third entry names Si_2, which is not in the file table. It neither removes the spot with h
  // = 3 from Si_1 nor counts as an entry that found no spot.
  ASSERT_EQ(read_all(), 1);
  EXPECT_EQ(G.HKL[1][0], 3);
  EXPECT_TRUE(has_line(log_text(), "\n      2 rejected as entries in \"velno_rej.dat\""));
  EXPECT_TRUE(has_line(log_text(), "      0 rejected due to integration failure"));
  EXPECT_TRUE(has_line(log_text(), "      3 reflections read from data files"));

  // An entry naming a spot that is not in the file.
  log_.str("");
  screen_.str("");
  write_file("velno_rej.dat", header + "Si_1 1 2 3\nSi_1 9 9 9\n");
  ASSERT_EQ(read_all(), 1);
  // Two entries apply to the file but one spot matched, and this mismatch is what turns the plain
  // summary into a warning, on the screen as well. The spot with h = 2 is no longer listed, so its
  // negative esd now refuses it instead.
  const std::string warning = "      1 rejected (WARNING:     2 entries in \"velno_rej.dat\")";
  EXPECT_TRUE(has_line(log_text(), "\n" + warning));
  EXPECT_TRUE(has_line(screen_text(), " " + warning));
  EXPECT_TRUE(has_line(log_text(), "      1 rejected due to integration failure"));
}

TEST_F(StoreTest, DebugLinesFollowAListedSpot) {
  TempDir dir;
  set_file_table({5, 6});
  write_file("Si_6.int", int_file({{.h = 1}, {.h = 4, .k = 5, .l = 6, .esd = -2}, {.h = 7, .k = 8, .l = 9}}));
  write_file("Si_5.int", int_file({{.h = 7, .k = 8, .l = 9}}));
  // File names in the list match whatever their case. The spot 7 8 9 also occurs in Si_5, but the
  // entry names Si_6, so the one in Si_5 leaves no trace.
  write_file("velno_debug.dat", "si_6 7 8 9\nSI_6 4 5 6\n");
  ASSERT_EQ(read_all(), 3);
  // The local place counts accepted spots within the file: in Si_6 the first is 1, the refused one
  // takes none, and 7 8 9 is 2. Si_5 has already added one spot, so the global place is 1 + 2 = 3.
  const std::string expected =
      "DEBUG: Loading velno_debug.dat\n"
      "\n"
      "Reading data file  1 : Si_5.int\n"
      "Reading data file  2 : Si_6.int\n"
      "DEBUG:   4   5   6 (File  2) read from Si_6.int\n"
      "DEBUG: WAV,IMULT,X,Y,TTH,COUNTS+ESD=  1.200  1   100.0  200.0   45.00    500    -2\n"
      "DEBUG: Integration failure\n"
      "DEBUG:   7   8   9 (File  2) read from Si_6.int\n"
      "DEBUG: WAV,IMULT,X,Y,TTH,COUNTS+ESD=  1.200  1   100.0  200.0   45.00    500    20\n"
      "DEBUG: Added to local array    2\n"
      "DEBUG:   7   8   9 (File  2) moved to global array     3\n"
      "      4 reflections read from data files\n";
  EXPECT_EQ(log_text().substr(0, expected.size()), expected);
}

TEST_F(StoreTest, TwinnedDebugLines) {
  TempDir dir;
  set_file_table({1});
  // Both spots have the same index and differ in twin number, and the single list entry follows
  // both. The first is refused for its multiplicity of 3, so the second becomes spot 1.
  write_file("Si_1.int", int_file({{.h = 7, .k = 8, .l = 9, .itwin = 12, .imult = 3}, {.h = 7, .k = 8, .l = 9, .itwin = 2}}, 2));
  write_file("velno_debug.dat", "Si_1 7 8 9\n");
  ASSERT_EQ(read_all(), 1);
  EXPECT_NE(log_text().find("DEBUG:   7   8   9 (File  1) read from Si_1.int\n"
                            "DEBUG: ITWIN,WAV,IMULT,X,Y,TTH,COUNTS+ESD=  12  1.200  3   100.0  200.0   45.00    500    20\n"
                            "DEBUG: 3 or more multiples\n"),
            std::string::npos);
  // In this mode the twin number stands behind the index in the line, here 2.
  EXPECT_TRUE(has_line(log_text(), "DEBUG:   7   8   9   2 (File  1) moved to global array     1"));
}

TEST_F(StoreTest, NoDebugListNoDebugLines) {
  TempDir dir;
  set_file_table({1});
  // One accepted spot and two refused for different reasons, so the places that could write a
  // trace line are passed without a list present.
  write_file("Si_1.int", int_file({{.h = 7, .k = 8, .l = 9}, {.esd = -1}, {.imult = 4}}));
  ASSERT_EQ(read_all(), 1);
  EXPECT_EQ(log_text().find("DEBUG"), std::string::npos);
}

}  // namespace
}  // namespace velno
