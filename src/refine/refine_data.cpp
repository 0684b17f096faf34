#include "src/refine/refine_data.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nlscon/nlscon.hpp"
#include "src/model/calc_counts.hpp"
#include "src/correct/correct_data.hpp"
#include "src/correct/harm_corr.hpp"
#include "src/correct/isig_adjust.hpp"
#include "src/model/lsq.hpp"
#include "src/model/pars.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "src/model/symm.hpp"
#include "src/refine/prep_data.hpp"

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
  REFINE_ABS_PARS(G.opt.LABS_CORR && !G.LABS_NOT_DETERMINED);
  REFINE_EXTI_PARS(G.opt.LEXTI_CORR && !G.LEXTI_NOT_DETERMINED);
}

// The absorption factor depends on uR^2 near 0, and without the spectrum the data cannot tell uR:
// the preliminary stage keeps its starting value.
void hold_absorption_at_start() {
  if (!G.opt.LABS_CORR) {
    REFINE_ABS_PARS(false);
    return;
  }
  G.LREFINE_ABS = false;
  log_line("Not refining absorption: uR kept at its starting value until the spectrum is refined");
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

// A larger extinction correction means a spot kept less than a tenth of its intensity, at the edge
// of what the extinction models were made for.  With Q >> 1 the counts follow the square root of
// the merged intensity, whose level and the spectrum can then take up any growth of the parameter
// (exactly so for the angle-independent model 3): such a correction is a runaway where the data do
// not single it out (the full stage's two starts disagree without one fitting better), and is
// reported with a warning where they do.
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
  if (std::isfinite(G.EXTI_PARAM) && !G.LEXTI_AMBIGUOUS) {
    both_line("WARNING: Extinction corrects some spots by more than a factor of 10");
    both_line("         " + detail);
    return;
  }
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
// Two refined values are told apart at this many esds.
constexpr double kSignificantEsds = 3.0;
// The extinction parameter is determined by a refinement when it lies this many esds from 0.
constexpr double kDeterminedEsds = 2.0;
// Near 0 the absorption factor depends on uR^2, which is what the data measure: uR is determined
// when uR^2 lies three of its esds from 0.  The esd of uR^2 is 2 uR esd(uR), so that is uR six of
// its own esds from 0; closer, the linearised esd of uR understates its uncertainty.
constexpr double kAbsorptionDeterminedEsds = 6.0;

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
// kAbsorptionDeterminedEsds esds from 0.
bool absorption_determined() {
  const std::vector<double>& esd = LSQ_PAR_ESDS();
  const ParameterColumns columns = parameter_columns();
  const auto determined = [&esd](double value, int column) {
    return column >= 0 && std::fabs(value) > kAbsorptionDeterminedEsds * esd[static_cast<std::size_t>(column) + 1];
  };
  return determined(G.opt.UR_LIN, columns.ur_lin) || determined(G.opt.UR0, columns.ur0);
}

// A value and its esd for the notices of undetermined parameters; the esd of such a value can be
// any size, so it is written in exponent form.
std::string value_and_esd_text(double value, double esd) { return fmt_f(value, 8, 4) + " (esd" + fmt_es(esd, 10, 2) + ")"; }

std::string absorption_values_text() {
  const std::vector<double>& esd = LSQ_PAR_ESDS();
  const ParameterColumns columns = parameter_columns();
  const auto esd_of = [&esd](int column) { return esd[static_cast<std::size_t>(column) + 1]; };
  std::string text = "UR_LIN =" + value_and_esd_text(G.opt.UR_LIN, esd_of(columns.ur_lin));
  if (columns.ur0 >= 0) text += ", UR0 =" + value_and_esd_text(G.opt.UR0, esd_of(columns.ur0));
  return text;
}

void notice_absorption_not_determined() {
  both_line("Absorption uR not determined by the data (" + absorption_values_text() + "): refining without absorption");
}

// Leaves absorption out (uR = 0) of this and every later refinement: a uR the data do not tell
// from 0 only adds a parameter without slope, on which the damping collapses.
void leave_absorption_out() {
  G.opt.UR0 = 0.0;
  G.opt.UR_LIN = 0.0;
  G.LABS_NOT_DETERMINED = true;
  REFINE_ABS_PARS(false);
}

// An unconverged refinement whose extinction parameter fell below this fraction of its start has
// been driven against the bound at zero.
constexpr double kDrivenToZero = 0.01;

// The refinement that just ended, from extinction parameter `start`, has not told the parameter
// from zero: it converged within two esds of zero, or it was driven against the bound at zero.  An
// unconverged refinement far from zero is still on its way (at extinction terms so large that the
// counts follow the square root of the intensity the esd is huge there): that is not judged.
bool extinction_not_determined(double start) {
  const double esd = LSQ_PAR_ESDS()[static_cast<std::size_t>(G.IEND_EXTI)];
  const bool converged = lsq_run_records().back().outcome == nlscon::kConverged;
  return !(G.EXTI_PARAM > kDeterminedEsds * esd) && (converged || G.EXTI_PARAM < kDrivenToZero * start);
}

void notice_extinction_not_determined() {
  const double esd = LSQ_PAR_ESDS()[static_cast<std::size_t>(G.IEND_EXTI)];
  both_line("Extinction not determined by the data (parameter =" + value_and_esd_text(G.EXTI_PARAM, esd) +
            "): refining without extinction");
}

// Leaves extinction out of this and every later refinement: the best extinction of the data lies
// at or below zero, where no model describes it.
void leave_extinction_out() {
  G.EXTI_PARAM = 0.0;
  G.LEXTI_NOT_DETERMINED = true;
  REFINE_EXTI_PARS(false);
}

// What a refinement left: the refined values and the lsq module's record of it.
struct Solution {
  RefinableValues values;
  LsqHistory history;
  double weighted_sum = 0.0;
};

Solution current_solution() { return {refinable_values(), lsq_history(), lsq_weighted_sum_of_squares()}; }

// Puts a solution back, with the sequence intensities and model counts that belong to it (the
// stages after a refinement read them).
void restore_solution(const Solution& solution) {
  restore_refinable_values(solution.values);
  restore_lsq_history(solution.history);
  CALC_ALL_COUNTS_SEQ();
}

// Both signs of uR give nearly the same factor (only the small cubic term tells them apart), so a
// refinement can end on the negative mirror of the physical solution.  Refines again from the
// mirrored absorption and keeps the non-negative solution unless the negative one fits
// significantly better; when both end negative, the better of the two is kept.
void prefer_non_negative_absorption(int nobs, double smoother_dof, const LsqHistory& before) {
  if (!absorption_mirror_non_negative()) return;
  const Solution negative = current_solution();
  const double s2 = negative.weighted_sum / std::max(1, lsq_residual_degrees_of_freedom());
  G.opt.UR_LIN = 0.0 - G.opt.UR_LIN;
  G.opt.UR0 = 0.0 - G.opt.UR0;
  both_line("Refined uR is negative: refining again from the opposite sign");
  RUN_LSQ(nobs, smoother_dof);
  const double mirrored_sum = lsq_weighted_sum_of_squares();
  const bool mirrored_negative = absorption_negative_somewhere();
  log_line("Weighted sums of squares:" + fmt_f(negative.weighted_sum, 14, 3) + " with uR < 0," +
           fmt_f(mirrored_sum, 14, 3) + (mirrored_negative ? " from the opposite sign" : " with uR >= 0"));
  if (!mirrored_negative && mirrored_sum <= negative.weighted_sum + kSignSignificance * s2) {
    both_line("Both signs of uR fit the data: keeping the non-negative solution");
    keep_only_the_latest_lsq_record(before);
    return;
  }
  if (mirrored_sum < negative.weighted_sum) {
    both_line(mirrored_negative ? "No non-negative solution from the opposite sign: keeping the better negative one"
                                : "The non-negative uR fits better: keeping it");
    keep_only_the_latest_lsq_record(before);
    return;
  }
  both_line(mirrored_negative ? "No non-negative solution from the opposite sign: keeping the first negative one"
                              : "The negative uR fits significantly better: keeping it");
  restore_solution(negative);
}

// With extinction refined, the valley that the intensities and the spectrum open can take more than
// one refinement's iterations to descend: a refinement that ends at the iteration limit is continued
// from where it stopped, up to this many refinements in all.
constexpr int kMaxExtinctionRounds = 3;

// One refinement, continued while extinction is refined and it ends at the iteration limit; only
// the report of the last one is shown.
int refine_until_converged(int nobs, double smoother_dof) {
  const LsqHistory before = lsq_history();
  for (int round = 1;; ++round) {
    HeldReport report;
    const int npars = RUN_LSQ(nobs, smoother_dof);
    const bool go_on = G.LREFINE_EXTI && round < kMaxExtinctionRounds &&
                       lsq_run_records().back().outcome == nlscon::kIterationLimit;
    if (!go_on) {
      report.show();
      keep_only_the_latest_lsq_record(before);
      return npars;
    }
    report.end();
    log_line("Refinement not converged in its iterations: continued from where it stopped");
  }
}

// Near zero uR has no slope, so parameters still far from their solution can drive it there and
// keep it.  Once the others have settled without absorption, uR is refined once more from its
// starting value, and kept if the data then determine it.
void readmit_absorption(int nobs, double smoother_dof, const LsqHistory& before) {
  const Solution without = current_solution();
  HeldReport report;
  both_line("Refining absorption again from its starting uR, with the other parameters settled");
  INIT_ABS_PARS();
  G.LABS_NOT_DETERMINED = false;
  REFINE_ABS_PARS(true);
  refine_until_converged(nobs, smoother_dof);
  if (absorption_determined()) {
    report.show();
    keep_only_the_latest_lsq_record(before);
    return;
  }
  report.end();
  restore_solution(without);
}

// One refinement of the selected groups with absorption and extinction kept physical: a uR or an
// extinction parameter that the data do not determine is left out and the refinement made again
// (its first report dropped), and a negative uR is checked against its mirror.  smoother_dof: the
// degrees of freedom of the non-parametric spectrum, which the final stage's refinement counts with
// the merged intensities.
int refine_selected_groups(int nobs, double smoother_dof = 0.0) {
  Solution start = current_solution();
  bool absorption_left_out = false;
  for (;;) {
    HeldReport report;
    const int npars = refine_until_converged(nobs, smoother_dof);
    const bool absorption_out = G.LREFINE_ABS && !absorption_determined();
    const bool extinction_out = !absorption_out && G.LREFINE_EXTI && extinction_not_determined(start.values.exti_param);
    if (absorption_out || extinction_out) {
      report.end();
      if (absorption_out) notice_absorption_not_determined();
      if (extinction_out) notice_extinction_not_determined();
      restore_solution(start);
      if (absorption_out) leave_absorption_out();
      if (extinction_out) leave_extinction_out();
      absorption_left_out = absorption_left_out || absorption_out;
      start = current_solution();
      continue;
    }
    report.show();
    if (absorption_left_out) readmit_absorption(nobs, smoother_dof, start.history);
    if (G.LREFINE_ABS) prefer_non_negative_absorption(nobs, smoother_dof, start.history);
    warn_on_negative_absorption();
    return npars;
  }
}

// A refinement from the current values, its report held back until the stage keeps or drops it.
struct RefinedStart {
  Solution solution;
  int npars = 0;
  std::unique_ptr<HeldReport> report;
};

RefinedStart refine_held(int nobs) {
  RefinedStart start;
  start.report = std::make_unique<HeldReport>();
  start.npars = refine_selected_groups(nobs);
  start.report->end();
  start.solution = current_solution();
  return start;
}

// The two refinements (`kept` just restored) ended at extinction parameters more than three esds
// apart, while their weighted sums of squares differ by less than 9 s^2 (three esds).
bool starts_disagree_without_preference(const Solution& kept, const Solution& other) {
  if (kept.values.exti_not_determined || other.values.exti_not_determined) return false;
  const double esd = LSQ_PAR_ESDS()[static_cast<std::size_t>(G.IEND_EXTI)];
  const double s2 = kept.weighted_sum / std::max(1, lsq_residual_degrees_of_freedom());
  return std::fabs(kept.values.exti_param - other.values.exti_param) > kSignificantEsds * esd &&
         other.weighted_sum - kept.weighted_sum < kSignSignificance * s2;
}

std::string refined_extinction_text(const RefinableValues& values) {
  if (values.exti_not_determined) return " (extinction not determined)";
  return " (parameter" + fmt_f(values.exti_param, 12, 4) + ")";
}

// The extinction of the preliminary stage is refined with the spectrum and efficiency at their
// start, so it can take up their misfit and lead the full refinement into a second, worse
// minimum of the valley that the intensities and the spectrum open.  The full stage therefore
// refines from both the preliminary value and the starting estimate, under the same weights, and
// keeps the lower weighted sum of squares (the solver never takes extinction below 0).
int refine_from_two_extinction_starts(int nobs) {
  const Solution handed_on = current_solution();
  RefinedStart from_preliminary = refine_held(nobs);
  restore_refinable_values(handed_on.values);
  restore_lsq_history(handed_on.history);
  G.EXTI_PARAM = G.EXTI_PARAM_START;
  RefinedStart from_estimate = refine_held(nobs);
  const bool keep_estimate = from_estimate.solution.weighted_sum < from_preliminary.solution.weighted_sum;
  RefinedStart& kept = keep_estimate ? from_estimate : from_preliminary;
  const RefinedStart& other = keep_estimate ? from_preliminary : from_estimate;
  restore_solution(kept.solution);
  G.LEXTI_AMBIGUOUS = starts_disagree_without_preference(kept.solution, other.solution);
  kept.report->show();
  log_line("Extinction refined from two starts, weighted sums of squares:");
  log_line("  from the preliminary parameter" + fmt_f(handed_on.values.exti_param, 12, 4) + ":" +
           fmt_f(from_preliminary.solution.weighted_sum, 16, 3) + refined_extinction_text(from_preliminary.solution.values));
  log_line("  from the starting estimate    " + fmt_f(G.EXTI_PARAM_START, 12, 4) + ":" +
           fmt_f(from_estimate.solution.weighted_sum, 16, 3) + refined_extinction_text(from_estimate.solution.values));
  both_line(keep_estimate ? "Keeping the refinement from the starting estimate of the extinction parameter"
                          : "Keeping the refinement from the preliminary extinction parameter");
  return kept.npars;
}

// The preliminary refinement.  With extinction refined it only gives one of the full stage's two
// starts: the spectrum, still at its start, can lead extinction anywhere, and the full stage
// judges the result.
void refine_preliminary_groups(int nobs) {
  RUN_LSQ(nobs, 0.0, G.LREFINE_EXTI ? LsqPurpose::kStart : LsqPurpose::kResult);
}

// The weights of the full stage, the same for both of its extinction starts.  The extinction part
// of the error model reads the sequence intensities, which the loader has reset, so they are
// merged with the parameters handed on first, as the final stage does.
void set_full_stage_weights() {
  CALC_ALL_COUNTS_SEQ();
  ADD_ISIG_FINAL();
}

// ---- The spectrum over the whole band, with the other orders of the two-order spots held.

// Rounds of correction pass and refinement; the spectrum settles in two or three.
constexpr int kMaxOtherOrderRounds = 3;
// The rounds end when no value of the spectrum at the spline points moves by more than this
// fraction.
constexpr double kSettledSpectrum = 0.002;

// The intensities of the other orders of the two-order spots as the deconvolution finds them in a
// correction pass at the current parameters, where the other order is measured in a group of its
// own (its merged intensity, corrected itself).  A joint solution of I(h) and I(2h) is not taken:
// solved from the very spots at the wavelengths in question, it only echoes the spectrum it was
// solved with, and slows the rounds down.  The pass's report is not kept and it writes no
// listing: the real correction pass follows the refinement.
std::map<Hkl, double> deconvolved_other_orders(int run_mode) {
  G.HELD_OTHER_ORDERS.clear();
  HeldReport quiet;
  const bool lharm_corr = G.opt.LHARM_CORR;
  G.opt.LHARM_CORR = false;
  int ndata = 0;
  PREP_CORRECT_DATA(ndata, run_mode);
  CORRECT_DATA(ndata);
  G.opt.LHARM_CORR = lharm_corr;
  return DECONVOLVE_HARMONICS(nullptr).measured_other_orders;
}

// The spectrum at the points of a spline grid, w(1..NWAV).
std::vector<double> spectrum_at(const SplineGrid& grid) {
  std::vector<double> w(static_cast<std::size_t>(G.opt.NWAV) + 1, 0.0);
  for (int j = 1; j <= G.opt.NWAV; ++j) w[j] = CALC_WAV_SCALE(grid.start + (j - 1) * grid.step);
  return w;
}

// Puts the spline points on a grid, their values those of the spline so far there (its flat end
// beyond its previous last point); a grid that is already in place is kept as it is.
void place_spline_on(const SplineGrid& grid) {
  if (grid.start == G.WAV_SPLINE_START && grid.step == G.WAV_SPLINE_STEP) return;
  std::vector<double> values(static_cast<std::size_t>(G.opt.NWAV) + 1, 0.0);
  for (int j = 1; j <= G.opt.NWAV; ++j) values[j] = CALC_WAV_SPLINE(grid.start + (j - 1) * grid.step);
  G.WAV_SPLINE_START = grid.start;
  G.WAV_SPLINE_STEP = grid.step;
  for (int j = 1; j <= G.opt.NWAV; ++j) G.WAV_SPLINE[j] = values[j];
}

// Largest relative change between two spectra at the same spline points.
double largest_relative_change(const std::vector<double>& before, const std::vector<double>& after) {
  double largest = 0.0;
  for (std::size_t j = 1; j < before.size(); ++j) {
    largest = std::max(largest, std::fabs(after[j] - before[j]) / std::max(1e-12, std::fabs(before[j])));
  }
  return largest;
}

// The groups of the refinement data, by representative hkl.
std::set<Hkl> refinement_groups() {
  std::set<Hkl> groups;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) groups.insert(CALC_EQUIV_HKL(G.HKL[G.SEQ_FIRST[iseq]]));
  return groups;
}

// A wavelength range for the log, its open ends at the refinement data's shortest wavelength and
// the longest two-order spot.
std::string wavelength_range_text(const WavRange& r, double shortest) {
  return fmt_f(std::max(r.lo, shortest), 6, 3) + " to" + fmt_f(std::min(r.hi, G.TWO_ORDER_WAV_MAX), 6, 3) + " A";
}

void log_other_order_heading(const std::vector<WavRange>& uncovered) {
  log_heading("Spectrum over the whole band with the other orders of the two-order spots");
  log_line("");
  log_line("Without its two-order spots the refinement data hold fewer than 10 spots in the spline");
  log_line("intervals at");
  const double shortest = wavelength_spline_grid().start;
  for (const WavRange& r : uncovered) log_line("  " + wavelength_range_text(r, shortest));
  log_line("where spots up to" + fmt_f(G.TWO_ORDER_WAV_MAX, 6, 3) + " A are corrected.  Each round deconvolves the");
  log_line("harmonics with the parameters so far, then refines the same groups again with the two-order");
  log_line("spots there whose other order is measured in a group of its own, that order held in their");
  log_line("model at the group's deconvolved intensity (its counts follow the parameters at its own");
  log_line("wavelength)");
}

// The spline must reach every wavelength that spots are corrected at; where it does not, the
// spectrum there is its flat end, and the log says so.
void warn_where_spectrum_not_refined() {
  const double end = G.WAV_SPLINE_START + (G.opt.NWAV - 0.5) * G.WAV_SPLINE_STEP;
  if (G.TWO_ORDER_WAV_MAX <= end) return;
  both_line("WARNING: No refinement data beyond" + fmt_f(end, 6, 3) + " A: spots up to" +
            fmt_f(G.TWO_ORDER_WAV_MAX, 6, 3) + " A are corrected with the spectrum's flat end there");
}

}  // namespace

void REFINE_WITH_OTHER_ORDERS(int& NDATA, int run_mode, double DOF_WAV) {
  if (!(G.TWO_ORDER_WAV_MAX > 0.0)) return;
  OtherOrderData data;
  data.uncovered = spline_intervals_without_one_order_spots(G.TWO_ORDER_WAV_MAX);
  if (data.uncovered.empty()) return;
  data.groups = refinement_groups();
  log_other_order_heading(data.uncovered);
  // The last round's refinement takes the place of the final one among the refinements kept.
  LsqHistory before_final = lsq_history();
  if (!before_final.kept_records.empty()) before_final.kept_records.pop_back();
  for (int round = 1; round <= kMaxOtherOrderRounds; ++round) {
    data.other_orders = deconvolved_other_orders(run_mode);
    HeldReport report;
    prep_refine_data_with_other_orders(NDATA, run_mode, data);
    if (G.HELD_OTHER_ORDERS.empty()) {
      report.end();
      log_line("  No two-order spot there has an other order measured in a group of its own: the spectrum");
      log_line("  there is not refined");
      break;
    }
    const SplineGrid grid = wavelength_spline_grid();
    const std::vector<double> before = spectrum_at(grid);
    place_spline_on(grid);
    FINAL_REFINE(NDATA, DOF_WAV);
    keep_only_the_latest_lsq_record(before_final);
    const double change = largest_relative_change(before, spectrum_at(grid));
    report.end();
    log_line("  Round" + fmt_i(round, 2) + ":" + fmt_count(static_cast<long long>(G.HELD_OTHER_ORDERS.size()), 7) +
             " two-order spots with their other order held; largest change of the spectrum" +
             fmt_f(100.0 * change, 7, 2) + " %");
    const bool settled = change <= kSettledSpectrum;
    if (settled || round == kMaxOtherOrderRounds) {
      log_line(settled ? "  The spectrum has settled" : "  The spectrum has not settled in the rounds allowed");
      report.show();
      break;
    }
  }
  G.HELD_OTHER_ORDERS.clear();
  warn_where_spectrum_not_refined();
}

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
  set_lsq_stage("preliminary");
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
  hold_absorption_at_start();
  refine_preliminary_groups(NOBS);
}

void FULL_REFINE(int NOBS) {
  set_lsq_stage("full");
  screen_line("Full Parameter Refinement");
  stage_heading("Full refinement of parameters");
  LOAD_LSQ_DATA(NOBS);
  set_full_stage_weights();
  select_full_groups();
  if (G.LREFINE_EXTI && G.EXTI_PARAM_START > 0.0 && G.EXTI_PARAM != G.EXTI_PARAM_START) {
    refine_from_two_extinction_starts(NOBS);
  } else {
    refine_selected_groups(NOBS);
  }
}

void FINAL_REFINE(int NOBS, double DOF_WAV) {
  set_lsq_stage("final");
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
  const int npars = refine_selected_groups(NOBS, DOF_WAV);
  screen_line("Merge statistics for refinement intensities:");
  PRINT_LSQ_MERGE();
  log_line("");
  log_line("Merge statistics for final refinement:");
  LOG_LSQ_MERGE();
  log_line("");
  log_line("Summary of refineable correction factors:");
  LOG_CORRECT_SUMMARY();
  stop_on_runaway_extinction();
  log_degrees_of_freedom(NOBS, npars, DOF_WAV);
}

}  // namespace velno
