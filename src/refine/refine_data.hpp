// The three refinement stages.
#pragma once

namespace velno {

void PRELIM_REFINE(int NOBS);
void FULL_REFINE(int NOBS);
void FINAL_REFINE(int NOBS, double DOF_WAV);
void INITIAL_FILE_SCALES();
// Warns on the screen and in the log, with the values, when uR is negative anywhere in
// WAV_LO..WAV_HI.  The stages keep the non-negative solution wherever both signs fit, so a negative
// uR left after a refinement is one the data prefer significantly: the model needs a look.
void warn_on_negative_absorption();

}  // namespace velno
