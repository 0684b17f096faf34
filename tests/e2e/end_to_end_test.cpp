// Whole runs of velno on simulated data sets: recovery of the true intensities and spectrum,
// agreement between the two reflection files, the calibration file written back, and what a
// stopped run leaves behind.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::run_process;
using test::StoreTest;
using test::TempDir;
using test::write_file;

// ---- Running the programs.

void simulate(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.end(), {"--harmonics", "off"});
  const test::ProcessResult sim = run_process(test::simulate_binary(), args, dir);
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
}

// Runs velno in suite mode; every console question is answered with RETURN unless input says otherwise.
test::ProcessResult run_velno(const fs::path& dir, const std::string& input = "") {
  return run_process(test::velno_binary(), {}, dir, input);
}

// ---- Reading the reflection files.

struct Reflection {
  Hkl hkl{};
  double intensity = 0, esd = 0, wav = 0;
};

// h, k, l (4 columns each), intensity and esd (8 columns each), and for the unmerged file the
// batch (4 columns) and the wavelength (8 columns).
std::vector<Reflection> read_reflections(const fs::path& path, bool with_wavelength) {
  std::vector<Reflection> out;
  for (const std::string& line : read_lines(path)) {
    Reflection r;
    int batch = 0;
    bool ok = read_int_field(line, 1, 4, r.hkl[0]) && read_int_field(line, 5, 4, r.hkl[1]) &&
              read_int_field(line, 9, 4, r.hkl[2]) && read_fixed_field(line, 13, 8, 1, r.intensity) &&
              read_fixed_field(line, 21, 8, 1, r.esd);
    if (with_wavelength) ok = ok && read_int_field(line, 29, 4, batch) && batch == 1 && read_fixed_field(line, 33, 8, 3, r.wav);
    EXPECT_TRUE(ok) << path << ": " << line;
    out.push_back(r);
  }
  return out;
}

// The merging rule velno used: the suite file carries the truth class.
void use_truth_merging_rule(const test::SimTruth& truth) {
  G.opt.ITYPE = static_cast<int>(truth.param("ITYPE"));
  G.opt.IFRIEDEL = static_cast<int>(truth.param("IFRIEDEL"));
}

// The true wavelength factor: nominal spectrum (read from the simulated "velno_wav.dat"), true
// spline and the dip, evaluated by velno's own formula for the first two.
class TrueSpectrum {
 public:
  TrueSpectrum(const fs::path& sim_dir, const test::SimTruth& truth) : truth_(truth) {
    const fs::path previous = fs::current_path();
    fs::current_path(sim_dir);
    READ_WAV_FILE();
    fs::current_path(previous);
    G.opt.LWAV_CORR = true;
    G.opt.IWAV_OPT = 1;
    G.opt.NWAV = static_cast<int>(truth.param("NWAV"));
    G.WAV_SPLINE_START = truth.param("WAV_SPLINE_START");
    G.WAV_SPLINE_STEP = truth.param("WAV_SPLINE_STEP");
    for (int j = 1; j <= G.opt.NWAV; ++j) G.WAV_SPLINE[j] = truth.param("WAV_SPLINE", j);
    G.NWAVS = 0;
  }
  double operator()(double wav) const {
    const double depth = truth_.param("DIP_DEPTH");
    const double t = depth > 0 ? (wav - truth_.param("DIP_CENTRE")) / truth_.param("DIP_WIDTH") : 0.0;
    return CALC_WAV_SCALE(wav) * (1.0 - depth * std::exp(-t * t));
  }

 private:
  const test::SimTruth& truth_;
};

// The points (wavelength, value) of a calibration file.
std::vector<std::pair<double, double>> calibration_points(const fs::path& path) {
  std::vector<std::pair<double, double>> points;
  const auto lines = read_lines(path);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto tokens = split_free_tokens(lines[i]);
    double wav = 0, value = 0;
    EXPECT_TRUE(tokens.size() == 3 && parse_real_token(tokens[0], wav) && parse_real_token(tokens[1], value)) << lines[i];
    points.emplace_back(wav, value);
  }
  return points;
}

double value_at(const std::vector<std::pair<double, double>>& points, double wav) {
  for (const auto& [w, v] : points)
    if (std::abs(w - wav) < 1e-6) return v;
  ADD_FAILURE() << "no calibration point at " << wav;
  return 0.0;
}

class EndToEnd : public StoreTest {
 protected:
  // The runs are small: one BLAS thread per program keeps them from crowding a shared machine.
  EndToEnd() { ::setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  TempDir dir_;
};

// ---- (1) and (2): the reflection files.

// The merged file of the run in dir against the true intensities: one overall scale k between
// them by weighted least squares, then the weighted R and the share of reflections beyond 4 esd.
void expect_merged_intensities_recover_the_truth(const fs::path& dir, std::size_t at_least) {
  const test::SimTruth truth = test::read_truth(dir / "velno_truth.txt");
  use_truth_merging_rule(truth);
  std::map<Hkl, double> true_intensity;
  for (const test::SimSpot& spot : truth.spots) true_intensity[CALC_EQUIV_HKL(spot.hkl)] = spot.true_intensity;

  const auto merged = read_reflections(dir / "sim_mrg.hkl", false);
  ASSERT_GT(merged.size(), at_least);
  double sum_mt = 0, sum_tt = 0;
  for (const Reflection& r : merged) {
    ASSERT_TRUE(true_intensity.contains(r.hkl)) << r.hkl[0] << " " << r.hkl[1] << " " << r.hkl[2];
    const double t = true_intensity[r.hkl], w = 1.0 / (r.esd * r.esd);
    sum_mt += w * r.intensity * t;
    sum_tt += w * t * t;
  }
  const double k = sum_mt / sum_tt;
  double sum_dd = 0, sum_mm = 0;
  int beyond_4_esd = 0;
  for (const Reflection& r : merged) {
    const double d = r.intensity - k * true_intensity[r.hkl], w = 1.0 / (r.esd * r.esd);
    sum_dd += w * d * d;
    sum_mm += w * r.intensity * r.intensity;
    if (std::abs(d) > 4.0 * r.esd) ++beyond_4_esd;
  }
  const double weighted_r = std::sqrt(sum_dd / sum_mm);
  const double share_beyond = static_cast<double>(beyond_4_esd) / merged.size();
  ::testing::Test::RecordProperty("weighted_R_percent", std::to_string(100 * weighted_r));
  ::testing::Test::RecordProperty("share_beyond_4_esd_percent", std::to_string(100 * share_beyond));
  std::printf("recovery: %zu reflections, scale %.4f, weighted R %.3f%%, %.2f%% beyond 4 esd\n", merged.size(), k,
              100 * weighted_r, 100 * share_beyond);
  EXPECT_LT(weighted_r, 0.01);
  EXPECT_LT(share_beyond, 0.01);
}

TEST_F(EndToEnd, MergedIntensitiesRecoverTheTruth) {
  simulate(dir_.path(), {"--seed", "11", "--images", "20", "--spots", "600"});
  const test::ProcessResult run = run_velno(dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  expect_merged_intensities_recover_the_truth(dir_.path(), 300);
}

// More spots per image (10200), spots in all (over 300000) and groups of equivalents (over 30000)
// than the store once held: a large cell measured to 1.6 A.
TEST_F(EndToEnd, DataSetBeyondTheOldCapacitiesRecoversTheTruth) {
  simulate(dir_.path(), {"--seed", "14", "--images", "31", "--spots", "10200", "--cell", "60,80,100,90,90,90",
                         "--dmin", "1.6"});
  const test::ProcessResult run = run_velno(dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::string log = read_file(dir_.path() / "velno.lis");
  EXPECT_NE(log.find(" 316200 reflections read from data files"), std::string::npos);
  int groups = 0;
  const std::size_t at = log.find("HKLs sorted into");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(read_int_field(log.substr(at + 16, 6), 1, 6, groups));
  EXPECT_GT(groups, 30000);
  expect_merged_intensities_recover_the_truth(dir_.path(), 30000);
}

TEST_F(EndToEnd, MergedFileIsTheWeightedMeanOfTheUnmergedFile) {
  simulate(dir_.path(), {"--seed", "12", "--images", "12", "--spots", "500", "--opt", "LEXTI_CORR=F"});
  const test::ProcessResult run = run_velno(dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  use_truth_merging_rule(test::read_truth(dir_.path() / "velno_truth.txt"));

  struct Sums {
    double w = 0, wx = 0;
    std::vector<Reflection> members;
  };
  std::map<Hkl, Sums> groups;
  for (const Reflection& r : read_reflections(dir_.path() / "sim_wav.hkl", true)) {
    Sums& s = groups[CALC_EQUIV_HKL(r.hkl)];
    s.w += 1.0 / (r.esd * r.esd);
    s.wx += r.intensity / (r.esd * r.esd);
    s.members.push_back(r);
  }
  const auto merged = read_reflections(dir_.path() / "sim_mrg.hkl", false);
  ASSERT_EQ(merged.size(), groups.size());
  double worst_intensity = 0, worst_esd = 0;  // in units of the allowed rounding error
  for (const Reflection& m : merged) {
    ASSERT_TRUE(groups.contains(m.hkl));
    const Sums& s = groups[m.hkl];
    const double mean = s.wx / s.w, esd = 1.0 / std::sqrt(s.w);
    // Rounding: every written value is within 0.05; an esd off by 0.05 changes its weight by
    // 0.1/esd relative, which moves the mean by that share of the member's distance from it.
    double weight_shift = 0, weight_change = 0;
    for (const Reflection& r : s.members) {
      const double w = 1.0 / (r.esd * r.esd), dw = w * 0.1 / r.esd;
      weight_shift += dw * std::abs(r.intensity - mean);
      weight_change += dw;
    }
    const double allowed_intensity = 0.05 + 0.05 + 1.1 * weight_shift / s.w;
    const double allowed_esd = 0.05 + 1.1 * 0.5 * esd * weight_change / s.w;
    worst_intensity = std::max(worst_intensity, std::abs(m.intensity - mean) / allowed_intensity);
    worst_esd = std::max(worst_esd, std::abs(m.esd - esd) / allowed_esd);
  }
  std::printf("consistency: %zu reflections, worst intensity %.2f and esd %.2f of the rounding allowance\n",
              merged.size(), worst_intensity, worst_esd);
  EXPECT_LE(worst_intensity, 1.0);
  EXPECT_LE(worst_esd, 1.0);
}

// ---- (3): the calibration file written back.

TEST_F(EndToEnd, NewCalibrationFileReadsBackAndFollowsTheTrueSpectrum) {
  simulate(dir_.path(), {"--seed", "13", "--images", "20", "--spots", "600"});
  const test::ProcessResult run = run_velno(dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const test::SimTruth truth = test::read_truth(dir_.path() / "velno_truth.txt");

  // Read back by the calibration reader as the next run would.
  TempDir readback;
  fs::copy_file(dir_.path() / "velno_wav.new", readback.path() / "velno_wav.dat");
  READ_WAV_FILE();
  const int n = G.NWAV_CALIB;
  const double start = G.WAV_CALIB_START, step = G.WAV_CALIB_STEP;
  reset_store();
  const TrueSpectrum true_spectrum(dir_.path(), truth);
  EXPECT_EQ(n, G.NWAV_CALIB);
  EXPECT_NEAR(start, G.WAV_CALIB_START, 1e-9);
  EXPECT_NEAR(step, G.WAV_CALIB_STEP, 1e-9);

  // Up to one overall level (shared with the image scales) the refined spectrum is the true one
  // where the data lie.
  const auto refined = calibration_points(dir_.path() / "velno_wav.new");
  std::vector<double> ratio;
  for (const auto& [wav, value] : refined)
    if (wav >= 0.9 && wav <= 1.6) ratio.push_back(value / true_spectrum(wav));
  ASSERT_GT(ratio.size(), 50u);
  double mean = 0;
  for (double r : ratio) mean += r / ratio.size();
  double worst = 0;
  for (double r : ratio) worst = std::max(worst, std::abs(r / mean - 1.0));
  std::printf("spectrum: %zu points 0.9..1.6 A, largest deviation from the true shape %.2f%%\n", ratio.size(), 100 * worst);
  EXPECT_LT(worst, 0.03);
}

// ---- (6): the non-parametric correction follows a narrow dip.

TEST_F(EndToEnd, NonParametricCorrectionFollowsANarrowDip) {
  const double centre = 1.3, width = 0.01, depth = 0.4;
  const std::vector<std::string> sim_args = {"--seed", "14", "--images", "30", "--spots", "1000", "--dip", "1.3,0.01,0.4"};
  TempDir spline_only;
  simulate(dir_.path(), sim_args);
  simulate(spline_only.path(), [&] {
    auto args = sim_args;
    args.insert(args.end(), {"--opt", "IWAV_OPT=1"});
    return args;
  }());
  const test::ProcessResult run = run_velno(dir_.path());
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const test::ProcessResult run_spline = run_velno(spline_only.path());
  ASSERT_EQ(run_spline.exit_status, 0) << run_spline.out << run_spline.err;

  const test::SimTruth truth = test::read_truth(dir_.path() / "velno_truth.txt");
  ASSERT_DOUBLE_EQ(truth.param("DIP_DEPTH"), depth);
  const TrueSpectrum true_spectrum(dir_.path(), truth);
  // Depth of the dip as a model sees it: the factor at the centre relative to the mean of the
  // factors 0.1 to 0.15 Angstrom either side (where the dip has vanished), each divided by the
  // true smooth part so that only the dip remains.
  const auto dip_depth = [&](const std::vector<std::pair<double, double>>& points) {
    double side = 0;
    int count = 0;
    for (const auto& [wav, value] : points) {
      const double off = std::abs(wav - centre);
      if (off >= 0.1 - 1e-9 && off <= 0.15 + 1e-9) {
        side += value / true_spectrum(wav);
        ++count;
      }
    }
    return 1.0 - (value_at(points, centre) / true_spectrum(centre)) * (1.0 - depth) / (side / count);
  };
  const double with_correction = dip_depth(calibration_points(dir_.path() / "velno_wav.new"));
  const double spline_alone = dip_depth(calibration_points(spline_only.path() / "velno_wav.new"));
  std::printf("dip of depth %.2f, width %.3f A at %.2f A: recovered depth %.3f with the correction, %.3f by the spline alone\n",
              depth, width, centre, with_correction, spline_alone);
  // One pass of the fit sees the dip through ratios to merged intensities that already absorb
  // part of it, so it recovers most but not all of the depth.
  EXPECT_GT(with_correction, 0.8 * depth);
  EXPECT_LT(with_correction, depth + 0.05);
  EXPECT_LT(spline_alone, 0.4 * depth);
}

// ---- (5): a stopped run leaves earlier files of the same names as they were.

const char* const OLD_CONTENT = "old content that must survive\n";
const char* const OUTPUT_NAMES[] = {"sim_mrg.hkl", "sim_wav.hkl", "velno_wav.new"};

// Every file a run in dir writes (all but the data set's own), by name, with its contents; the
// run summary's date line is left out, since it says when the run was made.
std::map<std::string, std::string> written_files(const fs::path& dir, const std::set<std::string>& inputs) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (inputs.contains(name)) continue;
    std::string text = read_file(entry.path());
    // The run's date and time: to the second in the summary, to the minute in the report.
    if (name == "velno_summary.json") {
      const std::size_t at = text.find("\"run_date\"");
      text.erase(at, text.find('\n', at) - at);
    }
    if (name == "velno_report.html") {
      const std::size_t at = text.find("<span id=\"run-date\">");
      text.erase(at, text.find("</span>", at) - at);
    }
    files[name] = text;
  }
  return files;
}

// One thread, four, four again, the default with nothing set and --threads 2 over OMP_NUM_THREADS
// give the same bytes in every file that a run on the data set simulated with `args` writes.
void expect_same_files_on_threads(const fs::path& dir, const std::vector<std::string>& args) {
  simulate(dir, args);
  std::set<std::string> inputs;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    inputs.insert(entry.path().filename().string());
  }
  inputs.erase("___orvex_velno.in");  // deleted by every run, so written back before each
  const std::string suite_file = read_file(dir / "___orvex_velno.in");
  std::vector<std::map<std::string, std::string>> runs;
  const struct {
    const char* environment;  // OMP_NUM_THREADS; nullptr = not set
    std::vector<std::string> flags;
  } settings[] = {{"1", {}}, {"4", {}}, {"4", {}}, {nullptr, {}}, {"4", {"--threads", "2"}}};
  for (const auto& setting : settings) {
    write_file(dir / "___orvex_velno.in", suite_file);
    if (setting.environment != nullptr) {
      ::setenv("OMP_NUM_THREADS", setting.environment, 1);
    } else {
      ::unsetenv("OMP_NUM_THREADS");
    }
    const test::ProcessResult run = run_process(test::velno_binary(), setting.flags, dir);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    runs.push_back(written_files(dir, inputs));
  }
  ::unsetenv("OMP_NUM_THREADS");
  ASSERT_TRUE(runs[0].contains("velno.lis"));
  ASSERT_TRUE(runs[0].contains("sim_wav.hkl"));
  for (std::size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size());
    for (const auto& [name, text] : runs[0]) EXPECT_TRUE(runs[r].at(name) == text) << name << " differs in run " << r;
  }
}

// A whole run's merges, corrections, outlier screens and file formatting on several threads.  The
// parallel paths that only large stores take (the binning's blocks above 524288 spots, the normal
// equations' blocks above 100000 observations) are compared across threads in stats_test and
// jacobian_test.
TEST_F(EndToEnd, EveryOutputFileIsTheSameForOneAndSeveralThreads) {
  expect_same_files_on_threads(dir_.path(), {"--seed", "13", "--images", "12", "--spots", "500", "--ur-lin", "0.1",
                                             "--opt", "LABS_CORR=T"});
}

// The harmonic correction fits its sequences on several threads, with extinction on too.
TEST_F(EndToEnd, HarmonicCorrectionWritesTheSameFilesOnOneAndSeveralThreads) {
  expect_same_files_on_threads(dir_.path(), {"--seed", "14", "--images", "12", "--spots", "500", "--exti", "1.0",
                                             "--opt", "LHARM_CORR=T", "--opt", "LEXTI_CORR=T"});
}

TEST_F(EndToEnd, StopWhileReadingLeavesOutputFilesUntouched) {
  simulate(dir_.path(), {"--seed", "16", "--images", "6", "--spots", "200"});
  for (const char* name : OUTPUT_NAMES) write_file(dir_.path() / name, OLD_CONTENT);
  write_file(dir_.path() / "sim_004.int", "not an intensity file\n");
  const test::ProcessResult run = run_velno(dir_.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("ERROR:"), std::string::npos) << run.err;
  for (const char* name : OUTPUT_NAMES) EXPECT_EQ(read_file(dir_.path() / name), OLD_CONTENT) << name;
}

TEST_F(EndToEnd, StopWhileWritingReplacesNoFileOfTheEarlierRun) {
  simulate(dir_.path(), {"--seed", "17", "--images", "6", "--spots", "200"});
  write_file(dir_.path() / "velno_wav.new", OLD_CONTENT);
  // The unmerged file cannot take the place of a directory of its name.
  fs::create_directory(dir_.path() / "sim_wav.hkl");
  write_file(dir_.path() / "sim_wav.hkl" / "keep", OLD_CONTENT);
  const test::ProcessResult run = run_velno(dir_.path());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("ERROR: Unable to write file sim_wav.hkl"), std::string::npos) << run.err;
  // The merged file was complete before the stop but is not put in place without the rest of the
  // run's files; the log names it among the files the run did not replace.
  EXPECT_NE(run.out.find(" merged intensities written to sim_mrg.hkl"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "sim_mrg.hkl"));
  const std::string log = read_file(dir_.path() / "velno.lis");
  test::expect_in_order(log, {"the files of the earlier run stay as they were; not replaced:\n", "  sim_mrg.hkl\n"});
  EXPECT_EQ(read_file(dir_.path() / "velno_wav.new"), OLD_CONTENT);
  EXPECT_EQ(read_file(dir_.path() / "sim_wav.hkl" / "keep"), OLD_CONTENT);
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace velno
