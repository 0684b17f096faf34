// The refinable parameter set: selection, packing, names, starting values and tables.
#pragma once

#include <string>
#include <vector>

namespace velno {

void REFINE_FILE_PARS(bool flag);
void REFINE_TWINS_PARS(bool flag);
void REFINE_WAV_PARS(bool flag);
void REFINE_EFF_PARS(bool flag);
void REFINE_ABS_PARS(bool flag);
void REFINE_EXTI_PARS(bool flag);

// Parameter vectors count from 1: pars[1..npars], pars[0] unused.
int PACK_LSQ_PARS(std::vector<double>& pars);
void UNPACK_LSQ_PARS(const std::vector<double>& pars, const std::vector<double>& esds, bool lprint);
std::string GET_PAR_NAME(int ipar, int length = 8);

void INIT_FILE_PARS();
void INIT_TWINS_PARS();
void INIT_WAV_PARS();
void INIT_EFF_PARS();
void INIT_ABS_PARS();
void INIT_EXTI_PARS();

}  // namespace velno
