// The program driver: banners, run mode, the fixed order of the stages and the finish.
#pragma once

#include <string>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

inline constexpr const char* LOG_FILE_NAME = "velno.lis";

void WRITE_BANNERS();
// 1 = suite mode, 2 = interactive mode; stops when neither is possible.
int GET_RUN_MODE();
// The stages of a run, in the order they are called.  Besides the store G the driver holds only
// NDATA (the spots in the store) and DOF_WAV (the smoother's degrees of freedom); each line says
// what a stage reads, what it writes and what must come before it.  Each refinement stage and the
// correction pass reload the fit arrays first (LOAD_LSQ_DATA), which resets the merged intensities,
// and merge again before anything reads them.
//   SET_DEFAULT_OPTIONS: G.opt to its defaults (merging rule kept), EFF_COEF and EXTI_PARAM to their starts.
//   READ_PARAM_FILES: COMMAND_ARGS, the suite input file or FLAGS.mtz -> file table, CELL, ICENTRE, merging
//     rule, instrument, NUMX, NUMY, EXPT_DATE (suite mode also G.opt, MTZ mode INPUT_IMAGE_SPOTS); after
//     the defaults, which the suite's options replace.
//   READ_WAV_FILE: velno_wav.dat -> calibration table (NWAV_CALIB 0 without it), IHOST when no header
//     named the instrument; after READ_PARAM_FILES.
//   CLEAR_WAV_NONPARAM: NWAVS 0, no non-parametric correction before FIT_WAV_NONPARAM.
//   mention_saved_options_file: FLAGS, the working directory -> a screen note.
//   apply_option_flags: FLAGS -> G.opt (X-ray settings, --options, harmonic method, DMIN, polarisation,
//     efficiency along X); after READ_PARAM_FILES, so that the flags win over the suite's options.
//   EDIT_OPTIONS: G.opt <-> the console menu and velno.opt (skipped with --no-menu).
//   LOG_OPTIONS: G.opt -> the log.
//   CHECK_SPACE_GROUP_CHOICE: FLAGS.space_group, merging rule, ICENTRE; stops on a misfit.  Options final.
//   CHECK_OPTION_LIMITS: G.opt; stops on a value out of range.  Options final.
//   KEEP_RUN_OPTIONS: G.opt -> RUN_OPTIONS, before the refinements write uR into G.opt.
//   warn_calibration_range: calibration table, WAV_LO, WAV_HI -> a warning.
//   PREP_REFINE_DATA: data files, reject and debug lists, G.opt -> first filling of the spot store
//     (1..NDATA, pruned to the stronger sequences), sequence table, EQUIV_SORT_ORDER,
//     TWO_ORDER_WAV_MAX, the calibration table from the data when NWAV_CALIB is 0.  Options final.
//   PRELIM_REFINE: reloads, sets every starting value (INIT_*), refines file scales, twin ratio and
//     extinction -> IOBS, ISIG, fixed spot factors, parameters, EXTI_PARAM_START, merged intensities
//     and model counts, LSQ; after PREP_REFINE_DATA.
//   FULL_REFINE: reloads, merges, final weights, refines every group switched on from the values
//     handed on -> parameters and esds, LABS_NOT_DETERMINED, LEXTI_NOT_DETERMINED, LEXTI_AMBIGUOUS.
//   FIT_WAV_NONPARAM: merges with the full stage's loading and parameters, bins IOBS / ICALC ->
//     WAVS_CORR table (IWAV_OPT 2 only), DOF_WAV; right after FULL_REFINE, whose weights it takes.
//   FINAL_REFINE: as FULL_REFINE from one start, the table applied and DOF_WAV counted; stops on a
//     runaway extinction.
//   REFINE_WITH_OTHER_ORDERS: deconvolved harmonics over a band above 4 dmin only: correction passes and
//     refinement data with HELD_OTHER_ORDERS (cleared at the end) -> parameters; after FINAL_REFINE.
//   PREP_CORRECT_DATA: data files again, G.opt -> second filling of the spot store (twins, satellites
//     and every sequence of NSEQ_MIN spots kept), sequence table; takes and clears EQUIV_SORT_ORDER.
//     The refined parameters stay.
//   CORRECT_DATA: reloads, merges, final error model, overlap screening, harmonic correction -> IOBS,
//     ISIG, ISIG_SHARED, HELD_OUT_OVERLAP, HARM_NCORR, HARM_CORR_MAX, merged intensities, model counts.
//   OUTPUT_HKL_REDUNDANCY, OUTPUT_INTENSITY_STATS, OUTPUT_DSPACE_STATS: the corrected store -> reports;
//     after CORRECT_DATA.
//   MLE_VARS_ANALYSIS: verbose mode only; IOBS, ICALC, ISIG_INIT, COUNTS_SEQ -> a report; ISIG changed
//     and put back.
//   PROCESS_OUTLIERS: IOBS, ICALC, ISIG, the console -> velno_bad.lis, velno_sus.lis, negative ISIG of
//     the outliers excluded, NOUTLIERS_REMOVED, a merge again; after the corrections.
//   output_merge_shells: the corrected store, CELL, ICENTRE, merging rule -> shell tables in the log;
//     after the outliers are settled.
//   OUTPUT_SYSTEM_ABSENCES: merged intensities and their esds, ICENTRE -> ABSENCES_VERDICT (the esds
//     recompute ICALC, DCALC at the merged intensities, as the output stage's do).
//   OUTPUT_FINAL_RESULTS: the corrected store, parameters, LSQ, RUN_OPTIONS, ABSENCES_VERDICT,
//     NOUTLIERS_REMOVED -> every reflection file, velno_wav.new, CIF, JANA, MTZ, mmCIF, the summary.
//   write_html_report: as the summary -> velno_report.html; last, so that it holds every warning.
void RUN_STAGES(int run_mode);
void FINISH_FILES(int run_mode);

// What the command line asks for.
enum class CommandAction { run, help, version, refuse };
struct CommandLine {
  CommandAction action = CommandAction::run;
  std::string complaint;  // the ERROR line of a refused command line
};
// Sorts the arguments into flags (G.FLAGS) and file names (G.COMMAND_ARGS); reads no file but
// checks that an options file named by --options exists.
CommandLine parse_command_line(const std::vector<std::string>& args);
// The text of --help: run modes, flags, files read and written.
std::string usage_text();
// The date of the build, DD/MM/YYYY: the date of the source's last commit (generated by CMake).
const char* build_date();
// The version and build date, as the banner and --version show them.
std::string version_and_build_date();
// The text of --version: name, version and build date.
std::string version_text();

// Writes the closing list of the files this run wrote to the screen and the log.
void list_files_written();

// The whole run: returns the process exit status (0 normal end, 1 stop).
int run_velno(int argc, char** argv);

}  // namespace velno
