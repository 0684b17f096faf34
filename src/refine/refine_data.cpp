#include "src/refine/refine_data.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/correct/correct_data.hpp"
#include "src/correct/isig_adjust.hpp"
#include "src/model/lsq.hpp"
#include "src/model/pars.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr double kScaleSigmaCut = 3.0;
constexpr double kMinRatioSum = 0.1;
constexpr double kMinObserved = 0.1;

void stage_heading(const std::string& title) {
  log_heading(title);
  log_line("");
}

// The groups of the full and final refinements, in the order of their log lines.
void select_full_groups() {
  REFINE_FILE_PARS(G.opt.LFILE_CORR);
  REFINE_TWINS_PARS(G.LTWINS_CORR);
  REFINE_WAV_PARS(G.opt.LWAV_CORR);
  REFINE_EFF_PARS(G.opt.LEFF_CORR);
  REFINE_ABS_PARS(G.opt.LABS_CORR);
  REFINE_EXTI_PARS(G.opt.LEXTI_CORR);
}

// Weighted calculated-to-observed ratio of each file over its spots above 3 esds (1..NFILES).
std::vector<double> file_count_ratios() {
  std::vector<double> ratio_sum(static_cast<std::size_t>(G.NFILES) + 1, 0.0);
  std::vector<double> weight_sum(ratio_sum.size(), 0.0);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      const double w = std::max(0.0, G.IOBS[j]) / G.ISIG[j];
      if (!(w > kScaleSigmaCut)) continue;
      const int f = G.IFILE[j];
      ratio_sum[f] += G.ICALC[j] / std::max(kMinObserved, G.IOBS[j]) * w;
      weight_sum[f] += w;
    }
  }
  std::vector<double> q(ratio_sum.size(), 0.0);
  for (int f = 1; f <= G.NFILES; ++f) q[f] = std::max(kMinRatioSum, ratio_sum[f]) / std::max(kMinRatioSum, weight_sum[f]);
  return q;
}

// Mean of the ratios after taking out, one per pass, the file farthest from the mean; the mean
// of the last pass is computed before its removal.
double trimmed_mean(std::vector<double> q, int nfiles) {
  if (nfiles == 1) return q[1];
  double mean = 0.0;
  for (int pass = 1; pass <= nfiles / 2; ++pass) {
    double sum = 0.0;
    for (int f = 1; f <= nfiles; ++f) {
      if (q[f] > 0.0) sum += q[f];
    }
    mean = sum / (nfiles - pass + 1);
    int farthest = 0;
    double largest = -1.0;
    for (int f = 1; f <= nfiles; ++f) {
      if (q[f] > 0.0 && std::fabs(q[f] - mean) > largest) {
        largest = std::fabs(q[f] - mean);
        farthest = f;
      }
    }
    if (farthest > 0) q[farthest] = 0.0;
  }
  return mean;
}

void log_degrees_of_freedom(int nobs, int npars, double dof_wav) {
  const long long smoother = round_half_away(dof_wav);
  log_line("");
  log_line("Degrees of freedom:");
  log_line("  Number of observations        " + fmt_count(nobs, 5));
  log_line("  Least squares parameters      " + fmt_i(-npars, 5));
  log_line("  Wavelength non-param smoother " + fmt_i(-smoother, 5));
  log_line("  Merged intensities            " + fmt_count(-G.NSEQ, 5));
  log_line("Remaining degrees of freedom =  " + fmt_count(nobs - npars - G.NSEQ - smoother, 5));
}

void stop_on_negative_extinction() {
  if (!G.opt.LEXTI_CORR || !(G.EXTI_PARAM < 0.0)) return;
  log_ff("ERROR: Negative extinction parameter detected");
  screen_line("");
  screen_line("ERROR: Negative extinction parameter detected");
  screen_line("       Disable extinction correction and re-run");
  screen_line("");
  stop_run("");
}

// A larger extinction correction would mean a spot kept less than a tenth of its intensity, which
// none of the extinction models describes.  Past it the parameter has run away: with Q >> 1 the
// counts follow the square root of the merged intensity, whose level and the spectrum then take
// up any growth of the parameter (exactly so for the angle-independent model 3).
constexpr double kLargestPhysicalExtinction = 10.0;

// The largest factor by which the refined extinction raises a spot of the refinement data, as the
// correction summary reports it.
double largest_extinction_correction() {
  double largest = 1.0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      const double q = CALC_EXTI_FACTOR(G.COUNTS_SEQ[iseq], G.WAV[j], G.TTH[j]);
      largest = std::max(largest, 1.0 / reported_extinction_correction(q));
    }
  }
  return largest;
}

void stop_on_runaway_extinction() {
  if (!G.opt.LEXTI_CORR) return;
  const double largest = largest_extinction_correction();
  if (std::isfinite(G.EXTI_PARAM) && largest <= kLargestPhysicalExtinction) return;
  const std::string detail = "Largest extinction correction factor =" + fmt_es(largest, 10, 2) +
                             " (extinction parameter =" + fmt_es(G.EXTI_PARAM, 10, 2) + ")";
  log_ff("ERROR: Runaway extinction parameter detected");
  log_ff("       " + detail);
  screen_line("");
  screen_line("ERROR: Runaway extinction parameter detected");
  screen_line("       " + detail);
  screen_line("       Disable extinction correction and re-run");
  screen_line("");
  stop_run("");
}

// Values that print as zero in the warning's five decimals are zero for the user.
constexpr double kPrintedZero = 0.5e-5;
// The negative absorption is kept only when the non-negative solution is worse by more than this
// many times s^2 in the weighted sum of squares: excluded at three esds.
constexpr double kSignSignificance = 9.0;

// Lowest and highest uR over WAV_LO..WAV_HI (uR is linear in the wavelength).
std::pair<double, double> absorption_range() {
  const double u_lo = absorption_mu_r(G.opt.WAV_LO), u_hi = absorption_mu_r(G.opt.WAV_HI);
  return std::minmax(u_lo, u_hi);
}

bool absorption_negative_somewhere() { return absorption_range().first < -kPrintedZero; }

// uR is negative in the range and nowhere positive, so its mirror -uR is non-negative throughout.
bool absorption_mirror_non_negative() {
  const auto [lowest, highest] = absorption_range();
  return lowest < -kPrintedZero && highest <= kPrintedZero;
}

// The refinement that just ended has told uR from zero: some absorption parameter lies more than
// one esd from 0.
bool absorption_determined() {
  const std::vector<double>& esd = LSQ_PAR_ESDS();
  const double values[] = {G.opt.UR_LIN, G.opt.UR0};
  for (int i = G.IEND_EFF + 1; i <= G.IEND_ABS; ++i) {
    if (std::fabs(values[i - G.IEND_EFF - 1]) > esd[static_cast<std::size_t>(i)]) return true;
  }
  return false;
}

// The absorption factor changes with uR only through uR^2 to first order, so near uR = 0 a
// refinement has no slope to follow: it stays there, or keeps whatever sign it happens to reach.
void restart_from_initial_absorption() {
  INIT_ABS_PARS();
  both_line("Absorption not determined by this refinement: the next one starts from the initial uR");
}

// Both signs of uR give nearly the same factor (only the small cubic term tells them apart), so a
// refinement can end on the negative mirror of the physical solution.  Refines again from the
// mirrored absorption and keeps the non-negative solution unless the negative one fits
// significantly better; otherwise the negative one is refined again from where it was.
void prefer_non_negative_absorption(int nobs, int npars) {
  if (!absorption_mirror_non_negative()) return;
  const double negative_sum = lsq_weighted_sum_of_squares();
  std::vector<double> negative;
  PACK_LSQ_PARS(negative);
  G.opt.UR_LIN = 0.0 - G.opt.UR_LIN;
  G.opt.UR0 = 0.0 - G.opt.UR0;
  both_line("Refined uR is negative: refining again from the opposite sign");
  RUN_LSQ(nobs);
  const double mirrored_sum = lsq_weighted_sum_of_squares();
  const bool mirrored_negative = absorption_negative_somewhere();
  log_line("Weighted sums of squares:" + fmt_f(negative_sum, 14, 3) + " with uR < 0," + fmt_f(mirrored_sum, 14, 3) +
           (mirrored_negative ? " from the opposite sign" : " with uR >= 0"));
  const double s2 = negative_sum / std::max(1, nobs - npars);
  if (!mirrored_negative && mirrored_sum <= negative_sum + kSignSignificance * s2) {
    both_line("Both signs of uR fit the data: keeping the non-negative solution");
    return;
  }
  both_line(mirrored_negative ? "No non-negative solution from the opposite sign: refining the negative one again"
                              : "The negative uR fits significantly better: refining it again");
  UNPACK_LSQ_PARS(negative, negative, false);
  RUN_LSQ(nobs);
}

// One refinement of the selected groups with the absorption kept on its physical branch.  The
// preliminary stage, with the spectrum and efficiency still at their starting values, tends to
// drive uR to 0: when it leaves uR undetermined, the full stage starts from the starting values.
// The full and final stages keep what they refined, which the wavelength fit and the corrections
// build on.
int refine_selected_groups(int nobs, bool preliminary) {
  const int npars = RUN_LSQ(nobs);
  if (G.LREFINE_ABS) {
    if (preliminary && !absorption_determined()) {
      restart_from_initial_absorption();
    } else {
      prefer_non_negative_absorption(nobs, npars);
    }
  }
  warn_on_negative_absorption();
  return npars;
}

}  // namespace

void warn_on_negative_absorption() {
  if (!G.opt.LABS_CORR) return;
  const double wav_lo = G.opt.WAV_LO, wav_hi = G.opt.WAV_HI;
  const double u_lo = absorption_mu_r(wav_lo), u_hi = absorption_mu_r(wav_hi);
  const bool negative_lo = u_lo < -kPrintedZero, negative_hi = u_hi < -kPrintedZero;
  if (!negative_lo && !negative_hi) return;
  // uR is linear in the wavelength: negative on one side of its zero, or everywhere.
  const double wav_zero = -G.opt.UR0 / G.opt.UR_LIN;
  const double crossing = std::clamp(wav_zero, wav_lo, wav_hi);
  const double from = negative_lo ? wav_lo : crossing;
  const double to = negative_hi ? wav_hi : crossing;
  both_line("WARNING: Refined absorption uR = UR0 + UR_LIN*wav is negative from" + fmt_f(from, 6, 3) + " to" +
            fmt_f(to, 6, 3) + " A");
  both_line("         UR0 =" + fmt_f(G.opt.UR0, 9, 5) + "  UR_LIN =" + fmt_f(G.opt.UR_LIN, 9, 5) + "  uR =" +
            fmt_f(u_lo, 9, 5) + " at" + fmt_f(wav_lo, 6, 3) + " A and" + fmt_f(u_hi, 9, 5) + " at" +
            fmt_f(wav_hi, 6, 3) + " A");
}

void INITIAL_FILE_SCALES() {
  log_line("Calculating initial image file scale factors");
  CALC_ALL_COUNTS_SEQ();
  const std::vector<double> q = file_count_ratios();
  const double mean = trimmed_mean(q, G.NFILES);
  for (int f = 1; f <= G.NFILES; ++f) G.FILE_SCALE[f] = mean / q[f];
}

void PRELIM_REFINE(int NOBS) {
  screen_line("");
  screen_line("Preliminary Parameter Refinement");
  stage_heading("Preliminary parameter refinement");
  LOAD_LSQ_DATA(NOBS);
  ADD_ISIG_INITIAL();
  INIT_FILE_PARS();
  INIT_TWINS_PARS();
  INIT_WAV_PARS();
  INIT_EFF_PARS();
  INIT_ABS_PARS();
  if (G.opt.LFILE_CORR) INITIAL_FILE_SCALES();
  CALC_ALL_COUNTS_SEQ();
  INIT_EXTI_PARS();
  REFINE_FILE_PARS(G.opt.LFILE_CORR);
  REFINE_TWINS_PARS(G.LTWINS_CORR);
  REFINE_WAV_PARS(false);
  REFINE_EFF_PARS(false);
  REFINE_EXTI_PARS(G.opt.LEXTI_CORR);
  REFINE_ABS_PARS(G.opt.LABS_CORR);
  refine_selected_groups(NOBS, true);
}

void FULL_REFINE(int NOBS) {
  screen_line("Full Parameter Refinement");
  stage_heading("Full refinement of parameters");
  LOAD_LSQ_DATA(NOBS);
  // The extinction part of the error model reads the sequence intensities, which the loader has
  // reset: merge with the refined parameters first, as the final stage does.
  CALC_ALL_COUNTS_SEQ();
  ADD_ISIG_FINAL();
  select_full_groups();
  refine_selected_groups(NOBS, false);
}

void FINAL_REFINE(int NOBS, double DOF_WAV) {
  screen_line("Final Parameter Refinement");
  stage_heading("Final refinement of parameters");
  LOAD_LSQ_DATA(NOBS);
  log_line("Merge statistics using initial weights");
  CALC_ALL_COUNTS_SEQ();
  LOG_LSQ_MERGE();
  ADD_ISIG_FINAL();
  log_line("Merge statistics using final weights:");
  CALC_ALL_COUNTS_SEQ();
  LOG_LSQ_MERGE();
  select_full_groups();
  const int npars = refine_selected_groups(NOBS, false);
  screen_line("Merge statistics for refinement intensities:");
  PRINT_LSQ_MERGE();
  log_line("");
  log_line("Merge statistics for final refinement:");
  LOG_LSQ_MERGE();
  log_line("");
  log_line("Summary of refineable correction factors:");
  LOG_CORRECT_SUMMARY();
  stop_on_negative_extinction();
  stop_on_runaway_extinction();
  log_degrees_of_freedom(NOBS, npars, DOF_WAV);
}

}  // namespace velno
