// The refinement's Jacobian from the structure of the model.
//
// A spot's calculated counts are I_s G_j, with G_j depending on a few parameters of its own and
// I_s the merged intensity of its sequence, which moves with the parameters of that sequence's
// spots only.  Each weighted row of the Jacobian is therefore a few local derivatives a_j plus
// beta_j times one sparse vector v_s = dI_s/dp per sequence, and J^T J is accumulated sequence by
// sequence in time proportional to the data.
//
// Both routines work on the state the latest CALC_ALL_COUNTS_SEQ left (parameters, COUNTS_SEQ),
// on the parameter vector of the latest PACK_LSQ_PARS, and take the observations as the
// refinement does: spot i is observation i, weighted residual (ICALC - IOBS) / ISIG.
//
// Reads: the sequence table, ISIG, COUNTS_SEQ, the fixed spot factors, the SpotFactors records and
// HELD_OTHER_ORDERS (whose counts enter through their own wavelength's factors).  Writes only the
// caller's arrays.  Needs: the store merged at the very trial point (lsq holds it there), and
// PACK_LSQ_PARS for the columns.
#pragma once

namespace velno {

// Fills the npars x npars normal matrix J^T J (column-major, both triangles) and J^T r for the
// weighted residuals r[0..nobs-1].
void structured_normal_equations(int npars, int nobs, const double* residuals, double* normal, double* gradient);

// Fills the weighted Jacobian itself, nobs x npars column-major.
void structured_jacobian(int npars, int nobs, double* jacobian);

}  // namespace velno
