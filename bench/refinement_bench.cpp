// One whole refinement of the full stage over a synthetic store: every image file scale, the
// wavelength spline, two efficiency coefficients and the absorption uR refined together, from the
// starting values of the preliminary stage, against noise-free counts computed by the model itself
// from known parameters.  Program defaults otherwise, with absorption on, wavelength model 1 and
// no extinction.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "src/model/calc_counts.hpp"
#include "src/model/lsq.hpp"
#include "src/model/pars.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"

namespace velno {
namespace {

struct DataSetSize {
  int files;
  int sequences;
};

constexpr DataSetSize kMediumDataSet{60, 4000};
constexpr DataSetSize kLargeDataSet{150, 10000};

constexpr int kMinSpotsPerSequence = 4;
constexpr int kMaxSpotsPerSequence = 16;
constexpr double kFileScaleSpread = 0.2;
constexpr double kSplineAmplitude = 0.1;
constexpr double kSplinePhaseStep = 0.7;
constexpr std::array<double, 3> kTrueEffCoef = {0.0, 0.04, -0.03};  // 1..2
constexpr double kTrueUrLin = 0.1;
constexpr double kMinIntensity = 10.0;
constexpr double kMeanIntensity = 3000.0;
constexpr char kConvergedLine[] = "Least-squares successful in";

class DiscardBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

// The parameters and intensities the counts were computed from.
struct Truth {
  std::vector<double> file_scale;  // 1..NFILES
  std::vector<double> spline;      // 1..NWAV
  std::vector<double> intensity;   // 1..NSEQ
  std::array<double, 3> eff_coef = kTrueEffCoef;
  double ur_lin = kTrueUrLin;
};

void set_options() {
  G.opt.LABS_CORR = true;
  G.opt.IWAV_OPT = 1;
  G.opt.LEXTI_CORR = false;
  G.IDATA_MODE = DATA_MODE_NORMAL;
}

// Sequences of 4 to 16 spots spread over the files, the wavelength band and the detector;
// returns the number of spots.
int fill_spots(const DataSetSize& size, std::mt19937& rng) {
  const Options& o = G.opt;
  std::uniform_real_distribution<double> wav(o.WAV_LO, o.WAV_HI), tth(20.0, 160.0);
  std::uniform_real_distribution<double> x(o.X_LO, o.X_HI), y(o.Y_LO, o.Y_HI);
  std::uniform_int_distribution<int> file(1, size.files), members(kMinSpotsPerSequence, kMaxSpotsPerSequence);

  G.NFILES = size.files;
  for (int i = 1; i <= G.NFILES; ++i) G.FILE_NUMBER[i] = i;
  int spot = 0;
  G.NSEQ = size.sequences;
  for (int s = 1; s <= G.NSEQ; ++s) {
    G.SEQ_FIRST[s] = spot + 1;
    for (int m = members(rng); m > 0; --m) {
      ++spot;
      G.WAV[spot] = wav(rng);
      G.TTH[spot] = tth(rng);
      G.XY[spot] = {x(rng), y(rng)};
      G.IFILE[spot] = file(rng);
      G.ITWIN[spot] = 1;
    }
    G.SEQ_LAST[s] = spot;
  }
  return spot;
}

// File scales within +-20%, a gentle spline on the grid the preliminary stage lays over the
// data, two efficiency coefficients and uR; written into the store and returned.
Truth set_true_parameters(std::mt19937& rng) {
  Truth truth;
  std::uniform_real_distribution<double> scale(1.0 - kFileScaleSpread, 1.0 + kFileScaleSpread);
  truth.file_scale.assign(static_cast<std::size_t>(G.NFILES) + 1, 0.0);
  for (int i = 1; i <= G.NFILES; ++i) G.FILE_SCALE[i] = truth.file_scale[i] = scale(rng);

  INIT_WAV_PARS();
  truth.spline.assign(static_cast<std::size_t>(G.opt.NWAV) + 1, 0.0);
  for (int j = 1; j <= G.opt.NWAV; ++j) {
    G.WAV_SPLINE[j] = truth.spline[j] = 1.0 + kSplineAmplitude * std::sin(kSplinePhaseStep * j);
  }
  for (int i = 1; i <= 2; ++i) G.EFF_COEF[i] = truth.eff_coef[i];
  G.opt.UR_LIN = truth.ur_lin;
  G.opt.UR0 = 0.0;
  return truth;
}

// Counts of every spot from the model at the true parameters; esd = sqrt(counts) + 1.
void fill_counts(Truth& truth, int ndata, std::mt19937& rng) {
  std::exponential_distribution<double> strength(1.0 / kMeanIntensity);
  PREPARE_FIXED_SPOT_FACTORS(ndata);
  truth.intensity.assign(static_cast<std::size_t>(G.NSEQ) + 1, 0.0);
  for (int s = 1; s <= G.NSEQ; ++s) {
    truth.intensity[s] = kMinIntensity + strength(rng);
    for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
      double icalc = 0.0;
      double dcalc = 0.0;
      DERIV_COUNTS_SEQ(icalc, dcalc, truth.intensity[s], j);
      G.COUNTS[j] = icalc;
      G.DCOUNTS[j] = std::sqrt(icalc) + 1.0;
    }
  }
}

Truth build_store(const DataSetSize& size) {
  reset_store();
  set_options();
  std::mt19937 rng(20240611);
  bench::fill_smooth_calibration();
  const int ndata = fill_spots(size, rng);
  Truth truth = set_true_parameters(rng);
  fill_counts(truth, ndata, rng);
  return truth;
}

// Starting values and loading as the preliminary stage does them, then the groups of the full stage.
void prepare_refinement(int nobs) {
  LOAD_LSQ_DATA(nobs);
  INIT_FILE_PARS();
  INIT_TWINS_PARS();
  INIT_WAV_PARS();
  INIT_EFF_PARS();
  INIT_ABS_PARS();
  INIT_EXTI_PARS();
  REFINE_FILE_PARS(true);
  REFINE_TWINS_PARS(false);
  REFINE_WAV_PARS(true);
  REFINE_EFF_PARS(true);
  REFINE_ABS_PARS(true);
  REFINE_EXTI_PARS(false);
}

// Largest relative deviation of refined[i] / truth[i] (i = 1..n) from their geometric mean: the
// file scales, the spline and the intensities are each fixed only up to one common factor, which
// the held parameters decide.
double largest_relative_deviation(const std::vector<double>& refined, const std::vector<double>& truth, int n) {
  double log_sum = 0.0;
  for (int i = 1; i <= n; ++i) log_sum += std::log(refined[i] / truth[i]);
  const double common = std::exp(log_sum / n);
  double largest = 0.0;
  for (int i = 1; i <= n; ++i) largest = std::max(largest, std::fabs(refined[i] / truth[i] / common - 1.0));
  return largest;
}

// Iterations of the solver from the log of a converged refinement; -1 when it did not converge.
int converged_iterations(const std::string& log_text) {
  const std::size_t at = log_text.find(kConvergedLine);
  if (at == std::string::npos) return -1;
  return std::stoi(log_text.substr(at + sizeof(kConvergedLine) - 1));
}

void report_recovery(const Truth& truth, int npars, int iterations) {
  const double files = largest_relative_deviation(G.FILE_SCALE, truth.file_scale, G.NFILES);
  const double spline = largest_relative_deviation(G.WAV_SPLINE, truth.spline, G.opt.NWAV);
  const double intensities = largest_relative_deviation(G.COUNTS_SEQ, truth.intensity, G.NSEQ);
  double eff = 0.0;
  for (int i = 1; i <= 2; ++i) eff = std::max(eff, std::fabs(G.EFF_COEF[i] - truth.eff_coef[i]));
  std::fprintf(stderr,
               "Refinement check: %d files, %d spots, %d parameters, %d iterations%s\n"
               "  max rel. deviation from truth: file scales %.2e, spline %.2e, intensities %.2e\n"
               "  max abs. deviation from truth: efficiency coef %.2e, uR %.2e\n",
               G.NFILES, spots_in_sequences(), npars, iterations, iterations < 0 ? " (NOT CONVERGED)" : "", files,
               spline, intensities, eff, std::fabs(G.opt.UR_LIN - truth.ur_lin));
}

// One untimed refinement with the log kept, to count its iterations and compare with the truth;
// every timed refinement repeats exactly the same work.
int check_refinement(const Truth& truth, int nobs) {
  std::ostringstream log_text;
  set_log_stream(&log_text);
  prepare_refinement(nobs);
  const int npars = RUN_LSQ(nobs);
  set_log_stream(nullptr);
  const int iterations = converged_iterations(log_text.str());
  report_recovery(truth, npars, iterations);
  return iterations;
}

void BM_Refinement(benchmark::State& state, const DataSetSize& size) {
  DiscardBuffer discard;
  std::ostream silent(&discard);
  set_screen_stream(&silent);
  set_log_stream(nullptr);

  const Truth truth = build_store(size);
  const int nobs = spots_in_sequences();
  int npars = 0;
  int iterations = 0;
  try {
    iterations = check_refinement(truth, nobs);
    for (auto _ : state) {
      state.PauseTiming();
      prepare_refinement(nobs);
      state.ResumeTiming();
      npars = RUN_LSQ(nobs);
      benchmark::ClobberMemory();
    }
  } catch (const RunStop& stop) {
    state.SkipWithError(stop.what());
  }
  set_screen_stream(nullptr);

  state.counters["spots"] = nobs;
  state.counters["sequences"] = G.NSEQ;
  state.counters["parameters"] = npars;
  state.counters["iterations"] = iterations;
}

BENCHMARK_CAPTURE(BM_Refinement, 60files_40k_spots, kMediumDataSet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Refinement, 150files_100k_spots, kLargeDataSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velno
