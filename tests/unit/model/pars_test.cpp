/*
 * Tests how the parameters held in the global state G travel to and from the one-based vector of a
 * least-squares fit, how that vector is named and printed, and where starting values come from.
 * The fixture loads G with recognisable numbers and switches parameter groups on or off.
 * PACK_LSQ_PARS then builds the vector and records where each group ends, and the unpacking,
 * setting and naming calls work from those positions, so tests that use them pack first. The tests
 * from the starting values on run the INIT_ routines straight on G without a vector.
 */
#include "src/model/pars.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

// Splits text at newlines so that a failed table comparison shows whole lines. Empty lines in the
// middle are kept, but a final newline adds no empty entry: "a\n\nb\n" gives "a", "", "b". Empty
// text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // When no newline is left, end is npos and the length is huge; substr cuts it to the end of
    // the text.
    lines.push_back(text.substr(start, end - start));
    // Without this break, npos + 1 would wrap to 0 and the loop would start over from the
    // beginning.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class ParsTest : public StoreTest {
 protected:
  // Four files, ten spline points, three efficiency coefficients, each value recognisable.
  void SetUp() override {
    StoreTest::SetUp();
    G.NFILES = 4;
    for (int i = 1; i <= 4; ++i) {
      G.FILE_NUMBER[i] = 10 + i;
      G.FILE_SCALE[i] = 1.0 + 0.1 * i;
    }
    G.TWIN_RATIO = 0.5;
    G.opt.NWAV = 10;
    G.WAV_SPLINE_START = 0.85;
    G.WAV_SPLINE_STEP = 0.1;
    // Point j holds 2.0 + 0.01 * j, so the second decimal tells which point a packed value came
    // from: 2.06 is point 6.
    for (int j = 1; j <= 10; ++j) G.WAV_SPLINE[j] = 2.0 + 0.01 * j;
    G.opt.IEFF_OPT = 3;
    for (int i = 1; i <= 3; ++i) G.EFF_COEF[i] = 0.3 + 0.001 * i;
    G.opt.UR_LIN = 0.11;
    G.opt.UR0 = 0.22;
    G.EXTI_PARAM = 77.0;
  }

  // Writes the six switches directly, in the order the groups take in the vector. Unlike the
  // REFINE_ calls it writes no message, so tests that compare the log can use it freely.
  static void select(bool file, bool twin, bool wav, bool eff, bool abs, bool exti) {
    G.LREFINE_FILE = file;
    G.LREFINE_TWIN = twin;
    G.LREFINE_WAV = wav;
    G.LREFINE_EFF = eff;
    G.LREFINE_ABS = abs;
    G.LREFINE_EXTI = exti;
  }
};

// Runs the 64 on/off combinations of the six groups, once with one absorption parameter and once
// with two, and compares both the packed values and the group ends with a vector put together by
// hand.
TEST_F(ParsTest, VectorLayoutForEveryCombinationOfGroups) {
  // File 4 (1.4) is missing here, and so is spline point 5 (2.05) below: these are held fixed as
  // references and never enter the vector.
  const std::vector<double> file = {1.1, 1.2, 1.3};
  const std::vector<double> twin = {0.5};
  const std::vector<double> wav = {2.01, 2.02, 2.03, 2.04, 2.06, 2.07, 2.08, 2.09, 2.10};
  const std::vector<double> eff = {0.301, 0.302, 0.303};
  const std::vector<double> abs1 = {0.11};
  const std::vector<double> abs3 = {0.11, 0.22};
  const std::vector<double> exti = {77.0};
  for (int iabs : {1, 3}) {
    G.opt.IABS_OPT = iabs;
    for (int mask = 0; mask < 64; ++mask) {
      // Bit g of the mask switches group g. Mask 5, for example, selects file scales and
      // wavelength points, giving 3 + 9 = 12 parameters.
      const bool on[6] = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0,
                          (mask & 8) != 0, (mask & 16) != 0, (mask & 32) != 0};
      select(on[0], on[1], on[2], on[3], on[4], on[5]);
      const std::vector<double>* groups[6] = {&file, &twin, &wav, &eff, iabs == 3 ? &abs3 : &abs1, &exti};
      // Entry 0 is a placeholder because parameters count from 1. The vector is therefore one
      // longer than the number of parameters.
      std::vector<double> expected = {0.0};
      int ends[6];
      for (int g = 0; g < 6; ++g) {
        if (on[g]) expected.insert(expected.end(), groups[g]->begin(), groups[g]->end());
        // A group that is off gets the end of the group before it, so its range is empty. Mask 5
        // gives the ends 3, 3, 12, 12, 12, 12.
        ends[g] = static_cast<int>(expected.size()) - 1;
      }
      std::vector<double> pars;
      const int npars = PACK_LSQ_PARS(pars);
      SCOPED_TRACE("mask " + std::to_string(mask) + " IABS_OPT " + std::to_string(iabs));
      ASSERT_EQ(npars, ends[5]);
      // The sizes must agree before the loop below indexes both vectors, hence ASSERT and not
      // EXPECT.
      ASSERT_EQ(pars.size(), expected.size());
      for (std::size_t k = 1; k < expected.size(); ++k) EXPECT_DOUBLE_EQ(pars[k], expected[k]) << k;
      EXPECT_EQ(G.IEND_FILE, ends[0]);
      EXPECT_EQ(G.IEND_TWIN, ends[1]);
      EXPECT_EQ(G.IEND_WAV, ends[2]);
      EXPECT_EQ(G.IEND_EFF, ends[3]);
      EXPECT_EQ(G.IEND_ABS, ends[4]);
      EXPECT_EQ(G.IEND_EXTI, ends[5]);
    }
  }
}

TEST_F(ParsTest, UnpackStoresEveryEntryAndLeavesFixedOnesAlone) {
  G.opt.IABS_OPT = 3;
  select(true, true, true, true, true, true);
  std::vector<double> pars;
  const int npars = PACK_LSQ_PARS(pars);
  ASSERT_EQ(npars, 3 + 1 + 9 + 3 + 2 + 1);
  std::vector<double> trial(pars.size());
  std::vector<double> esds(pars.size());
  for (int k = 1; k <= npars; ++k) {
    // The value shows the position it was read from. With all groups on, 1-3 are files, 4 twin,
    // 5-13 wavelength, 14-16 efficiency, 17-18 absorption and 19 extinction.
    trial[k] = 100.0 + k;
    esds[k] = 0.5 * k;
  }
  // Marker values for the esds of the two fixed entries. They must still be there after unpacking.
  G.FILE_SCALE_ESD[4] = -7.0;
  G.WAV_SPLINE_ESD[5] = -7.0;
  UNPACK_LSQ_PARS(trial, esds, false);

  EXPECT_EQ(G.FILE_SCALE[1], 101.0);
  EXPECT_EQ(G.FILE_SCALE[3], 103.0);
  EXPECT_EQ(G.FILE_SCALE_ESD[3], 1.5);
  EXPECT_DOUBLE_EQ(G.FILE_SCALE[4], 1.4);  // the last file is fixed
  EXPECT_EQ(G.FILE_SCALE_ESD[4], -7.0);
  EXPECT_EQ(G.TWIN_RATIO, 104.0);
  // Points before the fixed one sit at 4 + point, those after it at 3 + point: point 4 is entry 8
  // and point 6 is entry 9.
  EXPECT_EQ(G.WAV_SPLINE[4], 108.0);
  EXPECT_DOUBLE_EQ(G.WAV_SPLINE[5], 2.05);  // point NWAV/2 is fixed
  EXPECT_EQ(G.WAV_SPLINE_ESD[5], -7.0);
  EXPECT_EQ(G.WAV_SPLINE[6], 109.0);
  EXPECT_EQ(G.WAV_SPLINE_ESD[6], 4.5);
  EXPECT_EQ(G.WAV_SPLINE[10], 113.0);
  EXPECT_EQ(G.EFF_COEF[1], 114.0);
  EXPECT_EQ(G.EFF_COEF[3], 116.0);
  EXPECT_EQ(G.opt.UR_LIN, 117.0);
  EXPECT_EQ(G.opt.UR0, 118.0);
  EXPECT_EQ(G.EXTI_PARAM, 119.0);
}

// A trial point of the solver sets the values only: the esds of the latest refinement stay.
TEST_F(ParsTest, SettingTrialValuesLeavesTheStoredEsds) {
  select(true, false, true, false, false, false);
  std::vector<double> pars;
  const int npars = PACK_LSQ_PARS(pars);
  std::vector<double> trial(pars.size());
  for (int k = 1; k <= npars; ++k) trial[k] = 100.0 + k;
  G.FILE_SCALE_ESD[2] = 0.25;
  G.WAV_SPLINE_ESD[3] = 0.125;
  SET_LSQ_PARS(trial);
  EXPECT_EQ(G.FILE_SCALE[2], 102.0);
  EXPECT_EQ(G.FILE_SCALE_ESD[2], 0.25);
  // The twin group is off, so the spline begins right after the three files and point 3 is entry
  // 6.
  EXPECT_EQ(G.WAV_SPLINE[3], 106.0);
  EXPECT_EQ(G.WAV_SPLINE_ESD[3], 0.125);
}

// UR0 has its own entry under option 3. Option 1 clears it, option 2 ties it to 1.07 * UR_LIN,
// here 0.321, and option 0 leaves the stored value alone.
TEST_F(ParsTest, AbsorptionUnpackTiesOrClearsUr0) {
  struct Case {
    int iabs;
    int group_size;
    double ur0;
  };
  const Case cases[] = {{1, 1, 0.0}, {2, 1, 1.07 * 0.3}, {3, 2, 0.9}, {0, 1, 0.22}};
  for (const Case& c : cases) {
    G.opt.IABS_OPT = c.iabs;
    // Set again in each round, because the previous case has overwritten it and the option 0 case
    // expects 0.22 to survive.
    G.opt.UR0 = 0.22;
    select(false, false, false, false, true, false);
    std::vector<double> pars;
    ASSERT_EQ(PACK_LSQ_PARS(pars), c.group_size);
    // Holds two values even where one parameter was packed. The surplus 0.9 must not end up in UR0
    // for options 0, 1 and 2.
    const std::vector<double> trial = {0.0, 0.3, 0.9};
    SET_LSQ_PARS(trial);
    EXPECT_EQ(G.opt.UR_LIN, 0.3);
    EXPECT_EQ(G.opt.UR0, c.ur0) << "IABS_OPT " << c.iabs;
  }
}

// The single file is also the last one and so fixed. The group is switched on yet empty, and
// extinction moves up to entry 1.
TEST_F(ParsTest, OneFileGivesAnEmptyFileGroup) {
  G.NFILES = 1;
  select(true, false, false, false, false, true);
  std::vector<double> pars;
  EXPECT_EQ(PACK_LSQ_PARS(pars), 1);
  EXPECT_EQ(G.IEND_FILE, 0);
  EXPECT_EQ(pars[1], 77.0);
  EXPECT_EQ(GET_PAR_NAME(1), "Exti");
}

TEST_F(ParsTest, NothingSelectedGivesNoParameters) {
  select(false, false, false, false, false, false);
  std::vector<double> pars;
  EXPECT_EQ(PACK_LSQ_PARS(pars), 0);
  EXPECT_EQ(G.IEND_EXTI, 0);
}

TEST_F(ParsTest, NamesFollowThePositionInTheVector) {
  G.NFILES = 8;
  G.opt.IABS_OPT = 3;
  select(true, true, true, true, true, true);
  std::vector<double> pars;
  const int npars = PACK_LSQ_PARS(pars);
  // Numbers count within a group and start again at 1 for the next one. Eight files give seven
  // names, so the total is 7 + 1 + 9 + 3 + 2 + 1 = 23.
  const std::vector<std::string> expected = {
      "File  1", "File  2", "File  3", "File  4", "File  5", "File  6", "File  7", "Twin",    "Wav 1",
      "Wav 2",   "Wav 3",   "Wav 4",   "Wav 5",   "Wav 6",   "Wav 7",   "Wav 8",   "Wav 9",   "Effic 1",
      "Effic 2", "Effic 3", "Abs 1",   "Abs 2",   "Exti"};
  ASSERT_EQ(npars, static_cast<int>(expected.size()));
  for (int k = 1; k <= npars; ++k) EXPECT_EQ(GET_PAR_NAME(k), expected[k - 1]) << k;
  // "Wav 5" is the fifth entry of the group: point 6, since point 5 is fixed.
  EXPECT_EQ(pars[G.IEND_TWIN + 5], G.WAV_SPLINE[6]);
}

// Three parameters are packed, so positions 0 and 4 lie just outside the valid range. A name
// length of 4 stops and 5 is the shortest accepted: "File  3" is then cut after five characters
// and comes back without the trailing blank.
TEST_F(ParsTest, NameStops) {
  select(true, false, false, false, false, false);
  std::vector<double> pars;
  ASSERT_EQ(PACK_LSQ_PARS(pars), 3);
  EXPECT_STOP(GET_PAR_NAME(1, 4), "BUG(get_par_name): LEN(NAME) < 5");
  EXPECT_STOP(GET_PAR_NAME(4), "BUG(get_par_name): Invalid IPAR");
  EXPECT_STOP(GET_PAR_NAME(0), "BUG(get_par_name): Invalid IPAR");
  EXPECT_EQ(GET_PAR_NAME(3, 5), "File");
}

TEST_F(ParsTest, SelectionMessages) {
  G.WAV_SPLINE_START = 0.85;
  // Ten points span nine steps, so the range in the log ends at 0.85 + 9 * (0.85 / 9) = 1.700.
  G.WAV_SPLINE_STEP = 0.85 / 9.0;
  G.opt.IABS_OPT = 3;
  G.opt.UR0 = 0.107;
  G.opt.UR_LIN = 0.1;
  REFINE_FILE_PARS(true);
  REFINE_TWINS_PARS(true);
  REFINE_WAV_PARS(true);
  REFINE_EFF_PARS(true);
  REFINE_ABS_PARS(true);
  REFINE_EXTI_PARS(true);
  // Switching off writes to the log and not to the screen, and twin ratio and extinction go off
  // without any line.
  REFINE_FILE_PARS(false);
  REFINE_TWINS_PARS(false);
  REFINE_WAV_PARS(false);
  REFINE_EFF_PARS(false);
  REFINE_ABS_PARS(false);
  REFINE_EXTI_PARS(false);
  EXPECT_EQ(screen_text(),
            " Refining scale factors for each image file\n"
            " Refining twin ratio\n"
            " Refining wavelength correction\n"
            " Refining efficiency correction factors\n"
            " Refining absorption parameter(s)\n"
            " Refining extinction correction factors\n");
  EXPECT_EQ(log_text(),
            "Refining scale factors for each image file\n"
            "Refining twin ratio\n"
            "Refining wavelength correction from 0.850 to 1.700 in steps of 0.094\n"
            "Refining efficiency correction factors\n"
            "Spherical absorption correction using uR =  0.11 +  0.10 * wav\n"
            "Refining absorption parameter(s)\n"
            "Refining extinction correction factors\n"
            "Using equal scale factors for all image files\n"
            "Not refining wavelength distribution\n"
            "Not refining efficiency correction factors\n"
            "No absorption correction\n");
  EXPECT_FALSE(G.LREFINE_FILE || G.LREFINE_TWIN || G.LREFINE_WAV || G.LREFINE_EFF || G.LREFINE_ABS ||
               G.LREFINE_EXTI);
}

TEST_F(ParsTest, AbsorptionModelLines) {
  G.opt.UR_LIN = 0.1234;
  const std::pair<int, std::string> cases[] = {
      {1, "Spherical absorption correction using uR = 0.123 * wav"},
      {2, "Spherical absorption correction using uR =  0.12 * (wav + 1.07)"},
  };
  for (const auto& [iabs, line] : cases) {
    // The log accumulates, so it is emptied before each case to compare the lines of one call.
    log_.str("");
    G.opt.IABS_OPT = iabs;
    REFINE_ABS_PARS(true);
    EXPECT_EQ(log_text(), line + "\nRefining absorption parameter(s)\n");
  }
  log_.str("");
  // An option without a model line of its own still gets the general message.
  G.opt.IABS_OPT = 4;
  REFINE_ABS_PARS(true);
  EXPECT_EQ(log_text(), "Refining absorption parameter(s)\n");
}

TEST_F(ParsTest, ParameterTablesOfTheFinalUnpack) {
  G.NFILES = 12;
  for (int i = 1; i <= 12; ++i) {
    G.FILE_NUMBER[i] = i;
    G.FILE_SCALE[i] = 1.0;
  }
  // With three points the fixed one is 3 / 2 = 1 in integer division, which leaves points 2 and 3
  // free.
  G.opt.NWAV = 3;
  G.opt.IEFF_OPT = 1;
  G.opt.IABS_OPT = 1;
  select(true, true, true, true, true, true);
  std::vector<double> pars;
  const int npars = PACK_LSQ_PARS(pars);
  ASSERT_EQ(npars, 11 + 1 + 2 + 1 + 1 + 1);
  // Entries not replaced below keep their packed values, so the table shows spline point 3 as
  // 2.030 with the common esd 0.010.
  std::vector<double> esds(pars.size(), 0.01);
  pars[12] = 0.45;     // twin
  pars[13] = 1.2346;   // spline point 2 (point 1 is fixed)
  pars[15] = -0.0123;  // efficiency
  pars[16] = 0.25;     // uR
  pars[17] = 123.46;   // extinction
  esds[17] = 6.78;
  // The true flag asks for the tables. Twelve files force a second block after ten columns, and
  // the fixed file and spline point show "fixed" in place of an esd.
  UNPACK_LSQ_PARS(pars, esds, true);
  const std::vector<std::string> expected = {
      "",
      "Scale factors used for input files:",
      "",
      "File #       1      2      3      4      5      6      7      8      9     10",
      "Scale     1.000  1.000  1.000  1.000  1.000  1.000  1.000  1.000  1.000  1.000",
      "esd       0.010  0.010  0.010  0.010  0.010  0.010  0.010  0.010  0.010  0.010",
      "File #      11     12",
      "Scale     1.000  1.000",
      "esd       0.010  fixed",
      "",
      "Twin ratio (#2 / #1) =  0.45 ( 0.01)",
      "",
      "Wavelength spline parameters:",
      "",
      "Wav       0.850  0.950  1.050",
      "Spline    2.010  1.235  2.030",
      "esd       fixed  0.010  0.010",
      "",
      "Efficiency parameters:",
      "   -0.0123( 0.0100)",
      "",
      "Refined uR = 0.250 (0.010) * wav",
      "  Fraction of \"hydrogenous absorption\" =   0%",
      "",
      "Extinction parameter =  123.5 (   6.8)",
  };
  EXPECT_EQ(lines_of(log_text()), expected);
  EXPECT_EQ(screen_text(), "");
}

// The expected percentages agree with UR0 / (1.07 * UR_LIN): 0.107 / (1.07 * 0.2) is 50%, and the
// tie of option 2 always gives 100%. With UR_LIN at zero the figure is held at 999 with the sign
// of UR0.
TEST_F(ParsTest, AbsorptionTableAndHydrogenousFraction) {
  struct Case {
    int iabs;
    double ur0, ur_lin;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {2, 0.0, 0.3, {"", "Refined uR =  0.30 ( 0.02) * (wav + 1.07)", "  Fraction of \"hydrogenous absorption\" = 100%"}},
      {3, 0.107, 0.2,
       {"", "Refined uR =  0.11 ( 0.03) +  0.20 ( 0.02) * wav", "  Fraction of \"hydrogenous absorption\" =  50%"}},
      {3, 0.5, 0.0,
       {"", "Refined uR =  0.50 ( 0.03) +  0.00 ( 0.02) * wav", "  Fraction of \"hydrogenous absorption\" = 999%"}},
      {3, -0.5, 0.0,
       {"", "Refined uR = -0.50 ( 0.03) +  0.00 ( 0.02) * wav", "  Fraction of \"hydrogenous absorption\" =-999%"}},
      {5, 0.5, 0.1, {"", "  Fraction of \"hydrogenous absorption\" =   0%"}},
  };
  for (const Case& c : cases) {
    log_.str("");
    G.opt.IABS_OPT = c.iabs;
    select(false, false, false, false, true, false);
    std::vector<double> pars;
    PACK_LSQ_PARS(pars);
    // The vector takes UR_LIN before UR0, the reverse of the order in Case and in the printed
    // line.
    const std::vector<double> values = {0.0, c.ur_lin, c.ur0};
    const std::vector<double> esds = {0.0, 0.02, 0.03};
    UNPACK_LSQ_PARS(values, esds, true);
    EXPECT_EQ(lines_of(log_text()), c.lines) << "IABS_OPT " << c.iabs;
  }
}

// ---- Starting values.

TEST_F(ParsTest, StartingValuesOfFileTwinEfficiencyAndAbsorption) {
  G.opt.LFILE_CORR = true;
  INIT_FILE_PARS();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(G.FILE_SCALE[i], 1.0);
  // A value other than 1 shows that the call with the correction off leaves the scales as they
  // are. Efficiency differs: there, off resets the coefficients to 0.
  G.FILE_SCALE[2] = 3.0;
  G.opt.LFILE_CORR = false;
  INIT_FILE_PARS();
  EXPECT_EQ(G.FILE_SCALE[2], 3.0);

  INIT_TWINS_PARS();
  EXPECT_EQ(G.TWIN_RATIO, 1.0);

  G.opt.LEFF_CORR = true;
  INIT_EFF_PARS();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(G.EFF_COEF[i], 0.05);
  G.opt.LEFF_CORR = false;
  INIT_EFF_PARS();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(G.EFF_COEF[i], 0.0);

  struct Case {
    bool on;
    int iabs;
    double ur_lin, ur0;
  };
  for (const Case& c : {Case{false, 1, 0.0, 0.0}, Case{true, 1, 0.1, 0.0}, Case{true, 2, 0.1, 0.107},
                        Case{true, 3, 0.1, 0.1}}) {
    G.opt.LABS_CORR = c.on;
    G.opt.IABS_OPT = c.iabs;
    // Neither expected result is 9.0, so both parameters must have been written by the call. Under
    // option 2 the start is already tied: 1.07 * 0.1 = 0.107.
    G.opt.UR0 = G.opt.UR_LIN = 9.0;
    INIT_ABS_PARS();
    EXPECT_EQ(G.opt.UR_LIN, c.ur_lin);
    EXPECT_EQ(G.opt.UR0, c.ur0);
  }
}

TEST_F(ParsTest, WavelengthStartSpansTheSequenceSpots) {
  G.opt.LWAV_CORR = true;
  G.opt.NWAV = 5;
  G.NSEQ = 2;
  G.SEQ_FIRST[1] = 1;
  G.SEQ_LAST[1] = 2;
  G.SEQ_FIRST[2] = 3;
  G.SEQ_LAST[2] = 4;
  const double wav[] = {0.0, 1.2, 0.9, 1.7, 1.1};
  for (int j = 1; j <= 4; ++j) G.WAV[j] = wav[j];
  // If this spot counted, the spline would start at 0.1 instead of 0.9.
  G.WAV[5] = 0.1;  // not in any sequence
  INIT_WAV_PARS();
  EXPECT_EQ(G.WAV_SPLINE_START, 0.9);
  // The sequence spots run from 0.9 to 1.7, and five points make four steps: 0.8 / 4 = 0.2.
  EXPECT_DOUBLE_EQ(G.WAV_SPLINE_STEP, 0.2);
  for (int j = 1; j <= 5; ++j) EXPECT_EQ(G.WAV_SPLINE[j], 1.0);

  G.opt.LWAV_CORR = false;
  G.WAV_SPLINE_START = 5.0;
  INIT_WAV_PARS();
  EXPECT_EQ(G.WAV_SPLINE_START, 5.0);
}

// Adds two sequences, spots 1-2 and spot 3, for the extinction estimate. Intensities are set by
// each test per sequence, so spots 1 and 2 share one intensity and differ in wavelength.
class ExtinctionStartTest : public ParsTest {
 protected:
  void SetUp() override {
    ParsTest::SetUp();
    G.opt.LEXTI_CORR = true;
    G.opt.IEXTI_OPT = 3;  // Q = 2x, x = 1e-6 * EXTI_PARAM * I * wav^2
    G.opt.EXTI_CORR_MAX = 0.1;
    G.NSEQ = 2;
    G.SEQ_FIRST[1] = 1;
    G.SEQ_LAST[1] = 2;
    G.SEQ_FIRST[2] = 3;
    G.SEQ_LAST[2] = 3;
    G.WAV[1] = 1.0;
    G.WAV[2] = 2.0;
    G.WAV[3] = 1.7;
    for (int j = 1; j <= 3; ++j) G.TTH[j] = 60.0;
  }
};

TEST_F(ExtinctionStartTest, EstimateGivesTheRequestedLargestCorrection) {
  G.COUNTS_SEQ[1] = 1000.0;  // largest term 2e-6 * 1000 * 4 = 0.008 at the 2 Angstrom spot
  G.COUNTS_SEQ[2] = -50.0;   // no extinction for a negative intensity
  INIT_EXTI_PARS();
  // Spot 1 has a term of just 0.002. Scaling by it would give 105 and push spot 2 beyond the
  // requested 10%, so the largest term decides.
  EXPECT_NEAR(G.EXTI_PARAM, 0.21 / 0.008, 1e-9);  // ((1.1)^2 - 1) / 0.008 = 26.25
  EXPECT_EQ(log_text(), "Estimated extinction parameter for a max. correction of 10.0%\n");
}

TEST_F(ExtinctionStartTest, NoPositiveTermLeavesParameterAtOne) {
  G.COUNTS_SEQ[1] = 0.0;
  G.COUNTS_SEQ[2] = -50.0;
  // Starts away from 1 to show that the fallback value is really written, here and again below
  // with no sequences at all.
  G.EXTI_PARAM = 5.0;
  INIT_EXTI_PARS();
  EXPECT_EQ(G.EXTI_PARAM, 1.0);
  EXPECT_EQ(log_text(), "WARNING: No spot with a positive extinction term; extinction parameter left at 1\n");

  log_.str("");
  G.NSEQ = 0;
  G.EXTI_PARAM = 5.0;
  INIT_EXTI_PARS();
  EXPECT_EQ(G.EXTI_PARAM, 1.0);
  EXPECT_EQ(log_text(), "WARNING: No spot with a positive extinction term; extinction parameter left at 1\n");
}

// Off gives 0, not the fallback of 1, and no message, even though the first sequence has a usable
// intensity.
TEST_F(ExtinctionStartTest, ExtinctionOffClearsParameter) {
  G.opt.LEXTI_CORR = false;
  G.COUNTS_SEQ[1] = 1000.0;
  INIT_EXTI_PARS();
  EXPECT_EQ(G.EXTI_PARAM, 0.0);
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace velno
