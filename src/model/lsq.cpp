#include "src/model/lsq.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "nlscon/nlscon.hpp"
#include "src/model/calc_counts.hpp"
#include "src/model/jacobian.hpp"
#include "src/model/pars.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr double kRelativeTolerance = 1e-5;
constexpr int kMaxIterations = 10;
constexpr double kMaxSubcondition = 1e16;
constexpr int kHighlyNonlinear = 3;
constexpr double kParameterScaleFactor = 1e-8;
constexpr double kStartIntensity = 100.0;

constexpr double kHighCorrelation = 0.9;
constexpr double kExtremeCorrelation = 0.999;
constexpr double kExtremeEsd = 1000.0;

constexpr double kMergeSigmaCut = MERGE_SIGMA_CUT;
constexpr double kSqrtHalfPi = 1.2533142064143372;
constexpr double kPercentCap = 99.9;
constexpr double kGoofCap = 9.9;

// The derivative route is a process-wide setting, not run state (see lsq.hpp).
LsqDerivatives& derivatives_route() {
  static LsqDerivatives route = LsqDerivatives::kStructured;
  return route;
}

// Unpacks x[0..n-1] into the stored parameters and merges every sequence at them.
void evaluate_model_at(int n, const double* x) {
  std::vector<double>& pars = G.LSQ.callback_pars;
  if (pars.size() < static_cast<std::size_t>(n) + 1) pars.resize(static_cast<std::size_t>(n) + 1);
  std::copy(x, x + n, pars.begin() + 1);
  SET_LSQ_PARS(pars);
  const int unconverged = CALC_ALL_COUNTS_SEQ();
  G.LSQ.most_unconverged_merges = std::max(G.LSQ.most_unconverged_merges, unconverged);
  G.LSQ.merged_point.assign(x, x + n);
  ++G.LSQ.model_evaluations;
}

// The store's state at x: merges again only when the latest merge was at another point (the store
// may hold a rejected trial point), so that the derivatives belong to the very intensities and
// counts the solver's residuals came from.
void hold_model_at(int n, const double* x) {
  const std::vector<double>& at = G.LSQ.merged_point;
  if (at.size() == static_cast<std::size_t>(n) && std::equal(at.begin(), at.end(), x)) return;
  evaluate_model_at(n, x);
}

// The solver's derivative callbacks: the structured Jacobian at x.
nlscon::Derivatives structured_derivatives(int npars, int nobs) {
  nlscon::Derivatives d;
  d.normal_equations = [npars, nobs](const double* x, const double* r, double* normal, double* gradient) {
    hold_model_at(npars, x);
    structured_normal_equations(npars, nobs, r, normal, gradient);
    return true;
  };
  d.jacobian = [npars, nobs](const double* x, double* jacobian) {
    hold_model_at(npars, x);
    structured_jacobian(npars, nobs, jacobian);
    return true;
  };
  return d;
}

// Starts the bookkeeping of the callbacks for a refinement of npars parameters.
void start_callback_record(int npars) {
  G.LSQ.merged_point.clear();
  G.LSQ.merged_point.reserve(static_cast<std::size_t>(npars));
  G.LSQ.most_unconverged_merges = 0;
  G.LSQ.model_evaluations = 0;
  G.LSQ.refused_nonpositive_points = 0;
}

// Says why a refinement that met the edge of positive spot factors took shorter steps.
void log_refused_points() {
  const int refused = G.LSQ.refused_nonpositive_points;
  if (refused == 0) return;
  log_line("Trial parameters refused, making spot factors zero or negative:" + fmt_i(refused, 5));
}

void reset_sequence_intensities() {
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) G.COUNTS_SEQ[iseq] = kStartIntensity;
}

// ---- Progress of the iterations on the screen.

// On a terminal the progress line is rewritten in place ('\r'), also while the refinement's report
// is held; on any other output every iteration gets its own line, marked by a leading '+' instead
// of the usual blank.
class ProgressLine {
 public:
  ProgressLine() : terminal_(progress_terminal()) {}
  ~ProgressLine() {
    if (terminal_ && shown_) *terminal_ << '\n' << std::flush;
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void show(int iteration) {
    const std::string text = "Iteration" + fmt_i(iteration, 3);
    if (terminal_) {
      *terminal_ << "\r " << text << std::flush;
      shown_ = true;
    } else {
      screen() << '+' << text << '\n' << std::flush;
    }
  }

 private:
  std::ostream* terminal_;
  bool shown_ = false;
};

// ---- The solver run.

// Extinction below zero is unphysical, and there the model is clamped: the extinction parameter
// is bounded at 0.
std::vector<double> physical_lower_bounds(int npars) {
  const int exti = parameter_columns().exti_param;
  if (exti < 0) return {};
  std::vector<double> bounds(static_cast<std::size_t>(npars), -std::numeric_limits<double>::infinity());
  bounds[static_cast<std::size_t>(exti)] = 0.0;
  return bounds;
}

// external_dof: the degrees of freedom spent outside the parameter vector (the merged intensities,
// which every model evaluation fits, and the smoother's).
nlscon::Settings solver_settings(int npars, int external_dof) {
  nlscon::Settings settings;
  settings.lower_bounds = physical_lower_bounds(npars);
  settings.rtol = kRelativeTolerance;
  settings.max_iterations = kMaxIterations;
  settings.max_subcondition = kMaxSubcondition;
  settings.nonlinearity = kHighlyNonlinear;
  settings.mcon = 0;
  settings.external_dof = external_dof;
  settings.max_work_reals = static_cast<long long>(std::min(G.MEMORY_CEILING / sizeof(double), 9e18));
  return settings;
}

// Runs the solver to its final outcome; the observations are the spots' IOBS weighted by ISIG.
int run_solver(nlscon::Solver& solver, const std::vector<double>& pars, int npars, int nobs, int external_dof) {
  std::vector<double> xscal(static_cast<std::size_t>(std::max(npars, 0)));
  for (int i = 1; i <= npars; ++i) xscal[i - 1] = std::max(1.0, std::fabs(pars[i])) * kParameterScaleFactor;

  screen_line("");
  ProgressLine progress;
  const nlscon::Derivatives derivatives =
      derivatives_route() == LsqDerivatives::kStructured ? structured_derivatives(npars, nobs) : nlscon::Derivatives{};
  int ierr = solver.start(npars, nobs, NLSCON_FUNC, derivatives, pars.data() + 1, xscal.data(), G.IOBS.data() + 1,
                          G.ISIG.data() + 1, solver_settings(npars, external_dof));
  for (int call = 1; ierr == nlscon::kIterationDone; ++call) {
    progress.show(call);
    ierr = solver.iterate();
  }
  return ierr;
}

void record_run(const nlscon::Solver& solver, int ierr, int npars, int nobs, std::chrono::duration<double> elapsed) {
  LsqRunRecord record;
  record.npars = npars;
  record.nobs = nobs;
  record.outcome = ierr;
  record.iterations = solver.iterations();
  record.model_evaluations = G.LSQ.model_evaluations;
  record.function_evaluations = solver.function_evaluations();
  record.most_unconverged_merges = G.LSQ.most_unconverged_merges;
  record.refused_nonpositive_points = G.LSQ.refused_nonpositive_points;
  record.jacobian_evaluations = solver.jacobian_evaluations();
  record.qr_fallbacks = solver.qr_fallbacks();
  record.weighted_sum_of_squares = solver.weighted_sum_of_squares();
  record.labels = parameter_labels();
  record.seconds = elapsed.count();
  record.stage = G.LSQ.stage;
  G.LSQ.kept.push_back(G.LSQ.records.size());
  G.LSQ.records.push_back(std::move(record));
}

// Covariance entry (i, j) of a column-major npars x npars matrix, 1-based indices.
double covariance_at(const std::vector<double>& cov, int npars, int i, int j) {
  return cov[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * npars];
}

double correlation_of(const std::vector<double>& cov, int npars, int i, int j) {
  const double product = std::sqrt(covariance_at(cov, npars, i, i) * covariance_at(cov, npars, j, j));
  return product == 0.0 ? 0.0 : covariance_at(cov, npars, i, j) / product;
}

void report_stationary_point(const std::vector<double>& cov, int npars) {
  both_line("");
  both_line("Refinement detected a stationary point");
  both_line(" The following parameters have a zero Jacobian:");
  for (int i = 1; i <= npars; ++i) {
    if (covariance_at(cov, npars, i, i) == 0.0) both_line("   " + GET_PAR_NAME(i));
  }
  both_line(" The following parameters have extreme uncertainties:");
  for (int i = 1; i <= npars; ++i) {
    const double esd = std::sqrt(covariance_at(cov, npars, i, i));
    if (esd >= kExtremeEsd) both_line("   " + pad_right(GET_PAR_NAME(i), 8) + fmt_es(esd, 16, 2));
  }
  both_line(" The following parameters have extreme correlations:");
  for (int i = 1; i <= npars; ++i) {
    for (int j = i + 1; j <= npars; ++j) {
      const double r = correlation_of(cov, npars, i, j);
      if (std::fabs(r) > kExtremeCorrelation) {
        both_line("   " + GET_PAR_NAME(i) + ", " + GET_PAR_NAME(j) + fmt_f(100.0 * r, 10, 4) + "%");
      }
    }
  }
}

// The solver needs at least as many observations as parameters; a data set that left no spot
// for the refinement is bad input, not a failure of the solver.
[[noreturn]] void stop_too_few_observations(int nobs, int npars) {
  log_line("ERROR: " + fmt_count(nobs, 5) + " reflections for" + fmt_i(npars, 4) + " parameters");
  stop_run("ERROR: Too few reflections for the refinement");
}

void warn_with_space(const std::string& text) {
  both_line("");
  both_line(text);
  both_line("");
}

void report_solver_failure(int ierr, const nlscon::Solver& solver) {
  const int calls = solver.jacobian_evaluations() + solver.jacobian_function_evaluations();
  both_line("");
  both_line("Total of" + fmt_i(calls, 4) + " function calls by NLSCON");
  screen_line("Error " + std::to_string(ierr) + " returned from NLSCON");
  log_line("Error" + fmt_i(ierr, 4) + " returned from NLSCON");
}

// The solver's work space is bounded by the memory ceiling, so a refused work space is a data set
// too large for the memory, not a fault of the program.
[[noreturn]] void stop_workspace_too_large(const LsqRunRecord& run) {
  log_line("");
  log_line("ERROR: The refinement's work space for " + std::to_string(run.npars) + " parameters and " +
           std::to_string(run.nobs) + " observations exceeds the memory available");
  stop_run(MEMORY_STOP);
}

// A refinement that only gives a start: an outcome short of convergence is a note, not a warning.
void note_unconverged_start(int ierr) {
  both_line(std::string(ierr == nlscon::kIterationLimit ? "Refinement not fully converged"
                                                        : "Refinement has poor convergence") +
            ": its values are only a start for the next refinement");
}

// Turns the solver's outcome into log lines, warnings or a stop.
void act_on_outcome(int ierr, const nlscon::Solver& solver, const std::vector<double>& cov, int npars,
                    LsqPurpose purpose) {
  if (purpose == LsqPurpose::kStart && (ierr == nlscon::kIterationLimit || ierr == nlscon::kPoorConvergence)) {
    note_unconverged_start(ierr);
    return;
  }
  switch (ierr) {
    case nlscon::kConverged:
      log_line("Least-squares successful in" + fmt_i(solver.iterations(), 3) + " iterations");
      return;
    case nlscon::kStationaryPoint:
      report_stationary_point(cov, npars);
      stop_run("ERROR: Least-squares failed at stationary point");
    case nlscon::kIterationLimit: warn_with_space("WARNING: Refinement not fully converged"); return;
    case nlscon::kPoorConvergence: warn_with_space("WARNING: Refinement has poor convergence"); return;
    case nlscon::kWorkspaceTooSmall: stop_workspace_too_large(G.LSQ.records.back());
    case nlscon::kInvalidSizes: stop_run("BUG(start_nlscon): Invalid N,M,MFIT");
    case nlscon::kInvalidRtol: stop_run("BUG(start_nlscon): RTOL < 0");
    case nlscon::kInvalidXscal: stop_run("BUG(start_nlscon): XSCAL() < 0");
    case nlscon::kInvalidOption: stop_run("BUG(start_nlscon): Invalid IOPT()");
    case nlscon::kEvaluationFailed:
      require_positive_spot_factors("in the refinement");
      [[fallthrough]];
    default:
      report_solver_failure(ierr, solver);
      stop_run("ERROR: Least-squares failed");
  }
}

// ---- Merge statistics.

struct MergeSums {
  int n = 0;
  double si = 0, sa = 0, ss = 0, swd = 0, swi = 0, df = 0;
};

MergeSums merge_sums(int iseq1, int iseq2, double sig_cut) {
  MergeSums s;
  for (int iseq = iseq1; iseq <= iseq2; ++iseq) {
    const int first = G.SEQ_FIRST[iseq];
    const int last = G.SEQ_LAST[iseq];
    if (first == last) continue;
    const double members = last - first + 1;
    for (int k = first; k <= last; ++k) {
      const double isig = G.ISIG[k];
      const double iobs = G.IOBS[k];
      if (!(isig > 0.0)) continue;
      if (sig_cut >= 0.0 && !(iobs > sig_cut * isig)) continue;
      const double delta = iobs - G.ICALC[k];
      ++s.n;
      s.si += iobs;
      s.sa += std::fabs(delta);
      s.ss += std::fabs(isig);
      s.swd += delta * delta / (isig * isig);
      s.swi += iobs * iobs / (isig * isig);
      s.df += 1.0 - 1.0 / members;
    }
  }
  return s;
}

MergeStats merge_values(const MergeSums& s) {
  MergeStats v;
  const double n = std::max(1.0, static_cast<double>(s.n));
  const double df = std::max(1.0, s.df);
  const double si = std::max(1e-6, s.si);
  const double w = std::sqrt(s.swd / std::max(1e-6, s.swi));
  const double g = std::sqrt(s.swd / df);
  v.R = std::min(kPercentCap, 100.0 * s.sa / si);
  v.R_EXP = std::min(kPercentCap, 100.0 * (s.ss / si) / kSqrtHalfPi * std::sqrt(df / n));
  v.WR2 = std::min(kPercentCap, 100.0 * w);
  v.GOOF = std::min(kGoofCap, g);
  v.WR2_EXP = std::min(kPercentCap, 100.0 * w / std::max(0.1, g));
  v.NREF = std::max(1, s.n);
  return v;
}

std::string merge_line(const MergeStats& v, int indent, const std::string& count_text) {
  return std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + "R =" + fmt_f(v.R, 4, 1) + " (" +
         fmt_f(v.R_EXP, 4, 1) + ")%  wR2 =" + fmt_f(v.WR2, 4, 1) + " (" + fmt_f(v.WR2_EXP, 4, 1) +
         ")%  GOOF =" + fmt_f(v.GOOF, 4, 1) + "  " + count_text;
}

}  // namespace

void NLSCON_FUNC(int n, int m, int mcon, const double* x, double* f, int& ifail) {
  if (mcon != 0) stop_run("BUG(f): NCON .NE. 0");
  evaluate_model_at(n, x);
  std::copy(G.ICALC.begin() + 1, G.ICALC.begin() + 1 + m, f);
  // Parameters that make a spot's factor zero or negative lie outside the model: the solver refuses
  // such a trial step and shortens it, which keeps the spectrum and the efficiency positive where
  // the spots lie.
  ifail = G.NFACTOR_NOT_POSITIVE > 0 ? 1 : 0;
  G.LSQ.refused_nonpositive_points += ifail;
}

void LOAD_LSQ_DATA(int NOBS) {
  log_line("Loading data and refinement weights for " + fmt_count(NOBS, 5) + " reflections");
  int n = 0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int i = G.SEQ_FIRST[iseq]; i <= G.SEQ_LAST[iseq]; ++i) {
      ++n;
      if (n != i) stop_run("BUG(load_lsq_data): NOBS .NE. I");
      if (G.DCOUNTS[i] < 0.0) stop_run("BUG(load_lsq_data): DCOUNTS() < 0");
      G.ISIG[i] = G.DCOUNTS[i];
      G.ISIG_INIT[i] = G.DCOUNTS[i];
      G.ISIG_SHARED[i] = 0.0;
      G.IOBS[i] = G.COUNTS[i];
    }
  }
  if (n != NOBS) stop_run("BUG(LOAD_LSQ_DATA): NOBS .NE. NDATA");
  reset_sequence_intensities();
  PREPARE_FIXED_SPOT_FACTORS(NOBS);
}

std::vector<double> GET_PAR_ESDS(const std::vector<double>& covariance, int npars) {
  std::vector<double> esd(static_cast<std::size_t>(std::max(npars, 0)) + 1, 0.0);
  for (int i = 1; i <= npars; ++i) esd[i] = std::sqrt(covariance_at(covariance, npars, i, i));
  for (int i = 1; i <= npars; ++i) {
    for (int j = i + 1; j <= npars; ++j) {
      const double product = esd[i] * esd[j];
      const double r = product == 0.0 ? 0.0 : covariance_at(covariance, npars, i, j) / product;
      if (std::fabs(r) > kHighCorrelation) {
        both_line("High correlation =" + fmt_i(round_half_away(100.0 * r), 4) + "% between parameters " +
                  GET_PAR_NAME(i) + " & " + GET_PAR_NAME(j));
      }
    }
  }
  return esd;
}

const std::vector<double>& LSQ_PAR_ESDS() { return G.LSQ.esds; }

double lsq_weighted_sum_of_squares() { return G.LSQ.weighted_sum_of_squares; }

int lsq_residual_degrees_of_freedom() { return G.LSQ.residual_dof; }

// A sequence whose merge ran out of steps has an intensity that depends on where its iteration
// started. Trial points of a refinement may be far off and are not reported; what a result is
// computed from is.
void warn_unconverged_merges(int unconverged, const std::string& where) {
  if (unconverged == 0) return;
  warn_with_space("WARNING: Sequence merges not converged:" + fmt_i(unconverged, 6) + " of " + fmt_count(G.NSEQ, 5) +
                  " " + where);
}

void set_lsq_derivatives(LsqDerivatives route) { derivatives_route() = route; }

LsqDerivatives lsq_derivatives() { return derivatives_route(); }

const std::vector<LsqRunRecord>& lsq_run_records() { return G.LSQ.records; }

void clear_lsq_run_records() {
  G.LSQ.records.clear();
  G.LSQ.kept.clear();
}

void set_lsq_stage(const std::string& stage) { G.LSQ.stage = stage; }

std::vector<LsqRunRecord> kept_lsq_run_records() {
  std::vector<LsqRunRecord> kept;
  for (const std::size_t i : G.LSQ.kept) kept.push_back(G.LSQ.records[i]);
  return kept;
}

LsqHistory lsq_history() { return {G.LSQ.esds, G.LSQ.weighted_sum_of_squares, G.LSQ.residual_dof, G.LSQ.kept}; }

void restore_lsq_history(LsqHistory history) {
  G.LSQ.esds = std::move(history.esds);
  G.LSQ.weighted_sum_of_squares = history.weighted_sum_of_squares;
  G.LSQ.residual_dof = history.residual_dof;
  G.LSQ.kept = std::move(history.kept_records);
}

void keep_only_the_latest_lsq_record(const LsqHistory& before) {
  std::vector<std::size_t> kept = before.kept_records;
  if (!G.LSQ.records.empty() && G.LSQ.kept != before.kept_records) kept.push_back(G.LSQ.records.size() - 1);
  G.LSQ.kept = std::move(kept);
}

namespace {

// Weighted sum of squares of the model counts at the current parameters.
double weighted_sum_at_current_values() {
  double sum = 0.0;
  for (int j = 1; j <= spots_in_sequences(); ++j) {
    if (G.ISIG[j] > 0.0) sum += std::pow((G.ICALC[j] - G.IOBS[j]) / G.ISIG[j], 2);
  }
  return sum;
}

// With no parameter selected (every correction of the stage switched off) there is nothing to
// refine: the model stays at the current values and the stage goes on.
int keep_the_model_unrefined(int residual_dof) {
  both_line("No parameters selected: nothing to refine in this stage");
  G.LSQ.esds.assign(1, 0.0);
  G.LSQ.residual_dof = residual_dof;
  G.LSQ.weighted_sum_of_squares = weighted_sum_at_current_values();
  screen_line("");
  return 0;
}

}  // namespace

int RUN_LSQ(int NOBS, double smoother_dof, LsqPurpose purpose) {
  std::vector<double> pars;
  const int npars = PACK_LSQ_PARS(pars);
  if (NOBS < std::max(npars, 1)) stop_too_few_observations(NOBS, npars);
  reset_sequence_intensities();
  CALC_ALL_COUNTS_SEQ();
  log_line("Refinement started with" + fmt_i(npars, 4) + " parameters using " + fmt_count(NOBS, 5) + " reflections");
  // As the final stage's degrees-of-freedom table counts them.
  const int external_dof = G.NSEQ + static_cast<int>(round_half_away(smoother_dof));
  if (npars == 0) return keep_the_model_unrefined(NOBS - external_dof);

  nlscon::Solver solver;
  start_callback_record(npars);
  const auto started = std::chrono::steady_clock::now();
  const int ierr = run_solver(solver, pars, npars, NOBS, external_dof);
  record_run(solver, ierr, npars, NOBS, std::chrono::steady_clock::now() - started);
  log_refused_points();
  const std::vector<double> covariance = solver.covariance();
  act_on_outcome(ierr, solver, covariance, npars, purpose);

  std::copy(solver.x().begin(), solver.x().end(), pars.begin() + 1);
  SET_LSQ_PARS(pars);
  const int unconverged = CALC_ALL_COUNTS_SEQ();
  if (purpose == LsqPurpose::kResult) warn_unconverged_merges(unconverged, "at the refined parameters");
  G.LSQ.esds = GET_PAR_ESDS(covariance, npars);
  G.LSQ.weighted_sum_of_squares = solver.weighted_sum_of_squares();
  G.LSQ.residual_dof = static_cast<int>(std::lround(solver.residual_dof()));
  G.LSQ.records.back().parameters = solver.x();
  G.LSQ.records.back().esds.assign(G.LSQ.esds.begin() + 1, G.LSQ.esds.end());
  UNPACK_LSQ_PARS(pars, G.LSQ.esds, true);
  screen_line("");
  return npars;
}

MergeStats CALC_LSQ_MERGE_SEQ(int iseq1, int iseq2, double sig_cut) {
  return merge_values(merge_sums(iseq1, iseq2, sig_cut));
}

void WRITE_LSQ_MERGE(std::ostream& out, int indent) {
  const MergeStats strong = CALC_LSQ_MERGE_SEQ(1, G.NSEQ, kMergeSigmaCut);
  const MergeStats all = CALC_LSQ_MERGE_SEQ(1, G.NSEQ, -1.0);
  out << merge_line(strong, indent, "(" + fmt_count(strong.NREF, 6) + " reflns > 4 sig)") << '\n';
  if (!out) return;
  out << merge_line(all, indent, "(all " + fmt_count(all.NREF, 5) + " reflns)") << '\n';
  out.flush();
}

void PRINT_LSQ_MERGE() { WRITE_LSQ_MERGE(screen(), 3); }

void LOG_LSQ_MERGE() { WRITE_LSQ_MERGE(log(), 2); }

}  // namespace velno
