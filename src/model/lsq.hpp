// The least-squares driver and the merge statistics.
//
// Reads: COUNTS, DCOUNTS, the sequence table, the fit arrays IOBS and ISIG, the selected parameter
// groups.  Writes: the fit arrays and the fixed spot factors (LOAD_LSQ_DATA), the refined parameters
// and their esds, the merged intensities and model counts at them, and the refinement record G.LSQ.
// Needs: sequences that cover spots 1..NOBS from spot 1 without gaps, as the data preparations
// leave them.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

// Loads the fit arrays of spots 1..NOBS afresh: IOBS = COUNTS, ISIG = ISIG_INIT = DCOUNTS,
// ISIG_SHARED 0; resets every merged intensity (COUNTS_SEQ) to its start and refills the fixed spot
// factors (PREPARE_FIXED_SPOT_FACTORS).  An error model applied before it is lost, and whatever reads
// COUNTS_SEQ (INIT_EXTI_PARS, the error model's extinction term) must follow a merge after it.
void LOAD_LSQ_DATA(int NOBS);
// One refinement of the selected groups; returns NPARS. smoother_dof is what the non-parametric
// wavelength smoother has spent (DOF_WAV of the fit that preceded the final stage; 0 before it):
// the esds take their s^2 from the residual degrees of freedom the stage's log states,
// NOBS - NPARS - NSEQ - DOF_WAV rounded.
// A refinement gives a result or only a start for the next one: a start that did not converge,
// or whose merges did not, is noted without a warning, since what follows refines it again.
// Reads IOBS, ISIG (the stage's error model applied) and the groups selected by REFINE_*_PARS;
// writes the refined values and esds, IEND_*, a run record and the latest esds, weighted sum and
// degrees of freedom in G.LSQ, and leaves every sequence merged at the refined values.  Needs
// LOAD_LSQ_DATA and the error model first.
enum class LsqPurpose { kResult, kStart };
int RUN_LSQ(int NOBS, double smoother_dof = 0.0, LsqPurpose purpose = LsqPurpose::kResult);
// The model callback of the solver: unpacks x[0..n-1] into the stored parameters, merges every
// sequence and returns ICALC(1..m) in f[0..m-1].
// Writes the parameter values (not their esds), COUNTS_SEQ, ICALC, DCALC, NFACTOR_NOT_POSITIVE and
// the callback counters of G.LSQ.
void NLSCON_FUNC(int n, int m, int mcon, const double* x, double* f, int& ifail);
// Esds (1-based) from a column-major npars x npars covariance matrix; reports correlations
// above 90% on the screen and in the log.
std::vector<double> GET_PAR_ESDS(const std::vector<double>& covariance, int npars);
// Esds of the most recent refinement, 1-based in the order of its parameter vector (the end
// indices IEND_* of its packing tell the groups apart); empty before the first refinement.
const std::vector<double>& LSQ_PAR_ESDS();
// Weighted sum of squares at the solution of the most recent refinement.
double lsq_weighted_sum_of_squares();
// Residual degrees of freedom of the most recent refinement, the divisor of its s^2: observations
// less parameters, merged intensities and the smoother's degrees of freedom (rounded).
int lsq_residual_degrees_of_freedom();
// Warns when the merge that the named result comes from left sequences unconverged.
void warn_unconverged_merges(int unconverged, const std::string& where);

// How the refinement forms its derivatives: from the model's structure with the normal equations
// (what the program uses), or by forward differences with the dense pivoted QR in every iteration
// (the reference that tests and benchmarks compare against).  A process-wide setting chosen before
// a run, not state of the run: it is kept across resets of the store.
enum class LsqDerivatives { kStructured, kForwardDifference };
void set_lsq_derivatives(LsqDerivatives route);
LsqDerivatives lsq_derivatives();

// One record (LsqRunRecord, in the store) per RUN_LSQ since the store was reset or the records
// cleared, also of the refinements whose results a stage dropped.
const std::vector<LsqRunRecord>& lsq_run_records();
void clear_lsq_run_records();
// The stage that the next refinements belong to, written into their records.
void set_lsq_stage(const std::string& stage);
// The records of the refinements whose results were kept, in order: one per stage of a whole run.
std::vector<LsqRunRecord> kept_lsq_run_records();

// What the module keeps of the refinements so far: the latest esds, weighted sum and residual
// degrees of freedom, and which run records are kept.  A stage that refines from several starts
// restores the history of the one it keeps.
struct LsqHistory {
  std::vector<double> esds;
  double weighted_sum_of_squares = 0.0;
  int residual_dof = 0;
  std::vector<std::size_t> kept_records;
};
LsqHistory lsq_history();
void restore_lsq_history(LsqHistory history);
// The refinements since `before` count as one: of their records only the latest is kept.
void keep_only_the_latest_lsq_record(const LsqHistory& before);

// The cut of the first merge statistics line: spots with IOBS above this many esds.
inline constexpr double MERGE_SIGMA_CUT = 4.0;

struct MergeStats {
  double R = 0, R_EXP = 0, WR2 = 0, WR2_EXP = 0, GOOF = 0;
  int NREF = 1;
};
// Merge statistics over sequences iseq1..iseq2 with the cut IOBS > sig_cut*ISIG (none when sig_cut < 0).
// They read IOBS, ISIG and ICALC as they stand: the model counts of the latest merge.
MergeStats CALC_LSQ_MERGE_SEQ(int iseq1, int iseq2, double sig_cut);
void WRITE_LSQ_MERGE(std::ostream& out, int indent);
void PRINT_LSQ_MERGE();
void LOG_LSQ_MERGE();

}  // namespace velno
