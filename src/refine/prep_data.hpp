// Refinement and correction data preparation: filters, the equivalence sort, sequences.
//
// Reads: the intensity files (through read_files), the limits and the sequence options of G.opt,
// the merging rule, the calibration table.  Writes: the spot store 1..NDATA (from scratch at each
// filling), the sequence table with COUNTS_SEQ 0, EQUIV_SORT_ORDER, TWO_ORDER_WAV_MAX,
// HELD_OTHER_ORDERS and, without a calibration file, the calibration table.  Needs: the options
// final and READ_PARAM_FILES, READ_WAV_FILE before; the fit arrays, which do not move with the
// spots, are loaded after (LOAD_LSQ_DATA).
#pragma once

#include <map>
#include <set>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

// The first filling: the spots inside the limits without overlapped twins and satellites (and, with
// the harmonic deconvolution, without two-order spots), sorted into sequences of at least
// max(NSEQ_MIN, 2) spots and pruned to the strongest; keeps its sort order (EQUIV_SORT_ORDER) for
// the second filling and derives the calibration table when NWAV_CALIB is 0.
void PREP_REFINE_DATA(int& NDATA, int run_mode);
// The second filling, from scratch: every spot inside the limits, twins and satellites kept, in
// sequences of at least NSEQ_MIN spots; takes the first filling's order where it holds and clears
// EQUIV_SORT_ORDER.  The refined parameters stay; the fit arrays are stale until LOAD_LSQ_DATA.
void PREP_CORRECT_DATA(int& NDATA, int run_mode);

// The filters compact the spot store 1..NDATA to the spots they keep (WAV_LO..WAV_HI, inside the
// X and Y limits, DMIN, the data mode), before the sort into sequences.
void PRUNE_WAV_HKLS(int& NDATA);
void PRUNE_XY_HKLS(int& NDATA);
// With a resolution limit DMIN: leaves out the spots of shorter d-spacing.
void PRUNE_RESOLUTION_HKLS(int& NDATA);
void PRUNE_TWIN_MODUL_HKLS(int& NDATA);
// With the harmonic deconvolution, removes the two-order spots (IMULT = 2) from the refinement
// data: their wav/2 part would otherwise be taken up by the spectrum at their wavelength.  The
// longest wavelength among them is kept in TWO_ORDER_WAV_MAX.
void PRUNE_TWO_ORDER_HKLS(int& NDATA);

// A range of wavelengths, lo <= wav < hi.
struct WavRange {
  double lo = 0.0, hi = 0.0;
  bool holds(double wav) const { return lo <= wav && wav < hi; }
};
// The intervals of a spline placed from the shortest wavelength of the refinement data (spots of
// sequences 1..NSEQ) to `longest` (or their own longest, if longer) that hold fewer than 10 of
// their spots of one order: there these spots do not determine the spectrum.  The end intervals
// reach beyond the ends.  None without a refined spectrum.
std::vector<WavRange> spline_intervals_without_one_order_spots(double longest);

// What a refinement with the other orders of the two-order spots held takes: the groups of the
// refinement data without two-order spots, the wavelength ranges where those data do not
// determine the spectrum, and the intensities of the other orders' groups, by representative hkl.
struct OtherOrderData {
  std::set<Hkl> groups;
  std::vector<WavRange> uncovered;
  std::map<Hkl, double> other_orders;
};
// The refinement data of the same groups, with the two-order spots in the uncovered ranges whose
// other order's intensity is known kept, that order held in their model (HELD_OTHER_ORDERS).
void prep_refine_data_with_other_orders(int& NDATA, int run_mode, const OtherOrderData& data);
// Leaves out the weakest fraction SEQ_FRAC of the sequences by their roughly normalised intensity
// (COUNTS, DCOUNTS, the Lorentz factor and the calibration table) and compacts the spot store.
void PRUNE_WEAK_SEQUENCES(int& NDATA, double SEQ_FRAC);
// On a store sorted by SORT_HKLS: writes the sequence table (runs of one merge group with at least
// NMIN spots, COUNTS_SEQ 0) and compacts the spot store to their spots, from spot 1 without gaps.
void GET_HKL_SEQUENCES(int& NDATA, int NMIN);
// The group a spot merges in: the representative hkl of a main reflection with 1, or, for a
// modulation satellite, its own hkl with its satellite number ITWIN, never 1 (no symmetry, the
// modulation vector being unknown).
Hklm merge_group_key(int spot);
void SORT_HKLS(int NDATA);

double SORT_EQUIVS_FUNC(int a, int b);
double SORT_WEAK_FUNC(int a, int b);

// Spot moves: the nine spot fields as read travel together (HKL, ITWIN, IMULT, IFILE, WAV, COUNTS,
// DCOUNTS, TTH, XY); the fit arrays and the fixed spot factors stay where they are, so spots move
// only before LOAD_LSQ_DATA.
void COPY_DATA_ITEM(int from, int to);
// Spot i takes the fields of spot tags[i], i = 1..NDATA.
void REORDER_DATA_ITEMS(const int* tags, int NDATA);

}  // namespace velno
