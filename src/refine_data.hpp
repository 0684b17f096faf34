// The three refinement stages.
#pragma once

namespace velno {

void PRELIM_REFINE(int NOBS);
void FULL_REFINE(int NOBS);
void FINAL_REFINE(int NOBS, double DOF_WAV);
void INITIAL_FILE_SCALES();
// The absorption factor is nearly even in uR, so a refinement can end at a negative uR with an
// equally good fit: warns on the screen and in the log, with the values, when uR is negative
// anywhere in WAV_LO..WAV_HI, so that the user can change the model or its starting values.
void warn_on_negative_absorption();

}  // namespace velno
