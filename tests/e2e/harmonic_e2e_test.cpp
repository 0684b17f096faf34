// Whole runs with the harmonic (wav/2) correction on simulated data sets, with and without
// harmonic overlaps, compared against the simulated truth.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "src/core/misc.hpp"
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
using test::run_process;
using test::SimTruth;
using test::TempDir;

// A band of 0.6 to 1.8 Angstrom with WAV_LO at its lower end: every spot beyond 1.2 Angstrom
// carries its second order, and the reader accepts it.
const std::vector<std::string> kHarmonicSet = {"--seed",     "21",         "--images", "20",          "--spots",
                                               "600",        "--dmin",     "0.7",      "--opt",       "WAV_LO=0.6",
                                               "--opt",      "WAV_HI=1.8", "--opt",    "IVERBOSE=1"};

void simulate(const fs::path& dir, std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  const test::ProcessResult sim = run_process(test::simulate_binary(), args, dir);
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
}

void run_velno(const fs::path& dir, const std::string& answers = "") {
  const test::ProcessResult run = run_process(test::velno_binary(), {}, dir, answers);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
}

// A wide band, 0.55 to 2.0 Angstrom with dmin 0.6: most spots beyond 1.1 Angstrom carry a second
// order, and a spot of a non-primitive index g f carries (g + 1) f at g / (g + 1) of its wavelength.
const std::vector<std::string> kWideBandSet = {"--seed", "33",         "--images", "24",          "--spots",
                                               "800",    "--dmin",     "0.6",      "--band",      "0.55,2.0",
                                               "--opt",  "WAV_LO=0.55", "--opt",   "WAV_HI=2.0", "--opt",
                                               "LHARM_CORR=T"};

// Menu answers that switch the harmonic correction of the suite file off and on again, choose the
// deconvolution and take the defaults of the rest.
constexpr const char* kChooseDeconvolution = "5\n5\n2\n\n\n";

// True intensities by representative hkl under the simulated merging rule, and the reflections
// that have at least one accepted spot overlapped by a harmonic.
struct TruthByReflection {
  std::map<Hkl, double> intensity;
  std::set<Hkl> contaminated;
};

TruthByReflection truth_by_reflection(const SimTruth& truth) {
  TruthByReflection out;
  out.intensity = test::true_intensities_by_reflection(truth);
  for (const test::SimSpot& spot : truth.spots) {
    if (spot.status == "accepted" && spot.extra_counts > 0.0) out.contaminated.insert(CALC_EQUIV_HKL(spot.hkl));
  }
  return out;
}

// Merged-vs-truth R of the contaminated and of the clean reflections of one run, on the scale
// that fits the clean reflections best (weighted least squares).
struct RecoveryR {
  double contaminated = 0, clean = 0;
  int ncontaminated = 0;
};

// The scale that fits the clean reflections best (weighted least squares).
double clean_scale(const std::vector<MergedReflection>& merged, const TruthByReflection& truth) {
  return test::scale_to_truth(merged, truth.intensity, [&](const Hkl& hkl) { return !truth.contaminated.contains(hkl); });
}

RecoveryR recovery_r(const std::vector<MergedReflection>& merged, const TruthByReflection& truth) {
  const double k = clean_scale(merged, truth);
  std::array<double, 2> deviation{}, total{};
  RecoveryR out;
  for (const MergedReflection& r : merged) {
    const bool contaminated = truth.contaminated.contains(r.hkl);
    const double t = truth.intensity.at(r.hkl);
    deviation[contaminated] += std::abs(r.intensity / k - t);
    total[contaminated] += t;
    out.ncontaminated += contaminated;
  }
  out.clean = deviation[0] / total[0];
  out.contaminated = deviation[1] / total[1];
  return out;
}

// Merged-vs-truth deviations in esds, (I/k - t) / (esd/k), with the scale k of recovery_r.
struct RecoveryZ {
  double contaminated = 0, clean = 0;  // rms
  double contaminated_mean = 0;
};

bool is_primitive(const Hkl& hkl) { return std::gcd(std::gcd(hkl[0], hkl[1]), hkl[2]) == 1; }

// The z statistics of the reflections that `use` accepts.
RecoveryZ recovery_z(const std::vector<MergedReflection>& merged, const TruthByReflection& truth,
                     const std::function<bool(const Hkl&)>& use = {}) {
  const double k = clean_scale(merged, truth);
  std::array<double, 2> sum_z2{}, sum_z{};
  std::array<int, 2> n{};
  for (const MergedReflection& r : merged) {
    if (use && !use(r.hkl)) continue;
    const bool contaminated = truth.contaminated.contains(r.hkl);
    const double z = (r.intensity - k * truth.intensity.at(r.hkl)) / r.esd;
    sum_z2[contaminated] += z * z;
    sum_z[contaminated] += z;
    ++n[contaminated];
  }
  return {std::sqrt(sum_z2[1] / n[1]), std::sqrt(sum_z2[0] / n[0]), sum_z[1] / n[1]};
}

class HarmonicRun : public ::testing::Test {
 protected:
  // The runs are small: one BLAS thread per program keeps them from crowding a shared machine.
  HarmonicRun() { ::setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  void SetUp() override { reset_store(); }
  TempDir corrected_;
  TempDir uncorrected_;
};

TEST_F(HarmonicRun, CorrectionMovesContaminatedReflectionsTowardTheTruth) {
  simulate(corrected_.path(), kHarmonicSet, {"--opt", "LHARM_CORR=T"});
  simulate(uncorrected_.path(), kHarmonicSet, {"--opt", "LHARM_CORR=F"});
  run_velno(corrected_.path());
  run_velno(uncorrected_.path());
  const TruthByReflection truth = truth_by_reflection(test::read_truth(corrected_.path() / "velno_truth.txt"));
  const RecoveryR with = recovery_r(test::read_merged_file(corrected_.path() / "sim_mrg.hkl"), truth);
  const RecoveryR without = recovery_r(test::read_merged_file(uncorrected_.path() / "sim_mrg.hkl"), truth);
  std::printf("harmonics: %d contaminated reflections, R %.2f%% corrected vs %.2f%% uncorrected; "
              "clean reflections %.2f%% vs %.2f%%\n",
              with.ncontaminated, 100 * with.contaminated, 100 * without.contaminated, 100 * with.clean,
              100 * without.clean);
  RecordProperty("contaminated_R_corrected_percent", std::to_string(100 * with.contaminated));
  RecordProperty("contaminated_R_uncorrected_percent", std::to_string(100 * without.contaminated));
  ASSERT_GT(with.ncontaminated, 100);
  EXPECT_LT(with.contaminated, 0.8 * without.contaminated);
  EXPECT_LT(with.clean, 1.1 * without.clean);

  const std::string log = test::read_file(corrected_.path() / "velno.lis");
  EXPECT_NE(log.find("\nMerge statistics after harmonic correction:\n"), std::string::npos);
  EXPECT_NE(log.find("\nDetails of corrections written to \"velno_har.lis\"\n"), std::string::npos);
  EXPECT_EQ(log.find("No significant harmonic contamination"), std::string::npos);
  const std::vector<std::string> listing = test::read_lines(corrected_.path() / "velno_har.lis");
  ASSERT_GT(listing.size(), 100u);
  EXPECT_EQ(listing[0], "   H   K   L    wav    Ints (   Old,          New,         Wav/2 )");
}

TEST_F(HarmonicRun, DeconvolutionBringsContaminatedReflectionsAsCloseAsTheClean) {
  simulate(corrected_.path(), kHarmonicSet, {"--opt", "LHARM_CORR=T"});
  run_velno(corrected_.path(), kChooseDeconvolution);
  const TruthByReflection truth = truth_by_reflection(test::read_truth(corrected_.path() / "velno_truth.txt"));
  const std::vector<MergedReflection> merged = test::read_merged_file(corrected_.path() / "sim_mrg.hkl");
  const RecoveryR r = recovery_r(merged, truth);
  const RecoveryZ z = recovery_z(merged, truth);
  std::printf("deconvolution: %d contaminated reflections, R %.2f%%, rms z %.2f, mean z %+.2f; clean R %.2f%%, "
              "rms z %.2f\n",
              r.ncontaminated, 100 * r.contaminated, z.contaminated, z.contaminated_mean, 100 * r.clean, z.clean);
  ASSERT_GT(r.ncontaminated, 100);
  EXPECT_LT(z.contaminated, 1.2 * z.clean);
  EXPECT_LT(std::abs(z.contaminated_mean), 0.3);
  // Subtracting the measured other order adds its noise: the contaminated reflections, here strong
  // ones at long wavelength with R 0.18% in the same data without harmonics, come out at 1.21 times
  // the R of the clean ones.
  EXPECT_LT(r.contaminated, 1.3 * r.clean);
  const std::string log = test::read_file(corrected_.path() / "velno.lis");
  EXPECT_NE(log.find("\nHarmonics (wav/2) correction: on, deconvolved with measured 2h\n"), std::string::npos);
  EXPECT_NE(log.find(" two-order spots removed (their wav/2 part is deconvolved later)\n"), std::string::npos);
  EXPECT_NE(log.find(" equivalence groups corrected with the merged 2h group\n"), std::string::npos);
  EXPECT_EQ(log.find("Assumed intensity distribution"), std::string::npos);
  const std::string cif = test::read_file(corrected_.path() / "velno.cif");
  EXPECT_NE(cif.find("\n  Harmonics (wav/2) correction: on, deconvolved with measured 2h\n"), std::string::npos);
}

// In a wide band a quarter of the contaminated reflections have non-primitive indices; their other
// order is not 2h at wav/2, and their merged esds carry the shared error of the other order.
TEST_F(HarmonicRun, WideBandDeconvolutionRecoversNonPrimitiveReflectionsWithHonestEsds) {
  simulate(corrected_.path(), kWideBandSet, {});
  run_velno(corrected_.path(), kChooseDeconvolution);
  const TruthByReflection truth = truth_by_reflection(test::read_truth(corrected_.path() / "velno_truth.txt"));
  const std::vector<MergedReflection> merged = test::read_merged_file(corrected_.path() / "sim_mrg.hkl");
  const RecoveryZ all = recovery_z(merged, truth);
  const RecoveryZ primitive = recovery_z(merged, truth, is_primitive);
  const RecoveryZ non_primitive = recovery_z(merged, truth, [](const Hkl& hkl) { return !is_primitive(hkl); });
  int n_non_primitive = 0;
  for (const MergedReflection& r : merged) {
    n_non_primitive += truth.contaminated.contains(r.hkl) && !is_primitive(r.hkl);
  }
  std::printf("wide band: rms z contaminated %.2f (primitive %.2f, non-primitive %.2f of %d, mean %+.2f), clean %.2f\n",
              all.contaminated, primitive.contaminated, non_primitive.contaminated, n_non_primitive,
              non_primitive.contaminated_mean, all.clean);
  ASSERT_GT(n_non_primitive, 20);
  EXPECT_LT(all.contaminated, 1.2 * all.clean);
  EXPECT_GT(all.contaminated, 0.7 * all.clean);
  EXPECT_LT(primitive.contaminated, 1.2 * all.clean);
  EXPECT_LT(non_primitive.contaminated, 1.3 * all.clean);
  EXPECT_LT(std::abs(all.contaminated_mean), 0.2);
  EXPECT_LT(std::abs(non_primitive.contaminated_mean), 0.4);
}

// A band of 0.5 to 2.5 Angstrom with dmin 0.5, above 4 dmin from 2.0 Angstrom, where every spot
// has two orders, and a true spectrum that falls steeply there (spline 1 up to 1.83 A, then 0.85,
// 0.6 and 0.4 at 2.06, 2.28 and 2.5 A).
const std::vector<std::string> kSteepWideBandSet = {
    "--seed", "121", "--class", "1", "--images", "30", "--spots", "2000", "--dmin", "0.5", "--band", "0.5,2.5",
    "--opt", "WAV_LO=0.5", "--opt", "WAV_HI=2.5", "--opt", "LHARM_CORR=T", "--spline", "1,1,1,1,1,1,1,0.85,0.6,0.4"};

// The refined spectrum over the nominal one at each wavelength of "velno_wav.new".
std::map<double, double> refined_spectrum_ratio(const fs::path& file) {
  std::map<double, double> ratio;
  const std::vector<std::string> lines = test::read_lines(file);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    double wav = 0.0, refined = 0.0, nominal = 0.0;
    if (std::sscanf(lines[i].c_str(), "%lf %lf %lf", &wav, &refined, &nominal) == 3 && nominal > 0.0) {
      ratio[std::round(wav * 1000.0) / 1000.0] = refined / nominal;
    }
  }
  return ratio;
}

// The true spline of the simulation at a wavelength.
double true_spline(const SimTruth& truth, double wav) {
  std::vector<double> values;
  for (const auto& [index, value] : truth.indexed.at("WAV_SPLINE")) values.push_back(value);
  return CALC_QUAD_SPLINE(wav - truth.param("WAV_SPLINE_START"), truth.param("WAV_SPLINE_STEP"), values);
}

// Without its two-order spots the refinement has no data beyond 1.94 A.  The spectrum must still
// follow the truth up to 2.5 A, refined with the two-order spots there and their other orders held,
// so that the contaminated reflections come out as close to the truth as the clean ones.
TEST_F(HarmonicRun, DeconvolutionRefinesASteepSpectrumOverTheWholeBand) {
  simulate(corrected_.path(), kSteepWideBandSet, {});
  run_velno(corrected_.path(), kChooseDeconvolution);
  const SimTruth sim = test::read_truth(corrected_.path() / "velno_truth.txt");
  const std::map<double, double> ratio = refined_spectrum_ratio(corrected_.path() / "velno_wav.new");
  const double reference = 1.4;  // the true spline is 1 there
  for (const double wav : {2.0, 2.1, 2.2, 2.3, 2.4, 2.5}) {
    const double refined = ratio.at(wav) / ratio.at(reference);
    const double expected = true_spline(sim, wav) / true_spline(sim, reference);
    EXPECT_NEAR(refined / expected, 1.0, 0.03) << wav << " A: refined " << refined << ", true " << expected;
  }
  const TruthByReflection truth = truth_by_reflection(sim);
  const RecoveryZ z = recovery_z(test::read_merged_file(corrected_.path() / "sim_mrg.hkl"), truth);
  std::printf("steep spectrum above 4 dmin: rms z contaminated %.2f (mean %+.2f), clean %.2f\n", z.contaminated,
              z.contaminated_mean, z.clean);
  EXPECT_LT(z.contaminated, 1.2 * z.clean);
  EXPECT_LT(std::abs(z.contaminated_mean), 0.3);
  const std::string log = test::read_file(corrected_.path() / "velno.lis");
  EXPECT_NE(log.find("\n====== Spectrum over the whole band with the other orders of the two-order spots ======\n"),
            std::string::npos);
  EXPECT_NE(log.find("\n  The spectrum has settled\n"), std::string::npos);
  EXPECT_EQ(log.find("WARNING: No refinement data beyond"), std::string::npos);
  // The last round's refinement is the run's final one, reported once.
  const std::string summary = test::read_file(corrected_.path() / "velno_summary.json");
  EXPECT_EQ(summary.find("\"stage\": \"final\""), summary.rfind("\"stage\": \"final\""));
  EXPECT_NE(summary.find("\"stage\": \"final\""), std::string::npos);
}

// Without counting noise: with it, the fit's significance test (alpha above its esd) passes about
// one clean sequence in ten by chance, and some of those corrections exceed the spot's esd.
TEST_F(HarmonicRun, DataWithoutHarmonicsGetTheAdviceToDisableTheCorrection) {
  simulate(corrected_.path(), kHarmonicSet, {"--opt", "LHARM_CORR=T", "--harmonics", "off", "--noise", "off"});
  run_velno(corrected_.path());
  const std::string log = test::read_file(corrected_.path() / "velno.lis");
  EXPECT_NE(log.find("\n====== Correction for harmonic (wav/2) contribution ======\n"), std::string::npos);
  EXPECT_NE(log.find("\n\nNo significant harmonic contamination detected, suggest disabling correction\n"),
            std::string::npos)
      << log.substr(log.find("Alpha esd limit"));
  EXPECT_EQ(log.find("Merge statistics after harmonic"), std::string::npos);
}

}  // namespace
}  // namespace velno
