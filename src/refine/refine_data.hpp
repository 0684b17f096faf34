// The three refinement stages.
//
// Reads: the refinement data in the store, the options and the parameters handed on from stage to
// stage.  Writes: the fit arrays (each stage reloads them and applies its error model), the
// parameters and their esds (uR in G.opt), LABS_NOT_DETERMINED, LEXTI_NOT_DETERMINED,
// LEXTI_AMBIGUOUS, EXTI_PARAM_START, the merged intensities and model counts, and the refinement
// records.  Needs: PREP_REFINE_DATA, then the stages in the driver's order.
#pragma once

namespace velno {

// Loads the fit arrays with the preliminary weights, sets every starting value (INIT_*, the file
// scales and the extinction parameter from a merge) and refines the file scales, the twin ratio and
// extinction, the spectrum, efficiency and uR held.  Needs PREP_REFINE_DATA.
void PRELIM_REFINE(int NOBS);
// Loads the fit arrays again, merges with the values handed on and takes the final weights (whose
// extinction term reads those merged intensities), then refines every group switched on; a refined
// extinction from two starts when they differ (the preliminary value and EXTI_PARAM_START), keeping
// the better.
void FULL_REFINE(int NOBS);
// The same from one start, with the non-parametric table of FIT_WAV_NONPARAM applied and DOF_WAV
// counted; logs the correction summary and stops on a runaway extinction.
void FINAL_REFINE(int NOBS, double DOF_WAV);
// Merges at the current values and sets FILE_SCALE from each file's calculated-to-observed ratio
// (IOBS, ICALC, ISIG): after LOAD_LSQ_DATA and the other starting values.
void INITIAL_FILE_SCALES();
// With the harmonic deconvolution, when the refinement data without their two-order spots leave
// spline intervals without enough one-order spots (a band above 4 dmin), refines the spectrum
// again over the whole band: the two-order spots there join the refinement data with their other
// order held in their model at its deconvolved group intensity, taken from a correction pass with
// the parameters of the previous round, until the spectrum settles.  Nothing otherwise.
// Reads TWO_ORDER_WAV_MAX of PREP_REFINE_DATA; refills the spot store each round (a correction pass,
// then the refinement data with HELD_OTHER_ORDERS, cleared at the end) and runs FINAL_REFINE.  Needs
// FINAL_REFINE before; PREP_CORRECT_DATA fills the store again after it.
void REFINE_WITH_OTHER_ORDERS(int& NDATA, int run_mode, double DOF_WAV);
// Warns on the screen and in the log, with the values, when uR is negative anywhere in
// WAV_LO..WAV_HI.  The stages keep the non-negative solution wherever both signs fit, so a negative
// uR left after a refinement is one the data prefer significantly: the model needs a look.
void warn_on_negative_absorption();

}  // namespace velno
