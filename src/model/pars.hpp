// The refinable parameter set: selection, packing, names, starting values and tables.
//
// Reads: the parameters (FILE_SCALE, TWIN_RATIO, WAV_SPLINE*, EFF_COEF, G.opt.UR0, G.opt.UR_LIN,
// EXTI_PARAM), the group selection LREFINE_*, NFILES and the model options; the starting values
// also the sequences' spots and merged intensities.  Writes: the parameters and their esds,
// LREFINE_*, IEND_* and EXTI_PARAM_START.  Needs: the refinement data in the store for INIT_*;
// PACK_LSQ_PARS before SET_LSQ_PARS, UNPACK_LSQ_PARS, parameter_columns, parameter_labels and
// GET_PAR_NAME, which follow the layout of the latest packing.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

// Select (LREFINE_*) a group of parameters for the next PACK_LSQ_PARS and log the choice.
void REFINE_FILE_PARS(bool flag);
void REFINE_TWINS_PARS(bool flag);
void REFINE_WAV_PARS(bool flag);
void REFINE_EFF_PARS(bool flag);
void REFINE_ABS_PARS(bool flag);
void REFINE_EXTI_PARS(bool flag);

// Parameter vectors count from 1: pars[1..npars], pars[0] unused.
// Writes the end indices IEND_* of the selected groups and their stored values into pars.
int PACK_LSQ_PARS(std::vector<double>& pars);
// Puts the values of pars into the store and leaves the stored esds as they are (trial points).
void SET_LSQ_PARS(const std::vector<double>& pars);
// Puts the values and their esds into the store; lprint writes each group's table to the log.
void UNPACK_LSQ_PARS(const std::vector<double>& pars, const std::vector<double>& esds, bool lprint);
std::string GET_PAR_NAME(int ipar, int length = 8);
// Where each stored refinable quantity sits in the packed vector of the latest PACK_LSQ_PARS:
// 0-based columns, -1 for a quantity that is not refined.
struct ParameterColumns {
  std::vector<int> file_scale;                   // 1..NFILES
  int twin_ratio = -1;
  std::array<int, MAX_NWAV + 1> wav_spline{};   // 1..NWAV
  std::array<int, MAX_EFF_COEF + 1> eff_coef{};  // 1..IEFF_OPT
  int ur_lin = -1;
  int ur0 = -1;
  double ur0_per_ur_lin = 0.0;  // dUR0 / dUR_LIN as the unpacking ties them
  int exti_param = -1;
};
ParameterColumns parameter_columns();
// The stored quantity of each entry of the latest packed vector, 0-based: "FILE_SCALE(i)" with i
// the file's place in the file table, "TWIN_RATIO", "WAV_SPLINE(j)", "EFF_COEF(i)", "UR_LIN",
// "UR0", "EXTI_PARAM".
std::vector<std::string> parameter_labels();

// Every refinable value with its stored esds and the group selection: what a stage that refines
// from several starts puts back for the one it keeps.
struct RefinableValues {
  std::vector<double> file_scale, file_scale_esd, wav_spline, wav_spline_esd;
  std::array<double, MAX_EFF_COEF + 1> eff_coef{};
  double twin_ratio = 1.0, ur0 = 0.0, ur_lin = 0.0, exti_param = 0.0;
  bool refine_file = false, refine_twin = false, refine_wav = false;
  bool refine_eff = false, refine_abs = false, refine_exti = false;
  bool abs_not_determined = false, exti_not_determined = false;
};
RefinableValues refinable_values();
// Puts the values back without merging: the merged intensities and model counts are those of the
// values before until the next CALC_ALL_COUNTS_SEQ.
void restore_refinable_values(const RefinableValues& values);

// Starting values, set by the preliminary stage for the refinement data: FILE_SCALE 1 (with
// LFILE_CORR), TWIN_RATIO 1, the spline grid over the wavelengths of the sequences' spots with its
// points at 1 (with LWAV_CORR), EFF_COEF, the absorption model's UR0 and UR_LIN (0 without
// absorption), and the extinction parameter.
void INIT_FILE_PARS();
void INIT_TWINS_PARS();
void INIT_WAV_PARS();
// Where INIT_WAV_PARS puts the spline points: the first at the shortest wavelength of the spots
// of sequences 1..NSEQ, NWAV points spaced evenly to the longest.
struct SplineGrid {
  double start = 0.0;
  double step = 0.0;
};
SplineGrid wavelength_spline_grid();
void INIT_EFF_PARS();
void INIT_ABS_PARS();
// Writes EXTI_PARAM and EXTI_PARAM_START from the largest extinction term of the sequences' spots at
// their merged intensities: it reads COUNTS_SEQ, so it comes after a merge (CALC_ALL_COUNTS_SEQ),
// never straight after LOAD_LSQ_DATA, which resets every merged intensity.
void INIT_EXTI_PARS();

}  // namespace velno
