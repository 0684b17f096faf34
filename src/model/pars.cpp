/*
 * Turns the selected groups of model parameters into one flat vector for the least-squares solver
 * and back into the store. The REFINE_* routines set the flags, PACK_LSQ_PARS fixes the layout and
 * copies the values out, and the unpacking writes trial or final values back, with the log tables
 * on request. Packing, unpacking, parameter_columns and GET_PAR_NAME each walk the groups in the
 * order file, twin, wavelength, efficiency, absorption, extinction, so a new or moved group has to
 * change in all of them together. The INIT_* routines supply starting values before the first
 * packing. All state lives in the global store G, so flags and model options must not change
 * between a packing and the calls that interpret its vector.
 */
#include "src/model/pars.hpp"

#include <algorithm>
#include <string>

#include "src/model/calc_counts.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// Entries per row of the file and wavelength tables: 23 files print as rows 1-10, 11-20 and 21-23.
constexpr int kTableColumns = 10;
constexpr double kHydrogenousRatio = 1.07;  // UR0 / UR_LIN of purely hydrogenous absorption

// Index of the spline point that is held at its stored value, 1.0 after INIT_WAV_PARS. Packing,
// unpacking, columns and table all ask this function, so they skip the same point. Integer
// division: NWAV = 10 holds point 5, and NWAV = 11 also holds point 5.
int fixed_spline_point() { return G.opt.NWAV / 2; }

// Only option 3 refines UR0 as a parameter of its own; options 1 and 2 derive it from UR_LIN in
// UNPACK_ABS_PARS.
bool has_second_abs_parameter() { return G.opt.IABS_OPT == 3; }

// The efficiency coefficients along Y, then those along X.
int efficiency_count() { return std::max(G.opt.IEFF_OPT, 0) + std::max(G.opt.IEFF_X_OPT, 0); }

// ---- Group sizes, in the vector order.

int file_group_size() { return G.LREFINE_FILE ? std::max(G.NFILES - 1, 0) : 0; }
int twin_group_size() { return G.LREFINE_TWIN ? 1 : 0; }
// Counts the points other than the held one, which gives NWAV - 1 for NWAV of 2 or more. With NWAV
// = 1 the held index is 0, outside the loop, so the single point would count as refined.
int wav_group_size() {
  if (!G.LREFINE_WAV) return 0;
  int count = 0;
  for (int j = 1; j <= G.opt.NWAV; ++j) count += j != fixed_spline_point();
  return count;
}
int eff_group_size() { return G.LREFINE_EFF ? efficiency_count() : 0; }
int abs_group_size() { return G.LREFINE_ABS ? (has_second_abs_parameter() ? 2 : 1) : 0; }
int exti_group_size() { return G.LREFINE_EXTI ? 1 : 0; }

// ---- Packing: each routine writes its group from pars[k] on and advances k.

void PACK_FILE_PARS(std::vector<double>& pars, int& k) {
  // The scale of the last file is left out of the vector and keeps its stored value as the
  // reference for the others. With a single file the loop does not run and the group is empty.
  if (!G.LREFINE_FILE) return;
  for (int i = 1; i <= G.NFILES - 1; ++i) pars[k++] = G.FILE_SCALE[i];
}

void PACK_TWINS_PARS(std::vector<double>& pars, int& k) {
  if (G.LREFINE_TWIN) pars[k++] = G.TWIN_RATIO;
}

void PACK_WAV_PARS(std::vector<double>& pars, int& k) {
  if (!G.LREFINE_WAV) return;
  // Skipping the held point closes the gap in the vector: with NWAV = 10, points 1-4 take the
  // group's slots 1-4 and points 6-10 take slots 5-9.
  for (int j = 1; j <= G.opt.NWAV; ++j) {
    if (j != fixed_spline_point()) pars[k++] = G.WAV_SPLINE[j];
  }
}

void PACK_EFF_PARS(std::vector<double>& pars, int& k) {
  if (!G.LREFINE_EFF) return;
  for (int i = 1; i <= efficiency_count(); ++i) pars[k++] = G.EFF_COEF[i];
}

void PACK_ABS_PARS(std::vector<double>& pars, int& k) {
  if (!G.LREFINE_ABS) return;
  // UR_LIN comes before UR0. UNPACK_ABS_PARS, log_abs_table's esds and parameter_columns rely on
  // this order.
  pars[k++] = G.opt.UR_LIN;
  if (has_second_abs_parameter()) pars[k++] = G.opt.UR0;
}

void PACK_EXTI_PARS(std::vector<double>& pars, int& k) {
  if (G.LREFINE_EXTI) pars[k++] = G.EXTI_PARAM;
}

// ---- Parameter tables of the log.

void log_file_table() {
  log_line("");
  log_line("Scale factors used for input files:");
  log_line("");
  for (int first = 1; first <= G.NFILES; first += kTableColumns) {
    const int last = std::min(first + kTableColumns - 1, G.NFILES);
    std::string numbers = "File #  ";
    std::string scales = "Scale   ";
    std::string esds = "esd     ";
    for (int i = first; i <= last; ++i) {
      numbers += fmt_i(G.FILE_NUMBER[i], i == first ? 6 : 7);
      scales += fmt_f(G.FILE_SCALE[i], 7, 3);
      // The last file has no slot in the vector and hence no esd from the fit; the seven
      // characters of "  fixed" fill the same width as a formatted esd.
      esds += i == G.NFILES ? "  fixed" : fmt_f(G.FILE_SCALE_ESD[i], 7, 3);
    }
    log_line(numbers);
    log_line(scales);
    log_line(esds);
  }
}

void log_wav_table() {
  log_line("");
  log_line("Wavelength spline parameters:");
  log_line("");
  for (int first = 1; first <= G.opt.NWAV; first += kTableColumns) {
    const int last = std::min(first + kTableColumns - 1, G.opt.NWAV);
    std::string wavs = "Wav     ";
    std::string values = "Spline  ";
    std::string esds = "esd     ";
    for (int j = first; j <= last; ++j) {
      // Point j lies (j - 1) steps above the start, so point 1 is at WAV_SPLINE_START itself.
      wavs += fmt_f(G.WAV_SPLINE_START + (j - 1) * G.WAV_SPLINE_STEP, 7, 3);
      values += fmt_f(G.WAV_SPLINE[j], 7, 3);
      esds += j == fixed_spline_point() ? "  fixed" : fmt_f(G.WAV_SPLINE_ESD[j], 7, 3);
    }
    log_line(wavs);
    log_line(values);
    log_line(esds);
  }
}

// Percentage of the absorption that scales like hydrogenous absorption.
long long hydrogenous_percentage() {
  switch (G.opt.IABS_OPT) {
    case 2: return 100;
    case 3: {
      // Share of UR0 relative to what purely hydrogenous absorption would give, 1.07 * UR_LIN. UR0
      // = 0.0535 with UR_LIN = 0.1 gives 50. The floor of 1e-8 avoids dividing by zero or by a
      // negative UR_LIN, and the clamp keeps a resulting huge ratio within the four characters the
      // log line prints.
      const double percent = 100.0 * G.opt.UR0 / kHydrogenousRatio / std::max(1e-8, G.opt.UR_LIN);
      return round_half_away(std::clamp(percent, -999.0, 999.0));
    }
    default: return 0;
  }
}

// esd_0 is printed for option 3 only; the caller passes 0 for the other options, which have no
// second parameter.
void log_abs_table(double esd_lin, double esd_0) {
  log_line("");
  const double ur_lin = G.opt.UR_LIN;
  switch (G.opt.IABS_OPT) {
    case 1:
      log_line("Refined uR =" + fmt_f(ur_lin, 6, 3) + " (" + fmt_f(esd_lin, 5, 3) + ") * wav");
      break;
    case 2:
      // The single uR factors out here because UR0 is tied to 1.07 * UR_LIN: UR0 + UR_LIN * wav =
      // UR_LIN * (wav + 1.07).
      log_line("Refined uR =" + fmt_f(ur_lin, 6, 2) + " (" + fmt_f(esd_lin, 5, 2) + ") * (wav + 1.07)");
      break;
    case 3:
      log_line("Refined uR =" + fmt_f(G.opt.UR0, 6, 2) + " (" + fmt_f(esd_0, 5, 2) + ") +" + fmt_f(ur_lin, 6, 2) +
               " (" + fmt_f(esd_lin, 5, 2) + ") * wav");
      break;
    default: break;
  }
  log_line("  Fraction of \"hydrogenous absorption\" =" + fmt_i(hydrogenous_percentage(), 4) + "%");
}

// ---- Unpacking: each routine reads its group from pars[k] on and advances k; given esds, it also
// ---- stores the esds of its group and, when lprint is set, writes its table.

void UNPACK_FILE_PARS(const std::vector<double>& pars, const std::vector<double>* esds, bool lprint, int& k) {
  if (!G.LREFINE_FILE) return;
  // k advances together with i, so on leaving the loop it points at the first slot of the next
  // selected group.
  for (int i = 1; i <= G.NFILES - 1; ++i, ++k) {
    G.FILE_SCALE[i] = pars[k];
    if (esds) G.FILE_SCALE_ESD[i] = (*esds)[k];
  }
  if (lprint && esds) log_file_table();
}

void UNPACK_TWINS_PARS(const std::vector<double>& pars, const std::vector<double>* esds, bool lprint, int& k) {
  if (!G.LREFINE_TWIN) return;
  G.TWIN_RATIO = pars[k];
  if (lprint && esds) {
    log_line("");
    log_line("Twin ratio (#2 / #1) =" + fmt_f(G.TWIN_RATIO, 6, 2) + " (" + fmt_f((*esds)[k], 5, 2) + ")");
  }
  // Advanced only after the log line, which still needs k to find the esd.
  ++k;
}

void UNPACK_WAV_PARS(const std::vector<double>& pars, const std::vector<double>* esds, bool lprint, int& k) {
  if (!G.LREFINE_WAV) return;
  for (int j = 1; j <= G.opt.NWAV; ++j) {
    // The held point has no slot, so k must not advance here; otherwise every later point would
    // take its neighbour's value.
    if (j == fixed_spline_point()) continue;
    G.WAV_SPLINE[j] = pars[k];
    if (esds) G.WAV_SPLINE_ESD[j] = (*esds)[k];
    ++k;
  }
  if (lprint && esds) log_wav_table();
}

void UNPACK_EFF_PARS(const std::vector<double>& pars, const std::vector<double>* esds, bool lprint, int& k) {
  if (!G.LREFINE_EFF) return;
  // Remembers where the group starts, because k has already moved past it when the table is
  // written. The esds of this group go to the log only; the store receives just the coefficients.
  const int first = k;
  for (int i = 1; i <= efficiency_count(); ++i) G.EFF_COEF[i] = pars[k++];
  if (lprint && esds && efficiency_count() >= 1) {
    log_line("");
    log_line("Efficiency parameters:");
    for (int i = 1; i <= efficiency_count(); ++i) {
      // Coefficients along X follow those along Y in one array. With IEFF_OPT = 3 and IEFF_X_OPT =
      // 2, this heading appears before coefficient 4.
      if (i == std::max(G.opt.IEFF_OPT, 0) + 1) log_line("Efficiency parameters along X:");
      log_line(fmt_f(G.EFF_COEF[i], 10, 4) + "(" + fmt_f((*esds)[first + i - 1], 7, 4) + ")");
    }
  }
}

void UNPACK_ABS_PARS(const std::vector<double>& pars, const std::vector<double>* esds, bool lprint, int& k) {
  if (!G.LREFINE_ABS) return;
  const int first = k;
  G.opt.UR_LIN = pars[k++];
  // UR0 is set again at each unpacking, trial points included, so that it follows UR_LIN under
  // options 1 and 2. Under option 3 it is read from the next slot, which exists because
  // abs_group_size counts two.
  switch (G.opt.IABS_OPT) {
    case 1: G.opt.UR0 = 0.0; break;
    case 2: G.opt.UR0 = kHydrogenousRatio * G.opt.UR_LIN; break;
    case 3: G.opt.UR0 = pars[k++]; break;
    default: break;
  }
  if (lprint && esds) log_abs_table((*esds)[first], has_second_abs_parameter() ? (*esds)[first + 1] : 0.0);
}

void UNPACK_EXTI_PARS(const std::vector<double>& pars, const std::vector<double>* esds, bool lprint, int& k) {
  if (!G.LREFINE_EXTI) return;
  G.EXTI_PARAM = pars[k];
  if (lprint && esds) {
    log_line("");
    log_line("Extinction parameter =" + fmt_f(G.EXTI_PARAM, 7, 1) + " (" + fmt_f((*esds)[k], 6, 1) + ")");
  }
  ++k;
}

// Text of the absorption model at the currently stored values, or an empty string for an option
// without a model, which REFINE_ABS_PARS then leaves out of the log.
std::string absorption_model_line() {
  const std::string text = "Spherical absorption correction using uR =";
  switch (G.opt.IABS_OPT) {
    case 1: return text + fmt_f(G.opt.UR_LIN, 6, 3) + " * wav";
    case 2: return text + fmt_f(G.opt.UR_LIN, 6, 2) + " * (wav + 1.07)";
    case 3: return text + fmt_f(G.opt.UR0, 6, 2) + " +" + fmt_f(G.opt.UR_LIN, 6, 2) + " * wav";
    default: return "";
  }
}

}  // namespace

// ---- Selection of the groups.

void REFINE_FILE_PARS(bool flag) {
  G.LREFINE_FILE = flag;
  if (flag) {
    both_line("Refining scale factors for each image file");
  } else {
    log_line("Using equal scale factors for all image files");
  }
}

void REFINE_TWINS_PARS(bool flag) {
  G.LREFINE_TWIN = flag;
  if (flag) both_line("Refining twin ratio");
}

void REFINE_WAV_PARS(bool flag) {
  G.LREFINE_WAV = flag;
  if (flag) {
    // The logged range comes from the stored grid, so INIT_WAV_PARS has to have set it before.
    // NWAV points span NWAV - 1 steps.
    const double start = G.WAV_SPLINE_START;
    const double end = start + (G.opt.NWAV - 1) * G.WAV_SPLINE_STEP;
    screen_line("Refining wavelength correction");
    log_line("Refining wavelength correction from" + fmt_f(start, 6, 3) + " to" + fmt_f(end, 6, 3) + " in steps of" +
             fmt_f(G.WAV_SPLINE_STEP, 6, 3));
  } else {
    log_line("Not refining wavelength distribution");
  }
}

void REFINE_EFF_PARS(bool flag) {
  G.LREFINE_EFF = flag;
  if (flag) {
    both_line("Refining efficiency correction factors");
  } else {
    log_line("Not refining efficiency correction factors");
  }
}

void REFINE_ABS_PARS(bool flag) {
  G.LREFINE_ABS = flag;
  if (flag) {
    const std::string model = absorption_model_line();
    if (!model.empty()) log_line(model);
    both_line("Refining absorption parameter(s)");
  } else {
    log_line("No absorption correction");
  }
}

void REFINE_EXTI_PARS(bool flag) {
  G.LREFINE_EXTI = flag;
  if (flag) both_line("Refining extinction correction factors");
}

// ---- The parameter vector.

int PACK_LSQ_PARS(std::vector<double>& pars) {
  // Each IEND_* is the running total up to and including its group, so an unselected group has the
  // same end as the one before it. With 3 files, no twin ratio and 10 spline points refined, the
  // ends are IEND_FILE = 2, IEND_TWIN = 2 and IEND_WAV = 11.
  G.IEND_FILE = file_group_size();
  G.IEND_TWIN = G.IEND_FILE + twin_group_size();
  G.IEND_WAV = G.IEND_TWIN + wav_group_size();
  G.IEND_EFF = G.IEND_WAV + eff_group_size();
  G.IEND_ABS = G.IEND_EFF + abs_group_size();
  G.IEND_EXTI = G.IEND_ABS + exti_group_size();

  // One extra element, because slot 0 is unused and the last parameter sits at index IEND_EXTI.
  // The group sizes must agree with what the PACK_* routines write, or they would run past the end
  // of this allocation.
  pars.assign(static_cast<std::size_t>(G.IEND_EXTI) + 1, 0.0);
  int k = 1;
  PACK_FILE_PARS(pars, k);
  PACK_TWINS_PARS(pars, k);
  PACK_WAV_PARS(pars, k);
  PACK_EFF_PARS(pars, k);
  PACK_ABS_PARS(pars, k);
  PACK_EXTI_PARS(pars, k);
  return G.IEND_EXTI;
}

namespace {

// Must call the groups in the order of PACK_LSQ_PARS: k is the only record of position, and each
// routine hands it on to the next. A null esds leaves the stored esds alone and also suppresses
// the tables.
void unpack_groups(const std::vector<double>& pars, const std::vector<double>* esds, bool lprint) {
  int k = 1;
  UNPACK_FILE_PARS(pars, esds, lprint, k);
  UNPACK_TWINS_PARS(pars, esds, lprint, k);
  UNPACK_WAV_PARS(pars, esds, lprint, k);
  UNPACK_EFF_PARS(pars, esds, lprint, k);
  UNPACK_ABS_PARS(pars, esds, lprint, k);
  UNPACK_EXTI_PARS(pars, esds, lprint, k);
}

}  // namespace

void SET_LSQ_PARS(const std::vector<double>& pars) { unpack_groups(pars, nullptr, false); }

void UNPACK_LSQ_PARS(const std::vector<double>& pars, const std::vector<double>& esds, bool lprint) {
  unpack_groups(pars, &esds, lprint);
}

// Finds the group by comparing ipar with the rising ends IEND_*; an empty group is passed over
// because its end equals the previous one. The number in the name counts within the packed group,
// so with 10 spline points, point 6 is "Wav 5" because point 5 is held. parameter_labels gives the
// stored index instead.
std::string GET_PAR_NAME(int ipar, int length) {
  if (length < 5) stop_run("BUG(get_par_name): LEN(NAME) < 5");
  std::string name;
  if (ipar < 1) {
    stop_run("BUG(get_par_name): Invalid IPAR");
  } else if (ipar <= G.IEND_FILE) {
    name = "File" + fmt_i(ipar, 3);
  } else if (ipar <= G.IEND_TWIN) {
    name = "Twin";
  } else if (ipar <= G.IEND_WAV) {
    name = "Wav" + fmt_i(ipar - G.IEND_TWIN, 2);
  } else if (ipar <= G.IEND_EFF) {
    name = "Effic" + fmt_i(ipar - G.IEND_WAV, 2);
  } else if (ipar <= G.IEND_ABS) {
    name = "Abs" + fmt_i(ipar - G.IEND_EFF, 2);
  } else if (ipar <= G.IEND_EXTI) {
    name = "Exti";
  } else {
    stop_run("BUG(get_par_name): Invalid IPAR");
  }
  return trim_right(name.substr(0, static_cast<std::size_t>(length)));
}

// ---- Starting values.

void INIT_FILE_PARS() {
  if (!G.opt.LFILE_CORR) return;
  // Includes the last file, whose scale is not refined and so stays at this 1.0 as the reference.
  for (int i = 1; i <= G.NFILES; ++i) G.FILE_SCALE[i] = 1.0;
}

void INIT_TWINS_PARS() { G.TWIN_RATIO = 1.0; }

SplineGrid wavelength_spline_grid() {
  double smallest = 1e6;
  double largest = -1e6;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      smallest = std::min(smallest, G.WAV[j]);
      largest = std::max(largest, G.WAV[j]);
    }
  }
  return {smallest, (largest - smallest) / (G.opt.NWAV - 1)};
}

void INIT_WAV_PARS() {
  if (!G.opt.LWAV_CORR) return;
  const SplineGrid grid = wavelength_spline_grid();
  G.WAV_SPLINE_START = grid.start;
  G.WAV_SPLINE_STEP = grid.step;
  for (int j = 1; j <= G.opt.NWAV; ++j) G.WAV_SPLINE[j] = 1.0;
}

void INIT_EFF_PARS() {
  const double start = G.opt.LEFF_CORR ? 0.05 : 0.0;
  for (int i = 1; i <= efficiency_count(); ++i) G.EFF_COEF[i] = start;
}

// Copies the values, the selection and the two not-determined flags. The spline grid,
// EXTI_PARAM_START and the IEND_* are not part of the copy, so the spline values are meaningful
// only while the grid they were refined on is still in the store.
RefinableValues refinable_values() {
  RefinableValues v;
  v.file_scale = G.FILE_SCALE;
  v.file_scale_esd = G.FILE_SCALE_ESD;
  v.wav_spline = G.WAV_SPLINE;
  v.wav_spline_esd = G.WAV_SPLINE_ESD;
  v.eff_coef = G.EFF_COEF;
  v.twin_ratio = G.TWIN_RATIO;
  v.ur0 = G.opt.UR0;
  v.ur_lin = G.opt.UR_LIN;
  v.exti_param = G.EXTI_PARAM;
  v.refine_file = G.LREFINE_FILE;
  v.refine_twin = G.LREFINE_TWIN;
  v.refine_wav = G.LREFINE_WAV;
  v.refine_eff = G.LREFINE_EFF;
  v.refine_abs = G.LREFINE_ABS;
  v.refine_exti = G.LREFINE_EXTI;
  v.abs_not_determined = G.LABS_NOT_DETERMINED;
  v.exti_not_determined = G.LEXTI_NOT_DETERMINED;
  return v;
}

// Brings back the group flags but not the IEND_* of their packing. If the selection differs from
// the latest one, PACK_LSQ_PARS has to run again before names, columns or labels are asked for.
void restore_refinable_values(const RefinableValues& v) {
  G.FILE_SCALE = v.file_scale;
  G.FILE_SCALE_ESD = v.file_scale_esd;
  G.WAV_SPLINE = v.wav_spline;
  G.WAV_SPLINE_ESD = v.wav_spline_esd;
  G.EFF_COEF = v.eff_coef;
  G.TWIN_RATIO = v.twin_ratio;
  G.opt.UR0 = v.ur0;
  G.opt.UR_LIN = v.ur_lin;
  G.EXTI_PARAM = v.exti_param;
  G.LREFINE_FILE = v.refine_file;
  G.LREFINE_TWIN = v.refine_twin;
  G.LREFINE_WAV = v.refine_wav;
  G.LREFINE_EFF = v.refine_eff;
  G.LREFINE_ABS = v.refine_abs;
  G.LREFINE_EXTI = v.refine_exti;
  G.LABS_NOT_DETERMINED = v.abs_not_determined;
  G.LEXTI_NOT_DETERMINED = v.exti_not_determined;
}

void INIT_ABS_PARS() {
  if (!G.opt.LABS_CORR) {
    G.opt.UR0 = 0.0;
    G.opt.UR_LIN = 0.0;
    return;
  }
  G.opt.UR_LIN = 0.1;
  switch (G.opt.IABS_OPT) {
    case 1: G.opt.UR0 = 0.0; break;
    // Equals kHydrogenousRatio * 0.1, the tie that UNPACK_ABS_PARS applies, so the start already
    // obeys the model of option 2. A change of that ratio or of the starting UR_LIN has to be
    // carried over here.
    case 2: G.opt.UR0 = 0.107; break;
    default: G.opt.UR0 = 0.1; break;
  }
}

void INIT_EXTI_PARS() {
  if (!G.opt.LEXTI_CORR) {
    G.EXTI_PARAM = G.EXTI_PARAM_START = 0.0;
    return;
  }
  // The parameter is 1 during the scan below, and it stays there if no spot gives a positive term.
  G.EXTI_PARAM = G.EXTI_PARAM_START = 1.0;
  double largest_term = 0.0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      largest_term = std::max(largest_term, CALC_EXTI_FACTOR(G.COUNTS_SEQ[iseq], G.WAV[j], G.TTH[j]));
    }
  }
  if (largest_term <= 0.0) {
    log_line("WARNING: No spot with a positive extinction term; extinction parameter left at 1");
    return;
  }
  // Solves sqrt(1 + EXTI_PARAM * largest_term) = 1 + EXTI_CORR_MAX for the parameter. With
  // EXTI_CORR_MAX = 0.1 the target is 1.1, so the parameter becomes (1.21 - 1) / largest_term =
  // 0.21 / largest_term. The early return above keeps the divisor positive.
  const double target = 1.0 + G.opt.EXTI_CORR_MAX;
  G.EXTI_PARAM = G.EXTI_PARAM_START = (target * target - 1.0) / largest_term;
  log_line("Estimated extinction parameter for a max. correction of" + fmt_f(100.0 * G.opt.EXTI_CORR_MAX, 5, 1) + "%");
}

// Repeats the walk of PACK_LSQ_PARS from the current flags and options, counting from 0, so each
// column is the packed index less 1. Entries start at -1, which is what the last file, the held
// spline point and unselected groups keep.
ParameterColumns parameter_columns() {
  ParameterColumns c;
  c.file_scale.assign(static_cast<std::size_t>(G.NFILES) + 1, -1);
  c.wav_spline.fill(-1);
  c.eff_coef.fill(-1);
  int k = 0;
  if (G.LREFINE_FILE) {
    for (int i = 1; i <= G.NFILES - 1; ++i) c.file_scale[i] = k++;
  }
  if (G.LREFINE_TWIN) c.twin_ratio = k++;
  if (G.LREFINE_WAV) {
    for (int j = 1; j <= G.opt.NWAV; ++j) {
      if (j != fixed_spline_point()) c.wav_spline[j] = k++;
    }
  }
  if (G.LREFINE_EFF) {
    for (int i = 1; i <= efficiency_count(); ++i) c.eff_coef[i] = k++;
  }
  if (G.LREFINE_ABS) {
    c.ur_lin = k++;
    if (has_second_abs_parameter()) c.ur0 = k++;
    // Under option 2 UR0 has no column, yet it moves with UR_LIN, and a derivative with respect to
    // UR_LIN has to include that share. It is 0 for option 1, where UR0 is constant, and for
    // option 3, where UR0 has its own column.
    c.ur0_per_ur_lin = G.opt.IABS_OPT == 2 ? kHydrogenousRatio : 0.0;
  }
  if (G.LREFINE_EXTI) c.exti_param = k++;
  return c;
}

// Inverts parameter_columns: each stored quantity puts its name at its column. The length comes
// from IEND_EXTI, hence from the latest packing.
std::vector<std::string> parameter_labels() {
  const ParameterColumns c = parameter_columns();
  std::vector<std::string> labels(static_cast<std::size_t>(std::max(G.IEND_EXTI, 0)));
  const auto put = [&](int column, const std::string& name) {
    // Drops quantities without a column (-1) and any column beyond the packed length, so the loops
    // can run over all stored entries, even up to MAX_EFF_COEF.
    if (column >= 0 && static_cast<std::size_t>(column) < labels.size()) labels[static_cast<std::size_t>(column)] = name;
  };
  const auto indexed = [](const char* name, int i) { return std::string(name) + "(" + std::to_string(i) + ")"; };
  for (int i = 1; i <= G.NFILES; ++i) put(c.file_scale[static_cast<std::size_t>(i)], indexed("FILE_SCALE", i));
  put(c.twin_ratio, "TWIN_RATIO");
  for (int j = 1; j <= G.opt.NWAV; ++j) put(c.wav_spline[static_cast<std::size_t>(j)], indexed("WAV_SPLINE", j));
  for (int i = 1; i <= MAX_EFF_COEF; ++i) put(c.eff_coef[static_cast<std::size_t>(i)], indexed("EFF_COEF", i));
  put(c.ur_lin, "UR_LIN");
  put(c.ur0, "UR0");
  put(c.exti_param, "EXTI_PARAM");
  return labels;
}

}  // namespace velno
