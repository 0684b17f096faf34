// The two-order spots at the edge of the band, on a simulated data set: the default band lets no
// two-order spot through.
#include <string>
#include <vector>

#include "src/core/store.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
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
