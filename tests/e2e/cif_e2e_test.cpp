// "velno.cif" of a whole simulated run, read back by an independent CIF parser (gemmi's Python
// module): it parses, and its cell, volume, counts, limits and exposures are those of the run.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/text_io.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_lines;
using test::run_process;
using test::TempDir;
using test::write_file;

constexpr const char* PYTHON = test::SYSTEM_PYTHON;

// Prints every item of the one data block as "tag<TAB>value", text fields on one line.
constexpr const char* CIF_DUMP_SCRIPT = R"(import sys
import gemmi
block = gemmi.cif.read_file(sys.argv[1]).sole_block()
print("block\t" + block.name)
for item in block:
    if item.pair is not None:
        tag, value = item.pair
        print(tag + "\t" + gemmi.cif.as_string(value).replace("\n", "|"))
)";

// The completeness of velno.cif and of every row of the shell table in velno.lis, next to those
// of an independent count: gemmi's unique reflections of the space group (whose Laue class is the
// merging rule with Friedel pairs) in the cell the spots see, down to the smallest d-spacing of the
// merged file's reflections and, for each shell, of its reflections (the table's Nuniq of them, in
// order of falling d-spacing).  Prints "cif" and the two fractions, then per shell "shell", the
// two percentages and 1 when the shell's smallest d-spacing reappears in the next shell.
constexpr const char* COMPLETENESS_SCRIPT = R"(import sys
import gemmi
sg = gemmi.SpaceGroup(sys.argv[1])
cell = gemmi.UnitCell(*[float(x) for x in sys.argv[2:8]])
hkls = [[int(line[4 * i:4 * i + 4]) for i in range(3)] for line in open("sim_mrg.hkl") if line.strip()]
d = sorted((cell.calculate_d(h) for h in hkls), reverse=True)
def possible(dmin):
    return gemmi.count_reflections(cell, sg, dmin * (1 - 1e-6))
block = gemmi.cif.read_file("velno.cif").sole_block()
print("cif", block.find_value("_diffrn_measured_fraction_theta_max"), len(d) / possible(d[-1]))
rows, table = [], False
for line in open("velno.lis"):
    table = table or line.startswith("Shell    d-max")
    if table and line[:5].strip().isdigit():
        rows.append(line.split())
    elif table and line.startswith("Overall"):
        break
start, above = 0, 0
for row in rows:
    nuniq = int(row[4])
    end = start + nuniq
    to_here = possible(d[end - 1])
    tie = int(end < len(d) and d[end] >= d[end - 1] * (1 - 1e-6))
    print("shell", row[6], 100.0 * nuniq / (to_here - above), tie)
    start, above = end, to_here
)";

using CifItems = std::map<std::string, std::string>;

CifItems read_cif_with_gemmi(const fs::path& dir) {
  write_file(dir / "dump_cif.py", CIF_DUMP_SCRIPT);
  const test::ProcessResult parsed = run_process(PYTHON, {"dump_cif.py", "velno.cif"}, dir);
  EXPECT_EQ(parsed.exit_status, 0) << parsed.err;
  CifItems items;
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) items[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return items;
}

double number(const CifItems& items, const std::string& tag) {
  const auto it = items.find(tag);
  if (it == items.end()) {
    ADD_FAILURE() << "no item " << tag;
    return NAN;
  }
  return std::stod(it->second);
}

// The hkl and wavelength of every line of the unmerged reflection file.
struct WrittenSpots {
  int count = 0;
  Hkl hkl_min{999, 999, 999}, hkl_max{-999, -999, -999};
  double wav_min = 1e6;
};

WrittenSpots read_unmerged(const fs::path& path) {
  WrittenSpots w;
  for (const std::string& line : read_lines(path)) {
    ++w.count;
    for (int i = 0; i < 3; ++i) {
      int index = 0;
      EXPECT_TRUE(read_int_field(line, 1 + 4 * i, 4, index)) << line;
      w.hkl_min[static_cast<std::size_t>(i)] = std::min(w.hkl_min[static_cast<std::size_t>(i)], index);
      w.hkl_max[static_cast<std::size_t>(i)] = std::max(w.hkl_max[static_cast<std::size_t>(i)], index);
    }
    double wav = 0;
    EXPECT_TRUE(read_fixed_field(line, 33, 8, 3, wav)) << line;
    w.wav_min = std::min(w.wav_min, wav);
  }
  return w;
}

class CifRunTest : public ::testing::Test {
 protected:
  // A small orthorhombic data set with image files; the suite input file is kept for a rerun.
  void simulate(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--seed", "5",   "--images",    "8",  "--spots", "300", "--tiff",
                                  "--harmonics", "off", "--cell", "10.2,12.5,8.3,90,90,90"};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ProcessResult sim = run_process(test::simulate_binary(), args, dir_.path());
    ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    write_file(dir_.path() / "___orvex_delete_files.in", "F\n");
    truth_ = test::read_truth(dir_.path() / "velno_truth.txt");
  }
  void run_velno() {
    const test::ProcessResult run = run_process(test::velno_binary(), {}, dir_.path());
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  }
  TempDir dir_;
  test::SimTruth truth_;
};

TEST_F(CifRunTest, ParsedCifAgreesWithTheRun) {
  simulate();
  run_velno();
  const CifItems cif = read_cif_with_gemmi(dir_.path());
  EXPECT_EQ(cif.at("block"), "1");

  // The cell of the suite file, and its volume from the lengths (all angles 90).
  const char* lengths[] = {"_cell_length_a", "_cell_length_b", "_cell_length_c"};
  const char* angles[] = {"_cell_angle_alpha", "_cell_angle_beta", "_cell_angle_gamma"};
  double volume = 1.0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(number(cif, lengths[i]), truth_.param("CELL", i + 1), 0.005) << lengths[i];
    EXPECT_NEAR(number(cif, angles[i]), truth_.param("CELL", i + 4), 0.05) << angles[i];
    volume *= truth_.param("CELL", i + 1);
  }
  EXPECT_NEAR(number(cif, "_cell_volume"), volume, 0.05);
  EXPECT_EQ(cif.at("_symmetry_cell_setting"), "orthorhombic");
  EXPECT_EQ(cif.at("_space_group.centring_type"), "P");

  // Counts and limits of the two reflection files.
  const WrittenSpots unmerged = read_unmerged(dir_.path() / "sim_wav.hkl");
  const auto merged = read_lines(dir_.path() / "sim_mrg.hkl");
  ASSERT_GT(unmerged.count, 100);
  EXPECT_EQ(number(cif, "_diffrn_reflns_number"), unmerged.count);
  EXPECT_EQ(number(cif, "_reflns_number_total"), static_cast<double>(merged.size()));
  EXPECT_LE(number(cif, "_reflns_number_gt"), static_cast<double>(merged.size()));
  const char* axes = "hkl";
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string stem = std::string("_diffrn_reflns_limit_") + axes[i];
    EXPECT_EQ(number(cif, stem + "_min"), unmerged.hkl_min[i]) << stem;
    EXPECT_EQ(number(cif, stem + "_max"), unmerged.hkl_max[i]) << stem;
  }
  EXPECT_NEAR(number(cif, "_diffrn_radiation_wavelength"), unmerged.wav_min, 0.005 + 1e-9);
  EXPECT_NEAR(number(cif, "_diffrn_reflns_theta_max") - number(cif, "_diffrn_reflns_theta_full"), 0.1, 1e-9);
  // Every reflection lies above the d-spacing limit of the simulation.
  EXPECT_LE(number(cif, "_diffrn_reflns_resolution_max"), 1.0 / truth_.param("DMIN") + 0.005);
  const double completeness = number(cif, "_diffrn_measured_fraction_theta_max");
  EXPECT_GT(completeness, 0.0);
  EXPECT_LE(completeness, 1.0);

  // Exposure: the nominal 30 minutes times the true image scales, smallest to largest.
  double low = 1e9, high = 0;
  for (int i = 1; i <= 8; ++i) {
    low = std::min(low, 1800.0 * truth_.param("FILE_SCALE", i));
    high = std::max(high, 1800.0 * truth_.param("FILE_SCALE", i));
  }
  const long long low_min = round_half_away(low / 60.0), high_min = round_half_away(high / 60.0);
  ASSERT_NE(low_min, high_min);
  EXPECT_EQ(cif.at("_diffrn_measurement_details"),
            "8 images, exposure time" + fmt_i(low_min, 4) + " to" + fmt_i(high_min, 4) + " minutes");
  EXPECT_NE(cif.at("_reflns_special_details").find("Merge statistics using final weights:"), std::string::npos);

  const auto jana = read_lines(dir_.path() / "velno_jana.out");
  EXPECT_EQ(jana, (std::vector<std::string>{"VELNO TO JANA INFORMATION FILE, OPTION: 1", "P ortho",
                                            "  10.200  12.500   8.300   90.00   90.00   90.00", "sim_mrg.hkl",
                                            "sim_wav.hkl"}));
  const auto log = read_lines(dir_.path() / "velno.lis");
  EXPECT_NE(std::find(log.begin(), log.end(), "velno.cif & velno_jana.out files created"), log.end());
}

// A cubic I-centred run, whose many reflections of equal d-spacing fall on shell boundaries, and
// an orthorhombic run whose wavelengths are scaled by a cell multiplier.
TEST(CifCompletenessTest, CompletenessAgreesWithAnIndependentCount) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* space_group;
    double cell_mult;
  } cases[] = {
      {"cubic I", {"--seed", "5", "--class", "1", "--centring", "I", "--images", "20"}, "I 2 3", 1.0},
      {"cell multiplier 1.1", {"--seed", "31", "--images", "16", "--opt", "CELL_MULT=1.1"}, "P 2 2 2", 1.1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const test::ProcessResult sim = run_process(test::simulate_binary(), c.args, dir.path());
    ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    const test::SimTruth truth = test::read_truth(dir.path() / "velno_truth.txt");
    const test::ProcessResult run = run_process(test::velno_binary(), {}, dir.path(), "\n\n");
    ASSERT_EQ(run.exit_status, 0) << c.what << run.out << run.err;
    std::vector<std::string> args{"check.py", c.space_group};
    for (int i = 1; i <= 6; ++i) args.push_back(std::to_string(truth.param("CELL", i) * (i <= 3 ? c.cell_mult : 1.0)));
    write_file(dir.path() / "check.py", COMPLETENESS_SCRIPT);
    const test::ProcessResult check = run_process(PYTHON, args, dir.path());
    ASSERT_EQ(check.exit_status, 0) << check.err;
    std::istringstream lines(check.out);
    int shells = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string kind;
      double written = 0, counted = 0;
      int tie = 0;
      fields >> kind >> written >> counted >> tie;
      if (kind == "cif") {
        EXPECT_NEAR(written, counted, 0.0005 + 1e-9) << c.what << ": " << line;
      } else {
        ++shells;
        EXPECT_NEAR(written, counted, 0.05 + 1e-9) << c.what << ": " << line;
        EXPECT_LE(written, 100.0) << c.what << ": " << line;
        EXPECT_EQ(tie, 0) << c.what << ": " << line;
      }
    }
    EXPECT_GT(shells, 1) << c.what << check.out;  // the table was read
  }
}

TEST_F(CifRunTest, EqualScalesGiveOneExposureTime) {
  simulate({"--scale-spread", "0"});
  run_velno();
  EXPECT_EQ(read_cif_with_gemmi(dir_.path()).at("_diffrn_measurement_details"), "8 images, exposure time  30 minutes");
}

TEST_F(CifRunTest, MissingFirstImageGivesUnknownExposures) {
  simulate();
  fs::remove(dir_.path() / "sim_001.tif");
  run_velno();
  const CifItems cif = read_cif_with_gemmi(dir_.path());
  EXPECT_EQ(cif.at("_diffrn_measurement_details"), "  8 images with unknown exposure times");
  const auto log = read_lines(dir_.path() / "velno.lis");
  EXPECT_NE(std::find(log.begin(), log.end(), "Unable to read sim_001.tif, the CIF file will contain dummy information"),
            log.end());
  EXPECT_NEAR(number(cif, "_cell_length_b"), 12.5, 1e-9);
}

}  // namespace
}  // namespace velno
