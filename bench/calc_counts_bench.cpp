// Model evaluation over a full-size synthetic store: 300000 spots in 30000 sequences of 4 to 16
// spots (the store holds at most 30000 sequences, so the mean sequence has 10 spots), every
// correction on, wavelength model 1.
#include <algorithm>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "src/model/calc_counts.hpp"
#include "src/core/store.hpp"

namespace velno {
namespace {

// Times CALC_ALL_COUNTS_SEQ over a synthetic data set held in the global store G, once without and
// once with extinction. Each benchmark rebuilds the store in a fixed order: options, calibration
// curve, parameters, then spots, whose observations are computed by the model from everything set
// before them. The timed loop then resets the sequence intensities off the clock and times the
// evaluation alone.
constexpr int kFiles = 300;
constexpr int kSequences = 30000;  // of 10 spots on average
constexpr double kStartIntensity = 100.0;

void set_options(bool extinction) {
  Options& o = G.opt;
  o.LFILE_CORR = o.LWAV_CORR = o.LEFF_CORR = o.LABS_CORR = true;
  o.LEXTI_CORR = extinction;
  o.IWAV_OPT = 1;
  o.NWAV = 10;
  o.IEFF_OPT = 2;
  o.IABS_OPT = 1;
  o.UR0 = 0.0;
  o.UR_LIN = 0.12;
  o.IEXTI_OPT = 1;
  G.EXTI_PARAM = extinction ? 2.0 : 0.0;
}

void fill_parameters(std::mt19937& rng) {
  std::uniform_real_distribution<double> scale(0.8, 1.2), bump(-0.1, 0.1);
  G.NFILES = kFiles;
  reserve_files(kFiles);
  for (int i = 1; i <= kFiles; ++i) {
    G.FILE_NUMBER[i] = i;
    G.FILE_SCALE[i] = scale(rng);
  }
  G.WAV_SPLINE_START = 0.85;
  // Ten spline points span nine intervals, so the last one falls on 1.7, the upper end of the
  // wavelengths drawn in fill_spots. The 9.0 has to follow NWAV - 1.
  G.WAV_SPLINE_STEP = (1.7 - 0.85) / 9.0;
  for (int j = 1; j <= G.opt.NWAV; ++j) G.WAV_SPLINE[j] = 1.0 + bump(rng);
  G.EFF_COEF[1] = 0.04;
  G.EFF_COEF[2] = -0.03;
}

// Spots of 30000 sequences with observations drawn around the model counts.
void fill_spots(std::mt19937& rng) {
  std::uniform_real_distribution<double> wav(0.85, 1.7), tth(20.0, 160.0), x(53.0, 3931.0), y(51.0, 1906.0);
  std::uniform_int_distribution<int> file(1, kFiles), spread(0, 6);
  std::exponential_distribution<double> strength(1.0 / 3000.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  int spot = 0;
  G.NSEQ = kSequences;
  reserve_sequences(G.NSEQ);
  reserve_spots(10 * kSequences);
  // Sequences are filled in pairs whose sizes add up to 20, so the total is exactly the 300000
  // spots reserved whatever is drawn: d = 6 gives 16 and 4, d = 0 gives 10 and 10. This needs an
  // even kSequences, since s + 1 is written too.
  for (int s = 1; s <= G.NSEQ; s += 2) {
    const int d = spread(rng);
    const int sizes[2] = {10 + d, 10 - d};
    for (int k = 0; k < 2; ++k) {
      G.SEQ_FIRST[s + k] = spot + 1;
      for (int m = 0; m < sizes[k]; ++m) {
        ++spot;
        G.WAV[spot] = wav(rng);
        G.TTH[spot] = tth(rng);
        G.XY[spot] = {x(rng), y(rng)};
        G.IFILE[spot] = file(rng);
        G.ITWIN[spot] = 1;
      }
      G.SEQ_LAST[s + k] = spot;
    }
  }
  // Runs after the spot geometry is filled in and before the model calls below.
  PREPARE_FIXED_SPOT_FACTORS(spot);

  for (int s = 1; s <= G.NSEQ; ++s) {
    const double intensity = 10.0 + strength(rng);
    for (int j = G.SEQ_FIRST[s]; j <= G.SEQ_LAST[s]; ++j) {
      double icalc = 0.0;
      double dcalc = 0.0;
      DERIV_COUNTS_SEQ(icalc, dcalc, intensity, j);
      // The added 25 keeps the esd at 5 or more, even for zero or negative model counts.
      const double esd = std::sqrt(std::max(icalc, 0.0) + 25.0);
      G.IOBS[j] = icalc + esd * noise(rng);
      G.ISIG[j] = unit(rng) < 0.02 ? -esd : esd;  // a few rejected spots
    }
  }
}

void build_store(bool extinction) {
  reset_store();
  set_options(extinction);
  // The fixed seed gives both benchmarks the same spots and parameters, so their times differ by
  // the extinction work.
  std::mt19937 rng(20240611);
  bench::fill_smooth_calibration();
  fill_parameters(rng);
  fill_spots(rng);
}

void restart_intensities() {
  for (int s = 1; s <= G.NSEQ; ++s) G.COUNTS_SEQ[s] = kStartIntensity;
}

// Each iteration merges every sequence from the loader's start value, as the first evaluation of
// a refinement does.
void run_model_evaluation(benchmark::State& state, bool extinction) {
  build_store(extinction);
  // Spots are numbered consecutively from 1, so the last sequence ends at the spot count.
  const int ndata = G.SEQ_LAST[G.NSEQ];
  for (auto _ : state) {
    state.PauseTiming();
    restart_intensities();
    state.ResumeTiming();
    CALC_ALL_COUNTS_SEQ();
    benchmark::DoNotOptimize(G.ICALC.data());
    benchmark::ClobberMemory();
  }
  // Makes the reported rate spots per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ndata));
  state.counters["spots"] = ndata;
  state.counters["sequences"] = G.NSEQ;
}

void BM_CalcAllCountsSeq(benchmark::State& state) { run_model_evaluation(state, false); }
void BM_CalcAllCountsSeqExtinction(benchmark::State& state) { run_model_evaluation(state, true); }

BENCHMARK(BM_CalcAllCountsSeq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalcAllCountsSeqExtinction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velno
