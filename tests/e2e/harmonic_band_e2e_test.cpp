// The two-order spots at the edges of the band, on simulated data sets: the deconvolution's
// spectrum reaches every wavelength the corrections use, and the default band lets no two-order
// spot through.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "src/core/store.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/model/wav_non_param.hpp"
#include "src/refine/prep_data.hpp"
#include "src/refine/refine_data.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

class HarmonicBandTest : public test::StoreTest {
 protected:
  // Simulates a data set and reads its file set, options and calibration as the driver does.
  void simulate(const std::vector<std::string>& args) {
    const test::ProcessResult result = test::run_process(test::simulate_binary(), args, dir_.path());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    reset_store();
    SET_DEFAULT_OPTIONS();
    READ_PARAM_FILES(RUN_MODE_SUITE);
    READ_WAV_FILE();
    CLEAR_WAV_NONPARAM();
  }
  test::TempDir dir_;
};

// Refinement spots in each interval of the spline, with the spots beyond its ends counted in the
// end intervals.
std::vector<int> spots_per_interval(const std::vector<double>& wavs) {
  std::vector<int> count(static_cast<std::size_t>(G.opt.NWAV), 0);
  for (const double wav : wavs) {
    const double u = (wav - G.WAV_SPLINE_START) / G.WAV_SPLINE_STEP + 0.5;
    ++count[static_cast<std::size_t>(std::clamp(static_cast<int>(std::floor(u)), 0, G.opt.NWAV - 1))];
  }
  return count;
}

std::vector<double> spot_wavelengths(int ndata) { return {G.WAV.begin() + 1, G.WAV.begin() + 1 + ndata}; }

// The driver's refinement stages on the refinement data; returns the number of spots of the last
// refinement data and sets the longest wavelength of the first.
int refine_as_the_driver_does(double& first_longest) {
  int ndata = 0;
  double dof_wav = 0.0;
  PREP_REFINE_DATA(ndata, RUN_MODE_SUITE);
  first_longest = *std::max_element(G.WAV.begin() + 1, G.WAV.begin() + 1 + ndata);
  PRELIM_REFINE(ndata);
  FULL_REFINE(ndata);
  FIT_WAV_NONPARAM(dof_wav);
  FINAL_REFINE(ndata, dof_wav);
  REFINE_WITH_OTHER_ORDERS(ndata, RUN_MODE_SUITE, dof_wav);
  return ndata;
}

// A band of 0.5 to 2.5 Angstrom with dmin 0.5: beyond 2.0 Angstrom (4 dmin) every spot carries
// two orders, and without them the refinement data end near 1.95 Angstrom.  After the rounds with
// the other orders held, the spline reaches the longest wavelength of the correction data, with
// refinement spots in every interval that correction spots fall in, and no other order stays held
// in the model for the corrections.
TEST_F(HarmonicBandTest, DeconvolutionSpectrumCoversTheWholeBand) {
  simulate({"--seed", "121", "--class", "1", "--images", "30", "--spots", "2000", "--dmin", "0.5", "--band",
            "0.5,2.5", "--opt", "WAV_LO=0.5", "--opt", "WAV_HI=2.5", "--opt", "LHARM_CORR=T"});
  G.opt.IHARM_OPT = HARM_METHOD_DECONVOLVE;
  double pruned_end = 0.0;
  int ndata = refine_as_the_driver_does(pruned_end);
  EXPECT_TRUE(G.HELD_OTHER_ORDERS.empty());
  EXPECT_NE(log_text().find("\n  The spectrum has settled\n"), std::string::npos);
  const std::vector<double> refinement = spot_wavelengths(ndata);
  const double spline_end = G.WAV_SPLINE_START + (G.opt.NWAV - 1) * G.WAV_SPLINE_STEP;

  PREP_CORRECT_DATA(ndata, RUN_MODE_SUITE);
  const std::vector<double> correction = spot_wavelengths(ndata);
  const double longest = *std::max_element(correction.begin(), correction.end());
  EXPECT_GT(longest, 2.4);
  EXPECT_LT(pruned_end, 2.0);
  EXPECT_GE(spline_end, longest - 0.5 * G.WAV_SPLINE_STEP) << "spline ends at " << spline_end;
  const std::vector<int> fitted = spots_per_interval(refinement);
  const std::vector<int> corrected = spots_per_interval(correction);
  for (int i = 0; i < G.opt.NWAV; ++i) {
    if (corrected[i] == 0) continue;
    EXPECT_GT(fitted[i], 0) << "interval " << i << " of " << G.WAV_SPLINE_START << " + " << G.WAV_SPLINE_STEP;
  }
}

// In a small set no two-order spot beyond the refinement data has its other order measured in a
// group of its own: nothing can determine the spectrum there, and the log says where its flat end
// corrects the spots.
TEST_F(HarmonicBandTest, SpectrumLeftUndeterminedIsAWarning) {
  simulate({"--seed", "5", "--images", "12", "--spots", "600", "--dmin", "0.5", "--opt", "WAV_LO=0.5", "--opt",
            "WAV_HI=2.5", "--opt", "LHARM_CORR=T"});
  G.opt.IHARM_OPT = HARM_METHOD_DECONVOLVE;
  double first_longest = 0.0;
  refine_as_the_driver_does(first_longest);
  const std::string log = log_text();
  EXPECT_NE(log.find("\n  No two-order spot there has an other order measured in a group of its own: the spectrum\n"
                     "  there is not refined\n"),
            std::string::npos);
  EXPECT_NE(log.find("\nWARNING: No refinement data beyond 1.681 A: spots up to 2.484 A are corrected with the "
                     "spectrum's flat end there\n"),
            std::string::npos)
      << log.substr(log.rfind("======"));
  EXPECT_DOUBLE_EQ(G.WAV_SPLINE_START + (G.opt.NWAV - 1) * G.WAV_SPLINE_STEP, first_longest);
}

// With the defaults WAV_HI is twice WAV_LO: every two-order spot inside the band has its other
// order at or below WAV_LO, and none may pass both the wav/2 test and the wavelength limits.  This
// set holds one at exactly 1.700 Angstrom with 12% of its counts from the other order.
TEST_F(HarmonicBandTest, DefaultBandLetsNoTwoOrderSpotThrough) {
  simulate({"--seed", "2", "--images", "8", "--spots", "400", "--dmin", "0.5"});
  ASSERT_EQ(G.opt.WAV_HI, 2.0 * G.opt.WAV_LO);
  int ndata = 0;
  READ_DATA_FILES(ndata, G.opt.WAV_LO, G.opt.CELL_MULT, RUN_MODE_SUITE);
  PRUNE_WAV_HKLS(ndata);
  ASSERT_GT(ndata, 1000);
  int two_order = 0;
  for (int j = 1; j <= ndata; ++j) two_order += G.IMULT[j] == 2;
  EXPECT_EQ(two_order, 0);
}

}  // namespace
}  // namespace velno
