// The three refinement stages.
#pragma once

namespace velno {

void PRELIM_REFINE(int NOBS);
void FULL_REFINE(int NOBS);
void FINAL_REFINE(int NOBS, double DOF_WAV);
void INITIAL_FILE_SCALES();
// With the harmonic deconvolution, when the refinement data without their two-order spots leave
// spline intervals without enough one-order spots (a band above 4 dmin), refines the spectrum
// again over the whole band: the two-order spots there join the refinement data with their other
// order held in their model at its deconvolved group intensity, taken from a correction pass with
// the parameters of the previous round, until the spectrum settles.  Nothing otherwise.
void REFINE_WITH_OTHER_ORDERS(int& NDATA, int run_mode, double DOF_WAV);
// Warns on the screen and in the log, with the values, when uR is negative anywhere in
// WAV_LO..WAV_HI.  The stages keep the non-negative solution wherever both signs fit, so a negative
// uR left after a refinement is one the data prefer significantly: the model needs a look.
void warn_on_negative_absorption();

}  // namespace velno
