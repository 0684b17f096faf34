// Refinement and correction data preparation: filters, the equivalence sort, sequences.
#pragma once

#include <map>

#include "src/core/store.hpp"

namespace velno {

void PREP_REFINE_DATA(int& NDATA, int run_mode);
void PREP_CORRECT_DATA(int& NDATA, int run_mode);

void PRUNE_WAV_HKLS(int& NDATA);
void PRUNE_XY_HKLS(int& NDATA);
void PRUNE_TWIN_MODUL_HKLS(int& NDATA);
// Intensities of groups of main reflections by representative hkl.
using GroupIntensities = std::map<Hkl, double>;
// With the harmonic deconvolution, removes the two-order spots (IMULT = 2) from the sequences of
// the refinement data: their other order would otherwise be taken up by the spectrum at their
// wavelength.  Where fewer than 10 one-order spots remain in an interval of the spline to come
// (beyond 4 dmin every spot has two orders), the two-order spots there are counted in
// NTWO_ORDER_UNCOVERED, and those whose other order's group has an intensity in `other_orders`
// stay, that order held in their model at it (HELD_OTHER_ORDERS).  Sequences left with fewer than
// NMIN spots go too.
void PRUNE_TWO_ORDER_HKLS(int& NDATA, int NMIN, const GroupIntensities& other_orders);
// PREP_REFINE_DATA, keeping the two-order spots of the uncovered spline intervals whose other
// order's group intensity is given, with that order held in their model.
void prep_refine_data_with_other_orders(int& NDATA, int run_mode, const GroupIntensities& other_orders);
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
