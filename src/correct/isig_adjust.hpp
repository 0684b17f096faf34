// The error model: esd adjustments of the refinement stages and the correction pass.
#pragma once

#include <array>
#include <vector>

namespace velno {

void ADD_ISIG_INITIAL();
void ADD_ISIG_FINAL();
void ADD_ISIG_CORRECT();
void ADD_MULT_ISIG();
void ADD_ISIG_REL(double rel_err);
void ADD_ISIG_WAV();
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
void MLE_VARS_ANALYSIS(int NOBS);
// Refines P in place: P1, P2 when fit12, P3, P4 when fit34.  False (P unchanged, a WARNING line in
// the log) when the normal matrix is singular.
bool MLE_REFINE_VARS(MleParams& P, bool fit12, bool fit34, int NOBS);
// The model variance of every spot 1..NOBS in V(1..NOBS); -1 for an excluded spot.
void MLE_VAR_CALC(std::vector<double>& V, const MleParams& P, int NOBS);

}  // namespace velno
