// The correction pass: the refined corrections applied to the second filling of the store, the
// final error model, and the summary of how large the refined corrections are.
#include "src/correct/correct_data.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <string>

#include "src/model/calc_counts.hpp"
#include "src/correct/harm_corr.hpp"
#include "src/correct/isig_adjust.hpp"
#include "src/model/lsq.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// Running minimum, maximum, mean and spread of one correction multiplier.
struct MultiplierStats {
  // The extremes start inverted, so the first value added replaces both, provided it lies between
  // -1e6 and 1e6.
  double min = 1e6;
  double max = -1e6;
  double sum = 0.0;
  double sum_squares = 0.0;

  void add(double value) {
    min = std::min(min, value);
    max = std::max(max, value);
    sum += value;
    sum_squares += value * value;
  }
};

// The index m ties three things together: a label here, the entry at the same position returned by
// correction_multipliers, and its slot in stats. Adding or reordering a correction means changing
// the labels and the returned list alike.
constexpr int NUM_MULTIPLIERS = 5;
constexpr std::array<const char*, NUM_MULTIPLIERS> MULTIPLIER_LABELS = {
    "File scale factor ", "Wavelength spectra", "Refined efficiency", "Sample absorption ",
    "Sample extinction "};

// The factors by which each refined correction raises the intensity of one spot of sequence iseq.
std::array<double, NUM_MULTIPLIERS> correction_multipliers(int spot, int iseq) {
  const auto j = static_cast<std::size_t>(spot);
  const double wav = G.WAV[j];
  const double tth = G.TTH[j];
  const double exti = CALC_EXTI_FACTOR(G.COUNTS_SEQ[static_cast<std::size_t>(iseq)], wav, tth);
  // The spectrum entry is a ratio of two curves at the same wavelength, so it is 1 where they
  // agree; the other entries are reciprocals of their factors.
  return {1.0 / CALC_FILE_SCALE(G.IFILE[j]), CALC_WAV_ROUGH(wav) / CALC_WAV_SCALE(wav),
          1.0 / (CALC_EFFIC_REFINE(G.XY[j][1]) * CALC_EFFIC_REFINE_X(G.XY[j][0])), 1.0 / CALC_ABS_FACTOR(wav, tth),
          1.0 / reported_extinction_correction(exti)};
}

// Wide enough for a correction of up to 1000x (99999.9%) and for -100.0%.
constexpr int kPercentWidth = 7;

// A fraction of 0.0234 gives "2.3" behind four blanks; the caller adds the percent sign.
std::string percent(double fraction) { return fmt_f(100.0 * fraction, kPercentWidth, 1); }


// Sequences whose spots' multipliers are computed on parallel threads, then added in spot order.
constexpr int kSummaryBlockSequences = 2048;

}  // namespace

// Works block by block, so the buffer holds the multipliers of at most kSummaryBlockSequences
// sequences at a time. Spots with negative ISIG count too, since nothing here tests the sign.
std::vector<CorrectionSpread> correction_summary() {
  std::array<MultiplierStats, NUM_MULTIPLIERS> stats;
  std::vector<std::array<double, NUM_MULTIPLIERS>> block;
  for (int begin = 1; begin <= G.NSEQ; begin += kSummaryBlockSequences) {
    // The end is inclusive: with NSEQ = 5000 the blocks are 1-2048, 2049-4096 and 4097-5000.
    const int end = std::min(G.NSEQ, begin + kSummaryBlockSequences - 1);
    const int first = G.SEQ_FIRST[static_cast<std::size_t>(begin)];
    // The size relies on the sequences of a block occupying one ascending run of spots, from the
    // first spot of begin to the last spot of end.
    block.resize(static_cast<std::size_t>(G.SEQ_LAST[static_cast<std::size_t>(end)] - first + 1));
    for_each_sequence_in_parallel(begin, end, [&](int iseq) {
      const auto s = static_cast<std::size_t>(iseq);
      for (int spot = G.SEQ_FIRST[s]; spot <= G.SEQ_LAST[s]; ++spot) {
        // Each spot has its own slot, so the threads need no lock; the shared running statistics
        // are left to the serial loop below.
        block[static_cast<std::size_t>(spot - first)] = correction_multipliers(spot, iseq);
      }
    });
    // Floating-point sums depend on the order of addition, so adding serially keeps the result
    // independent of thread scheduling.
    for (int iseq = begin; iseq <= end; ++iseq) {
      const auto s = static_cast<std::size_t>(iseq);
      for (int spot = G.SEQ_FIRST[s]; spot <= G.SEQ_LAST[s]; ++spot) {
        const auto& multipliers = block[static_cast<std::size_t>(spot - first)];
        for (int m = 0; m < NUM_MULTIPLIERS; ++m) stats[static_cast<std::size_t>(m)].add(multipliers[static_cast<std::size_t>(m)]);
      }
    }
  }
  const double nspots = spots_in_sequences();
  std::vector<CorrectionSpread> summary;
  for (int m = 0; m < NUM_MULTIPLIERS; ++m) {
    const MultiplierStats& st = stats[static_cast<std::size_t>(m)];
    const double mean = st.sum / nspots;
    // The variance is the mean square less the squared mean: multipliers 1.0 and 1.2 give 1.22 -
    // 1.21 = 0.01, so sd is 0.1. Rounding can push the difference slightly below zero when the
    // values are nearly equal, and the clamp keeps the square root from giving NaN.
    const double sd = std::sqrt(std::max(0.0, st.sum_squares / nspots - mean * mean));
    summary.push_back({trim_right(MULTIPLIER_LABELS[static_cast<std::size_t>(m)]), st.min - 1.0, st.max - 1.0,
                       mean - 1.0, sd});
  }
  return summary;
}

void WRITE_CORRECT_SUMMARY(std::ostream& out, int indent) {
  const std::string blanks(static_cast<std::size_t>(std::max(0, indent)), ' ');
  for (const CorrectionSpread& c : correction_summary()) {
    out << blanks << pad_right(c.label, 18) << "   min=" << percent(c.min) << "%  max=" << percent(c.max)
        << "%  ave=" << percent(c.mean) << "%  st.dev.=" << percent(c.sd) << "%\n";
  }
  out.flush();
}

void LOG_CORRECT_SUMMARY() { WRITE_CORRECT_SUMMARY(log(), 2); }

void PRINT_CORRECT_SUMMARY() { WRITE_CORRECT_SUMMARY(screen(), 3); }

void CORRECT_DATA(int NDATA) {
  log_heading("Apply refined corrections");
  log_line("");
  LOAD_LSQ_DATA(NDATA);
  OUTPUT_DEBUG_DATA(NDATA);
  OUTPUT_DEBUG_CALC();

  CALC_ALL_COUNTS_SEQ();
  require_positive_spot_factors("in the corrected intensities");
  OUTPUT_DEBUG_SEQ();
  log_line("");
  log_line("Merge statistics using initial weights");
  LOG_LSQ_MERGE();
  log_line("");

  // The order matters: the screening divides by the ISIG that the error model sets, then flips its
  // sign on the spots it holds out, so only a merge after it leaves them out.
  ADD_ISIG_CORRECT();
  SCREEN_TWIN_OVERLAPS();
  warn_unconverged_merges(CALC_ALL_COUNTS_SEQ(), "in the corrected intensities");
  OUTPUT_DEBUG_DATA(NDATA);
  OUTPUT_DEBUG_CALC();
  OUTPUT_DEBUG_SEQ();

  screen_line("");
  screen_line("Summary of refineable correction factors:");
  // Comes after the second merge because the extinction multiplier is evaluated at the merged
  // intensities in COUNTS_SEQ.
  PRINT_CORRECT_SUMMARY();
  screen_line("");
  screen_line("Merge statistics for corrected intensities:");
  PRINT_LSQ_MERGE();
  log_line("");
  log_line("Merge statistics using final weights:");
  LOG_LSQ_MERGE();
  log_line("");
  log_line("Summary of refineable correction factors:");
  LOG_CORRECT_SUMMARY();

  // The statistics above describe the data before this step. No full merge follows, because
  // HARMONIC_CORR merges again each sequence whose spots it corrects or excludes.
  if (!G.opt.LHARM_CORR) return;
  HARMONIC_CORR();
  OUTPUT_DEBUG_DATA(NDATA);
  OUTPUT_DEBUG_CALC();
  OUTPUT_DEBUG_SEQ();
}

}  // namespace velno
