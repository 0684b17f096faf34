// Whole runs on simulated modulated data: main reflections merged by the merging rule, satellites
// by their number and identical hkl, each written to its own files and compared with the truth.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "tests/support/reflection_file.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/truth_compare.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::MergedReflection;

using SatelliteIndex = std::tuple<int, int, int, int>;  // h, k, l, m

// One row of a merged satellite file. Its member names intensity and esd match those deviation()
// reads from a main reflection, so one template serves both kinds of row.
struct MergedSatellite {
  SatelliteIndex index{};
  double intensity = 0, esd = 0;
};

// Lines of four indices of width 4 and two values of width 8.
std::vector<MergedSatellite> read_satellite_file(const fs::path& path) {
  std::vector<MergedSatellite> out;
  for (const std::string& line : test::read_lines(path)) {
    // An EXPECT does not leave the function, so the continue below is what keeps a short line away
    // from substr and stod. The 32 columns are 4 * 4 for the indices plus 2 * 8 for the values.
    EXPECT_GE(line.size(), 32u) << line;
    if (line.size() < 32) continue;
    // Fields are cut by column, not split at blanks, because values that fill their width touch
    // each other. field(3), for example, takes columns 12 to 15 counted from 0.
    const auto field = [&](int i) { return std::stoi(line.substr(4 * static_cast<std::size_t>(i), 4)); };
    out.push_back({{field(0), field(1), field(2), field(3)}, std::stod(line.substr(16, 8)), std::stod(line.substr(24, 8))});
  }
  return out;
}

// R and rms z of merged values against the truth on a given scale.
struct Deviation {
  // r is a fraction, not a percentage; n counts only the rows that were found in the truth.
  double r = 0, rms_z = 0;
  int n = 0;
};

// The key function turns a row into the index type of the truth map. A row without a truth entry
// fails the test but is left out of the sums.
template <class Rows, class Truth, class Key>
Deviation deviation(const Rows& rows, const Truth& truth, Key key, double k) {
  double sum_dev = 0, sum_t = 0, sum_z2 = 0;
  Deviation d;
  for (const auto& r : rows) {
    const auto found = truth.find(key(r));
    EXPECT_NE(found, truth.end()) << "a written reflection the data set does not hold";
    if (found == truth.end()) continue;
    const double t = found->second;
    // R is summed on the truth's scale, z on the file's scale where the esd belongs. With k = 2, t
    // = 100, intensity 210 and esd 5, the row adds |105 - 100| = 5 to sum_dev and has z = (210 -
    // 200) / 5 = 2.
    sum_dev += std::abs(r.intensity / k - t);
    sum_t += t;
    const double z = (r.intensity - k * t) / r.esd;
    sum_z2 += z * z;
    ++d.n;
  }
  // With no matched row both quotients are 0/0, hence NaN; the caller's check on n stops the test
  // before the limits are compared.
  d.r = sum_dev / sum_t;
  d.rms_z = std::sqrt(sum_z2 / d.n);
  return d;
}

TEST(ModulatedRun, MainReflectionsAndSatellitesMatchTheTruthInTheirOwnFiles) {
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  test::TempDir dir;
  const test::ProcessResult sim = test::run_process(
      test::simulate_binary(), {"--seed", "5", "--mode", "modulated", "--images", "20"}, dir.path());
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  const test::ProcessResult run = test::run_process(test::velno_binary(), {}, dir.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  // CALC_EQUIV_HKL runs in the test's own process, which shares nothing with the velno run, so the
  // symmetry options are taken from the truth before the first call.
  reset_store();
  const test::SimTruth truth = test::read_truth(dir.path() / "velno_truth.txt");
  G.opt.ITYPE = static_cast<int>(truth.param("ITYPE"));
  G.opt.IFRIEDEL = static_cast<int>(truth.param("IFRIEDEL"));
  std::map<Hkl, double> main_truth;
  std::map<SatelliteIndex, double> satellite_truth;
  for (const test::SimSpot& s : truth.spots) {
    // Main reflections are keyed by their equivalent index, so symmetry mates share one entry.
    // Satellites keep the measured hkl and add their number as the fourth index.
    if (s.itwin == 1) {
      main_truth[CALC_EQUIV_HKL(s.hkl)] = s.true_intensity;
    } else {
      satellite_truth[{s.hkl[0], s.hkl[1], s.hkl[2], s.itwin}] = s.true_intensity;
    }
  }
  const std::vector<MergedReflection> mains = test::read_merged_file(dir.path() / "sim_mrg.hkl");
  // The scale comes from the main reflections alone and is reused for the satellites, so the
  // satellite limits also fail if the two files are on different scales.
  const double k = test::scale_to_truth(mains, main_truth);
  const Deviation main = deviation(mains, main_truth, [](const MergedReflection& r) { return r.hkl; }, k);
  const std::vector<MergedSatellite> satellites = read_satellite_file(dir.path() / "sim_sat_mrg.hkl");
  const Deviation sat = deviation(satellites, satellite_truth, [](const MergedSatellite& r) { return r.index; }, k);
  std::printf("modulated: %d main reflections R %.2f%% rms z %.2f; %d satellites R %.2f%% rms z %.2f\n", main.n,
              100 * main.r, main.rms_z, sat.n, 100 * sat.r, sat.rms_z);
  ASSERT_GT(main.n, 500);
  ASSERT_GT(sat.n, 1000);
  EXPECT_LT(main.r, 0.01);
  EXPECT_LT(main.rms_z, 1.5);
  EXPECT_LT(sat.r, 0.02);
  EXPECT_LT(sat.rms_z, 1.5);

  // The unmerged satellites carry m as well; the main unmerged file holds main reflections only.
  for (const std::string& line : test::read_lines(dir.path() / "sim_sat_wav.hkl")) {
    ASSERT_EQ(line.size(), 44u) << line;
    const SatelliteIndex index{std::stoi(line.substr(0, 4)), std::stoi(line.substr(4, 4)), std::stoi(line.substr(8, 4)),
                               std::stoi(line.substr(12, 4))};
    EXPECT_TRUE(satellite_truth.contains(index)) << line;
  }
  // Unmerged lines are reduced to the equivalent index before the lookup, as main_truth holds no
  // other form.
  for (const std::string& line : test::read_lines(dir.path() / "sim_wav.hkl")) {
    const Hkl hkl{std::stoi(line.substr(0, 4)), std::stoi(line.substr(4, 4)), std::stoi(line.substr(8, 4))};
    EXPECT_TRUE(main_truth.contains(CALC_EQUIV_HKL(hkl))) << line;
  }
  const std::vector<std::string> jana = test::read_lines(dir.path() / "velno_jana.out");
  EXPECT_EQ(std::vector<std::string>(jana.end() - 4, jana.end()),
            (std::vector<std::string>{"sim_mrg.hkl", "sim_wav.hkl", "sim_sat_mrg.hkl", "sim_sat_wav.hkl"}));
  const std::string log = test::read_file(dir.path() / "velno.lis");
  EXPECT_NE(log.find("\nSatellites merged only with the same satellite number and identical hkl: the modulation\n"
                     "vector is not known, so no symmetry is applied to them\n"),
            std::string::npos);

  // The completeness counts main reflections only: the lattice allows no count of satellites.
  const std::size_t table = log.find("\nShell    d-max  d-min");
  ASSERT_NE(table, std::string::npos);
  // table points at the newline before the header, so the search from table + 1 finds the header's
  // own end, and the rows start one character later.
  std::istringstream rows(log.substr(log.find('\n', table + 1) + 1));
  int shells = 0;
  // An empty line ends the table.
  for (std::string row; std::getline(rows, row) && !row.empty();) {
    const double completeness = std::stod(row.substr(43, 8));
    EXPECT_LE(completeness, 100.0) << row;
    EXPECT_GT(completeness, 50.0) << row;
    ++shells;
  }
  EXPECT_EQ(shells, 10);

  // The shell table holds the main reflections written to the merged file, and the satellites have a
  // table of their own in the log, the report and the summary.
  EXPECT_NE(log.find("\n  Main reflections only: the modulation satellites have a table of their own below\n"),
            std::string::npos);
  EXPECT_NE(log.find("\nModulation satellites by resolution shell\n"), std::string::npos);
  EXPECT_NE(test::read_file(dir.path() / "velno_report.html").find("<h3>Modulation satellites</h3>"), std::string::npos);
  const nlohmann::json summary =
      nlohmann::json::parse(test::read_file(dir.path() / "velno_summary.json")).at("shell_statistics");
  // The summary must agree with the number of rows actually read from each merged file.
  EXPECT_EQ(summary.at("overall").at("unique"), mains.size());
  EXPECT_EQ(summary.at("satellites").at("overall").at("unique"), satellites.size());
  EXPECT_EQ(summary.at("satellites").at("shells").size(), 10u);
  const std::string cif = test::read_file(dir.path() / "velno.cif");
  const std::size_t item = cif.find("_diffrn_measured_fraction_theta_max");
  ASSERT_NE(item, std::string::npos);
  // The item name has 35 characters, so 36 also skips the blank after it. This value is a
  // fraction, whereas the log's completeness is in percent.
  EXPECT_LE(std::stod(cif.substr(item + 36, 8)), 1.0);
}

}  // namespace
}  // namespace velno
