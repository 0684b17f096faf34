// Simulated data sets written by velno_simulate and read back by velno's own reader.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "src/model/calc_counts.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::SimSpot;
using test::SimTruth;

constexpr double kPi = 3.14159265358979323846;

// Takes args by value because it is changed here: "--dir" and the directory go in front, so the
// caller's own options keep their order behind them. The exit status is left to the caller, which
// lets the command line tests use it for runs that must fail.
test::ProcessResult simulate(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--dir", dir.string()});
  return test::run_process(test::simulate_binary(), args, dir);
}

// For runs that must succeed. A wrong exit status is recorded with EXPECT, since the fatal ASSERT
// macros work only in functions returning void, so the truth file is still read after a failed run
// and the test goes on.
SimTruth simulate_ok(const fs::path& dir, const std::vector<std::string>& args) {
  const test::ProcessResult result = simulate(dir, args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return test::read_truth(dir / "velno_truth.txt");
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Reads the data set of the working directory as the program does in suite mode.
int read_back() {
  // The order matters. The store is emptied first, the defaults go in next, and the suite file
  // then overrides them. WAV_LO and CELL_MULT are taken from G.opt after that, so the data are
  // read with the options of this data set.
  reset_store();
  SET_DEFAULT_OPTIONS();
  READ_PARAM_FILES(RUN_MODE_SUITE);
  int ndata = 0;
  READ_DATA_FILES(ndata, G.opt.WAV_LO, G.opt.CELL_MULT, RUN_MODE_SUITE);
  return ndata;
}

// Turns a file number into its position in the store, which counts from 1. An unknown number gives
// 0, a value outside the searched range 1 to NFILES. Numbers need not start at 1: with "--first 7"
// the position and the number differ.
int file_index(int file_number) {
  for (int i = 1; i <= G.NFILES; ++i) {
    if (G.FILE_NUMBER[i] == file_number) return i;
  }
  return 0;
}

// Keeps the spots in the order of the truth file. The tests rely on this when they compare stored
// spot i with element i - 1 of the accepted list.
std::vector<SimSpot> with_status(const SimTruth& truth, const std::string& status) {
  std::vector<SimSpot> out;
  for (const SimSpot& s : truth.spots) {
    if (s.status == status) out.push_back(s);
  }
  return out;
}

// ---- Read back: counters and every stored field.

struct ReadCase {
  const char* name;
  std::vector<std::string> args;
  // The value that G.IDATA_MODE must have after reading; it also selects which per-twin or
  // satellite messages are looked for in the log.
  int mode;
  // The factor expected between a written and a stored wavelength. It has to agree with any
  // CELL_MULT given in args, as nothing derives one from the other.
  double cell_mult;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// StoreTest is the fixture and WithParamInterface adds GetParam, which is how a fixture that is
// not itself parameterized is used with TEST_P.
class SimulatedReadBack : public test::StoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SimulatedReadBack, ReaderReportsAndStoresExactlyWhatWasSimulated) {
  const ReadCase& c = GetParam();
  test::TempDir dir;
  const SimTruth truth = simulate_ok(dir.path(), c.args);
  const int ndata = read_back();
  const std::string log = log_text();

  // Every refusal path is exercised and the statuses add up to the lines written.
  const int lines = truth.count("lines");
  // The five statuses must not overlap or leave a line out. This stops the test at once, because
  // the log checks below use the same counts.
  ASSERT_EQ(truth.count("accepted") + truth.count("rejected_list") + truth.count("integration_failure") +
                truth.count("mult_above_2") + truth.count("mult2_outside"),
            lines);
  // Rejections and multiplicities above 2 are asked for in the arguments of each case. Integration
  // failures are not: they come from the simulator's default fraction, so a default of zero would
  // make this loop fail.
  for (const char* status : {"rejected_list", "integration_failure", "mult_above_2", "mult2_outside"}) {
    EXPECT_GT(truth.count(status), 0) << status;
  }
  EXPECT_TRUE(contains(log, fmt_i(lines, 7) + " reflections read from data files"));
  EXPECT_TRUE(contains(log, fmt_i(truth.count("rejected_list"), 7) + " rejected as entries in \"velno_rej.dat\""));
  EXPECT_TRUE(contains(log, fmt_i(truth.count("integration_failure"), 7) + " rejected due to integration failure"));
  EXPECT_TRUE(contains(log, fmt_i(truth.count("mult_above_2"), 7) + " rejected due to multiplicity > 2"));
  EXPECT_TRUE(contains(log, fmt_i(truth.count("mult2_outside"), 7) + " rejected due to multiplicity = 2"));

  EXPECT_EQ(G.IDATA_MODE, c.mode);
  EXPECT_EQ(G.NFILES, static_cast<int>(truth.param("NFILES")));
  const std::vector<SimSpot> accepted = with_status(truth, "accepted");
  // Fatal, because the loop below indexes the accepted list by the stored spot number and would
  // run past its end if the reader kept more spots than the truth lists.
  ASSERT_EQ(ndata, static_cast<int>(accepted.size()));
  std::map<int, int> by_itwin;
  // Store arrays are used from 1 and the vector from 0, hence i - 1. Pairing by position also
  // demands that the reader keeps the spots in the order in which they were written.
  for (int i = 1; i <= ndata; ++i) {
    const SimSpot& s = accepted[static_cast<std::size_t>(i - 1)];
    SCOPED_TRACE("spot " + std::to_string(i));
    ASSERT_EQ(G.HKL[i], s.hkl);
    // In normal mode the stored twin number must be 0 whatever the truth file says; in the other
    // modes it must come through unchanged.
    ASSERT_EQ(G.ITWIN[i], c.mode == DATA_MODE_NORMAL ? 0 : s.itwin);
    ASSERT_EQ(G.IFILE[i], file_index(s.file_number));
    // The wavelength is scaled by CELL_MULT on reading. In the twinned case a written 1.500 must
    // be stored as 1.500 * 1.01 = 1.515.
    ASSERT_DOUBLE_EQ(G.WAV[i], s.wav * c.cell_mult);
    ASSERT_EQ(G.COUNTS[i], s.counts);
    // A negative esd counts as zero and 1 is then added, so a stored value is at least 1: an esd
    // of 12.5 gives 13.5, and -3 gives 1.
    ASSERT_EQ(G.DCOUNTS[i], std::max(s.esd, 0.0) + 1.0);
    ASSERT_DOUBLE_EQ(G.TTH[i], s.tth);
    ASSERT_DOUBLE_EQ(G.XY[i][0], s.x);
    ASSERT_DOUBLE_EQ(G.XY[i][1], s.y);
    // Counted from the truth, not from the store, so that the totals checked in the log below are
    // independent of the reader.
    ++by_itwin[s.itwin];
  }
  // Twin number 12 marks a spot in which both twins overlap. At least one must occur, or the
  // overlap message would be tested only with a zero.
  if (c.mode == DATA_MODE_TWINNED) {
    EXPECT_GT(by_itwin[12], 0);
    EXPECT_TRUE(contains(log, fmt_i(by_itwin[1], 7) + " distinct reflections for Twin 1"));
    EXPECT_TRUE(contains(log, fmt_i(by_itwin[2], 7) + " distinct reflections for Twin 2"));
    EXPECT_TRUE(contains(log, fmt_i(by_itwin[12], 7) + " overlapped reflections for Twins 1 & 2"));
  }
  if (c.mode == DATA_MODE_MODULATED) {
    EXPECT_TRUE(contains(log, fmt_i(by_itwin[1], 7) + " main reflections"));
    // Numbers 2 and 3 are the two satellites of a main reflection, and the log gives one total for
    // both.
    EXPECT_TRUE(contains(log, fmt_i(by_itwin[2] + by_itwin[3], 7) + " satellite reflections"));
  }
}

// The cases also vary how the images are numbered and named: the twinned one uses plain numbers,
// and the modulated one lists its numbers, starts at 7 and writes under another base name. The
// last argument makes each case name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, SimulatedReadBack,
                         ::testing::Values(ReadCase{"normal",
                                                    {"--seed", "11", "--images", "6", "--spots", "400", "--rejects",
                                                     "25", "--mult3-fraction", "0.01"},
                                                    DATA_MODE_NORMAL,
                                                    1.0},
                                           ReadCase{"twinned",
                                                    {"--seed", "12", "--mode", "twinned", "--images", "5", "--spots",
                                                     "600", "--rejects", "20", "--mult3-fraction", "0.01",
                                                     "--plain-numbers", "--opt", "CELL_MULT=1.01"},
                                                    DATA_MODE_TWINNED,
                                                    1.01},
                                           ReadCase{"modulated",
                                                    {"--seed", "13", "--mode", "modulated", "--images", "5", "--spots",
                                                     "500", "--rejects", "15", "--mult3-fraction", "0.01",
                                                     "--listed-numbers", "--first", "7", "--base", "Data/run_"},
                                                    DATA_MODE_MODULATED,
                                                    1.0}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

class SimulatedSuiteFile : public test::StoreTest {};

TEST_F(SimulatedSuiteFile, CarriesTheTruthCellAndTheRequestedOptions) {
  test::TempDir dir;
  // Each option has an "--opt" of its own. Joining two with a comma, as in
  // "LEXTI_CORR=T,IEXTI_OPT=2", is refused, as the command line test shows.
  const SimTruth truth = simulate_ok(
      dir.path(), {"--seed",    "4",          "--images",   "2",     "--spots", "50",         "--class", "10",
                   "--friedel", "0",          "--centring", "C",     "--opt",   "SEQ_FRAC=0", "--opt",   "LEXTI_CORR=T",
                   "--opt",     "IWAV_OPT=1", "--opt",      "NWAV=7"});
  reset_store();
  SET_DEFAULT_OPTIONS();
  // A copy taken before the suite file is read. The store is then reset and filled again, so that
  // the comparisons below set the pure defaults against the defaults plus the file.
  const Options defaults = G.opt;
  reset_store();
  SET_DEFAULT_OPTIONS();
  READ_PARAM_FILES(RUN_MODE_SUITE);
  EXPECT_EQ(G.opt.SEQ_FRAC, 0.0);
  EXPECT_TRUE(G.opt.LEXTI_CORR);
  EXPECT_EQ(G.opt.IWAV_OPT, 1);
  EXPECT_EQ(G.opt.NWAV, 7);
  EXPECT_EQ(G.opt.ITYPE, 10);
  EXPECT_EQ(G.opt.IFRIEDEL, 0);
  EXPECT_EQ(G.opt.ITYPE_ORIG, 10);
  // Code 4 stands for C centring, the "--centring C" given above; lattice_allows uses the same
  // codes.
  EXPECT_EQ(G.ICENTRE, 4);
  for (int i = 1; i <= 6; ++i) EXPECT_DOUBLE_EQ(G.CELL[i], truth.param("CELL", i));
  // Everything not asked for keeps the program default.
  EXPECT_EQ(G.opt.LFILE_CORR, defaults.LFILE_CORR);
  EXPECT_EQ(G.opt.LABS_CORR, defaults.LABS_CORR);
  EXPECT_EQ(G.opt.WAV_LO, defaults.WAV_LO);
  EXPECT_EQ(G.opt.WAV_HI, defaults.WAV_HI);
  EXPECT_EQ(G.opt.X_HI, defaults.X_HI);
  EXPECT_EQ(G.opt.EFF_WIDTH, defaults.EFF_WIDTH);
  EXPECT_EQ(G.opt.EXTI_CORR_MAX, defaults.EXTI_CORR_MAX);
  EXPECT_EQ(G.opt.HARM_CUTOFF_MULT, defaults.HARM_CUTOFF_MULT);
  EXPECT_EQ(truth.param("NWAV"), 7);
  EXPECT_EQ(G.NFILES, 2);
}

// ---- Determinism.

std::map<std::string, std::string> directory_contents(const fs::path& dir) {
  // Keyed by the path relative to dir, so that data sets in different directories compare equal
  // when their file names and contents agree.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = test::read_file(entry.path());
  }
  return files;
}

TEST(SimulatedDataSet, SameSeedGivesIdenticalFilesAndAnotherSeedDiffers) {
  test::TempDir first;
  fs::create_directories(first.path() / "a");
  fs::create_directories(first.path() / "b");
  fs::create_directories(first.path() / "c");
  const std::vector<std::string> args = {"--mode", "twinned", "--images", "4", "--spots", "300", "--rejects", "10"};
  // Works on a copy of args, so the three runs differ in nothing but the seed.
  auto with_seed = [&](const char* seed) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--seed", seed});
    return a;
  };
  simulate_ok(first.path() / "a", with_seed("21"));
  simulate_ok(first.path() / "b", with_seed("21"));
  simulate_ok(first.path() / "c", with_seed("22"));
  const auto a = directory_contents(first.path() / "a");
  const auto b = directory_contents(first.path() / "b");
  const auto c = directory_contents(first.path() / "c");
  EXPECT_EQ(a.size(), 8u);  // suite file, calibration, 4 images, reject list, truth
  // Map equality covers both the names and the full contents. Using EXPECT_TRUE keeps a failure
  // from printing whole files.
  EXPECT_TRUE(a == b);
  // For the other seed it is enough that the first image differs. If either run lacks that file,
  // at() throws and the test fails.
  EXPECT_NE(a.at("sim_001.int"), c.at("sim_001.int"));
}

// ---- Physical consistency of the truth.

// 1/d^2 = h^T G* h with G* the inverse of the direct metric tensor.
double inverse_d_squared(const std::array<double, 7>& cell, const std::array<double, 3>& h) {
  // Elements 1 to 6 hold a, b, c and the three angles in degrees; element 0 is unused, in line
  // with the numbering of the store and the truth file.
  const double a = cell[1], b = cell[2], c = cell[3];
  const double ca = std::cos(cell[4] * kPi / 180), cb = std::cos(cell[5] * kPi / 180),
               cg = std::cos(cell[6] * kPi / 180);
  const double g[3][3] = {
      {a * a, a * b * cg, a * c * cb}, {a * b * cg, b * b, b * c * ca}, {a * c * cb, b * c * ca, c * c}};
  const double det = g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) -
                     g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
                     g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]);
  double inv[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The cyclic indices give each cofactor its sign without a separate (-1)^(i+j). For i = 0, j
      // = 1 they are r1 = 2, r2 = 0, c1 = 1, c2 = 2, giving g21 * g02 - g22 * g01, which is
      // already the negated minor. Rows follow j and columns follow i, which is the transpose that
      // an inverse needs.
      const int r1 = (j + 1) % 3, r2 = (j + 2) % 3, c1 = (i + 1) % 3, c2 = (i + 2) % 3;
      inv[i][j] = (g[r1][c1] * g[r2][c2] - g[r1][c2] * g[r2][c1]) / det;
    }
  }
  // For a cubic cell of edge 10 and h = (1, 0, 0) only inv[0][0] = 0.01 contributes, so the result
  // is 0.01 and d is 10.
  double sum = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) sum += h[i] * inv[i][j] * h[j];
  }
  return sum;
}

// Says whether the centring lets a reflection be present. A code without a case of its own sets no
// condition.
bool lattice_allows(int icentre, const Hkl& hkl) {
  auto even = [](int v) { return v % 2 == 0; };
  const int h = hkl[0], k = hkl[1], l = hkl[2];
  switch (icentre) {
    case 2: return even(k + l);
    case 3: return even(h + l);
    case 4: return even(h + k);
    case 5: return even(h + k + l);
    // Two conditions are enough: if h + k and k + l are both even, h + l is even as well, so the
    // indices are all even or all odd.
    case 6: return even(h + k) && even(k + l);
    // A remainder in C++ can be negative, so 3 is added to bring it into 0 to 2. For 1 0 1 the sum
    // is 0 and the reflection is allowed; for 1 0 0 it is -1, which becomes 2, and the reflection
    // is absent.
    case 7: return ((-h + k + l) % 3 + 3) % 3 == 0;
    default: return true;
  }
}

// A named set of simulator arguments, shared by the physics test and the model test further down.
struct PhysicsCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const PhysicsCase& c, std::ostream* os) { *os << c.name; }

class SimulatedPhysics : public test::StoreTest, public ::testing::WithParamInterface<PhysicsCase> {};

TEST_P(SimulatedPhysics, BraggGeometryAbsencesAndSharedIntensitiesHold) {
  test::TempDir dir;
  const SimTruth truth = simulate_ok(dir.path(), GetParam().args);
  // Every check below sits in a loop over the spots, so a nearly empty data set would pass without
  // testing much.
  ASSERT_GT(truth.spots.size(), 100u);
  std::array<double, 7> cell{};
  for (int i = 1; i <= 6; ++i) cell[static_cast<std::size_t>(i)] = truth.param("CELL", i);
  const int mode = static_cast<int>(truth.param("DATA_MODE"));
  const int icentre = static_cast<int>(truth.param("ICENTRE"));
  const double radius = truth.param("DETECTOR_RADIUS");
  const double numx = truth.param("NUMX"), numy = truth.param("NUMY");
  // CALC_EQUIV_HKL is given only the indices, so the symmetry class and the Friedel setting of the
  // truth have to be in the store before the loop calls it.
  G.opt.ITYPE = static_cast<int>(truth.param("ITYPE"));
  G.opt.IFRIEDEL = static_cast<int>(truth.param("IFRIEDEL"));

  std::map<std::pair<Hkl, int>, double> intensity_of;
  std::map<std::pair<Hkl, int>, std::set<std::pair<int, double>>> seen_on;  // (file, wav)
  for (const SimSpot& s : truth.spots) {
    SCOPED_TRACE(std::to_string(s.file_number) + ": " + std::to_string(s.hkl[0]) + " " + std::to_string(s.hkl[1]) +
                 " " + std::to_string(s.hkl[2]) + " itwin " + std::to_string(s.itwin));
    // The satellite order is +1 for number 2 and -1 for number 3. The mode has to be checked
    // first, because in a twinned data set number 2 means the second twin, whose order is 0.
    const int order = mode == DATA_MODE_MODULATED ? (s.itwin == 2 ? 1 : (s.itwin == 3 ? -1 : 0)) : 0;
    // A satellite lies at its main reflection plus or minus the modulation vector. With q = (0.2,
    // 0, 0.35), the reflection 1 2 3 with number 3 is at (0.8, 2, 2.65).
    const std::array<double, 3> h = {s.hkl[0] + order * truth.param("MOD_Q", 1),
                                     s.hkl[1] + order * truth.param("MOD_Q", 2),
                                     s.hkl[2] + order * truth.param("MOD_Q", 3)};
    const double d = 1.0 / std::sqrt(inverse_d_squared(cell, h));
    const double theta = s.tth / 2 * kPi / 180;
    // Bragg's law within the rounding of the written wavelength (3 decimals) and two-theta (2 decimals).
    const double tolerance = 0.0005 + 2 * d * std::cos(theta) * (0.005 / 2 * kPi / 180) + 1e-9;
    ASSERT_NEAR(2 * d * std::sin(theta), s.wav, tolerance);
    ASSERT_GT(d, truth.param("DMIN"));
    ASSERT_GE(s.wav, truth.param("BAND_LO") - 0.0005);
    ASSERT_LE(s.wav, truth.param("BAND_HI") + 0.0005);
    // Satellites are left out: the centring rule is tested on the main reflections alone.
    if (order == 0) {
      ASSERT_TRUE(lattice_allows(icentre, s.hkl));
    }
    // On the cylinder: cos(2theta) = cos(azimuth) * cos(elevation).
    const double azimuth = (s.x - numx / 2) / radius;
    const double elevation = std::atan((s.y - numy / 2) / radius);
    ASSERT_NEAR(std::cos(azimuth) * std::cos(elevation), std::cos(s.tth * kPi / 180), 4e-4);
    ASSERT_GE(s.x, 0.0);
    ASSERT_LE(s.x, numx);
    ASSERT_GE(s.y, 0.0);
    ASSERT_LE(s.y, numy);
    ASSERT_GT(s.factor, 0.0);

    // The order is part of the key because a satellite has the indices of its main reflection but
    // its own intensity. The twin number is not, so spots of either twin with equivalent indices
    // must share one intensity.
    const auto key = std::make_pair(CALC_EQUIV_HKL(s.hkl), order);
    const auto known = intensity_of.find(key);
    if (known == intensity_of.end()) {
      intensity_of[key] = s.true_intensity;
    } else {
      // Exact equality is meant: equivalent spots carry the same true intensity, with no allowance
      // for rounding.
      ASSERT_EQ(known->second, s.true_intensity);
    }
    seen_on[key].insert({s.file_number, s.wav});
  }
  // Equivalents are measured on different images at different wavelengths.
  int spread = 0;
  for (const auto& [key, where] : seen_on) {
    std::set<int> files;
    std::set<double> wavs;
    for (const auto& [file, wav] : where) {
      files.insert(file);
      wavs.insert(wav);
    }
    // Both conditions are needed, since two images could still record a reflection at the same
    // wavelength.
    if (files.size() >= 2 && wavs.size() >= 2) ++spread;
  }
  // The division is between integers: with 103 unique reflections the limit is 25, so at least 26
  // must be spread.
  EXPECT_GT(spread, static_cast<int>(seen_on.size()) / 4);
}

// Where a case names its own cell, the cell obeys the symmetry class, for example a = b with an
// angle of 120 degrees for class 7. The simulator stops with an error for a cell that does not fit
// its class.
INSTANTIATE_TEST_SUITE_P(
    Crystals, SimulatedPhysics,
    ::testing::Values(PhysicsCase{"orthorhombic", {"--seed", "31", "--images", "8", "--spots", "500"}},
                      PhysicsCase{"monoclinic_c_centred",
                                  {"--seed", "32", "--images", "8", "--spots", "500", "--class", "10", "--friedel", "0",
                                   "--centring", "C"}},
                      PhysicsCase{"trigonal_r_centred",
                                  {"--seed", "33", "--images", "8", "--spots", "500", "--class", "7", "--centring", "R",
                                   "--cell", "9.6,9.6,21.3,90,90,120"}},
                      PhysicsCase{"cubic_f_centred",
                                  {"--seed", "34", "--images", "8", "--class", "1", "--centring", "F", "--cell",
                                   "11.1,11.1,11.1,90,90,90"}},
                      PhysicsCase{"triclinic", {"--seed", "35", "--images", "8", "--spots", "500", "--class", "12"}},
                      PhysicsCase{"twinned", {"--seed", "36", "--images", "6", "--spots", "500", "--mode", "twinned"}},
                      PhysicsCase{"modulated",
                                  {"--seed", "37", "--images", "6", "--spots", "500", "--mode", "modulated", "--q",
                                   "0.2,0,0.35"}}),
    [](const ::testing::TestParamInfo<PhysicsCase>& info) { return std::string(info.param.name); });

TEST(SimulatedDataSet, NoiseFreeCountsAreTheTrueIntensityTimesTheFactorPlusHarmonics) {
  test::TempDir dir;
  const SimTruth truth = simulate_ok(
      dir.path(), {"--seed", "41", "--images", "5", "--spots", "600", "--noise", "off", "--fail-fraction", "0",
                   "--background", "100", "--ur-lin", "0.2", "--exti", "0.02", "--dip", "1.2,0.05,0.3"});
  int harmonic_spots = 0;
  for (const SimSpot& s : truth.spots) {
    // With the noise off the counts are fixed by the truth alone, so the rounded sum must match
    // exactly.
    ASSERT_EQ(s.counts, std::round(s.true_intensity * s.factor + s.extra_counts));
    // The square of the esd must lie between counts + 50 and counts + 150, around the background
    // of 100 asked for, with half a count of slack. For 10000 counts the esd may run from about
    // 99.75 to 101.25.
    ASSERT_GE(s.esd, std::sqrt(std::max(s.counts, 0.0) + 50) - 0.5);
    ASSERT_LE(s.esd, std::sqrt(std::max(s.counts, 0.0) + 150) + 0.5);
    // A spot of multiplicity 1 may have no extra counts beyond floating-point error, which is
    // scaled with the size of the counts. One of multiplicity 2 must have some, and the count of
    // such spots shows afterwards that this branch was reached.
    if (s.imult == 1) {
      ASSERT_NEAR(s.extra_counts, 0.0, 1e-9 * std::max(1.0, s.counts));
    } else if (s.imult == 2) {
      ASSERT_GT(s.extra_counts, 0.0);
      ++harmonic_spots;
    }
  }
  EXPECT_GT(harmonic_spots, 0);
  EXPECT_GT(truth.param("MAX_EXTI_CORRECTION"), 1.0);
  EXPECT_EQ(truth.count("integration_failure"), 0);
}

// ---- The truth agrees with velno's own model.

// Puts the true parameters of the truth file into the store, as a perfect refinement would.
void load_true_parameters(const SimTruth& truth) {
  // Scale, wavelength and efficiency corrections are switched on whatever the truth says, while
  // absorption and extinction follow the flags of the truth file.
  G.opt.LFILE_CORR = G.opt.LWAV_CORR = G.opt.LEFF_CORR = true;
  G.opt.IWAV_OPT = 1;
  // Must be set before the spline loop below, which runs up to it.
  G.opt.NWAV = static_cast<int>(truth.param("NWAV"));
  G.WAV_SPLINE_START = truth.param("WAV_SPLINE_START");
  G.WAV_SPLINE_STEP = truth.param("WAV_SPLINE_STEP");
  for (int j = 1; j <= G.opt.NWAV; ++j) G.WAV_SPLINE[j] = truth.param("WAV_SPLINE", j);
  G.opt.IEFF_OPT = static_cast<int>(truth.param("IEFF_OPT"));
  for (int i = 1; i <= G.opt.IEFF_OPT; ++i) G.EFF_COEF[i] = truth.param("EFF_COEF", i);
  G.opt.LABS_CORR = truth.param("LABS_CORR") != 0;
  G.opt.IABS_OPT = static_cast<int>(truth.param("IABS_OPT"));
  G.opt.UR0 = truth.param("UR0");
  G.opt.UR_LIN = truth.param("UR_LIN");
  G.opt.LEXTI_CORR = truth.param("LEXTI_CORR") != 0;
  G.opt.IEXTI_OPT = static_cast<int>(truth.param("IEXTI_OPT"));
  G.EXTI_PARAM = truth.param("EXTI_PARAM");
  G.TWIN_RATIO = truth.param("TWIN_RATIO");
  // Uses the number of files in the store, so the data set must have been read before this
  // function is called; with NFILES at 0 no scale would be set.
  for (int i = 1; i <= G.NFILES; ++i) G.FILE_SCALE[i] = truth.param("FILE_SCALE", i);
}

class SimulatedModel : public test::StoreTest, public ::testing::WithParamInterface<PhysicsCase> {};

TEST_P(SimulatedModel, VelnoModelWithTheTrueParametersGivesTheTrueFactors) {
  test::TempDir dir;
  const SimTruth truth = simulate_ok(dir.path(), GetParam().args);
  // Makes sure that extinction is strong enough to matter. With a correction close to 1 an error
  // in that part of the model could go unseen.
  EXPECT_GT(truth.param("MAX_EXTI_CORRECTION"), 1.05);
  // read_back empties the store, so the true parameters can go in only after it, and they follow
  // READ_WAV_FILE so that they are the last values set. The fixed factors are prepared once the
  // store is complete and before the first call of DERIV_COUNTS_SEQ.
  const int ndata = read_back();
  READ_WAV_FILE();
  load_true_parameters(truth);
  PREPARE_FIXED_SPOT_FACTORS(ndata);
  const std::vector<SimSpot> accepted = with_status(truth, "accepted");
  ASSERT_EQ(ndata, static_cast<int>(accepted.size()));
  for (int i = 1; i <= ndata; ++i) {
    const SimSpot& s = accepted[static_cast<std::size_t>(i - 1)];
    double icalc = 0, dcalc = 0;
    DERIV_COUNTS_SEQ(icalc, dcalc, s.true_intensity, i);
    // The tolerance is relative: for 40000 counts it is 4e-7. A calculated value that came out
    // negative would make the tolerance negative and fail as well. The derivative in dcalc is not
    // checked here.
    ASSERT_NEAR(icalc, s.true_intensity * s.factor, 1e-11 * icalc) << "spot " << i;
  }
}

// Between them the two cases use different absorption and extinction options. The twinned one
// gives "--ur0" together with "--ur-lin", because "--ur0" alone is refused.
INSTANTIATE_TEST_SUITE_P(
    TrueCorrections, SimulatedModel,
    ::testing::Values(PhysicsCase{"all_corrections", {"--seed",         "51",  "--images", "4",
                                                      "--spots",        "400", "--ur-lin", "0.3",
                                                      "--abs-opt",      "2",   "--exti",   "2",
                                                      "--exti-opt",     "4",   "--eff",    "0.05,-0.02,0.01",
                                                      "--scale-spread", "0.3", "--spline", "0.9,1.1,1.2,1.0,0.8"}},
                      PhysicsCase{"twinned", {"--seed",     "52",      "--images",     "4",   "--spots",  "600",
                                              "--mode",     "twinned", "--twin-ratio", "0.4", "--ur-lin", "0.1",
                                              "--ur0",      "0.05",    "--abs-opt",    "3",   "--exti",   "1",
                                              "--exti-opt", "6"}}),
    [](const ::testing::TestParamInfo<PhysicsCase>& info) { return std::string(info.param.name); });

// ---- Command line.

TEST(SimulateCommandLine, BadArgumentsStopWithAnErrorAndStatus2) {
  // The list covers unknown names and values, a missing value, text after a number, and
  // combinations that are wrong only together. Class 4 is refused with a = 10 and b = 11, for
  // instance, and five images starting at 998 would run up to 1002.
  const std::vector<std::vector<std::string>> cases = {
      {"--mode", "sideways"},
      {"--images", "0"},
      {"--class", "13"},
      {"--cell", "10,10,10"},
      {"--class", "5", "--centring", "R"},
      {"--class", "4", "--cell", "10,11,12,90,90,90"},
      {"--opt", "NOPE=1"},
      {"--opt", "LEXTI_CORR=maybe"},
      {"--opt", "LEXTI_CORR=T,IEXTI_OPT=2"},
      {"--opt", "LEXTI_CORR=TF"},
      {"--intensity-scale", "0"},
      {"--intensity-scale", "2.5"},
      {"--intensity-scale", "0.01x"},
      {"--opt", "NWAV"},
      {"--spots", "1000001"},
      {"--images", "10001", "--spots", "1"},
      {"--dip", "1.2,0.05,1.5"},
      {"--noise", "loud"},
      {"--seed"},
      {"--frobnicate"},
      {"--ur0", "0.1"},
      {"--images", "5", "--first", "998"},
      {"--dmin", "0.001"},
      {"--images", "2", "--spots", "5", "--rejects", "20"},
  };
  // One directory serves all the cases, so the single check after the loop shows that none of them
  // wrote a truth file.
  test::TempDir dir;
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const test::ProcessResult result = simulate(dir.path(), args);
    EXPECT_EQ(result.exit_status, 2);
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with "ERROR: ".
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "velno_truth.txt"));
}

TEST(SimulateCommandLine, OptionLogicalsReadInEveryWholeSpelling) {
  // Upper and lower case, the full words and the dots are all taken, even a leading dot alone.
  // "TF" and "maybe" are among the refused cases above.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"T", true}, {"f", false}, {"TRUE", true}, {"false", false}, {".T.", true}, {".false.", false}, {".t", true}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    // LFILE_CORR gets the opposite value, so each run tests both a true and a false option and
    // would show one being stored in place of the other.
    const SimTruth truth = simulate_ok(dir.path(), {"--images", "1", "--spots", "20", "--opt", "LEXTI_CORR=" + text,
                                                    "--opt", "LFILE_CORR=" + std::string(expected ? "F" : "T")});
    read_back();
    EXPECT_EQ(G.opt.LEXTI_CORR, expected);
    EXPECT_EQ(G.opt.LFILE_CORR, !expected);
  }
}

TEST(SimulateCommandLine, IntensityScaleMultipliesEveryTrueIntensity) {
  test::TempDir plain_dir, weak_dir;
  // The fixed seed and the absence of noise make both runs produce the same spots in the same
  // order, which lets the loop compare them by index.
  const std::vector<std::string> set = {"--seed", "3", "--images", "3", "--spots", "300", "--noise", "off"};
  const SimTruth plain = simulate_ok(plain_dir.path(), set);
  std::vector<std::string> weak_args = set;
  weak_args.insert(weak_args.end(), {"--intensity-scale", "0.01"});
  const SimTruth weak = simulate_ok(weak_dir.path(), weak_args);
  EXPECT_NEAR(weak.param("INTENSITY_SCALE"), 0.01 * plain.param("INTENSITY_SCALE"),
              1e-12 * plain.param("INTENSITY_SCALE"));
  ASSERT_EQ(weak.spots.size(), plain.spots.size());
  double strongest = 0.0;
  for (std::size_t i = 0; i < plain.spots.size(); ++i) {
    const SimSpot &p = plain.spots[i], &w = weak.spots[i];
    ASSERT_EQ(w.hkl, p.hkl) << i;
    EXPECT_NEAR(w.true_intensity, 0.01 * p.true_intensity, 1e-12 * p.true_intensity) << i;
    // The factor must stay as it was: the scale acts on the intensity alone.
    EXPECT_NEAR(w.factor, p.factor, 1e-12 * p.factor) << i;
    if (w.status == "accepted") strongest = std::max(strongest, w.counts);
  }
  // The automatic scale puts the strongest spot near 4000000 counts; a hundredth of it near 40000.
  EXPECT_GT(strongest, 20000.0);
  EXPECT_LT(strongest, 45000.0);
}

TEST(SimulateCommandLine, HelpExplainsTheOptions) {
  test::TempDir dir;
  const test::ProcessResult result = test::run_process(test::simulate_binary(), {"--help"}, dir.path());
  EXPECT_EQ(result.exit_status, 0);
  for (const char* option :
       {"--dir",           "--seed",           "--mode",        "--images",     "--spots",   "--dmin",
        "--cell",          "--class",          "--friedel",     "--centring",   "--band",    "--scale-spread",
        "--spline",        "--spline-start",   "--spline-step", "--eff",        "--abs-opt", "--ur0",
        "--ur-lin",        "--exti-opt",       "--exti",        "--twin-ratio", "--dip",     "--noise",
        "--fail-fraction", "--mult3-fraction", "--harmonics",   "--rejects",    "--opt",     "--truth",
        "--plain-numbers", "--intensity-scale"}) {
    // The two spaces before and the one after pin down the whole option name. Without the last
    // space, "--exti" would also be found in "--exti-opt".
    EXPECT_TRUE(contains(result.out, std::string("  ") + option + " ")) << option;
  }
}

// The symmetry classes by number, with the names of the merging rule that velno shows.
TEST(SimulateCommandLine, HelpListsTheSymmetryClassNumbers) {
  test::TempDir dir;
  const test::ProcessResult result = test::run_process(test::simulate_binary(), {"--help"}, dir.path());
  reset_store();
  // GET_CELL_TYPE takes no arguments, so the Friedel setting and the class number are handed to it
  // through the store.
  G.opt.IFRIEDEL = 0;
  for (int itype = 1; itype <= NUM_SYMMETRY_CLASSES; ++itype) {
    G.opt.ITYPE = itype;
    const std::string entry = " " + std::to_string(itype) + " " + trim_right(GET_CELL_TYPE());
    // The space in front of the number keeps class 1 from matching inside 11, and the comma or
    // line end behind the name keeps a name from matching as the beginning of a longer one.
    EXPECT_TRUE(contains(result.out, entry + ",") || contains(result.out, entry + "\n")) << entry;
  }
}

}  // namespace
}  // namespace velno
