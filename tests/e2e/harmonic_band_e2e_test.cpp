// The two-order spots at the edges of the band, on simulated data sets: the spectrum of the
// deconvolution reaches every wavelength the corrections use, and the default band lets no
// two-order spot through.
#include <algorithm>
#include <string>
#include <vector>

#include "src/core/misc.hpp"
#include "src/core/store.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/model/pars.hpp"
#include "src/model/wav_non_param.hpp"
#include "src/refine/prep_data.hpp"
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

// Refinement spots in each interval of the spline placed on them, with the correction spots beyond
// its ends counted in the end intervals.
std::vector<int> spots_per_interval(const SplineGrid& grid, const std::vector<double>& wavs) {
  std::vector<int> count(static_cast<std::size_t>(G.opt.NWAV), 0);
  for (const double wav : wavs) ++count[quad_spline_interval(wav - grid.start, grid.step, G.opt.NWAV)];
  return count;
}

// A band of 0.5 to 2.5 Angstrom with dmin 0.5: beyond 2.0 Angstrom (4 dmin) every spot carries
// two orders.  The deconvolution's refinement data must still reach the longest wavelength of the
// correction data, with spots in every spline interval that correction spots fall in.
TEST_F(HarmonicBandTest, DeconvolutionSpectrumCoversTheWholeBand) {
  simulate({"--seed", "5", "--images", "12", "--spots", "600", "--dmin", "0.5", "--opt", "WAV_LO=0.5", "--opt",
            "WAV_HI=2.5", "--opt", "LHARM_CORR=T"});
  G.opt.IHARM_OPT = HARM_METHOD_DECONVOLVE;
  int ndata = 0;
  PREP_REFINE_DATA(ndata, RUN_MODE_SUITE);
  EXPECT_NE(log_text().find(" two-order spots kept at"), std::string::npos) << log_text();
  const SplineGrid grid = wavelength_spline_grid();
  std::vector<double> refinement;
  for (int j = 1; j <= ndata; ++j) refinement.push_back(G.WAV[j]);

  PREP_CORRECT_DATA(ndata, RUN_MODE_SUITE);
  std::vector<double> correction;
  for (int j = 1; j <= ndata; ++j) correction.push_back(G.WAV[j]);
  const double longest = *std::max_element(correction.begin(), correction.end());
  const double spline_end = grid.start + (G.opt.NWAV - 1) * grid.step;
  EXPECT_GT(longest, 2.4);
  // The strongest groups of the refinement reach a little less far than all of them.
  EXPECT_GE(spline_end, longest - 0.5 * grid.step) << "spline ends at " << spline_end;

  const std::vector<int> fitted = spots_per_interval(grid, refinement);
  const std::vector<int> corrected = spots_per_interval(grid, correction);
  for (int i = 0; i < G.opt.NWAV; ++i) {
    if (corrected[i] == 0) continue;
    EXPECT_GT(fitted[i], 0) << "interval " << i << " of " << grid.start << " + " << grid.step;
  }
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
