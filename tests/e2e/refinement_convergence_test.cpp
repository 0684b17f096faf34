// The three refinement stages on simulated data with extinction or absorption converge within
// the solver's iteration limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/refine/refine_data.hpp"
#include "src/core/store.hpp"
#include "src/model/wav_non_param.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using Args = std::vector<std::string>;

// Iterations of the one refinement logged in `text`; -1 when it did not converge.
int logged_iterations(const std::string& text) {
  const std::string marker = "Least-squares successful in";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  return std::stoi(text.substr(at + marker.size()));
}

class RefinementConvergenceTest : public test::StoreTest {
 protected:
  void simulate(const Args& args) {
    const test::ProcessResult result = test::run_process(test::simulate_binary(), args, dir_.path());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  }

  // Runs the stages as the driver does and returns the iteration count of each refinement.
  std::vector<int> refine_and_count() {
    const int ndata = test::prepare_suite_refinement_data();
    std::vector<int> counts;
    std::size_t seen = log_text().size();
    const auto count_stage = [&] {
      const std::string text = log_text();
      counts.push_back(logged_iterations(text.substr(seen)));
      seen = text.size();
    };
    PRELIM_REFINE(ndata);
    count_stage();
    FULL_REFINE(ndata);
    count_stage();
    double dof_wav = 0.0;
    FIT_WAV_NONPARAM(dof_wav);
    seen = log_text().size();
    FINAL_REFINE(ndata, dof_wav);
    count_stage();
    return counts;
  }

  test::TempDir dir_;
};

// 16 images of at most 600 spots with the default options apart from the named correction.
const Args kSixteenImages = {"--images", "16", "--spots", "600"};

TEST_F(RefinementConvergenceTest, StagesConvergeWithinTheLimit) {
  struct Case {
    std::string name;
    Args args;
  };
  // The full stage of the extinction set rejects the full step early on; a damping factor that
  // jumped back to it every iteration ran into the limit. The absorption set has a flat true
  // spectrum: the preliminary stage does not refine the spectrum, and with a sloped one uR goes
  // to 0, where the factor (even in uR to second order) has no slope and no Gauss-Newton
  // iteration converges within the limit.
  const Case cases[] = {
      {"extinction",
       {"--seed", "31", "--exti", "3", "--exti-opt", "1", "--opt", "LEXTI_CORR=T", "--opt", "IEXTI_OPT=1"}},
      {"absorption",
       {"--seed", "32", "--spline", "1,1,1", "--ur-lin", "0.3", "--opt", "LABS_CORR=T", "--opt", "IABS_OPT=1"}},
  };
  for (const Case& c : cases) {
    Args args = kSixteenImages;
    args.insert(args.end(), c.args.begin(), c.args.end());
    simulate(args);
    const std::vector<int> counts = refine_and_count();
    ASSERT_EQ(counts.size(), 3u) << c.name;
    for (std::size_t stage = 0; stage < counts.size(); ++stage) {
      EXPECT_GT(counts[stage], 0) << c.name << " stage " << stage + 1;
      EXPECT_LT(counts[stage], 10) << c.name << " stage " << stage + 1;
    }
  }
}

}  // namespace
}  // namespace velno
