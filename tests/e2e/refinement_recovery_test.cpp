// The three refinements on simulated data sets recover the true correction parameters.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/lsq.hpp"
#include "src/input/options.hpp"
#include "src/model/pars.hpp"
#include "src/refine/prep_data.hpp"
#include "src/input/read_files.hpp"
#include "src/refine/refine_data.hpp"
#include "src/core/store.hpp"
#include "src/model/wav_non_param.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kTruthFile = "velno_truth.txt";

std::string exact_text(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  return out.str();
}

std::string list_text(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += (text.empty() ? "" : ",") + exact_text(v);
  return text;
}

Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A small data set: 12 images of at most 400 spots, no harmonics; every sequence but the weakest
// takes part in the refinement.
const Args kSmallSet = {"--images", "12",       "--spots", "400",           "--harmonics",
                        "off",      "--opt",    "SEQ_FRAC=0", "--opt",      "LHARM_CORR=F"};

class RefinementRecoveryTest : public test::StoreTest {
 protected:
  test::SimTruth simulate(const Args& args) {
    const test::ProcessResult result = test::run_process(test::simulate_binary(), args, dir_.path());
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    return test::read_truth(dir_.path() / kTruthFile);
  }

  static int prepare() { return test::prepare_suite_refinement_data(); }

  static void refine(int ndata) {
    PRELIM_REFINE(ndata);
    FULL_REFINE(ndata);
    double dof_wav = 0.0;
    FIT_WAV_NONPARAM(dof_wav);
    FINAL_REFINE(ndata, dof_wav);
  }

  // The spline grid the refinement will use on the data set now in the directory.
  static void learn_spline_grid(double& start, double& step) {
    prepare();
    INIT_WAV_PARS();
    start = G.WAV_SPLINE_START;
    step = G.WAV_SPLINE_STEP;
  }

  // Simulates `args` with a true spline of `values` on the grid of the refinement: a first set
  // with the same seed gives the data range, the second carries the spline on that grid.
  test::SimTruth simulate_on_refinement_grid(const Args& args, const std::vector<double>& values) {
    simulate(args);
    learn_spline_grid(grid_start_, grid_step_);
    return simulate(args + Args{"--spline", list_text(values), "--spline-start", exact_text(grid_start_),
                                "--spline-step", exact_text(grid_step_)});
  }

  // Value and esd of entry `index` of the most recent parameter vector.
  static double esd_of(int index) { return LSQ_PAR_ESDS().at(static_cast<std::size_t>(index)); }

  test::TempDir dir_;
  double grid_start_ = 0.0, grid_step_ = 0.0;
};

// True spline values on 10 points, fixed point 5 = 1.1.
const std::vector<double> kTrueSpline = {0.92, 0.97, 1.03, 1.08, 1.10, 1.07, 1.0, 0.95, 0.90, 0.86};

const Args kAllButExtinction = {"--ur-lin",   "0.2",    "--opt",         "IWAV_OPT=1",     "--opt",
                                "LABS_CORR=T", "--opt", "LEXTI_CORR=F", "--opt",          "IABS_OPT=1",
                                "--eff",       "0.04,-0.03", "--opt",   "IEFF_OPT=2"};

TEST_F(RefinementRecoveryTest, NoiseFreeDataGiveTheTrueParameters) {
  const test::SimTruth truth =
      simulate_on_refinement_grid(kSmallSet + kAllButExtinction + Args{"--seed", "11", "--noise", "off"}, kTrueSpline);
  const int ndata = prepare();
  refine(ndata);

  EXPECT_DOUBLE_EQ(G.WAV_SPLINE_START, grid_start_);
  EXPECT_DOUBLE_EQ(G.WAV_SPLINE_STEP, grid_step_);
  const int nfiles = G.NFILES;
  ASSERT_EQ(nfiles, 12);
  for (int f = 1; f < nfiles; ++f) {
    const double expected = truth.param("FILE_SCALE", f) / truth.param("FILE_SCALE", nfiles);
    EXPECT_NEAR(G.FILE_SCALE[f] / G.FILE_SCALE[nfiles], expected, 1e-3 * expected) << "file " << f;
  }
  const int fixed = G.opt.NWAV / 2;
  for (int j = 1; j <= G.opt.NWAV; ++j) {
    const double expected = truth.param("WAV_SPLINE", j) / truth.param("WAV_SPLINE", fixed);
    EXPECT_NEAR(G.WAV_SPLINE[j] / G.WAV_SPLINE[fixed], expected, 1e-3 * expected) << "spline point " << j;
  }
  for (int i = 1; i <= 2; ++i) {
    EXPECT_NEAR(G.EFF_COEF[i], truth.param("EFF_COEF", i), 1e-3 * std::fabs(truth.param("EFF_COEF", i))) << i;
  }
  EXPECT_NEAR(G.opt.UR_LIN, truth.param("UR_LIN"), 1e-3 * truth.param("UR_LIN"));
  EXPECT_NE(log_text().find("Remaining degrees of freedom ="), std::string::npos);
}

TEST_F(RefinementRecoveryTest, NoisyDataGiveTheTrueParametersWithinFourEsds) {
  const test::SimTruth truth =
      simulate_on_refinement_grid(kSmallSet + kAllButExtinction + Args{"--seed", "23"}, kTrueSpline);
  const int ndata = prepare();
  refine(ndata);

  ASSERT_DOUBLE_EQ(G.WAV_SPLINE_START, grid_start_);
  ASSERT_DOUBLE_EQ(G.WAV_SPLINE_STEP, grid_step_);
  const int nfiles = G.NFILES;
  // The last file scale and spline point are fixed: compare the others on their scale.
  const double file_level = G.FILE_SCALE[nfiles] / truth.param("FILE_SCALE", nfiles);
  for (int f = 1; f < nfiles; ++f) {
    const double expected = truth.param("FILE_SCALE", f) * file_level;
    EXPECT_GT(G.FILE_SCALE_ESD[f], 0.0);
    EXPECT_LE(std::fabs(G.FILE_SCALE[f] - expected), 4.0 * G.FILE_SCALE_ESD[f]) << "file " << f;
  }
  const int fixed = G.opt.NWAV / 2;
  const double spline_level = G.WAV_SPLINE[fixed] / truth.param("WAV_SPLINE", fixed);
  for (int j = 1; j <= G.opt.NWAV; ++j) {
    if (j == fixed) continue;
    const double expected = truth.param("WAV_SPLINE", j) * spline_level;
    EXPECT_GT(G.WAV_SPLINE_ESD[j], 0.0);
    EXPECT_LE(std::fabs(G.WAV_SPLINE[j] - expected), 4.0 * G.WAV_SPLINE_ESD[j]) << "spline point " << j;
  }
  for (int i = 1; i <= 2; ++i) {
    const double esd = esd_of(G.IEND_WAV + i);
    EXPECT_GT(esd, 0.0);
    EXPECT_LE(std::fabs(G.EFF_COEF[i] - truth.param("EFF_COEF", i)), 4.0 * esd) << "efficiency " << i;
  }
  const double ur_esd = esd_of(G.IEND_EFF + 1);
  EXPECT_GT(ur_esd, 0.0);
  EXPECT_LE(std::fabs(G.opt.UR_LIN - truth.param("UR_LIN")), 4.0 * ur_esd);
}

// Sets of 16 images with true absorption uR = 0.15 * wav (model 1) or 0.15 * (wav + 1.07) (model
// 2), refined with the same model.  The absorption factor is nearly even in uR and these data fit
// its negative mirror about as well as the truth, while the preliminary stage, with the spectrum
// and efficiency not yet refined, drives uR to about 0: the refinement must still end on the
// physical sign.  The seeds are ones whose refinement ended at the mirror, or stuck at uR = 0.
TEST_F(RefinementRecoveryTest, AbsorptionIsRecoveredWithItsPhysicalSign) {
  const struct {
    const char* seed;
    const char* model;
  } cases[] = {{"1", "1"}, {"2", "1"}, {"3", "1"}, {"2", "2"}, {"3", "2"}, {"9", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("seed ") + c.seed + ", absorption model " + c.model);
    const test::SimTruth truth =
        simulate({"--seed", c.seed, "--images", "16", "--ur-lin", "0.15", "--abs-opt", c.model, "--opt", "LABS_CORR=T",
                  "--opt", std::string("IABS_OPT=") + c.model});
    const int ndata = prepare();
    log_.str("");
    refine(ndata);
    const double esd = esd_of(G.IEND_EFF + 1);
    EXPECT_GT(esd, 0.0);
    EXPECT_LE(std::fabs(G.opt.UR_LIN - truth.param("UR_LIN")), 4.0 * esd) << G.opt.UR_LIN << " (" << esd << ")";
    EXPECT_NEAR(G.opt.UR0, truth.param("UR0") / truth.param("UR_LIN") * G.opt.UR_LIN, 1e-12);
    EXPECT_EQ(log_text().find("is negative from"), std::string::npos);
  }
}

// Twinned and extinction sets carry a flat true spectrum and are refined without a spectrum
// correction, so that the model represents them exactly.
const Args kFlatSpectrum = {"--spline", "1,1,1", "--opt", "LWAV_CORR=F", "--noise", "off"};

TEST_F(RefinementRecoveryTest, TwinnedDataGiveTheTrueTwinRatio) {
  const test::SimTruth truth =
      simulate(kSmallSet + kFlatSpectrum + Args{"--seed", "5", "--mode", "twinned", "--twin-ratio", "0.65"});
  const int ndata = prepare();
  ASSERT_TRUE(G.LTWINS_CORR);
  refine(ndata);
  EXPECT_NEAR(G.TWIN_RATIO, truth.param("TWIN_RATIO"), 1e-3 * truth.param("TWIN_RATIO"));
  EXPECT_NEAR(G.TWIN_RATIO, 0.65, 1e-3);
}

// X-ray data on a flat detector: a beam polarised 0.9 along X about an off-centre beam centre, no
// fixed image-plate efficiency and a detector response along X as well as along Y.  With the
// polarisation given, the refinement recovers the efficiency along both axes.
TEST_F(RefinementRecoveryTest, XrayDataGiveTheTrueEfficiencyAlongBothAxes) {
  const test::SimTruth truth =
      simulate(kSmallSet + kFlatSpectrum + Args{"--seed", "17", "--polarisation", "0.9,1900,1050", "--eff", "0.04,-0.03",
                                                "--eff-x", "0.05,-0.03", "--opt", "EFF_THICK=0"});
  const int ndata = test::prepare_suite_refinement_data([](Options& o) {
    o.LPOLAR_CORR = true;
    o.POLAR_FRAC = 0.9;
    o.POLAR_X0 = 1900.0;
    o.POLAR_Y0 = 1050.0;
    o.IEFF_X_OPT = 2;
  });
  refine(ndata);
  ASSERT_EQ(truth.param("IEFF_X_OPT"), 2.0);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NEAR(G.EFF_COEF[i], truth.param("EFF_COEF", i), 1e-3 * std::fabs(truth.param("EFF_COEF", i))) << i;
  }
}

TEST_F(RefinementRecoveryTest, ExtinctionDataGiveTheTrueExtinctionParameter) {
  const test::SimTruth truth = simulate(kSmallSet + kFlatSpectrum +
                                        Args{"--seed", "9", "--exti", "3", "--exti-opt", "1", "--opt",
                                             "LEXTI_CORR=T", "--opt", "IEXTI_OPT=1"});
  const int ndata = prepare();
  refine(ndata);
  // The merged intensities carry the overall level of the file scales (the last one is fixed at
  // its initial value), and the extinction term goes with parameter times intensity.
  const int nfiles = G.NFILES;
  const double level = G.FILE_SCALE[nfiles] / truth.param("FILE_SCALE", nfiles);
  const double expected = truth.param("EXTI_PARAM") * level;
  EXPECT_NEAR(G.EXTI_PARAM, expected, 1e-3 * expected);
}

}  // namespace
}  // namespace velno
