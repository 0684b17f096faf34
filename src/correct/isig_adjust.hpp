// The error model: esd adjustments of the refinement stages and the correction pass.
//
// Reads: IOBS, ISIG, WAV, TTH of the sequences' spots, the merged intensities (extinction term),
// the spectrum (wavelength term) and the error options; the analysis also ICALC and ISIG_INIT.
// Writes: ISIG, and WEAK_ESD at its first use in a run.  Needs: LOAD_LSQ_DATA before (each stage's
// error model starts from the esds as loaded), and a merge after it before the extinction term.
#pragma once

#include <array>
#include <vector>

namespace velno {

// The preliminary weights: ISIG grows by 1% of |IOBS| and a term growing away from 1.25 A.
void ADD_ISIG_INITIAL();
// The weights of the full and final refinements: multipliers, relative error, wavelength errors and
// a 10% extinction error, each ISIG at least 1.  Reads COUNTS_SEQ: after a merge.
void ADD_ISIG_FINAL();
// The same with EXTI_ERR for the correction data; spots already left out (negative ISIG) stay out.
// Reads COUNTS_SEQ: after a merge.
void ADD_ISIG_CORRECT();
// ISIG times ALL_SIG_MULT and, for the weak spots, WEAK_SIG_MULT; WEAK_ESD, the weak spots' typical
// esd, is taken from the first data it is applied to and kept for the rest of the run.
void ADD_MULT_ISIG();
void ADD_ISIG_REL(double rel_err);
void ADD_ISIG_WAV();
// Reads COUNTS_SEQ, the extinction at the merged intensities; nothing without LEXTI_CORR.
void ADD_ISIG_EXTI(double exti_err);
double CALC_WAV_VARY(double wav);
// |1 - 1/sqrt(1 + x)|, the part of a spot's counts that an extinction argument x removes: the
// extinction error EXTI_ERR is taken relative to it.
double extinction_error_share(double x);

// ---- Maximum-likelihood analysis of the error-model parameters (a report; changes nothing).

// The error-parameter vector P(1..5): squared esd multiplier, 1e5 x squared relative error,
// 100 x squared wavelength errors 1 and 2, 10 x extinction error (never fitted).
using MleParams = std::array<double, 6>;

// The analysis of the three variants, logged with their merge statistics; only in verbose mode.
// Reads IOBS, ICALC, ISIG_INIT and the merged intensities of the correction pass; sets ISIG for
// each variant's statistics and puts it back.
void MLE_VARS_ANALYSIS(int NOBS);
// Refines P in place: P1, P2 when fit12, P3, P4 when fit34.  False (P unchanged, a WARNING line in
// the log) when the normal matrix is singular.
bool MLE_REFINE_VARS(MleParams& P, bool fit12, bool fit34, int NOBS);
// The model variance of every spot 1..NOBS in V(1..NOBS); -1 for an excluded spot.
void MLE_VAR_CALC(std::vector<double>& V, const MleParams& P, int NOBS);

}  // namespace velno
