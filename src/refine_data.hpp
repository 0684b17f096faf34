// The three refinement stages.
#pragma once

namespace velno {

void PRELIM_REFINE(int NOBS);
void FULL_REFINE(int NOBS);
void FINAL_REFINE(int NOBS, double DOF_WAV);
void INITIAL_FILE_SCALES();

}  // namespace velno
