// Merging statistics by resolution shell of the corrected data: observations, unique reflections,
// multiplicity, completeness, mean I/sigma of the merged intensities, Rmerge, Rmeas, Rpim and
// CC1/2 by the sigma-tau method (from the spread of the observations, no random half split).
// Main reflections and modulation satellites have tables of their own.
//
// Reads: IOBS, ISIG, COUNTS_SEQ, the spot fields and the parameters (the linearised intensities),
// CELL, CELL_MULT, ICENTRE and the merging rule.  Writes: nothing of the store.  Needs: the merge of
// the corrected data with the outliers settled (after PROCESS_OUTLIERS).
#pragma once

#include <string>
#include <vector>

namespace velno {

// The corrected observations of one unique reflection (one sequence).
struct UniqueObs {
  double dspacing = 0.0;
  std::vector<double> intensity;  // corrected intensities of its valid observations
  std::vector<double> sigma;      // their esds (all > 0)
  bool satellite = false;         // a modulation satellite: the lattice allows no count of them,
                                  // so it is left out of the completeness
};

// Statistics of one shell or of all data; a value that cannot be computed is NaN.
struct ShellStats {
  double dmax = 0.0, dmin = 0.0;   // d-spacing range of the reflections
  int nobs = 0, nuniq = 0;
  double multiplicity = 0.0;       // nobs / nuniq
  double completeness = 0.0;       // fraction of the reflections the lattice allows in the shell
  double mean_i_over_sigma = 0.0;  // mean over the unique reflections of <I>w / sigma(<I>w)
  double rmerge = 0.0, rmeas = 0.0, rpim = 0.0;  // fractions, over reflections measured twice or more
  double cc_half = 0.0;
};

struct MergeShells {
  std::vector<ShellStats> shells;  // from low to high resolution
  ShellStats overall;
};

// The two shell tables of the corrected store.  Satellites are weaker than the main reflections,
// merge without symmetry and have no possible count, so they would change every statistic of a
// shared table: they are kept apart.
struct ShellTables {
  MergeShells main;        // main reflections, by the d-spacing of their hkl in the cell
  MergeShells satellites;  // modulation satellites, by their measured d-spacing; completeness NaN;
                           // no shells without modulated data
};

inline constexpr int MERGE_SHELLS = 10;

// The unique reflections of the corrected store with at least one valid observation (ISIG > 0).
// A spot's corrected intensity is the model linearised about its sequence's merged intensity I:
// I + (IOBS - ICALC) / (dICALC/dI), with esd ISIG / (dICALC/dI); without extinction that is
// IOBS / factor and ISIG / factor.  The d-spacing of a main reflection is that of the sequence's
// representative hkl in the cell as the spots see it (cell_dspacing), so that the shells and the
// possible reflections they are compared with share one scale (a d measured from wavelength and
// two-theta carries the files' rounding); when the cell describes no lattice it is the measured
// d-spacing of the first spot.  A satellite's integer hkl is that of its main reflection, not its
// own position, so its d-spacing is the mean measured one, wavelength / (2 sin(theta)), of its
// valid spots.
std::vector<UniqueObs> corrected_unique_obs();

// Statistics of nshells shells of about equal numbers of unique reflections and overall.  Shells
// are cut only between different d-spacings, so reflections of equal d-spacing share a shell, and
// there are fewer shells when there are fewer reflections or runs of equal d-spacing fill them.
// `possible` holds the d-spacings, largest first, of the unique reflections the lattice allows
// (possible_unique_dspacings); a shell's completeness counts those from its smallest d-spacing up
// to that of the next lower-resolution shell (infinity for the first).
MergeShells calc_merge_shells(std::vector<UniqueObs> reflections, int nshells, const std::vector<double>& possible);

// The shell statistics of the corrected store: the main reflections with the possible reflections
// of the cell, centring and merging rule down to their smallest d-spacing, and the satellites apart.
ShellTables shell_tables_of_store();
// The d-spacing down to which the shell table counts the possible reflections: the smallest of
// the main reflections' (0 without any), which the completeness of velno.cif uses too.
double possible_reflections_dmin();

// The column header and one row of the table (label of 7 columns, "Overall" for all data).
std::string shell_header_line();
std::string shell_row_line(const std::string& label, const ShellStats& s);

// The shell tables of the corrected store in the log, their overall lines also on the screen.
void output_merge_shells();

}  // namespace velno
