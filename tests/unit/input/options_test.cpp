/*
 * Checks how the options record G.opt is filled with defaults, written to velno.opt, read back
 * from file versions 1 to 6 and limited to usable values. Most tests take a hand-laid list of
 * lines, replace the value line of a numbered pair, write the joined text and read it into the
 * global record. They then compare single fields, or the whole record as a tuple, together with
 * the screen and log text. Since the record is global and a reader may leave fields alone, a test
 * first gives G.opt values that would reveal a field wrongly kept or wrongly changed.
 */
#include "src/input/options.hpp"

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_file;
using test::StoreTest;
using test::TempDir;
using test::write_file;

constexpr const char* kReadError = "ERROR: Error reading options file \"velno.opt\"";
constexpr const char* kInvalid = "ERROR: Options file \"velno.opt\" is invalid or incorrect version";

// The version 6 file of the default options with the merging rule 4, 1, 4, laid out by hand:
// logicals and integers in 8 columns, reals in 12 columns with 5 decimals.
const std::vector<std::string> kDefaultFileLines = {
    "VELNO OPTION FILE VERSION:",
    "       6",
    "LFILE_CORR:",
    "       T",
    "LWAV_CORR:",
    "       T",
    "LEFF_CORR:",
    "       T",
    "LEXTI_CORR:",
    "       F",
    "LHARM_CORR:",
    "       F",
    "LABS_CORR:",
    "       F",
    "ITYPE,IFRIEDEL,ITYPE_ORIG:",
    "       4       1       4",
    "IWAV_OPT,NWAV,WAV_GAMMA:",
    "       2      10   300.00000",
    "IEFF_OPT:",
    "       2",
    "IEXTI_OPT:",
    "       1",
    "IABS_OPT,UR0,UR_LIN:",
    "       1     0.00000     0.10000",
    "NSEQ_MIN,SEQ_FRAC:",
    "       2     0.75000",
    "X_LO,X_HI,Y_LO,Y_HI:",
    "    53.00000  3931.00000    51.00000  1906.00000",
    "WAV_LO,WAV_HI:",
    "     0.85000     1.70000",
    "CELL_MULT:",
    "     1.00000",
    "ALL_SIG_MULT,ALL_REL_ERR:",
    "     1.00000     0.00500",
    "dummy,EFF_WIDTH,EFF_THICK:",
    "  1000.00000   796.00000     1.00000",
    "WAV_ERR1,WAV_ERR2,EXTI_ERR",
    "     0.10000     0.10000     0.20000",
    "NWAV_NONPAR,EXTI_CORR_MAX:",
    "     700     0.10000",
    "HARM_CUTOFF_MULT,WEAK_SIG_MULT:",
    "     1.00000     1.00000",
    "IVERBOSE:",
    "       0",
    "IHARM_OPT:",
    "       1",
    "LPOLAR_CORR,POLAR_FRAC,POLAR_X0,POLAR_Y0:",
    "       F     0.95000     0.00000     0.00000",
    "IEFF_X_OPT:",
    "       0",
};

// An integer right-justified in 8 columns.
std::string int_field(int v) {
  // The width is a minimum, so a number of more than 8 characters would widen the field and shift
  // what follows it. The classes used here have one or two digits, so two fields of 8 columns plus
  // this one give a merging rule line of 24 columns.
  char text[32];
  std::snprintf(text, sizeof text, "%8d", v);
  return text;
}

// Line index of the value line of pair p (header = pair 0).
std::size_t value_line(int pair) { return static_cast<std::size_t>(2 * pair + 1); }

// The last line gets a newline too, which the byte for byte comparison with a written file relies
// on.
std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The default file with some value lines replaced.
std::string default_file_with(std::initializer_list<std::pair<int, std::string>> values) {
  std::vector<std::string> lines = kDefaultFileLines;
  for (const auto& [pair, text] : values) lines[value_line(pair)] = text;
  return join(lines);
}

// Fixture for the tests that need a directory for velno.opt and a record that agrees with the
// default lines. The merging rule is assigned after the defaults because SET_DEFAULT_OPTIONS
// leaves those three fields untouched. Without that step, the file's cell class 4 might be of
// another family than the current one, and its rule would be ignored.
class OptionsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SET_DEFAULT_OPTIONS();
    // The merging rule of the default file.
    G.opt.ITYPE = 4;
    G.opt.IFRIEDEL = 1;
    G.opt.ITYPE_ORIG = 4;
  }
  TempDir dir_;
};

// Every field of the record, for comparisons.
auto as_tuple(const Options& o) {
  // The order is that of the pairs in the version 6 file, and the two tests with literal tuples
  // depend on it, so a field added here needs a value at the same place in both. make_tuple copies
  // the values, so a tuple taken earlier does not follow later changes of G.opt.
  return std::make_tuple(o.LFILE_CORR, o.LWAV_CORR, o.LEFF_CORR, o.LEXTI_CORR, o.LHARM_CORR, o.LABS_CORR,
                         o.ITYPE, o.IFRIEDEL, o.ITYPE_ORIG, o.IWAV_OPT, o.NWAV, o.WAV_GAMMA, o.IEFF_OPT,
                         o.IEXTI_OPT, o.IABS_OPT, o.UR0, o.UR_LIN, o.NSEQ_MIN, o.SEQ_FRAC, o.X_LO, o.X_HI,
                         o.Y_LO, o.Y_HI, o.WAV_LO, o.WAV_HI, o.CELL_MULT, o.ALL_SIG_MULT, o.ALL_REL_ERR,
                         o.EFF_WIDTH, o.EFF_THICK, o.WAV_ERR1, o.WAV_ERR2, o.EXTI_ERR, o.NWAV_NONPAR,
                         o.EXTI_CORR_MAX, o.HARM_CUTOFF_MULT, o.WEAK_SIG_MULT, o.IVERBOSE, o.IHARM_OPT,
                         o.LPOLAR_CORR, o.POLAR_FRAC, o.POLAR_X0, o.POLAR_Y0, o.IEFF_X_OPT);
}

// A record in which every option differs from its default and from every other field of its
// kind, with reals of at most 5 decimals.
Options distinct_options() {
  // The values must also pass the reader's limits, or the tests that read them back would stop:
  // NWAV 17 lies in 3 - 20, the lower limits lie below the upper ones, and the efficiency orders 5
  // and 3 add up to 8, not above 10.
  Options o;
  o.LFILE_CORR = false;
  o.LWAV_CORR = true;
  o.LEFF_CORR = false;
  o.LEXTI_CORR = true;
  o.LHARM_CORR = false;
  o.LABS_CORR = true;
  // Cell class 6 below and its shifted value 7 belong to one family, so a stored 6 is still
  // accepted when the record has been shifted.
  o.ITYPE = 7;
  o.IFRIEDEL = 1;
  o.ITYPE_ORIG = 6;
  o.IWAV_OPT = 1;
  o.NWAV = 17;
  o.WAV_GAMMA = 123.45678;
  o.IEFF_OPT = 5;
  o.IEXTI_OPT = 4;
  o.IABS_OPT = 3;
  o.UR0 = -0.25;
  o.UR_LIN = 0.09312;
  o.NSEQ_MIN = 8;
  o.SEQ_FRAC = 0.5;
  o.X_LO = 10.5;
  o.X_HI = 3000.25;
  o.Y_LO = -20.125;
  o.Y_HI = 1800.00001;
  o.WAV_LO = 0.71234;
  o.WAV_HI = 2.5;
  o.CELL_MULT = 1.125;
  o.ALL_SIG_MULT = 2.75;
  o.ALL_REL_ERR = 0.015;
  // The width has to be larger than the thickness, because the reader exchanges the two when a
  // file holds them the other way round.
  o.EFF_WIDTH = 812.5;
  o.EFF_THICK = 0.375;
  o.WAV_ERR1 = 0.05;
  o.WAV_ERR2 = 0.15;
  o.EXTI_ERR = 0.3;
  o.NWAV_NONPAR = 650;
  o.EXTI_CORR_MAX = 0.2;
  o.HARM_CUTOFF_MULT = 2.25;
  o.WEAK_SIG_MULT = 1.75;
  o.IVERBOSE = 2;
  o.IHARM_OPT = HARM_METHOD_DECONVOLVE;
  o.LPOLAR_CORR = true;
  o.POLAR_FRAC = 0.875;
  o.POLAR_X0 = 1024.5;
  o.POLAR_Y0 = 987.25;
  o.IEFF_X_OPT = 3;
  return o;
}

// Every flag negated, every integer plus 1, every real plus 1.
Options shifted(const Options& in) {
  // Used to spoil a record before reading: a field that the reader skips keeps its shifted value
  // and the tuple comparison fails. A new option must be added to the list of its type below,
  // otherwise skipping it would go unnoticed.
  Options o = in;
  for (bool* f : {&o.LFILE_CORR, &o.LWAV_CORR, &o.LEFF_CORR, &o.LEXTI_CORR, &o.LHARM_CORR, &o.LABS_CORR,
                  &o.LPOLAR_CORR}) {
    *f = !*f;
  }
  // Some results leave the valid range, such as IFRIEDEL 1 + 1 = 2 or IHARM_OPT 2 + 1 = 3. That
  // does no harm as long as the file supplies these fields, since the values read replace them.
  for (int* i : {&o.ITYPE, &o.IFRIEDEL, &o.ITYPE_ORIG, &o.IWAV_OPT, &o.NWAV, &o.IEFF_OPT, &o.IEXTI_OPT, &o.IABS_OPT,
                 &o.NSEQ_MIN, &o.NWAV_NONPAR, &o.IVERBOSE, &o.IHARM_OPT, &o.IEFF_X_OPT}) {
    *i += 1;
  }
  for (double* r : {&o.WAV_GAMMA, &o.UR0, &o.UR_LIN, &o.SEQ_FRAC, &o.X_LO, &o.X_HI, &o.Y_LO, &o.Y_HI, &o.WAV_LO,
                    &o.WAV_HI, &o.CELL_MULT, &o.ALL_SIG_MULT, &o.ALL_REL_ERR, &o.EFF_WIDTH, &o.EFF_THICK,
                    &o.WAV_ERR1, &o.WAV_ERR2, &o.EXTI_ERR, &o.EXTI_CORR_MAX, &o.HARM_CUTOFF_MULT,
                    &o.WEAK_SIG_MULT, &o.POLAR_FRAC, &o.POLAR_X0, &o.POLAR_Y0}) {
    *r += 1.0;
  }
  return o;
}

// Starts from a record full of other values, so that a default which is merely left over from
// construction cannot pass. The expected 7, 1, 6 are the merging rule of distinct_options():
// setting the defaults does not touch it.
TEST_F(StoreTest, DefaultsAreSetExplicitly) {
  G.opt = distinct_options();
  G.EXTI_PARAM = 7.0;
  G.EFF_COEF.fill(7.0);
  SET_DEFAULT_OPTIONS();
  EXPECT_EQ(as_tuple(G.opt), std::make_tuple(true, true, true, false, false, false, 7, 1, 6, 2, 10, 300.0, 2, 1, 1,
                                             0.0, 0.1, 2, 0.75, 53.0, 3931.0, 51.0, 1906.0, 0.85, 1.7, 1.0, 1.0,
                                             0.005, 796.0, 1.0, 0.1, 0.1, 0.2, 700, 0.1, 1.0, 1.0, 0, 1, false,
                                             0.95, 0.0, 0.0, 0));
  EXPECT_EQ(G.EXTI_PARAM, 0.0);
  // The check runs over indexes 1 to MAX_EFF_COEF, the last one included; the element at index 0
  // is not looked at.
  for (int i = 1; i <= MAX_EFF_COEF; ++i) EXPECT_EQ(G.EFF_COEF[static_cast<std::size_t>(i)], 0.005) << i;
}

// Compares the whole file as text, so column widths, key lines and the final newline all count. An
// option written in another format fails here even if it would read back correctly.
TEST_F(OptionsTest, WritesTheVersion6Layout) {
  CREATE_OPTIONS_FILE();
  EXPECT_EQ(read_file("velno.opt"), join(kDefaultFileLines));
  EXPECT_EQ(screen_text(), "");
}

TEST_F(OptionsTest, ReadsEveryValueByItsPosition) {
  // The lines are typed by hand and not produced by CREATE_OPTIONS_FILE, so that the same mistake
  // in writer and reader cannot cancel out. The -99.00000 that opens pair 17 belongs to no option
  // and must not turn up in the record.
  write_file("velno.opt", default_file_with({{1, "       F"},
                                             {2, "       T"},
                                             {3, "       F"},
                                             {4, "       T"},
                                             {5, "       F"},
                                             {6, "       T"},
                                             {7, "       7       1       6"},
                                             {8, "       1      17   123.45678"},
                                             {9, "       5"},
                                             {10, "       4"},
                                             {11, "       3    -0.25000     0.09312"},
                                             {12, "       8     0.50000"},
                                             {13, "    10.50000  3000.25000   -20.12500  1800.00001"},
                                             {14, "     0.71234     2.50000"},
                                             {15, "     1.12500"},
                                             {16, "     2.75000     0.01500"},
                                             {17, "   -99.00000   812.50000     0.37500"},
                                             {18, "     0.05000     0.15000     0.30000"},
                                             {19, "     650     0.20000"},
                                             {20, "     2.25000     1.75000"},
                                             {21, "       2"},
                                             {22, "       2"},
                                             {23, "       T     0.87500  1024.50000   987.25000"},
                                             {24, "       3"}}));
  // Every option starts out wrong, so equality at the end means that each one was taken from the
  // file. The shifted cell class is 7, of the same family as the stored 6, so the merging rule is
  // accepted as well.
  G.opt = shifted(distinct_options());
  READ_OPTIONS_FILE();
  EXPECT_EQ(as_tuple(G.opt), as_tuple(distinct_options()));
}

TEST_F(OptionsTest, WrittenFileRestoresEveryOption) {
  G.opt = distinct_options();
  // Kept as a copy of the values, because the record itself is altered before it is read back.
  const auto written = as_tuple(G.opt);
  CREATE_OPTIONS_FILE();
  G.opt = shifted(G.opt);  // the cell class 7 stays in the family of the stored 6
  // Without this guard, a shift that changed nothing would let the test pass even if the reader
  // did no work.
  ASSERT_NE(as_tuple(G.opt), written);
  READ_OPTIONS_FILE();
  EXPECT_EQ(as_tuple(G.opt), written);
  EXPECT_EQ(screen_text(), "");
  EXPECT_EQ(log_text(), "");
}

// The file holds 5 decimals, so 123.456789 comes back as 123.45679 and -0.000004 as zero. Should
// that zero keep its minus sign, EXPECT_EQ still takes it as equal to 0.0.
TEST_F(OptionsTest, RealsAreKeptToFiveDecimals) {
  G.opt.WAV_GAMMA = 123.456789;
  G.opt.UR0 = -0.000004;
  CREATE_OPTIONS_FILE();
  READ_OPTIONS_FILE();
  EXPECT_DOUBLE_EQ(G.opt.WAV_GAMMA, 123.45679);
  EXPECT_EQ(G.opt.UR0, 0.0);
}

TEST_F(OptionsTest, WritingReplacesAnExistingFileAndLeavesNoTemporary) {
  write_file("velno.opt", "old contents\n");
  CREATE_OPTIONS_FILE();
  // The header is 26 characters long; the 27th is its newline, so the comparison also shows that
  // nothing follows the colon.
  EXPECT_EQ(read_file("velno.opt").substr(0, 27), "VELNO OPTION FILE VERSION:\n");
  std::size_t files = 0;
  // Counts all entries of the test's directory: a temporary file left beside velno.opt under
  // whatever name would make the count 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// The cases agree with comparing the classes halved and rounded down: 7 and 6 both give 3 and
// match, while 5 gives 2 against 3 and 1 gives 0 against 6. Neighbouring numbers are therefore not
// enough, as 3 with 4 and 9 with 10 show.
TEST_F(OptionsTest, MergingRuleTakenOnlyForTheSameCellFamily) {
  const struct {
    int stored_orig, current_orig;
    bool taken;
  } cases[] = {{7, 6, true}, {6, 7, true}, {5, 6, false}, {2, 3, true}, {3, 4, false},
               {1, 12, false}, {12, 12, true}, {1, 1, true}, {11, 10, true}, {9, 10, false}};
  for (const auto& c : cases) {
    SET_DEFAULT_OPTIONS();
    // The screen text accumulates over the loop, so it is emptied to keep the message of one case
    // out of the next.
    screen_.str("");
    write_file("velno.opt", default_file_with({{7, "       5       1" + int_field(c.stored_orig)}}));
    // 12 and 0 differ from the 5 and 1 in the file, so it is visible for both fields whether the
    // file's rule was taken. The three fields are set in each pass because the defaults do not
    // reset them.
    G.opt.ITYPE = 12;
    G.opt.IFRIEDEL = 0;
    G.opt.ITYPE_ORIG = c.current_orig;
    READ_OPTIONS_FILE();
    // The rule is taken or ignored as a whole: a mismatch of the cell class also keeps ITYPE and
    // IFRIEDEL, whose stored values would be valid by themselves.
    if (c.taken) {
      EXPECT_EQ(G.opt.ITYPE, 5) << c.stored_orig << " " << c.current_orig;
      EXPECT_EQ(G.opt.IFRIEDEL, 1);
      EXPECT_EQ(G.opt.ITYPE_ORIG, c.stored_orig);
      EXPECT_EQ(screen_text(), "");
    } else {
      EXPECT_EQ(G.opt.ITYPE, 12) << c.stored_orig << " " << c.current_orig;
      EXPECT_EQ(G.opt.IFRIEDEL, 0);
      EXPECT_EQ(G.opt.ITYPE_ORIG, c.current_orig);
      EXPECT_EQ(screen_text(), " Ignoring inconsistent cell type in options file\n");
    }
    // Reading goes on after the merging rule either way.
    EXPECT_EQ(G.opt.NWAV, 10);
  }
}

// The file gives width 1 and thickness 796, and the larger value has to end up as the width. The 5
// and 6 set beforehand appear in neither result, so both values must come from the file.
TEST_F(OptionsTest, EfficiencyWidthAndThicknessAreExchangedWhenSwapped) {
  write_file("velno.opt", default_file_with({{17, "  1000.00000     1.00000   796.00000"}}));
  G.opt.EFF_WIDTH = 5.0;
  G.opt.EFF_THICK = 6.0;
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.EFF_WIDTH, 796.0);
  EXPECT_EQ(G.opt.EFF_THICK, 1.0);
}

TEST_F(OptionsTest, FileEndingAfterPair20KeepsIverbose) {
  std::vector<std::string> lines = kDefaultFileLines;
  lines[value_line(20)] = "     2.50000     1.00000";
  // Cuts the file right after the value line of pair 20, at 2 * 20 + 2 = 42 lines. The 2.5 checked
  // below shows that this last pair is still read, and the 3 that IVERBOSE, with its default of 0,
  // is neither read nor reset.
  lines.resize(value_line(20) + 1);
  write_file("velno.opt", join(lines));
  G.opt.IVERBOSE = 3;
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.HARM_CUTOFF_MULT, 2.5);
  EXPECT_EQ(G.opt.IVERBOSE, 3);

  // Ending on the key line of a pair is no different.
  lines.push_back("IVERBOSE:");
  write_file("velno.opt", join(lines));
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.IVERBOSE, 3);
}

// The exchange of width and thickness must not depend on reaching the last pair: here the file
// ends with pair 17 itself. WAV_ERR1 would come from pair 18 and therefore keeps its 0.33.
TEST_F(OptionsTest, FileEndingEarlyStillExchangesEfficiencyValues) {
  std::vector<std::string> lines = kDefaultFileLines;
  lines[value_line(17)] = "  1000.00000     1.00000   796.00000";
  lines.resize(value_line(17) + 1);
  write_file("velno.opt", join(lines));
  G.opt.WAV_ERR1 = 0.33;
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.EFF_WIDTH, 796.0);
  EXPECT_EQ(G.opt.EFF_THICK, 1.0);
  EXPECT_EQ(G.opt.WAV_ERR1, 0.33);
}

TEST_F(OptionsTest, ShortValueLinesAndPlainDigitsReadAsFixedPoint) {
  // Digits without a decimal point count in units of the fifth decimal: 25000 gives 0.25 and -2500
  // gives -0.025, while the written point in -10.000 is obeyed. Missing or blank numbers read as
  // 0, and the negative limits of pair 13 keep Y_LO = -5 below the Y_HI = 0 that results.
  write_file("velno.opt", default_file_with({{11, "       3"},                             // reals missing: 0
                                             {12, "       5       25000"},               // 5 implied decimals
                                             {13, "     -10.000      -2500      -5.000"},  // last one missing: 0
                                             {20, ""},                                     // both reals 0
                                             {21, "     "}}));                             // blank integer
  // The nonzero starting values tell a missing number read as 0 apart from a field left alone; the
  // latter happens only when the whole line is absent.
  G.opt.UR0 = 9.0;
  G.opt.UR_LIN = 9.0;
  G.opt.IVERBOSE = 3;
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.IABS_OPT, 3);
  EXPECT_EQ(G.opt.UR0, 0.0);
  EXPECT_EQ(G.opt.UR_LIN, 0.0);
  EXPECT_EQ(G.opt.NSEQ_MIN, 5);
  EXPECT_DOUBLE_EQ(G.opt.SEQ_FRAC, 0.25);
  EXPECT_EQ(G.opt.X_LO, -10.0);
  EXPECT_DOUBLE_EQ(G.opt.X_HI, -0.025);
  EXPECT_EQ(G.opt.Y_LO, -5.0);
  EXPECT_EQ(G.opt.Y_HI, 0.0);
  EXPECT_EQ(G.opt.HARM_CUTOFF_MULT, 0.0);
  EXPECT_EQ(G.opt.WEAK_SIG_MULT, 0.0);
  EXPECT_EQ(G.opt.IVERBOSE, 0);
}

// A leading period and an unfinished word are enough, and the letter may stand in column 1 of a
// line shorter than its field. Other letters, such as Y, and a blank line are errors, unlike a
// blank number.
TEST_F(OptionsTest, LogicalsAcceptAPeriodAndLowerCase) {
  write_file("velno.opt", default_file_with({{1, "  .FALSE"}, {4, "t"}}));
  READ_OPTIONS_FILE();
  EXPECT_FALSE(G.opt.LFILE_CORR);
  EXPECT_TRUE(G.opt.LEXTI_CORR);
}

TEST_F(OptionsTest, HeaderWithExtraTextIsAccepted) {
  std::vector<std::string> lines = kDefaultFileLines;
  // Only the beginning of the header line has to match, and its case matters, as the refused lower
  // case header among the malformed files shows. The order 7 checked below differs from the
  // default 2, so the reading did go on past this line.
  lines[0] = "VELNO OPTION FILE VERSION: written on Tuesday, and more text past fifty columns";
  lines[value_line(9)] = "       7";
  write_file("velno.opt", join(lines));
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.IEFF_OPT, 7);
}

TEST_F(OptionsTest, MalformedFilesStopWithTheirMessages) {
  const auto with_line = [](std::size_t index, const std::string& text) {
    std::vector<std::string> lines = kDefaultFileLines;
    lines[index] = text;
    return join(lines);
  };
  // The message names the line where reading stopped: line 2 holds the version, the value line
  // of pair p is line 2p + 2.
  const std::string invalid = kInvalid;
  const std::string read_error = kReadError;
  // A version that is a number but not a known one, 0 or 7, makes the file invalid; one that is no
  // number is a reading error. The message quotes the whole line without its leading blanks, not
  // just the bad field. A file that ends before its version is an error, whereas ending after a
  // later pair is accepted.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", invalid + " at line 1 (missing)"},
      {"VELNO OPTION FILE\n       4\n", invalid + " at line 1: \"VELNO OPTION FILE\""},
      {"velno option file version:\n       4\n", invalid + " at line 1: \"velno option file version:\""},
      {with_line(1, "       7"), invalid + " at line 2: \"7\""},
      {with_line(1, "       0"), invalid + " at line 2: \"0\""},
      {"VELNO OPTION FILE VERSION:\n", read_error + " at line 2 (missing)"},
      {with_line(1, "    four"), read_error + " at line 2: \"four\""},
      {default_file_with({{9, "      2x"}}), read_error + " at line 20: \"2x\""},
      {default_file_with({{8, "       2    ten   300.00000"}}), read_error + " at line 18: \"2    ten   300.00000\""},
      {default_file_with({{10, "     1.5"}}), read_error + " at line 22: \"1.5\""},
      {default_file_with({{13, "    53.00000  3931.0000A    51.00000  1906.00000"}}),
       read_error + " at line 28: \"53.00000  3931.0000A    51.00000  1906.00000\""},
      {default_file_with({{2, "       Y"}}), read_error + " at line 6: \"Y\""},
      {default_file_with({{3, ""}}), read_error + " at line 8 (blank)"},
  };
  for (const auto& c : cases) {
    write_file("velno.opt", c.text);
    EXPECT_STOP(READ_OPTIONS_FILE(), c.message);
  }
}

// No file is written first, and both readers have to report that before anything else.
TEST_F(OptionsTest, MissingFileStops) {
  EXPECT_STOP(READ_OPTIONS_FILE(), "ERROR: Unable to find options file \"velno.opt\"");
  EXPECT_STOP(READ_OPTIONS_FILE_V2(), "ERROR: Unable to find options file \"velno.opt\"");
}

TEST_F(OptionsTest, OldVersionReaderAcceptsOnlyVersions1And2) {
  write_file("velno.opt", join(kDefaultFileLines));
  // The version is a proper number on a well-formed line, so this is the message for an invalid
  // file, not the one for a reading error. READ_OPTIONS_FILE itself also takes versions 1 and 2,
  // as the tests further down show.
  EXPECT_STOP(READ_OPTIONS_FILE_V2(), std::string(kInvalid) + " at line 2: \"6\"");
}

// A version 4 file ends before the harmonic method, which keeps its value.
TEST_F(OptionsTest, Version4FileKeepsTheHarmonicMethod) {
  std::vector<std::string> lines = kDefaultFileLines;
  // The full list has 50 lines, the header pair and 24 more; removing 6 leaves pairs 0 to 21 and
  // drops the harmonic method, the polarisation and the efficiency along X.
  lines.resize(lines.size() - 6);
  lines[value_line(0)] = "       4";
  lines[value_line(5)] = "       T";
  write_file("velno.opt", join(lines));
  // One method alone could not tell keeping from resetting: the default method would pass in
  // either case, the other one passes only if the reader leaves the field alone.
  for (const int method : {HARM_METHOD_FIT, HARM_METHOD_DECONVOLVE}) {
    G.opt.IHARM_OPT = method;
    READ_OPTIONS_FILE();
    EXPECT_TRUE(G.opt.LHARM_CORR);
    EXPECT_EQ(G.opt.IHARM_OPT, method);
  }
  // Searched for instead of compared, because the loop has read the old file twice and the screen
  // holds both warnings.
  EXPECT_NE(screen_text().find("WARNING: The options file is an old version"), std::string::npos);
}

// A version 5 file ends before the polarisation and the efficiency along X, which keep their values.
TEST_F(OptionsTest, Version5FileKeepsThePolarisation) {
  std::vector<std::string> lines = kDefaultFileLines;
  // Removes pairs 23 and 24, so the file ends with the harmonic method of pair 22. The
  // polarisation is then set to true and 0.8, away from the defaults false and 0.95, so a reset
  // would be noticed.
  lines.resize(lines.size() - 4);
  lines[value_line(0)] = "       5";
  write_file("velno.opt", join(lines));
  G.opt.LPOLAR_CORR = true;
  G.opt.POLAR_FRAC = 0.8;
  READ_OPTIONS_FILE();
  EXPECT_TRUE(G.opt.LPOLAR_CORR);
  EXPECT_EQ(G.opt.POLAR_FRAC, 0.8);
}

// Both orders may lie within 0 - 10 and still be refused, since their sum is limited too: 7 + 3 =
// 10 is the largest that fits, 7 + 4 = 11 stops the reading.
TEST_F(OptionsTest, EfficiencyOrdersAlongYAndXShareTheTenCoefficients) {
  write_file("velno.opt", default_file_with({{9, "       7"}, {24, "       3"}}));
  EXPECT_NO_THROW(READ_OPTIONS_FILE());
  EXPECT_EQ(G.opt.IEFF_X_OPT, 3);
  write_file("velno.opt", default_file_with({{9, "       7"}, {24, "       4"}}));
  EXPECT_STOP(READ_OPTIONS_FILE(), "ERROR: Efficiency polynomial orders along Y and X above 10 together");
}

TEST(EfficiencyXFlag, WholeOrdersFromZeroToTen) {
  const struct {
    const char* text;
    bool valid;
    int order;
  } cases[] = {{"0", true, 0}, {"2", true, 2}, {"10", true, 10}, {"11", false, 0},
               {"-1", false, 0}, {"1.5", false, 0}, {"", false, 0}, {"x", false, 0}};
  for (const auto& c : cases) {
    // -1 is no valid order, so a parser that reports success without storing a result is caught.
    // After a refusal, the content of the variable is not checked.
    int order = -1;
    EXPECT_EQ(parse_efficiency_order(c.text, order), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(order, c.order) << c.text;
    }
  }
}

// The logical is T and the line reads without error; only the value 1.5 is at fault.
TEST_F(OptionsTest, PolarisationFractionOutsideZeroToOneIsRefused) {
  write_file("velno.opt", default_file_with({{23, "       T     1.50000     0.00000     0.00000"}}));
  EXPECT_STOP(READ_OPTIONS_FILE(), "ERROR: Polarisation fraction outside 0 - 1");
}

// Takes either the fraction alone or the fraction with both coordinates: two values, four values
// or a trailing comma are refused. The ends 0 and 1 of the range are valid.
TEST(PolarisationFlag, FractionAndOptionalBeamCentre) {
  const struct {
    const char* text;
    bool valid;
    std::vector<double> values;
  } cases[] = {
      {"0.95", true, {0.95}},         {"1", true, {1.0}},       {"0", true, {0.0}},
      {"0.9,1024,1000.5", true, {0.9, 1024.0, 1000.5}},         {"1.2", false, {}},
      {"-0.1", false, {}},            {"0.9,1024", false, {}},  {"0.9,", false, {}},
      {"", false, {}},                {"x", false, {}},         {"0.9,1,2,3", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> values;
    EXPECT_EQ(parse_polarisation(c.text, values), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(values, c.values) << c.text;
    }
  }
}

TEST_F(StoreTest, PolarisationFlagSwitchesTheFactorOnAndKeepsAnUngivenCentre) {
  G.opt.POLAR_X0 = 300.0;
  G.opt.POLAR_Y0 = 400.0;
  // One value changes only the fraction and the switch; the centre is replaced only when three
  // values are given, as in the second call.
  apply_polarisation({0.9}, G.opt);
  EXPECT_TRUE(G.opt.LPOLAR_CORR);
  EXPECT_EQ(G.opt.POLAR_FRAC, 0.9);
  EXPECT_EQ(G.opt.POLAR_X0, 300.0);
  apply_polarisation({0.8, 10.0, 20.0}, G.opt);
  EXPECT_EQ(G.opt.POLAR_FRAC, 0.8);
  EXPECT_EQ(G.opt.POLAR_X0, 10.0);
  EXPECT_EQ(G.opt.POLAR_Y0, 20.0);
}

TEST_F(StoreTest, XraySettingsDropTheWavelengthTermAndTheImagePlateAndPolarise) {
  SET_DEFAULT_OPTIONS();
  // A copy made before the change, so the fraction can be compared with what the defaults had set.
  const Options neutron = G.opt;
  SET_XRAY_OPTIONS();
  EXPECT_EQ(G.opt.WAV_ERR1, 0.0);
  EXPECT_EQ(G.opt.WAV_ERR2, 0.0);
  // A thickness of 0 has to pass the fault check at the end, although a width of 0 is refused.
  EXPECT_EQ(G.opt.EFF_THICK, 0.0);
  EXPECT_TRUE(G.opt.LPOLAR_CORR);
  EXPECT_EQ(G.opt.POLAR_FRAC, neutron.POLAR_FRAC);
  EXPECT_FALSE(find_option_fault(G.opt));
}

// Both texts are empty while their correction is off, and a centre of 0, 0 is printed as the image
// centre. The X efficiency line needs two conditions, an order above 0 and LEFF_CORR on, so
// clearing the flag empties it again with the order still 2.
TEST_F(StoreTest, LogLinesOfThePolarisationAndTheEfficiencyAlongX) {
  EXPECT_EQ(polarisation_text(), "");
  EXPECT_EQ(efficiency_x_text(), "");
  G.opt.LPOLAR_CORR = true;
  EXPECT_EQ(polarisation_text(), "X-ray polarisation factor: fraction along X = 0.950, beam centre image centre");
  G.opt.POLAR_X0 = 1024.5;
  G.opt.POLAR_Y0 = 980.0;
  EXPECT_EQ(polarisation_text(), "X-ray polarisation factor: fraction along X = 0.950, beam centre  1024.5,  980.0");
  G.opt.IEFF_X_OPT = 2;
  EXPECT_EQ(efficiency_x_text(), "Efficiency model along X: polynomial of order  2");
  G.opt.LEFF_CORR = false;
  EXPECT_EQ(efficiency_x_text(), "");
}

TEST_F(OptionsTest, HarmonicMethodsByName) {
  EXPECT_EQ(harmonic_method_named("fit"), HARM_METHOD_FIT);
  EXPECT_EQ(harmonic_method_named("deconvolve"), HARM_METHOD_DECONVOLVE);
  // The name must match exactly: other case, a trailing blank, a longer word or the number of the
  // method gives no result.
  for (const char* bad : {"", "Fit", "deconvolution", "fit ", "2"}) EXPECT_FALSE(harmonic_method_named(bad)) << bad;
}

// Version 3: the layout of version 4 with the wavelength models numbered one higher.
TEST_F(OptionsTest, Version3TranslatesTheWavelengthModel) {
  // Model 3 becomes 2 and model 2 becomes 1, with the number of points kept. Model 1 has no lower
  // number to go to: it also becomes 1, and its 12 points are replaced by 3, the smallest number
  // allowed.
  const struct {
    const char* pair8;
    int iwav_opt, nwav;
  } cases[] = {{"       1      12   250.00000", 1, 3},
               {"       2      12   250.00000", 1, 12},
               {"       3      15   250.00000", 2, 15}};
  for (const auto& c : cases) {
    SET_DEFAULT_OPTIONS();
    std::vector<std::string> lines = kDefaultFileLines;
    lines[value_line(0)] = "       3";
    lines[value_line(8)] = c.pair8;
    // The swapped width and thickness show that the exchange applies to this version as well.
    lines[value_line(17)] = "  1000.00000     1.00000   796.00000";
    write_file("velno.opt", join(lines));
    READ_OPTIONS_FILE();
    EXPECT_EQ(G.opt.IWAV_OPT, c.iwav_opt) << c.pair8;
    EXPECT_EQ(G.opt.NWAV, c.nwav) << c.pair8;
    EXPECT_EQ(G.opt.WAV_GAMMA, 250.0);
    EXPECT_EQ(G.opt.EFF_WIDTH, 796.0);
    EXPECT_EQ(G.opt.EFF_THICK, 1.0);
  }
}

TEST_F(OptionsTest, OldVersionsWarnOnScreenAndInLog) {
  std::vector<std::string> lines = kDefaultFileLines;
  lines[value_line(0)] = "       3";
  write_file("velno.opt", join(lines));
  // Agrees with the cell class in the file, so no line about an inconsistent cell type gets into
  // the screen text, which is compared as a whole. The screen lines start with a blank that the
  // log lines lack.
  G.opt.ITYPE_ORIG = 4;
  READ_OPTIONS_FILE();
  EXPECT_EQ(screen_text(),
            "\n"
            " WARNING: The options file is an old version\n"
            "   Some incompatibilities may occur, check velno.lis\n"
            "\n");
  EXPECT_EQ(log_text(),
            "\n"
            "WARNING: Reading an old version options file\n"
            "WARNING: Some incompatibilities may arise\n"
            "\n");
}

// A version 2 file, laid out by hand from the old table: absorption before extinction and
// harmonics, then the merging rule, models and limits in the old order.
const std::vector<std::string> kVersion2Lines = {
    "VELNO OPTION FILE VERSION:",
    "       2",
    "LFILE_CORR:",           "       F",                  // LFILE_CORR
    "LWAV_CORR:",            "       T",                  // LWAV_CORR
    "LEFF_CORR:",            "       F",                  // LEFF_CORR
    "LABS_CORR:",            "       T",                  // LABS_CORR
    "LEXTI_CORR:",           "       F",                  // LEXTI_CORR
    "LHARM_CORR:",           "       T",                  // LHARM_CORR
    "ITYPE,...:",            "       5       1       4",  // ITYPE, IFRIEDEL, ITYPE_ORIG
    "IEFF_OPT:",             "       4",
    "IABS_OPT,UR0,UR_LIN:",  "       2     0.10000     0.09300",
    "IWAV_OPT,NWAV:",        "       1      12",
    "IEXTI_OPT,...:",        "       3     0.15000",      // IEXTI_OPT, EXTI_CORR_MAX
    "NSEQ_MIN,SEQ_FRAC:",    "       3     0.60000",
    "X_LO,...:",             "    60.00000  3900.00000    70.00000  1800.00000",
    "WAV_LO,WAV_HI:",        "     0.90000     1.60000",
    "ALL_REL_ERR,...:",      "     0.01000     1.20000     1.30000",  // REL_ERR, SIG_MULT, WEAK
    "EXTI_ERR,...:",         "     0.25000    99.00000     0.11000     0.12000",
    "CELL_MULT:",            "     1.01000",
    "dummy,EFF_...:",        "  1000.00000     1.00000   796.00000",  // dummy, EFF_WIDTH, EFF_THICK
    "NWAV_NONPAR,...:",      "     500   400.00000",      // NWAV_NONPAR, WAV_GAMMA
};

TEST_F(OptionsTest, Version2FileReadsTheOldOrder) {
  write_file("velno.opt", join(kVersion2Lines));
  // Current class 5 is of the family of the stored 4, so the rule 5, 1, 4 is taken. Version 2 has
  // no place for the harmonic cutoff, verbosity, harmonic method or polarisation; the first three
  // are set away from their defaults to show that they are kept.
  G.opt.ITYPE = 4;
  G.opt.IFRIEDEL = 0;
  G.opt.ITYPE_ORIG = 5;
  G.opt.HARM_CUTOFF_MULT = 3.5;
  G.opt.IVERBOSE = 2;
  G.opt.IHARM_OPT = HARM_METHOD_DECONVOLVE;
  READ_OPTIONS_FILE();
  const Options& o = G.opt;
  // The tuple follows the order of as_tuple and not that of the file. Width and thickness stay 1
  // and 796 as stored, so the exchange done for later versions does not take place here. The
  // 99.00000 behind the extinction error belongs to no option and is absent.
  EXPECT_EQ(as_tuple(o), std::make_tuple(false, true, false, false, true, true, 5, 1, 4, 1, 12, 400.0, 4, 3, 2,
                                         0.1, 0.093, 3, 0.6, 60.0, 3900.0, 70.0, 1800.0, 0.9, 1.6, 1.01, 1.2,
                                         0.01, 1.0, 796.0, 0.11, 0.12, 0.25, 500, 0.15, 3.5, 1.3, 2,
                                         HARM_METHOD_DECONVOLVE, false, 0.95, 0.0, 0.0, 0));
  EXPECT_NE(screen_text().find("WARNING: The options file is an old version"), std::string::npos);
}

TEST_F(OptionsTest, Version2FileWithInconsistentCellKeepsTheRule) {
  write_file("velno.opt", join(kVersion2Lines));
  // Class 6 and the stored 4 are of different families, 3 against 2 when halved, so all three
  // fields stay. The efficiency order 4 from the next pair shows that reading went on.
  G.opt.ITYPE = 6;
  G.opt.IFRIEDEL = 0;
  G.opt.ITYPE_ORIG = 6;
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.ITYPE, 6);
  EXPECT_EQ(G.opt.IFRIEDEL, 0);
  EXPECT_EQ(G.opt.ITYPE_ORIG, 6);
  EXPECT_NE(screen_text().find(" Ignoring inconsistent cell type in options file\n"), std::string::npos);
  EXPECT_EQ(G.opt.IEFF_OPT, 4);
}

TEST_F(OptionsTest, Version1FileKeepsTheMergingRule) {
  std::vector<std::string> lines = kVersion2Lines;
  lines[value_line(0)] = "       1";
  // In version 1 this place holds no merging rule. The values must neither reach the record nor be
  // compared with the current cell class, hence the check below that no message about an
  // inconsistent type appears.
  lines[value_line(7)] = "       9       9";  // two values of no use
  write_file("velno.opt", join(lines));
  G.opt.ITYPE = 6;
  G.opt.IFRIEDEL = 1;
  G.opt.ITYPE_ORIG = 7;
  G.opt.HARM_CUTOFF_MULT = 3.5;
  G.opt.IVERBOSE = 2;
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.ITYPE, 6);
  EXPECT_EQ(G.opt.IFRIEDEL, 1);
  EXPECT_EQ(G.opt.ITYPE_ORIG, 7);
  EXPECT_EQ(G.opt.HARM_CUTOFF_MULT, 3.5);
  EXPECT_EQ(G.opt.IVERBOSE, 2);
  EXPECT_EQ(G.opt.IEFF_OPT, 4);
  EXPECT_EQ(G.opt.WAV_GAMMA, 400.0);
  EXPECT_EQ(screen_text().find("Ignoring inconsistent"), std::string::npos);
}

TEST_F(OptionsTest, Version2FileEndingEarlyIsAccepted) {
  std::vector<std::string> lines = kVersion2Lines;
  lines.resize(value_line(10) + 1);
  write_file("velno.opt", join(lines));
  G.opt.NSEQ_MIN = 7;
  READ_OPTIONS_FILE();
  EXPECT_EQ(G.opt.IWAV_OPT, 1);
  EXPECT_EQ(G.opt.NWAV, 12);
  EXPECT_EQ(G.opt.NSEQ_MIN, 7);
}

TEST_F(OptionsTest, Version2FileWithBadFieldStops) {
  std::vector<std::string> lines = kVersion2Lines;
  lines[value_line(19)] = "     5O0   400.00000";
  write_file("velno.opt", join(lines));
  EXPECT_STOP(READ_OPTIONS_FILE(), std::string(kReadError) + " at line 40: \"5O0   400.00000\"");
}

// The defaults are valid values; a record changed behind the readers' backs is refused as a
// whole, with no place to name.
TEST_F(StoreTest, DefaultsAreValidAndTheRecordInEffectIsChecked) {
  SET_DEFAULT_OPTIONS();
  EXPECT_FALSE(find_option_fault(G.opt).has_value());
  EXPECT_NO_THROW(CHECK_OPTION_LIMITS());
  G.opt.IABS_OPT = 0;
  EXPECT_STOP(CHECK_OPTION_LIMITS(), "ERROR: Absorption model outside 1 - 3");
  // The log is compared as a whole, which also shows that the passing check before it wrote
  // nothing.
  EXPECT_EQ(log_text(), "ERROR: IABS_OPT =     0 is outside the range of 1 - 3\n");
}

// A value the run cannot take stops the reading at its value line, which the screen and the log
// name with the value; the stop message says what is wrong.
TEST_F(OptionsTest, ValuesOutsideTheirRangeStopAtTheirLine) {
  // The error text is matched literally, so its number format matters: integers are padded to five
  // columns, while reals drop trailing zeros, as in 3931 or 0.1. The 99900.00001 is one step of
  // the fifth decimal above its limit and must not be rounded away in the message. Equal limits,
  // such as 0.85 and 0.85, already count as an empty range.
  const struct {
    std::vector<std::string> lines;
    int pair;
    const char* values;
    int current_orig;  // the cell class before reading
    const char* error;  // the line on the screen and in the log
    const char* stop;
  } cases[] = {
      {kDefaultFileLines, 7, "       0       1       4", 4,
       "ITYPE =     0 is outside the range of 1 - 12, in line 16", "ERROR: HKL merging rule class outside 1 - 12"},
      // Of the family of the current class 12, so the consistency test alone would take it.
      {kDefaultFileLines, 7, "       5       1      13", 12,
       "ITYPE_ORIG =    13 is outside the range of 1 - 12, in line 16", "ERROR: Cell symmetry class outside 1 - 12"},
      // Of another family: refused although the consistency test would ignore it.
      {kDefaultFileLines, 7, "      99       1      99", 4,
       "ITYPE =    99 is outside the range of 1 - 12, in line 16", "ERROR: HKL merging rule class outside 1 - 12"},
      {kDefaultFileLines, 7, "       4      -1       4", 4,
       "IFRIEDEL =    -1 is outside the range of 0 - 1, in line 16", "ERROR: Friedel flag outside 0 - 1"},
      {kDefaultFileLines, 8, "       3      10   300.00000", 4,
       "IWAV_OPT =     3 is outside the range of 1 - 2, in line 18", "ERROR: Wavelength model outside 1 - 2"},
      {kDefaultFileLines, 8, "       2       2   300.00000", 4,
       "NWAV =     2 is outside the range of 3 - 20, in line 18",
       "ERROR: Number of wavelength spline points outside 3 - 20"},
      {kDefaultFileLines, 8, "       2      10 99900.00001", 4,
       "WAV_GAMMA = 99900.00001 is outside the range of 1 - 99900, in line 18",
       "ERROR: Wavelength smoothing gamma outside 1 - 99900"},
      {kDefaultFileLines, 9, "      -1", 4, "IEFF_OPT =    -1 is outside the range of 0 - 10, in line 20",
       "ERROR: Efficiency polynomial order outside 0 - 10"},
      {kDefaultFileLines, 10, "       0", 4, "IEXTI_OPT =     0 is outside the range of 1 - 6, in line 22",
       "ERROR: Extinction model outside 1 - 6"},
      {kDefaultFileLines, 11, "       4     0.00000     0.10000", 4,
       "IABS_OPT =     4 is outside the range of 1 - 3, in line 24", "ERROR: Absorption model outside 1 - 3"},
      {kDefaultFileLines, 12, "       2    -0.10000", 4, "SEQ_FRAC = -0.1 is not at least 0 and below 1, in line 26",
       "ERROR: Fraction of weak sequences removed not in 0 - 1"},
      {kDefaultFileLines, 13, "  3931.00000    53.00000    51.00000  1906.00000", 4,
       "X_LO = 3931 is not below X_HI = 53, in line 28", "ERROR: Empty range of spot X positions"},
      {kDefaultFileLines, 14, "     0.85000     0.85000", 4, "WAV_LO = 0.85 is not below WAV_HI = 0.85, in line 30",
       "ERROR: Empty range of spot wavelengths"},
      {kDefaultFileLines, 15, "     0.00000", 4, "CELL_MULT = 0 is not positive, in line 32",
       "ERROR: Cell length multiplier not positive"},
      {kDefaultFileLines, 17, "  1000.00000     0.00000     1.00000", 4, "EFF_WIDTH = 0 is not positive, in line 36",
       "ERROR: Efficiency obliquity distance not positive"},
      {kDefaultFileLines, 19, "       1     0.10000", 4,
       "NWAV_NONPAR =     1 is outside the range of 2 - 4980, in line 40",
       "ERROR: Number of non-parametric wavelength points outside 2 - 4980"},
      {kDefaultFileLines, 19, "     700    -0.10000", 4, "EXTI_CORR_MAX = -0.1 is not positive, in line 40",
       "ERROR: Expected largest extinction correction not positive"},
      {kDefaultFileLines, 22, "       0", 4, "IHARM_OPT =     0 is outside the range of 1 - 2, in line 46",
       "ERROR: Harmonic correction method outside 1 - 2"},
      {kDefaultFileLines, 22, "       3", 4, "IHARM_OPT =     3 is outside the range of 1 - 2, in line 46",
       "ERROR: Harmonic correction method outside 1 - 2"},
      // The old layout: the wavelength model on pair 10, the smoothing weight on pair 19.
      {kVersion2Lines, 10, "       0      12", 4, "IWAV_OPT =     0 is outside the range of 1 - 2, in line 22",
       "ERROR: Wavelength model outside 1 - 2"},
      {kVersion2Lines, 19, "     500     0.50000", 4, "WAV_GAMMA = 0.5 is outside the range of 1 - 99900, in line 40",
       "ERROR: Wavelength smoothing gamma outside 1 - 99900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SET_DEFAULT_OPTIONS();
    // Sets the class that the consistency test compares with. Class 13 halves to 6 just like the
    // current 12, so only the range check can refuse it; 99 is of another family than 4 and must
    // still stop the reading instead of being ignored.
    G.opt.ITYPE = G.opt.ITYPE_ORIG = c.current_orig;
    screen_.str("");
    // Emptied like the screen, so that the line found below was written by this case and not by an
    // earlier one.
    log_.str("");
    std::vector<std::string> lines = c.lines;
    lines[value_line(c.pair)] = c.values;
    write_file("velno.opt", join(lines));
    EXPECT_STOP(READ_OPTIONS_FILE(), c.stop);
    const std::string error = std::string("ERROR: ") + c.error + " of the options file \"velno.opt\"\n";
    // The newline put before both texts makes the search match from the start of a line, even when
    // the message is the first line of the log. On the screen the same message follows one blank.
    EXPECT_NE(("\n" + log_text()).find("\n" + error), std::string::npos) << log_text();
    EXPECT_NE(("\n" + screen_text()).find("\n " + error), std::string::npos) << screen_text();
  }
}

// Tries both ends of each range and the first value beyond them: 3 and 20 points pass, 2 and 21
// stop. Each refused case keeps the other option valid, so the message can only come from the one
// under test.
TEST_F(StoreTest, OptionLimitsGuardTheTables) {
  const struct {
    int nwav, ieff_opt;
    const char* stop;  // nullptr: accepted
  } cases[] = {
      {3, 0, nullptr},
      {20, 10, nullptr},
      {2, 2, "ERROR: Number of wavelength spline points outside 3 - 20"},
      {21, 2, "ERROR: Number of wavelength spline points outside 3 - 20"},
      {10, -1, "ERROR: Efficiency polynomial order outside 0 - 10"},
      {10, 11, "ERROR: Efficiency polynomial order outside 0 - 10"},
  };
  for (const auto& c : cases) {
    G.opt.NWAV = c.nwav;
    G.opt.IEFF_OPT = c.ieff_opt;
    if (c.stop) {
      EXPECT_STOP(CHECK_OPTION_LIMITS(), c.stop);
    } else {
      EXPECT_NO_THROW(CHECK_OPTION_LIMITS());
    }
  }
}

}  // namespace
}  // namespace velno
