// Crystal symmetry classes and the hkl merging rule.
//
// Reads: the merging rule (G.opt.ITYPE, IFRIEDEL, ITYPE_ORIG), CELL, CELL_MULT, ICENTRE and a spot's
// WAV and TTH.  Writes: only ASK_CELL_TYPE, the merging rule.  Needs: the merging rule and cell of
// READ_PARAM_FILES; the rule must not change once PREP_REFINE_DATA has sorted the spots by it.
#pragma once

#include <string>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

// Number of symmetry classes of the merging rule (ITYPE and ITYPE_ORIG 1..12).
inline constexpr int NUM_SYMMETRY_CLASSES = 12;

// The representative of the equivalence class of hkl under the current merging rule
// (G.opt.ITYPE, G.opt.IFRIEDEL).
Hkl CALC_EQUIV_HKL(const Hkl& hkl);
// Name of the current merging rule, blank-padded to `length` characters.
std::string GET_CELL_TYPE(int length = 40);
// Console dialog that chooses ITYPE and IFRIEDEL.
void ASK_CELL_TYPE();

// Most reciprocal lattice points (estimated from the sphere's volume) that
// possible_unique_dspacings counts (a 100 A cell at 0.7 A needs 12 million); beyond it, or with
// indices beyond three digits, it logs a warning and counts none.
inline constexpr double MAX_LATTICE_POINTS = 30e6;

// The d-spacings, largest first, of the unique reflections down to dmin that the cell allows as
// the spots see it (CELL with its lengths times CELL_MULT, the scale of the wavelengths read): the
// reciprocal lattice points other than 000 that the centring ICENTRE keeps, one per representative
// of the merging rule (CALC_EQUIV_HKL), with the representative's d-spacing (the same for the whole
// class when the metric obeys the rule).  None when the cell describes no lattice, ICENTRE is no
// centring code or dmin is not positive: the completeness is then not known, and the run goes on
// to write its reflection files.
std::vector<double> possible_unique_dspacings(double dmin);
// Whether the lattice centring (1..7: P, A, B, C, I, F, R obverse on hexagonal axes) allows hkl.
bool centring_allows(int icentre, const Hkl& v);
// Whether a d-spacing reaches down to the limit dmin, allowing for the rounding of a d-spacing
// measured from wavelength and two-theta.
bool reaches(double dspacing, double dmin);
// How many of the d-spacings (largest first) reach down to dmin.
int count_reaching(const std::vector<double>& dspacings, double dmin);
// The d-spacing of hkl in the cell as the spots see it, as possible_unique_dspacings has it; NaN
// when the cell describes no lattice.
double cell_dspacing(const Hkl& hkl);
// d-spacing of a spot as measured, wav / (2 sin(tth/2)).
double spot_dspacing(int spot);

}  // namespace velno
