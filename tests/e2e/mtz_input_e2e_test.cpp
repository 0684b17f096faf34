// MTZ mode end to end: the simulator's data set run from its ".int" files and from its MTZ files
// gives the same reflection files; with two-theta from the cell, results within a fraction of
// their esds; the command line names the mode and refuses what it cannot read.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/reflection_file.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_process;
using test::TempDir;

constexpr const char* kMerged = "sim_mrg.hkl";
constexpr const char* kUnmerged = "sim_wav.hkl";

// One simulated data set with its suite files and its MTZ files in dir/set, the true intensities
// times intensity_scale.
fs::path simulate_set(const fs::path& dir, const std::string& intensity_scale = "1") {
  const fs::path set = dir / "set";
  fs::create_directories(set);
  const test::ProcessResult sim =
      run_process(test::simulate_binary(),
                  {"--mtz", "--images", "8", "--spots", "300", "--harmonics", "off", "--seed", "7", "--intensity-scale",
                   intensity_scale},
                  set);
  EXPECT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  return set;
}

// Copies the named files of the set into a fresh run directory and runs velno there.
fs::path run_in(const fs::path& set, const fs::path& run, const std::vector<std::string>& files,
                const std::vector<std::string>& args) {
  fs::create_directories(run);
  for (const std::string& name : files) fs::copy_file(set / name, run / name, fs::copy_options::overwrite_existing);
  std::vector<std::string> all = {"--batch"};
  all.insert(all.end(), args.begin(), args.end());
  const test::ProcessResult r = run_process(test::velno_binary(), all, run);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  return run;
}

std::vector<std::string> image_mtz_files(int images) {
  std::vector<std::string> names;
  for (int i = 1; i <= images; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "sim_%03d.mtz", i);
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> suite_files(int images) {
  std::vector<std::string> names = {"___orvex_velno.in", "velno_wav.dat"};
  for (std::string name : image_mtz_files(images)) names.push_back(name.replace(name.size() - 3, 3, "int"));
  return names;
}

TEST(MtzInputE2eTest, TheIntFilesAndTheMtzFilesGiveTheSameReflectionFiles) {
  TempDir dir;
  const fs::path set = simulate_set(dir.path());
  const fs::path suite = run_in(set, dir.path() / "suite", suite_files(8), {});
  const std::vector<std::string> mtz_args = {"--options", "velno.opt", "--esd-offset", "1"};
  std::vector<std::string> one_file = mtz_args;
  one_file.insert(one_file.begin(), {"--mtz", "sim_.mtz"});
  const fs::path run_file = run_in(set, dir.path() / "run_file", {"sim_.mtz", "velno.opt", "velno_wav.dat"}, one_file);
  std::vector<std::string> per_image = {"--mtz"};
  for (const std::string& name : image_mtz_files(8)) per_image.push_back(name);
  per_image.insert(per_image.end(), mtz_args.begin(), mtz_args.end());
  std::vector<std::string> per_image_files = image_mtz_files(8);
  per_image_files.insert(per_image_files.end(), {"velno.opt", "velno_wav.dat"});
  const fs::path image_files = run_in(set, dir.path() / "image_files", per_image_files, per_image);
  for (const fs::path& run : {run_file, image_files}) {
    for (const char* name : {kMerged, kUnmerged}) {
      const std::string expected = read_file(suite / name);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(read_file(run / name), expected) << run << " " << name;
    }
  }
}

// The final refinement's parameters by name: value and esd.
std::map<std::string, std::pair<double, double>> final_parameters(const fs::path& run) {
  const nlohmann::json summary = nlohmann::json::parse(read_file(run / "velno_summary.json"));
  std::map<std::string, std::pair<double, double>> out;
  for (const auto& p : summary["refinements"].back()["parameters"]) {
    out[p["name"].get<std::string>()] = {p["value"].get<double>(), p["esd"].get<double>()};
  }
  return out;
}

// Two-theta derived from the cell instead of the file's rounded field moves every result by
// a small part of its esd only.  The counts are those of a measurement (a twentieth of the
// simulator's automatic scale), where counting noise sets the esds: at the automatic scale the
// esds of the image scales shrink below what the two decimals of the file's two-theta resolve.
TEST(MtzInputE2eTest, TwoThetaFromTheCellAgreesWithinAFractionOfTheEsds) {
  TempDir dir;
  const fs::path set = simulate_set(dir.path(), "0.05");
  const fs::path suite = run_in(set, dir.path() / "suite", suite_files(8), {});
  const fs::path cell = run_in(set, dir.path() / "cell", {"sim_.mtz", "velno.opt", "velno_wav.dat"},
                               {"--mtz", "sim_.mtz", "--options", "velno.opt", "--esd-offset", "1", "--two-theta", "cell"});
  const auto expected = final_parameters(suite);
  const auto derived = final_parameters(cell);
  ASSERT_EQ(expected.size(), derived.size());
  for (const auto& [name, value_esd] : expected) {
    ASSERT_EQ(derived.count(name), 1u) << name;
    EXPECT_LE(std::fabs(derived.at(name).first - value_esd.first), 0.2 * value_esd.second) << name;
  }
  std::map<Hkl, test::MergedReflection> by_hkl;
  for (const test::MergedReflection& r : test::read_merged_file(suite / kMerged)) by_hkl[r.hkl] = r;
  double sum = 0.0;
  int n = 0;
  for (const test::MergedReflection& r : test::read_merged_file(cell / kMerged)) {
    const auto it = by_hkl.find(r.hkl);
    if (it == by_hkl.end() || !(it->second.esd > 0.0)) continue;
    const double z = (r.intensity - it->second.intensity) / it->second.esd;
    sum += z * z;
    ++n;
  }
  ASSERT_GT(n, 100);
  EXPECT_LE(std::sqrt(sum / n), 0.1);
}

TEST(MtzInputE2eTest, TheCommandLineNamesTheModeAndRefusesWhatItCannotRead) {
  TempDir dir;
  const test::ProcessResult help = run_process(test::velno_binary(), {"--help"}, dir.path());
  EXPECT_NE(help.out.find("velno [FLAGS] --mtz FILE [FILE ...]"), std::string::npos);
  const test::ProcessResult missing = run_process(test::velno_binary(), {"--mtz", "absent.mtz"}, dir.path());
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("ERROR: Unable to find MTZ file \"absent.mtz\""), std::string::npos);
  test::write_file(dir.path() / "text.mtz", "these are not the rows of an MTZ file\n");
  const test::ProcessResult refused = run_process(test::velno_binary(), {"--batch", "--mtz", "text.mtz"}, dir.path());
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("ERROR: Unable to use the MTZ input"), std::string::npos) << refused.err;
  // Nothing but the log that tells why.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"text.mtz", "velno.lis"}));
}

// What an MTZ file does not say about the experiment is the flags' or written as unknown; X-ray
// data claim no neutrons (velno.cif and the mmCIF file), and only the reactor instruments' names
// bring their neutron source.
TEST(MtzInputE2eTest, TheCifAndTheSummaryDescribeOnlyWhatTheFileOrTheFlagsGive) {
  TempDir dir;
  const fs::path set = simulate_set(dir.path());
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> cif_lines;  // each a whole line of velno.cif
    std::vector<std::string> cif_absent;
    const char* data_from;
    nlohmann::json instrument, date;
    int unknown_items;  // "not in the file, nor given by a flag" lines of the log
    const char* scattering;  // of the mmCIF file
  } cases[] = {
      {"xray",
       {"--xray"},
       {"_cell_measurement_radiation  'X-ray'", "_diffrn_radiation_probe          'x-ray'",
        "_diffrn_source                   ?", "_diffrn_source_type              ?",
        "_diffrn_measurement_device_type  ?", "_diffrn_measurement_details  '  8 images with unknown exposure times'",
        "_computing_data_collection  ?"},
       {"neutron", "reactor", "TAMBO", "image-plate"},
       "Data from an unknown instrument, measured on an unknown date",
       nullptr,
       nullptr,
       4,
       "x-ray"},
      {"xray_described",
       {"--xray", "--instrument", "beamline 14", "--source=synchrotron", "--date", "01/02/2021", "--exposure-time",
        "90,60"},
       {"_diffrn_source                   'synchrotron'", "_diffrn_measurement_device_type  'beamline 14'",
        "_diffrn_measurement_details  '8 images, exposure time   1 to   2 minutes'"},
       {"neutron", "reactor", "TAMBO"},
       "Data from beamline 14 instrument, measured on 01/02/2021",
       "beamline 14",
       "01/02/2021",
       0,
       "x-ray"},
      {"neutron_unnamed",
       {},
       {"_diffrn_radiation_probe          'neutron'", "_diffrn_source                   ?",
        "_diffrn_measurement_device_type  ?"},
       {"reactor", "TAMBO", "x-ray"},
       "Data from an unknown instrument, measured on an unknown date",
       nullptr,
       nullptr,
       4,
       "neutron"},
      {"neutron_tambo",
       {"--instrument", "TAMBO"},
       {"_diffrn_source                   'nuclear reactor'", "_diffrn_measurement_device_type  'TAMBO'",
        "_diffrn_measurement_device       'Laue image-plate diffractometer'"},
       {"x-ray", "X-ray"},
       "Data from TAMBO instrument, measured on an unknown date",
       "TAMBO",
       nullptr,
       2,
       "neutron"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--mtz", "sim_.mtz"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const fs::path run = run_in(set, dir.path() / c.name, {"sim_.mtz"}, args);
    const std::string cif = read_file(run / "velno.cif");
    for (const std::string& line : c.cif_lines) {
      EXPECT_NE(cif.find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line;
    }
    for (const std::string& text : c.cif_absent) EXPECT_EQ(cif.find(text), std::string::npos) << c.name << ": " << text;
    const std::string log = read_file(run / "velno.lis");
    EXPECT_NE(log.find(std::string("\n") + c.data_from + "\n"), std::string::npos) << c.name;
    EXPECT_EQ(log.find(".tif"), std::string::npos) << c.name << ": MTZ input has no image headers to read";
    std::size_t unknown = 0;
    for (std::size_t at = log.find("nor given by a flag: "); at != std::string::npos;
         at = log.find("nor given by a flag: ", at + 1)) {
      ++unknown;
    }
    EXPECT_EQ(unknown, static_cast<std::size_t>(c.unknown_items)) << c.name;
    const std::string scattering = std::string("\n_diffrn_radiation.pdbx_scattering_type ") + c.scattering + "\n";
    EXPECT_NE(read_file(run / "sim_sf.cif").find(scattering), std::string::npos) << c.name;
    const nlohmann::json summary = nlohmann::json::parse(read_file(run / "velno_summary.json"));
    EXPECT_EQ(summary["data_set"]["instrument"], c.instrument) << c.name;
    EXPECT_EQ(summary["data_set"]["experiment_date"], c.date) << c.name;
  }
}

// --band sets the wavelength band for the run, over the band of the options file and the data's.
TEST(MtzInputE2eTest, TheBandFlagSetsTheWavelengthBandAfterTheOptionsFile) {
  TempDir dir;
  const fs::path set = simulate_set(dir.path());
  const fs::path run = run_in(set, dir.path() / "band", {"sim_.mtz", "velno.opt"},
                              {"--mtz", "sim_.mtz", "--band", "1.0,1.4", "--options", "velno.opt"});
  const nlohmann::json summary = nlohmann::json::parse(read_file(run / "velno_summary.json"));
  EXPECT_EQ(summary["options"]["WAV_LO"], 1.0);
  EXPECT_EQ(summary["options"]["WAV_HI"], 1.4);
  std::istringstream unmerged(read_file(run / kUnmerged));
  int spots = 0;
  for (std::string line; std::getline(unmerged, line) && line.size() >= 40;) {
    const double wav = std::stod(line.substr(32, 8));
    if (wav == 0.0) break;  // the closing line
    ++spots;
    EXPECT_GE(wav, 1.0) << line;
    EXPECT_LE(wav, 1.4) << line;
  }
  EXPECT_GT(spots, 100);
}

}  // namespace
}  // namespace velno
