// The unmerged MTZ reader: column names, symmetry records, space groups, refusals, and the rows
// it gives to the spot store.
#include "src/input/mtz_input.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/core/store.hpp"
#include "src/input/read_files.hpp"
#include "tests/support/mtz_writer.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::MtzFixture;
using test::StoreTest;
using test::TempDir;

// A relative name: the tests that use it hold a TempDir, so they do not meet each other's file.
constexpr const char* kFile = "data.mtz";

// A P 2 2 2 file of two rows with the given columns after H K L (values after the indices).
MtzFixture fixture_with(const std::vector<std::pair<std::string, char>>& columns,
                        const std::vector<std::vector<float>>& rows) {
  MtzFixture fx;
  fx.columns = columns;
  fx.rows = rows;
  return fx;
}

// Writes the fixture to kFile and reads it straight back, so a test can change the fixture or the
// settings and call it again. A refusal comes back as text in the error field, which is empty when
// the file was taken.
MtzContents read_fixture(const MtzFixture& fx, const MtzReadSettings& settings = {}) {
  test::write_mtz_fixture(kFile, fx);
  return read_mtz_file(kFile, settings);
}

// Finds which file column was taken for a role by searching the entries of columns_used, which
// have the form role=column. The "=" belongs to the searched prefix, so a role cannot match a
// longer one that merely begins with the same letters. An empty result means that no column was
// taken for the role.
std::string role_column(const MtzContents& c, const std::string& role) {
  for (const std::string& used : c.columns_used) {
    // Searching backwards from position 0 can match only at the start of the entry; the substring
    // then skips the role and its "=".
    if (used.rfind(role + "=", 0) == 0) return used.substr(role.size() + 1);
  }
  return "";
}

TEST(MtzInputTest, ColumnNamesFollowTheTableThenTheColumnType) {
  struct Case {
    std::vector<std::pair<std::string, char>> columns;
    std::string intensity, sigma, wavelength, x, y;
  };
  const std::vector<Case> cases = {
      {{{"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"XDET", 'R'}, {"YDET", 'R'}}, "I", "SIGI", "LAMBDA", "XDET", "YDET"},
      {{{"X", 'R'}, {"Y", 'R'}, {"Wavelength", 'R'}, {"I", 'J'}, {"SigI", 'Q'}}, "I", "SigI", "Wavelength", "X", "Y"},
      {{{"IOBS", 'J'}, {"SIGIOBS", 'Q'}, {"wavelength", 'R'}, {"xcal", 'R'}, {"ycal", 'R'}},
       "IOBS", "SIGIOBS", "wavelength", "xcal", "ycal"},
      {{{"IPR", 'J'}, {"I", 'J'}, {"SIGIPR", 'Q'}, {"SIGI", 'Q'}, {"WAVEL", 'R'}}, "I", "SIGI", "WAVEL", "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<float> row = {1, 2, 3};
    // The three indices are followed by one value of 1 for each named column: five columns make a
    // row of eight values.
    row.resize(3 + c.columns.size(), 1.0f);
    const MtzContents read = read_fixture(fixture_with(c.columns, {row}));
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(role_column(read, MTZ_ROLE_INTENSITY), c.intensity);
    EXPECT_EQ(role_column(read, MTZ_ROLE_SIGMA), c.sigma);
    EXPECT_EQ(role_column(read, MTZ_ROLE_WAVELENGTH), c.wavelength);
    EXPECT_EQ(role_column(read, MTZ_ROLE_X), c.x);
    EXPECT_EQ(role_column(read, MTZ_ROLE_Y), c.y);
    // The cases name x and y together or not at all, so x alone tells whether positions are
    // expected.
    EXPECT_EQ(read.has_positions, !c.x.empty());
  }
}

// A name given in the settings goes before the usual ones: LAMBDA is there with 1.1, but LAM2 is
// asked for and its 1.3 must come back. A given name that the file lacks is refused, without
// falling back to LAMBDA.
TEST(MtzInputTest, AColumnNamedByTheUserWinsAndAMissingOneIsRefused) {
  TempDir dir;
  const MtzFixture fx = fixture_with({{"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"LAM2", 'R'}}, {{1, 2, 3, 10, 1, 1.1f, 1.3f}});
  MtzReadSettings settings;
  settings.columns[MTZ_ROLE_WAVELENGTH] = "LAM2";
  const MtzContents read = read_fixture(fx, settings);
  ASSERT_EQ(read.error, "");
  // The column holds the float nearest to 1.3, about 1.29999995. Widened to double that would fail
  // this comparison, which allows only four units in the last place, so the reader has to give the
  // short decimal value itself.
  EXPECT_DOUBLE_EQ(read.rows[0].wav, 1.3);
  settings.columns[MTZ_ROLE_WAVELENGTH] = "NOPE";
  EXPECT_EQ(read_fixture(fx, settings).error, "has no column NOPE (given for wavelength)");
}

// Rows stored in the asymmetric unit with M/ISYM refer to the file's own records: here the P 2 2 2
// records in another order than gemmi's table.  Each stored hkl is the own (1, 2, 3) moved by the
// record of its ISYM (hkl times the rotation; even ISYM the Friedel mate), so every row reads back
// as (1, 2, 3) only when the file's order is used.
TEST(MtzInputTest, OwnIndicesComeFromTheFilesSymmetryRecordsInTheirOrder) {
  TempDir dir;
  // ISYM 2n - 1 stands for record n and 2n for its Friedel mate. ISYM 8 is therefore the mate of
  // record 4, -x,-y,z: that record turns (1, 2, 3) into (-1, -2, 3), and the mate reverses the
  // signs to the stored (1, 2, -3). The last row holds 256 * M + ISYM with M = 1 and ISYM = 1.
  MtzFixture fx = fixture_with({{"M/ISYM", 'Y'}, {"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}}, {
                                   {1, 2, 3, 1, 5, 1, 1.0f},    // x,y,z
                                   {1, -2, -3, 3, 5, 1, 1.0f},  // x,-y,-z
                                   {-1, 2, 3, 4, 5, 1, 1.0f},   // x,-y,-z, Friedel mate
                                   {-1, 2, -3, 5, 5, 1, 1.0f},  // -x,y,-z
                                   {-1, -2, 3, 7, 5, 1, 1.0f},  // -x,-y,z
                                   {1, 2, -3, 8, 5, 1, 1.0f},   // -x,-y,z, Friedel mate
                                   {1, 2, 3, 256 + 1, 5, 1, 1.0f},  // M = 1: part of a spot
                               });
  fx.symops = {"x,y,z", "x,-y,-z", "-x,y,-z", "-x,-y,z"};
  const MtzContents read = read_fixture(fx);
  ASSERT_EQ(read.error, "");
  // Seven rows were written. The one with M = 1 is left out of the rows and counted in
  // partial_rows instead.
  ASSERT_EQ(read.rows.size(), 6u);
  for (const MtzRow& row : read.rows) EXPECT_EQ(row.hkl, (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ(read.partial_rows, 1);
  // Four records cover ISYM 1 to 8, so 9 names no record and the own index cannot be found; the
  // file is refused.
  fx.rows = {{1, 2, 3, 9, 5, 1, 1.0f}};
  EXPECT_EQ(read_fixture(fx).error, "has M/ISYM values that its symmetry records do not cover");
}

// The rule and the centring are found separately: P 2 2 2 and C 2 2 21 share rule 5 but have
// centring 1 and 4. A group with inversion gets the rule of the one without it, as P 1 and P -1
// do. For monoclinic groups the unique axis decides, giving 9 for a, 10 for b and 11 for c. R 3
// depends on its axes: hexagonal gives rule 7 with centring 7, rhombohedral rule 8 with centring
// 1.
TEST(MtzInputTest, SpaceGroupGivesTheMergingRuleAndCentring) {
  struct Case {
    const char* name;
    int itype, icentre;
  };
  const std::vector<Case> cases = {
      {"P 2 3", 1, 1},       {"F m -3 m", 1, 6},   {"P 4", 4, 1},       {"P 4/m m m", 4, 1},
      {"I 41", 4, 5},        {"P 2 2 2", 5, 1},    {"C 2 2 21", 5, 4},  {"P 63", 6, 1},
      {"P 3 2 1", 7, 1},     {"R 3:H", 7, 7},      {"R 3:R", 8, 1},     {"P 2 1 1", 9, 1},
      {"P 1 21 1", 10, 1},   {"C 1 2 1", 10, 4},   {"P 1 1 2", 11, 1},  {"P 1", 12, 1},
      {"P -1", 12, 1},       {"A 1 1 2", 11, 2},
  };
  for (const Case& c : cases) {
    // No case expects 0, so an output that the function leaves unset is noticed.
    int itype = 0, icentre = 0;
    EXPECT_TRUE(merging_rule_of_space_group(c.name, itype, icentre)) << c.name;
    EXPECT_EQ(itype, c.itype) << c.name;
    EXPECT_EQ(icentre, c.icentre) << c.name;
  }
  int itype = 0, icentre = 0;
  // A name that is no space group gives false, and the caller has to handle it, as no rule can be
  // taken from it.
  EXPECT_FALSE(merging_rule_of_space_group("Q 7", itype, icentre));
}

TEST(MtzInputTest, FilesItCannotUseAreRefusedWithTheReason) {
  TempDir dir;
  const std::vector<std::pair<std::string, char>> laue = {{"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}};
  const std::vector<std::vector<float>> rows = {{1, 2, 3, 10, 1, 1.1f}};
  MtzFixture no_wavelength = fixture_with({{"I", 'J'}, {"SIGI", 'Q'}}, {{1, 2, 3, 10, 1}});
  MtzFixture scaled_column = fixture_with({{"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"SCALEUSED", 'R'}},
                                          {{1, 2, 3, 10, 1, 1.1f, 2}});
  // These columns and rows are the same as in the plain Laue file that is written further down, so
  // the refusal comes from the history line alone.
  MtzFixture scaled_history = fixture_with(laue, rows);
  scaled_history.history = {"From AIMLESS, version 0.7.4, run on  1/ 1/2026"};
  struct Case {
    MtzFixture fx;
    std::string error;
  };
  const std::vector<Case> cases = {
      {no_wavelength, "has no wavelength column (LAMBDA, Wavelength, wavelength or WAVEL): it is not Laue data"},
      {scaled_column, "is a scaled file (its intensities are already on one scale): give the unscaled, unmerged file"},
      {scaled_history, "is a scaled file (its intensities are already on one scale): give the unscaled, unmerged file"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_fixture(c.fx).error, c.error);

  const MtzReadSettings settings;
  EXPECT_EQ(read_mtz_bytes("Orvex Intensities File Version 1, Option 1\n", settings).error, "is not an MTZ file");
  EXPECT_EQ(read_mtz_file("absent.mtz", settings).error, "cannot be opened");
  test::write_mtz_fixture(kFile, fixture_with(laue, rows));
  const std::string bytes = test::read_file(kFile);
  // An MTZ file keeps the position of its header at the start and the header itself after the
  // reflections. The first 100 bytes therefore still hold the position, but it now points past
  // their end.
  EXPECT_EQ(read_mtz_bytes(bytes.substr(0, 100), settings).error,
            "is not a readable MTZ file (header position outside the file)");
}

// The header's NCOL record declares the images; a count the memory cannot hold is refused before
// anything is allocated for it.
TEST(MtzInputTest, MoreImagesThanMemoryAllowsAreRefused) {
  TempDir dir;
  MtzFixture fx = fixture_with({{"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"BATCH", 'B'}},
                               {{1, 2, 3, 10, 1, 1.1f, 1}, {1, 2, 4, 10, 1, 1.1f, 2}});
  fx.batches = {1, 2};
  test::write_mtz_fixture(kFile, fx);
  MtzReadSettings settings;
  // The same file is read under both limits, so the memory allowed is the one thing that separates
  // the refusal from the success.
  settings.max_bytes = 1000.0;
  EXPECT_EQ(read_mtz_file(kFile, settings).error, "declares 2 images, more than the memory available allows");
  settings.max_bytes = 1e9;
  EXPECT_EQ(read_mtz_file(kFile, settings).error, "");
}

// ---- The run's side: the store filled from the rows.

class MtzRunTest : public StoreTest {
 protected:
  // Runs the two input steps in the order they depend on each other. The parameter step works from
  // the file names in G.FLAGS, and what it leaves in G.opt is then passed to the data step, which
  // fills the spot store and sets ndata_.
  void read_input(const std::vector<std::string>& files) {
    G.FLAGS.mtz.files = files;
    READ_PARAM_FILES(RUN_MODE_MTZ);
    READ_DATA_FILES(ndata_, G.opt.WAV_LO, G.opt.CELL_MULT, RUN_MODE_MTZ);
  }
  // Number of spots kept by the last read_input. The store's spot arrays are numbered from 1 to
  // this value, so index 0 is not a spot.
  int ndata_ = 0;
};

// Without positions and orders: the spots sit at the image centre, the efficiency is off, every
// spot counts one order, two-theta comes from the cell (d(100) = 10 A at 1 A: 2 asin(0.05)), the
// esds are read as they stand and an esd of 0 is an integration failure.
TEST_F(MtzRunTest, AFileWithoutPositionsAndOrdersSwitchesOffWhatNeedsThem) {
  TempDir dir;
  MtzFixture fx = fixture_with({{"BATCH", 'B'}, {"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}},
                               {{1, 0, 0, 3, 100, 7, 1.0f}, {0, 2, 0, 3, 50, 0, 1.2f}, {0, 0, 1, 4, 80, 9, 1.4f}});
  test::write_mtz_fixture("run_a.mtz", fx);
  read_input({"run_a.mtz"});
  // The second row has sigma 0 and is rejected, which leaves two of the three rows. Image 3 keeps
  // its other row, so both images still count as files.
  ASSERT_EQ(ndata_, 2);
  EXPECT_FALSE(G.opt.LEFF_CORR);
  EXPECT_EQ(G.opt.ITYPE, 5);
  EXPECT_EQ(G.ICENTRE, 1);
  EXPECT_EQ(G.FLAGS.space_group, "P 2 2 2");
  EXPECT_EQ(G.BASE_NAME, "run_a_");
  EXPECT_EQ(G.NFILES, 2);
  EXPECT_EQ(G.FILE_NUMBER[1], 3);
  EXPECT_EQ(G.FILE_NUMBER[2], 4);
  // The limits equal the shortest and longest wavelength of the file. They have to be the decimal
  // values, not the widened floats, to pass this comparison.
  EXPECT_DOUBLE_EQ(G.opt.WAV_LO, 1.0);
  EXPECT_DOUBLE_EQ(G.opt.WAV_HI, 1.4);
  EXPECT_NEAR(G.TTH[1], 2.0 * std::asin(0.05) * 180.0 / M_PI, 1e-12);
  EXPECT_DOUBLE_EQ(G.DCOUNTS[1], 7.0);
  EXPECT_DOUBLE_EQ(G.DCOUNTS[2], 9.0);
  for (int i = 1; i <= ndata_; ++i) {
    EXPECT_EQ(G.IMULT[static_cast<std::size_t>(i)], 1);
    EXPECT_EQ(G.XY[static_cast<std::size_t>(i)], (Xy{0.5 * G.NUMX, 0.5 * G.NUMY}));
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("WARNING: No spot positions in run_a.mtz: the detector efficiency (fixed and refined) and the "
                     "X/Y limits are off"),
            std::string::npos);
  EXPECT_NE(log.find("WARNING: No harmonic orders in run_a.mtz: every spot counts as one order"), std::string::npos);
  EXPECT_NE(log.find("      1 rejected due to integration failure"), std::string::npos);
}

// The run refuses a file it cannot use before the log is kept: nothing is written.
TEST_F(MtzRunTest, ARefusedFileStopsTheRunAndWritesNothing) {
  TempDir dir;
  test::write_file("not.mtz", "MTZ but not really\n");
  G.FLAGS.mtz.files = {"not.mtz"};
  // Only the first input step is run, because the stop has to come from there and not from reading
  // the spots.
  EXPECT_STOP(READ_PARAM_FILES(RUN_MODE_MTZ), "ERROR: Unable to use the MTZ input");
  EXPECT_NE(screen_text().find("ERROR: MTZ file not.mtz is not an MTZ file"), std::string::npos) << screen_text();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "velno.lis"));
}

// Without detector limits the positions give the image size, unless they are no positions.
TEST_F(MtzRunTest, PositionsBeyondAnyDetectorWithoutLimitsAreRefused) {
  TempDir dir;
  const std::vector<std::pair<std::string, char>> columns = {
      {"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"XDET", 'R'}, {"YDET", 'R'}};
  test::write_mtz_fixture("fine.mtz", fixture_with(columns, {{1, 0, 0, 100, 7, 1.0f, 1999.2f, 1500}}));
  read_input({"fine.mtz"});
  // A largest x of 1999.2 needs 2000 pixels, while a whole y of 1500 stays 1500.
  EXPECT_EQ(G.NUMX, 2000);
  EXPECT_EQ(G.NUMY, 1500);
  // The second file must be judged without the image size found for the first.
  reset_store();
  // 6e34 is still a finite float, so looking for infinity would not catch it, yet it is far beyond
  // what an integer image size can hold.
  test::write_mtz_fixture("far.mtz", fixture_with(columns, {{1, 0, 0, 100, 7, 1.0f, 6e34f, 1500}}));
  G.FLAGS.mtz.files = {"far.mtz"};
  EXPECT_STOP(READ_PARAM_FILES(RUN_MODE_MTZ), "ERROR: Unable to use the MTZ input");
  EXPECT_NE(log_text().find("ERROR: MTZ file far.mtz has positions up to  6.00E+34 pixels and no detector limits"),
            std::string::npos)
      << log_text();
}

// The batch headers give the image size and, where their cells differ, their mean with a warning.
TEST_F(MtzRunTest, BatchHeadersGiveTheImageSizeAndTheMeanCell) {
  TempDir dir;
  MtzFixture fx = fixture_with({{"BATCH", 'B'}, {"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"XDET", 'R'}, {"YDET", 'R'}},
                               {{1, 0, 0, 1, 100, 7, 1.0f, 10, 20}, {0, 2, 0, 2, 50, 3, 1.2f, 30, 40}});
  fx.batches = {1, 2};
  fx.batch_cells = {{9.9, 11.0, 12.0, 90, 90, 90}, {10.1, 11.0, 12.0, 90, 90, 90}};
  fx.numx = 3000;
  fx.numy = 2500;
  test::write_mtz_fixture("cells.mtz", fx);
  read_input({"cells.mtz"});
  // The positions reach only 30 and 40, so this size can come only from the batch headers.
  EXPECT_EQ(G.NUMX, 3000);
  EXPECT_EQ(G.NUMY, 2500);
  // The mean of 9.9 and 10.1 is 10.0. Each cell lies 0.1 from it, which gives the rms spread of
  // 1.00 % in the warning. Batch headers hold single-precision numbers, hence the tolerance.
  EXPECT_NEAR(G.CELL[1], 10.0, 1e-5);
  EXPECT_NE(log_text().find("WARNING: The cells of the batch headers of cells.mtz spread by  1.00 % (rms)"),
            std::string::npos);
  // With positions in the file the efficiency correction stays on, unlike in the test without
  // them.
  EXPECT_TRUE(G.opt.LEFF_CORR);
}

// A file written by another program (cctbx's iotbx.mtz) reads to the same rows as the same data
// written through gemmi: P 21 21 21 with the rows moved by records in cctbx's own order.
TEST(MtzInputTest, AFileWrittenByAnotherProgramReadsToTheSameRows) {
  TempDir dir;
  // The script moves each own index by operator k, counted from 0, and negates every second one as
  // a Friedel mate. M/ISYM is then 2k + 1, or 2k + 2 for a mate: the second reflection has k = 1
  // and is a mate, so it gets 4.
  const char* script = R"PY(
import sys
import iotbx.mtz
from cctbx import crystal
from cctbx.array_family import flex
sym = crystal.symmetry(unit_cell=(10, 11, 12, 90, 90, 90), space_group_symbol="P 21 21 21")
m = iotbx.mtz.object()
m.set_title("written by iotbx")
m.set_space_group_info(sym.space_group_info())
d = m.add_crystal("c", "p", sym.unit_cell()).add_dataset("d", 1.0)
own = [(1, 2, 3), (2, -3, 4), (-3, 1, -2), (4, 0, 1)]
rows = {"H": [], "K": [], "L": [], "M/ISYM": [], "BATCH": [], "I": [], "SIGI": [], "Wavelength": [], "X": [], "Y": []}
ops = list(sym.space_group().smx())
for n, hkl in enumerate(own):
    k = n % len(ops)
    r = ops[k].r().as_double()
    stored = [int(round(sum(hkl[i] * r[3 * i + j] for i in range(3)))) for j in range(3)]
    friedel = n % 2 == 1
    if friedel:
        stored = [-v for v in stored]
    for label, v in zip("HKL", stored):
        rows[label].append(v)
    rows["M/ISYM"].append(2 * k + (2 if friedel else 1))
    rows["BATCH"].append(n + 1)
    rows["I"].append(100.0 + n)
    rows["SIGI"].append(5.0 + n)
    rows["Wavelength"].append(1.0 + 0.1 * n)
    rows["X"].append(10.5 * n)
    rows["Y"].append(20.25 * n)
types = {"H": "H", "K": "H", "L": "H", "M/ISYM": "Y", "BATCH": "B", "I": "J", "SIGI": "Q"}
cols = [(label, d.add_column(label, types.get(label, "R"))) for label in rows]
m.adjust_column_array_sizes(len(own))
m.set_n_reflections(len(own))
for label, c in cols:
    c.set_values(values=flex.float(rows[label]))
m.write(sys.argv[1])
)PY";
  test::write_file("write.py", script);
  const std::string command = std::string(test::SYSTEM_PYTHON) + " write.py other.mtz > python.out 2>&1";
  // Any failure of the script, such as a missing cctbx, skips the test and shows the script's
  // output as the reason.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "iotbx.mtz is not available: " << test::read_file("python.out");
  const MtzContents other = read_mtz_file("other.mtz", {});
  ASSERT_EQ(other.error, "");
  // The own indices are written as they are, without M/ISYM, so there is no move to undo on this
  // side. The values follow the script's formulas: for n = 2 the intensity is 102, sigma 7, the
  // wavelength 1.2, x 21 and y 40.5.
  MtzFixture fx = fixture_with({{"BATCH", 'B'}, {"I", 'J'}, {"SIGI", 'Q'}, {"Wavelength", 'R'}, {"X", 'R'}, {"Y", 'R'}},
                               {{1, 2, 3, 1, 100, 5, 1.0f, 0, 0},
                                {2, -3, 4, 2, 101, 6, 1.1f, 10.5f, 20.25f},
                                {-3, 1, -2, 3, 102, 7, 1.2f, 21, 40.5f},
                                {4, 0, 1, 4, 103, 8, 1.3f, 31.5f, 60.75f}});
  fx.space_group = "P 21 21 21";
  const MtzContents own = read_fixture(fx);
  ASSERT_EQ(own.error, "");
  // The loop below takes its length from own and indexes both lists, so a difference in length has
  // to end the test here.
  ASSERT_EQ(other.rows.size(), own.rows.size());
  EXPECT_EQ(other.space_group, "P 21 21 21");
  for (std::size_t i = 0; i < own.rows.size(); ++i) {
    const MtzRow& a = other.rows[i];
    const MtzRow& b = own.rows[i];
    EXPECT_EQ(a.hkl, b.hkl) << "row " << i;
    EXPECT_EQ(a.batch, b.batch);
    // Exact equality is meant: both files store the same single-precision numbers, and the same
    // reader turns them into rows.
    EXPECT_EQ(a.wav, b.wav);
    EXPECT_EQ(a.intensity, b.intensity);
    EXPECT_EQ(a.sigma, b.sigma);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.tth, b.tth);
  }
}

}  // namespace
}  // namespace velno
