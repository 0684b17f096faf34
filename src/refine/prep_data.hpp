// Refinement and correction data preparation: filters, the equivalence sort, sequences.
#pragma once

#include "src/core/store.hpp"

namespace velno {

void PREP_REFINE_DATA(int& NDATA, int run_mode);
void PREP_CORRECT_DATA(int& NDATA, int run_mode);

void PRUNE_WAV_HKLS(int& NDATA);
void PRUNE_XY_HKLS(int& NDATA);
// With a resolution limit DMIN: leaves out the spots of shorter d-spacing.
void PRUNE_RESOLUTION_HKLS(int& NDATA);
void PRUNE_TWIN_MODUL_HKLS(int& NDATA);
// With the harmonic deconvolution, removes the two-order spots (IMULT = 2) from the refinement
// data: their wav/2 part would otherwise be taken up by the spectrum at their wavelength.
void PRUNE_TWO_ORDER_HKLS(int& NDATA);
void PRUNE_WEAK_SEQUENCES(int& NDATA, double SEQ_FRAC);
void GET_HKL_SEQUENCES(int& NDATA, int NMIN);
// The group a spot merges in: the representative hkl of a main reflection with 1, or, for a
// modulation satellite, its own hkl with its satellite number ITWIN, never 1 (no symmetry, the
// modulation vector being unknown).
Hklm merge_group_key(int spot);
void SORT_HKLS(int NDATA);

double SORT_EQUIVS_FUNC(int a, int b);
double SORT_WEAK_FUNC(int a, int b);

// Spot moves: all eight spot fields travel together.
void COPY_DATA_ITEM(int from, int to);
// Spot i takes the fields of spot tags[i], i = 1..NDATA.
void REORDER_DATA_ITEMS(const int* tags, int NDATA);

}  // namespace velno
