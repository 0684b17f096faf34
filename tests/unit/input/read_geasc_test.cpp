// The GEASC intensity files of interactive mode: header geometry, the derived two-theta and pixel
// position, record 4 in both widths, the acceptance rules and the stops.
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

// The defaults describe a reflection that is accepted: multiplicity 1 and a non-negative esd. A
// test therefore sets only the fields it is about. The designated initialisers used below must
// name fields in the order declared here, so reordering these members breaks the tests'
// initialisers.
struct Reflection {
  int h = 1, k = 2, l = 3;
  double x = 0.0, y = 0.0, wav = 1.2;
  int imult = 1;
  long counts = 500;
  int esd = 20;
  int count_width = 7;  // 8 for a count wider than seven digits
};

// Text beyond 159 characters would be cut off without notice. The longest records written here are
// about 80 characters, so there is room. The values go through C varargs and must match the
// pattern exactly, which rules out passing a std::string.
std::string format(const char* pattern, auto... values) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// The four records of a reflection, the unused fields filled with values of their own.
std::string records(const Reflection& r) {
  // The positions keep two decimals and the wavelength three, so test values with more digits
  // would be rounded in the file and no longer match the expected results. For instance 157.08 and
  // 1.701 survive unchanged.
  std::string text = format("%5d%5d%5d%12.2f%12.2f%8.3f%7d", r.h, r.k, r.l, r.x, r.y, r.wav, r.imult) +
                     " 1 2 3   11   12   13   14\n";
  text += "  1.2500E+03    17 -3.5000E-01\n";
  text += format("%7d%7d%7d%7d%7d%7d%6d%6d%6d%6d%6d%6d\n", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
  // The count comes first and the esd seventh, as the first of the six-character fields. A
  // count_width of 8 pushes everything after the count one column to the right, which is the shift
  // a reader has to notice to find the esd.
  text += format("%*ld%7d%7d%7d%7d%7d%6d%6d%6d%6d%6d%6d\n", r.count_width, r.counts, 5, -6, 7, 8, 9, r.esd, 3, -4, 5,
                 6, 7);
  return text;
}

// CTOF 100, RAST 0.2 (written without its decimal point), YSCA 1.25, XC_S 10, YC_S -4,
// FIDX 2.5, FIDY 1.5; the first CTOF line is replaced by the second.
const std::string FULL_GEOMETRY =
    "CTOF     50.000\n"
    "Any other header line\n"
    "CTOF    100.000\n"
    "RAST        200\n"
    "YSCA      1.25000\n"
    "XC_S     10.00000\n"
    "YC_S     -4.00000\n"
    "FIDX      2.50000\n"
    "FIDY      1.50000\n";

// The reflection count in the data line is taken from the vector, so it always agrees with the
// records that follow. The geometry text has to end with a newline, or the data line would be
// glued to its last entry.
std::string geasc_file(const std::string& geometry, const std::vector<Reflection>& reflections) {
  std::string text = "Integrated intensities\n" + geometry +
                     format("REFLECTION DATA%7d REFLECTIONS\n", static_cast<int>(reflections.size()));
  for (const Reflection& r : reflections) text += records(r);
  return text;
}

// Matches whole lines only. The newline put in front lets the first line of the text match too,
// and a last line without its newline does not count.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Worked example for the third case, x = 50 and y = 30: X = (50 + 10 + 2.5) / 0.2 = 312.5 and Y =
// (30 - 4 + 1.5) / 0.2 * 1.25 = 171.875. These results also need RAST 200 to be read as 0.200 and
// the second CTOF line to win over the first.
TEST_F(StoreTest, GeascGeometryGivesTwoThetaAndPixelPosition) {
  TempDir dir;
  // Two-theta = acos(CTOF cos(x/CTOF) / sqrt(CTOF^2 + y^2)); X = (x + XC_S + FIDX) / RAST;
  // Y = (y + YC_S + FIDY) / RAST * YSCA.  Expected values worked out by hand.
  const struct {
    double x, y, tth, X, Y;
  } cases[] = {
      {0.0, 0.0, 0.0, 62.5, -15.625},
      {157.08, 0.0, 90.00021045914973, 847.9, -15.625},  // x = 50 pi: a quarter of the cylinder
      {50.0, 30.0, 32.799466738372566, 312.5, 171.875},
      {-20.0, -45.5, 26.865861682598705, -37.5, -300.0},
  };
  std::vector<Reflection> reflections;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Index, wavelength, count and esd all differ from spot to spot, so a value stored in the
    // wrong slot or taken from a neighbour shows up.
    reflections.push_back({.h = static_cast<int>(i), .x = cases[i].x, .y = cases[i].y, .wav = 1.1 + 0.1 * i,
                           .counts = 100 + static_cast<long>(i), .esd = static_cast<int>(i)});
  }
  write_file("t.geasc", geasc_file(FULL_GEOMETRY, reflections));
  SpotBuffer buffer;
  RefusalCounters counters;
  // An ASSERT, because the loop below reads the slots that this count promises to be filled.
  ASSERT_EQ(READ_GEASC_FILE(buffer, counters, 0.85, "t.geasc"), 4);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The buffer is filled from index 1, so case i is found in slot i + 1.
    const std::size_t b = i + 1;
    EXPECT_NEAR(buffer.tth[b], cases[i].tth, 1e-9) << i;
    EXPECT_NEAR(buffer.x[b], cases[i].X, 1e-9) << i;
    EXPECT_NEAR(buffer.y[b], cases[i].Y, 1e-9) << i;
    EXPECT_EQ(buffer.hkl[b], (Hkl{static_cast<int>(i), 2, 3}));
    EXPECT_EQ(buffer.itwin[b], 0);
    EXPECT_DOUBLE_EQ(buffer.wav[b], 1.1 + 0.1 * i);
    EXPECT_EQ(buffer.counts[b], 100.0 + i);
    EXPECT_EQ(buffer.esd[b], static_cast<double>(i));
  }
}

// Without the offset and scale lines the offsets count as 0 and the y scale as 1, leaving x / RAST
// = 10 / 0.5 = 20 and y / RAST = -20 / 0.5 = -40.
TEST_F(StoreTest, GeascOffsetsAndYScaleDefaultWhenAbsent) {
  TempDir dir;
  write_file("t.geasc", geasc_file("CTOF    100.000\nRAST      0.500\n", {{.x = 10.0, .y = -20.0}}));
  SpotBuffer buffer;
  RefusalCounters counters;
  ASSERT_EQ(READ_GEASC_FILE(buffer, counters, 0.85, "t.geasc"), 1);
  EXPECT_NEAR(buffer.x[1], 20.0, 1e-12);
  EXPECT_NEAR(buffer.y[1], -40.0, 1e-12);
}

TEST_F(StoreTest, GeascRequiresPositiveRadiusAndPixelSize) {
  TempDir dir;
  const struct {
    const char* geometry;
    const char* message;
  } cases[] = {
      {"RAST      0.100\n", "ERROR: Missing or non-positive CTOF in the header of t.geasc"},
      {"CTOF    -80.000\nRAST      0.100\n", "ERROR: Missing or non-positive CTOF in the header of t.geasc"},
      {"CTOF     80.000\n", "ERROR: Missing or non-positive RAST in the header of t.geasc"},
      {"CTOF     80.000\nRAST      0.000\n", "ERROR: Missing or non-positive RAST in the header of t.geasc"},
  };
  for (const auto& c : cases) {
    // Neighbouring cases expect the same message, so text left from the previous case would
    // satisfy the check even if nothing was logged.
    log_.str("");
    write_file("t.geasc", geasc_file(c.geometry, {{}}));
    SpotBuffer buffer;
    RefusalCounters counters;
    EXPECT_STOP(READ_GEASC_FILE(buffer, counters, 0.85, "t.geasc"), c.message);
    EXPECT_TRUE(has_line(log_text(), c.message)) << c.geometry;
  }
}

// The second reflection has the eight-digit count: cut at seven characters it would give 1234567
// and misplace the esd. The third shows that a negative count is kept and that an esd of zero is
// not a failure.
TEST_F(StoreTest, GeascCountsOfRecordFourInBothWidths) {
  TempDir dir;
  write_file("t.geasc", geasc_file(FULL_GEOMETRY, {{.counts = 1234567, .esd = 4321},
                                                   {.counts = 12345678, .esd = 5678, .count_width = 8},
                                                   {.counts = -3, .esd = 0}}));
  SpotBuffer buffer;
  RefusalCounters counters;
  ASSERT_EQ(READ_GEASC_FILE(buffer, counters, 0.85, "t.geasc"), 3);
  EXPECT_EQ(buffer.counts[1], 1234567.0);
  EXPECT_EQ(buffer.esd[1], 4321.0);
  EXPECT_EQ(buffer.counts[2], 12345678.0);
  EXPECT_EQ(buffer.esd[2], 5678.0);
  EXPECT_EQ(buffer.counts[3], -3.0);
  EXPECT_EQ(buffer.esd[3], 0.0);
}

// Refused spots leave no gaps: of six reflections only h = 4 and h = 5 are stored, in slots 1 and
// 2. The limit for multiplicity 2 is 2 * 0.85 = 1.700, and a wavelength exactly on it is refused.
TEST_F(StoreTest, GeascAcceptanceRules) {
  TempDir dir;
  write_file("t.geasc", geasc_file(FULL_GEOMETRY, {{.h = 1, .esd = -1},
                                                   {.h = 2, .imult = 3},
                                                   {.h = 3, .wav = 1.700, .imult = 2},
                                                   {.h = 4, .wav = 1.701, .imult = 2},
                                                   {.h = 5, .imult = 0},
                                                   {.h = 6, .imult = 3, .esd = -1}}));
  SpotBuffer buffer;
  RefusalCounters counters;
  ASSERT_EQ(READ_GEASC_FILE(buffer, counters, 0.85, "t.geasc"), 2);
  EXPECT_EQ(buffer.hkl[1][0], 4);  // wavelength just above twice WAV_LO
  EXPECT_EQ(buffer.hkl[2][0], 5);
  EXPECT_EQ(buffer.imult[1], 2);
  EXPECT_EQ(buffer.imult[2], 0);
  // Reflections 1 and 6. The sixth also has multiplicity 3 but is counted only here, so the esd is
  // judged before the multiplicity and each refused spot adds to a single counter.
  EXPECT_EQ(counters.integration_failures, 2);
  EXPECT_EQ(counters.multiplicity_above_2, 1);
  EXPECT_EQ(counters.multiplicity_2_outside, 1);
  EXPECT_EQ(counters.rejected, 0);
  EXPECT_EQ(log_text(), "");  // no per-spot debug lines
}

TEST_F(StoreTest, GeascFileErrors) {
  TempDir dir;
  const std::string data_line = "REFLECTION DATA      1 REFLECTIONS\n";
  const std::string header = "Integrated intensities\n" + FULL_GEOMETRY;  // lines 1-10
  const std::string body = records({});                                     // lines 12-15
  // Everything up to and including the third newline, that is records 1 to 3, so that a damaged
  // record 4 can be appended.
  const std::string first_three = body.substr(0, body.find("\n", body.find("\n", body.find("\n") + 1) + 1) + 1);
  // The body with its record n (1..4) replaced by the text.
  const auto with_record = [&body](int n, const std::string& text) {
    // getline strips the newline and the loop puts it back, so the replacement text is passed
    // without one.
    std::string records;
    std::istringstream in(body);
    std::string line;
    for (int i = 1; std::getline(in, line); ++i) records += (i == n ? text : line) + "\n";
    return records;
  };
  // Each case pairs a damaged file with the line expected in the log, which names the file and
  // often the line number, and the more general message of the stop. Line numbers count from the
  // title: ten header lines, the data line as 11, then the records from 12.
  const struct {
    std::string text;
    const char* log;
    const char* message;
  } cases[] = {
      {header + "REFLECTIONS DATA follow\n", "ERROR: Cannot find \"REFLECTION DATA\" line in t.geasc",
       "ERROR: Invalid data file"},
      {header + "REFLECTION DATA      1 REFLECTS\n" + body, "ERROR: Invalid data file header in t.geasc",
       "ERROR: Invalid data file header"},
      {header + "REFLECTION DATA    1x1 REFLECTIONS\n" + body, "ERROR: Invalid data file header in t.geasc",
       "ERROR: Invalid data file header"},
      {header + "REFLECTION DATA  10001 REFLECTIONS\n" + body, "ERROR: t.geasc ends within its reflection data",
       "ERROR: Invalid data file"},
      {header + "REFLECTION DATA      2 REFLECTIONS\n" + body, "ERROR: t.geasc ends within its reflection data",
       "ERROR: Invalid data file"},
      {header + data_line + "    1    2  x  3" + body.substr(15), "ERROR: Invalid spot data in line 12 of t.geasc",
       "ERROR: Invalid data file"},
      {header + data_line + first_three + "   1234 counts\n", "ERROR: Invalid spot data in line 15 of t.geasc",
       "ERROR: Invalid data file"},
      // Records 2 and 3 are not used, but garbage in them is refused like that of the others.
      {header + data_line + with_record(2, "  1.2500E+03 olap -3.5000E-01"),
       "ERROR: Invalid spot data in line 13 of t.geasc", "ERROR: Invalid data file"},
      {header + data_line + with_record(2, "  1.2500E+03    17 -3.5000E-01 overlapped"),
       "ERROR: Invalid spot data in line 13 of t.geasc", "ERROR: Invalid data file"},
      {header + data_line + with_record(3, "      1      2      x      4      5      6     7     8     9    10    11    12"),
       "ERROR: Invalid spot data in line 14 of t.geasc", "ERROR: Invalid data file"},
      {header + data_line + with_record(3, "      1      2      3      4      5      6     7     8     9    10    11    12 13"),
       "ERROR: Invalid spot data in line 14 of t.geasc", "ERROR: Invalid data file"},
      {"CTOF   one hundred\n" + data_line + body, "ERROR: Invalid CTOF value in the header of t.geasc",
       "ERROR: Invalid data file header"},
  };
  for (const auto& c : cases) {
    log_.str("");
    write_file("t.geasc", c.text);
    SpotBuffer buffer;
    RefusalCounters counters;
    EXPECT_STOP(READ_GEASC_FILE(buffer, counters, 0.85, "t.geasc"), c.message);
    // The whole log is compared, so the message must be preceded by one blank line and nothing
    // else may be written.
    EXPECT_EQ(log_text(), std::string("\n") + c.log + "\n");
  }
}

// An empty file and a missing one are told apart by 0 and -1, and neither stops the program. This
// file has no CTOF or RAST, yet is accepted because it announces no reflections.
TEST_F(StoreTest, GeascWithoutReflectionsOrMissing) {
  TempDir dir;
  write_file("t.geasc", "REFLECTION DATA      0 REFLECTIONS\n");
  SpotBuffer buffer;
  RefusalCounters counters;
  // A leftover value, to show that the call resets the counter instead of adding to it.
  counters.rejected = 7;
  EXPECT_EQ(READ_GEASC_FILE(buffer, counters, 0.85, "t.geasc"), 0);
  EXPECT_EQ(counters.rejected, 0);
  EXPECT_EQ(READ_GEASC_FILE(buffer, counters, 0.85, "missing.geasc"), -1);
}

// Four reflections are read from two files; h = 2 fails integration and h = 4 is listed in the
// rejects file, which leaves h = 1 and h = 3 as spots 1 and 2.
TEST_F(StoreTest, InteractiveDataFilesFillTheSpotStore) {
  TempDir dir;
  STORE_BASE_NAME("Si_");
  G.LPLAIN_NUMBERS = true;
  G.NFILES = 3;
  // The file numbers are 7, 8 and 9, but no file is written for 8.
  for (int i = 1; i <= 3; ++i) G.FILE_NUMBER[static_cast<std::size_t>(i)] = 6 + i;
  write_file("Si_7.geasc", geasc_file(FULL_GEOMETRY, {{.h = 1, .x = 50.0, .y = 30.0}, {.h = 2, .esd = -1}}));
  write_file("Si_9.geasc", geasc_file(FULL_GEOMETRY, {{.h = 3, .wav = 1.0, .esd = 0}, {.h = 4}}));
  write_file("velno_rej.dat", "Orvex Rejects File Version 1, Option 1\n\ncaption\nSi_9 4 2 3\n");
  int NDATA = 0;
  READ_DATA_FILES(NDATA, 0.85, 1.01, RUN_MODE_INTERACTIVE);
  ASSERT_EQ(NDATA, 2);
  // The missing file is dropped from the list and 9 moves up to position 2. That is why the log
  // below shows number 2 twice, first for Si_8 and then for Si_9.
  EXPECT_EQ(G.NFILES, 2);
  EXPECT_EQ(G.FILE_NUMBER[2], 9);
  EXPECT_EQ(G.IDATA_MODE, DATA_MODE_NORMAL);
  EXPECT_FALSE(G.LTWINS_CORR);
  EXPECT_EQ(G.HKL[1], (Hkl{1, 2, 3}));
  EXPECT_NEAR(G.TTH[1], 32.799466738372566, 1e-9);
  EXPECT_NEAR(G.XY[1][0], 312.5, 1e-9);
  EXPECT_NEAR(G.XY[1][1], 171.875, 1e-9);
  EXPECT_EQ(G.IFILE[2], 2);
  EXPECT_EQ(G.ITWIN[2], 0);
  // The file gives 1.0 for this reflection; the stored value reflects the 1.01 passed to
  // READ_DATA_FILES.
  EXPECT_DOUBLE_EQ(G.WAV[2], 1.01);
  // An esd of 0 in the file arrives in the store as 1.0, although READ_GEASC_FILE itself leaves it
  // at 0.
  EXPECT_EQ(G.DCOUNTS[2], 1.0);
  const std::string log = log_text();
  EXPECT_TRUE(has_line(log, "Reading data file  1 : Si_7.geasc"));
  EXPECT_TRUE(has_line(log, "Reading data file  2 : Si_8.geasc"));
  EXPECT_TRUE(has_line(log, "Reading data file  2 : Si_9.geasc"));
  // This total includes the spots refused later: 4 read, less 1 rejected and 1 failed, gives the
  // NDATA of 2.
  EXPECT_TRUE(has_line(log, "      4 reflections read from data files"));
  EXPECT_TRUE(has_line(log, "      1 rejected as entries in \"velno_rej.dat\""));
  EXPECT_TRUE(has_line(log, "      1 rejected due to integration failure"));
}

}  // namespace
}  // namespace velno
