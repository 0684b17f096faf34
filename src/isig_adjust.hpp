// The error model: esd adjustments of the refinement stages and the correction pass.
#pragma once

namespace velno {

void ADD_ISIG_INITIAL();
void ADD_ISIG_FINAL();
void ADD_ISIG_CORRECT();
void ADD_MULT_ISIG();
void ADD_ISIG_REL(double rel_err);
void ADD_ISIG_WAV();
void ADD_ISIG_EXTI(double exti_err);
double CALC_WAV_VARY(double wav);

}  // namespace velno
