// Refinement and correction data preparation: spot filters, the equivalence sort, sequences and
// the weak-group pruning.
#include "src/refine/prep_data.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/model/wav_non_param.hpp"
#include "src/core/misc.hpp"
#include "src/correct/harm_corr.hpp"
#include "src/model/pars.hpp"
#include "src/input/read_files.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/report.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// The fourth index of a main reflection's group: the ITWIN that no satellite has.
constexpr int kMainReflection = 1;

// Packed integer key of a representative hkl (indices within -999..999, so no overflow).
long long representative_key(const Hkl& r) { return 1000000LL * r[0] + 1000LL * r[1] + r[2]; }

// Key of a spot's own indices among equal representatives: h and k descending, l ascending.
long long own_hkl_key(const Hkl& h) { return -1000000LL * h[0] - 1000LL * h[1] + h[2]; }

// What SORT_EQUIVS_FUNC compares of a spot: its satellite number (1 for a main reflection), its
// group's hkl, its own indices, its wavelength.
struct EquivKey {
  int satellite;
  long long representative;
  long long own;
  double wav;
};

EquivKey equiv_key(int spot) {
  const Hklm group = merge_group_key(spot);
  return {group[3], representative_key({group[0], group[1], group[2]}), own_hkl_key(G.HKL[spot]), G.WAV[spot]};
}

// The comparison of SORT_EQUIVS_FUNC, given the keys of spots a and b.
double compare_equivs(const EquivKey& a, const EquivKey& b) {
  long long d = b.satellite - a.satellite;
  if (d == 0) d = b.representative - a.representative;
  if (d == 0) d = b.own - a.own;
  if (d == 0) d = b.wav < a.wav ? -1 : 1;
  return d >= 0 ? 1.0 : -1.0;
}

// A spot with its key, sorted as one item so that the sort reads no other array.
struct KeyedSpot {
  EquivKey key;
  int spot;
};

// Work arrays of the sorts, grown to the spot store and the sequence table.
std::vector<int>& spot_tags() {
  static std::vector<int> tags;
  if (tags.size() < G.HKL.size()) tags.resize(G.HKL.size());
  return tags;
}

std::vector<int>& sequence_tags() {
  static std::vector<int> tags;
  if (tags.size() < G.SEQ_FIRST.size()) tags.resize(G.SEQ_FIRST.size());
  return tags;
}

// SEQ_STRENGTH: the strength key of the weak-group pruning, 1..NSEQ.
std::vector<double>& seq_strength() {
  static std::vector<double> strength;
  if (strength.size() < G.SEQ_FIRST.size()) strength.resize(G.SEQ_FIRST.size());
  return strength;
}

// Spot i of the store takes the value of spot tags[i], i = 1..n.  The work copy lives for one
// field only, so that no copy of the store outlives the sort.
template <class T>
void permute_field(std::vector<T>& field, const int* tags, int n) {
  std::vector<T> work(static_cast<std::size_t>(std::max(n, 0)) + 1);
  for (int i = 1; i <= n; ++i) work[i] = field[tags[i]];
  std::copy(work.begin() + 1, work.begin() + n + 1, field.begin() + 1);
}

// Compacts the store in place to the spots for which keep(i) holds, keeping their order;
// returns the number removed.
template <class Keep>
int keep_spots(int& NDATA, Keep keep) {
  int kept = 0;
  for (int i = 1; i <= NDATA; ++i) {
    if (!keep(i)) continue;
    ++kept;
    if (kept != i) COPY_DATA_ITEM(i, kept);
  }
  const int removed = NDATA - kept;
  NDATA = kept;
  return removed;
}

int sequence_size(int iseq) { return G.SEQ_LAST[iseq] - G.SEQ_FIRST[iseq] + 1; }

int count_single_spot_sequences() {
  int singles = 0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    if (sequence_size(iseq) == 1) ++singles;
  }
  return singles;
}

// Moves the spots of sequences 1..NSEQ (ascending, non-overlapping spot ranges) to the front of
// the store and renumbers the sequences so that they are contiguous from spot 1.
void compact_sequence_spots(int& NDATA) {
  int kept = 0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const int first = kept + 1;
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      ++kept;
      if (kept != j) COPY_DATA_ITEM(j, kept);
    }
    G.SEQ_FIRST[iseq] = first;
    G.SEQ_LAST[iseq] = kept;
  }
  NDATA = kept;
}

// Mean of the roughly normalised intensities of a sequence, weighted by inverse esd.
double sequence_strength(int iseq) {
  double sum_weighted = 0.0, sum_weights = 0.0;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    const double g = CALC_WAV_ROUGH(G.WAV[j]) * CALC_LORENTZ(G.WAV[j], G.TTH[j]);
    const double intensity = G.COUNTS[j] / g;
    const double esd = G.DCOUNTS[j] / g;
    sum_weighted += intensity / esd;
    sum_weights += 1.0 / esd;
  }
  return sum_weighted / sum_weights;
}

// Sorted position of the cut sequence; kept within 1..NSEQ whatever fraction is given.
int cut_position(int nseq, double seq_frac) {
  const long long position = round_half_away((nseq - 1) * seq_frac) + 1;
  return static_cast<int>(std::clamp<long long>(position, 1, nseq));
}

// Which of the equivalence sorts keeps its order for a later one, and which takes a kept order.
enum class KeptOrder { neither, keep, take };

std::vector<KeyedSpot> keyed_spots(int NDATA) {
  std::vector<KeyedSpot> items(static_cast<std::size_t>(std::max(NDATA, 0)) + 1);
  for (int i = 1; i <= NDATA; ++i) items[i] = {equiv_key(i), i};
  return items;
}

bool same_key(const EquivKey& a, const EquivKey& b) {
  return a.satellite == b.satellite && a.representative == b.representative && a.own == b.own && a.wav == b.wav;
}

// Whether the heap sort of the keyed spots 1..n would give the kept order: their keys ascend along
// it and are equal exactly where the kept ones were.  The wavelength filter leaves no NaN among
// the keys, so equal and ascending keys are all the sort's comparisons see.
bool sorts_to_kept_order(const std::vector<KeyedSpot>& items, int n, const EquivSortOrder& kept) {
  if (kept.order.size() != static_cast<std::size_t>(n) + 1) return false;
  for (int p = 1; p < n; ++p) {
    const EquivKey& a = items[kept.order[p]].key;
    const EquivKey& b = items[kept.order[p + 1]].key;
    const bool tie = same_key(a, b);
    if (tie != kept.ties[p] || (!tie && compare_equivs(a, b) < 0)) return false;
  }
  return true;
}

EquivSortOrder order_with_ties(const std::vector<KeyedSpot>& sorted, int n) {
  EquivSortOrder kept;
  kept.order.resize(static_cast<std::size_t>(n) + 1);
  kept.ties.assign(static_cast<std::size_t>(n) + 1, false);
  for (int p = 1; p <= n; ++p) kept.order[p] = sorted[p].spot;
  for (int p = 1; p < n; ++p) kept.ties[p] = same_key(sorted[p].key, sorted[p + 1].key);
  return kept;
}

// Sorts the store with TAG_SORT's order for SORT_EQUIVS_FUNC.  The key of a spot depends only on
// its hkl, its wavelength and the merging rule, none of which changes during the sort, so the keys
// are computed once per spot and sorted with their spots, the comparison reading nothing else.
// The correction data hold the refinement data's spots again when no filter of the refinement
// removed any, and then take the kept order instead of sorting them again.
void sort_equivalents(int NDATA, KeptOrder kept_order) {
  std::vector<KeyedSpot> items = keyed_spots(NDATA);
  std::vector<int>& tags = spot_tags();
  EquivSortOrder& kept = G.EQUIV_SORT_ORDER;
  if (kept_order == KeptOrder::take && sorts_to_kept_order(items, NDATA, kept)) {
    std::copy(kept.order.begin() + 1, kept.order.end(), tags.begin() + 1);
  } else {
    heap_sort_items(items.data(), NDATA,
                    [](const KeyedSpot& a, const KeyedSpot& b) { return compare_equivs(a.key, b.key); });
    for (int p = 1; p <= NDATA; ++p) tags[p] = items[p].spot;
    if (kept_order == KeptOrder::keep) kept = order_with_ties(items, NDATA);
  }
  if (kept_order == KeptOrder::take) kept = EquivSortOrder{};
  REORDER_DATA_ITEMS(tags.data(), NDATA);
}

// Screen and log report of the weakest sequence kept (0 = none).
void report_weakest_sequence(int iseq) {
  int total = 0, above1 = 0, above3 = 0, above10 = 0;
  if (iseq > 0) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      const double ratio = G.COUNTS[j] / G.DCOUNTS[j];
      ++total;
      if (ratio >= 1.0) ++above1;
      if (ratio >= 3.0) ++above3;
      if (ratio >= 10.0) ++above10;
    }
  }
  screen_line("");
  screen_line("Weakest group of equivalents used in refinement:");
  log_line("");
  log_line("Weakest group of equivalents used in refinement:");
  const std::string counts = "Equiv reflns:" + fmt_i(total, 3) + " total," + fmt_i(above1, 3) +
                             " >1 sig," + fmt_i(above3, 3) + " >3 sig," + fmt_i(above10, 3) +
                             " >10 sig";
  screen_line("     " + counts);
  log_line("     " + counts);
}

// Reads all data files and keeps the spots inside the wavelength and position limits, with the
// debug listing after each step.
void read_spots_within_limits(int& NDATA, int run_mode) {
  READ_DATA_FILES(NDATA, G.opt.WAV_LO, G.opt.CELL_MULT, run_mode);
  OUTPUT_DEBUG_DATA(NDATA);
  PRUNE_WAV_HKLS(NDATA);
  OUTPUT_DEBUG_DATA(NDATA);
  PRUNE_XY_HKLS(NDATA);
  OUTPUT_DEBUG_DATA(NDATA);
  PRUNE_RESOLUTION_HKLS(NDATA);
}

// ---- The two-order spots of the refinement data.

// Fewest spots of one order in a spline interval that determine its spline point without the
// two-order spots there.
constexpr int kMinOneOrderSpotsPerInterval = 10;
constexpr double kUnbounded = 1e30;

// The 0-based interval of the quadratic spline that holds x: interval i, centred on value i, is
// where value i has the largest weight.  Beyond the ends, the end interval.
int quad_spline_interval(double x, double dx, int ny) {
  const double u = x / dx + 0.5;
  if (!(u >= 0.0)) return 0;
  if (u >= ny) return ny - 1;
  return static_cast<int>(std::floor(u));
}

// The intensity of a spot's other order among the given group intensities, if there.
const double* other_order_intensity(int spot, const std::map<Hkl, double>& other_orders) {
  const auto found = other_orders.find(CALC_EQUIV_HKL(other_order(G.HKL[spot]).hkl));
  return found == other_orders.end() ? nullptr : &found->second;
}

bool in_any(const std::vector<WavRange>& ranges, double wav) {
  return std::any_of(ranges.begin(), ranges.end(), [wav](const WavRange& r) { return r.holds(wav); });
}

// Removes the two-order spots except those in the uncovered ranges whose other order is known;
// returns the number removed.
int prune_two_order_spots_outside(int& NDATA, const OtherOrderData& data) {
  return keep_spots(NDATA, [&](int i) {
    return !is_two_order(i) || (in_any(data.uncovered, G.WAV[i]) && other_order_intensity(i, data.other_orders));
  });
}

// Keeps, in their order, the sequences of the given groups.
void keep_groups(int& NDATA, const std::set<Hkl>& groups) {
  int kept = 0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    if (!groups.contains(CALC_EQUIV_HKL(G.HKL[G.SEQ_FIRST[iseq]]))) continue;
    ++kept;
    G.SEQ_FIRST[kept] = G.SEQ_FIRST[iseq];
    G.SEQ_LAST[kept] = G.SEQ_LAST[iseq];
  }
  G.NSEQ = kept;
  compact_sequence_spots(NDATA);
}

// The other orders of the two-order spots that stayed, held at their groups' intensities.
void hold_other_orders(int NDATA, const std::map<Hkl, double>& other_orders) {
  G.HELD_OTHER_ORDERS.clear();
  for (int j = 1; j <= NDATA; ++j) {
    if (!is_two_order(j)) continue;
    G.HELD_OTHER_ORDERS.push_back({j, other_order_wavelength(j), *other_order_intensity(j, other_orders)});
  }
}

void log_kept_two_order_spots(int removed) {
  log_line(fmt_i(removed, 7) + " two-order spots removed (their wav/2 part is deconvolved later)");
  const std::vector<HeldOtherOrder>& held = G.HELD_OTHER_ORDERS;
  std::string range;
  if (!held.empty()) {
    const auto by_wavelength = [](const HeldOtherOrder& a, const HeldOtherOrder& b) { return G.WAV[a.spot] < G.WAV[b.spot]; };
    const auto [lo, hi] = std::minmax_element(held.begin(), held.end(), by_wavelength);
    range = " at" + fmt_f(G.WAV[lo->spot], 6, 3) + " to" + fmt_f(G.WAV[hi->spot], 6, 3) + " A";
  }
  log_line(fmt_count(static_cast<long long>(held.size()), 7) + " two-order spots kept" + range +
           ", each with its other order held in its model");
  log_line("  " + fmt_count(spots_in_sequences(), 6) + " refl. in" + fmt_count(G.NSEQ, 5) +
           " groups of the first refinement used for parameter refinement");
}

}  // namespace

void COPY_DATA_ITEM(int from, int to) {
  G.HKL[to] = G.HKL[from];
  G.ITWIN[to] = G.ITWIN[from];
  G.IMULT[to] = G.IMULT[from];
  G.IFILE[to] = G.IFILE[from];
  G.WAV[to] = G.WAV[from];
  G.COUNTS[to] = G.COUNTS[from];
  G.DCOUNTS[to] = G.DCOUNTS[from];
  G.TTH[to] = G.TTH[from];
  G.XY[to] = G.XY[from];
}

void REORDER_DATA_ITEMS(const int* tags, int NDATA) {
  permute_field(G.HKL, tags, NDATA);
  permute_field(G.ITWIN, tags, NDATA);
  permute_field(G.IMULT, tags, NDATA);
  permute_field(G.IFILE, tags, NDATA);
  permute_field(G.WAV, tags, NDATA);
  permute_field(G.COUNTS, tags, NDATA);
  permute_field(G.DCOUNTS, tags, NDATA);
  permute_field(G.TTH, tags, NDATA);
  permute_field(G.XY, tags, NDATA);
}

void PRUNE_WAV_HKLS(int& NDATA) {
  const double lo = G.opt.WAV_LO, hi = G.opt.WAV_HI;
  const int removed = keep_spots(NDATA, [&](int i) { return lo <= G.WAV[i] && G.WAV[i] <= hi; });
  log_line(fmt_i(removed, 7) + " rejected due to wavelength limits");
}

void PRUNE_XY_HKLS(int& NDATA) {
  const Options& o = G.opt;
  const int removed = keep_spots(NDATA, [&](int i) {
    const Xy& p = G.XY[i];
    return o.X_LO < p[0] && p[0] < o.X_HI && o.Y_LO < p[1] && p[1] < o.Y_HI;
  });
  log_line(fmt_i(removed, 7) + " rejected due to XY limits");
}

void PRUNE_RESOLUTION_HKLS(int& NDATA) {
  const double dmin = G.opt.DMIN;
  if (dmin <= 0.0) return;
  const int removed = keep_spots(NDATA, [dmin](int i) { return spot_dspacing(i) >= dmin; });
  log_line(fmt_i(removed, 7) + " rejected due to the resolution limit d >=" + fmt_f(dmin, 6, 3) + " A");
}

void PRUNE_TWIN_MODUL_HKLS(int& NDATA) {
  if (G.IDATA_MODE == DATA_MODE_NORMAL) return;
  if (G.IDATA_MODE == DATA_MODE_TWINNED) {
    const int removed = keep_spots(NDATA, [](int i) { return G.ITWIN[i] != 12; });
    log_line(fmt_i(removed, 7) + " overlapping twins removed");
    return;
  }
  const int removed = keep_spots(NDATA, [](int i) { return G.ITWIN[i] == 1; });
  log_line(fmt_i(removed, 7) + " modulation satellites removed");
}

void PRUNE_TWO_ORDER_HKLS(int& NDATA) {
  G.TWO_ORDER_WAV_MAX = 0.0;
  if (!G.opt.LHARM_CORR || G.opt.IHARM_OPT != HARM_METHOD_DECONVOLVE) return;
  const int removed = keep_spots(NDATA, [](int i) {
    if (!is_two_order(i)) return true;
    G.TWO_ORDER_WAV_MAX = std::max(G.TWO_ORDER_WAV_MAX, G.WAV[i]);
    return false;
  });
  log_line(fmt_i(removed, 7) + " two-order spots removed (their wav/2 part is deconvolved later)");
}

std::vector<WavRange> spline_intervals_without_one_order_spots(double longest) {
  if (!G.opt.LWAV_CORR || G.NSEQ == 0) return {};
  SplineGrid grid = wavelength_spline_grid();
  const int nwav = G.opt.NWAV;
  grid.step = std::max(grid.step, (longest - grid.start) / (nwav - 1));
  std::vector<int> one_order(static_cast<std::size_t>(nwav), 0);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      if (!is_two_order(j)) ++one_order[quad_spline_interval(G.WAV[j] - grid.start, grid.step, nwav)];
    }
  }
  std::vector<WavRange> uncovered;
  for (int i = 0; i < nwav; ++i) {
    if (one_order[i] >= kMinOneOrderSpotsPerInterval) continue;
    const double lo = i == 0 ? -kUnbounded : grid.start + (i - 0.5) * grid.step;
    const double hi = i == nwav - 1 ? kUnbounded : grid.start + (i + 0.5) * grid.step;
    uncovered.push_back({lo, hi});
  }
  return uncovered;
}

void prep_refine_data_with_other_orders(int& NDATA, int run_mode, const OtherOrderData& data) {
  log_heading("Read data files and prepare refinement data");
  log_line("");
  read_spots_within_limits(NDATA, run_mode);
  PRUNE_TWIN_MODUL_HKLS(NDATA);
  const int removed = prune_two_order_spots_outside(NDATA, data);
  OUTPUT_DEBUG_DATA(NDATA);
  SORT_HKLS(NDATA);
  OUTPUT_DEBUG_DATA(NDATA);
  GET_HKL_SEQUENCES(NDATA, std::max(G.opt.NSEQ_MIN, 2));
  keep_groups(NDATA, data.groups);
  hold_other_orders(NDATA, data.other_orders);
  log_kept_two_order_spots(removed);
  OUTPUT_DEBUG_DATA(NDATA);
  OUTPUT_DEBUG_SEQ();
}

Hklm merge_group_key(int spot) {
  const Hkl& hkl = G.HKL[spot];
  if (is_satellite(spot)) return {hkl[0], hkl[1], hkl[2], G.ITWIN[spot]};
  const Hkl r = CALC_EQUIV_HKL(hkl);
  return {r[0], r[1], r[2], kMainReflection};
}

double SORT_EQUIVS_FUNC(int a, int b) { return compare_equivs(equiv_key(a), equiv_key(b)); }

double SORT_WEAK_FUNC(int a, int b) { return seq_strength()[b] - seq_strength()[a]; }

void SORT_HKLS(int NDATA) { sort_equivalents(NDATA, KeptOrder::neither); }

void GET_HKL_SEQUENCES(int& NDATA, int NMIN) {
  const int ndata_read = NDATA;
  // A run of equal representatives becomes a sequence when it closes with at least NMIN spots;
  // a shorter run takes no slot of the table.
  int nseq = 0;
  auto close_run = [&](int first, int last) {
    if (last - first + 1 < NMIN) return;
    reserve_sequences(++nseq);
    G.SEQ_FIRST[nseq] = first;
    G.SEQ_LAST[nseq] = last;
  };
  if (NDATA > 0) {
    int first = 1;
    Hklm current = merge_group_key(1);
    for (int i = 2; i <= NDATA; ++i) {
      const Hklm group = merge_group_key(i);
      if (group == current) continue;
      close_run(first, i - 1);
      first = i;
      current = group;
    }
    close_run(first, NDATA);
  }
  G.NSEQ = nseq;
  compact_sequence_spots(NDATA);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) G.COUNTS_SEQ[iseq] = 0.0;

  if (NMIN > 1) {
    log_line(fmt_count(ndata_read - NDATA, 7) + " reflections rejected as having no equivalent or repeat");
  }
  log_line("");
  log_line("HKLs sorted into " + fmt_count(G.NSEQ, 4) + " groups of equivalents with at least" +
           fmt_i(NMIN, 2) + " members");
  const int singles = count_single_spot_sequences();
  if (singles > 0) {
    log_line(fmt_count(G.NSEQ - singles, 5) + " groups have > 1 member and will be used for merge statistics");
  }
}

void PRUNE_WEAK_SEQUENCES(int& NDATA, double SEQ_FRAC) {
  const int ndata_before = NDATA, nseq_before = G.NSEQ;
  std::vector<double>& strength = seq_strength();
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) strength[iseq] = sequence_strength(iseq);

  int kept = 0, weakest = 0;
  if (G.NSEQ > 0) {
    std::vector<int>& tags = sequence_tags();
    TAG_SORT(SORT_WEAK_FUNC, tags.data(), G.NSEQ);
    const double cut = strength[tags[cut_position(G.NSEQ, SEQ_FRAC)]];
    double weakest_strength = 1e10;
    for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
      if (!(strength[iseq] > cut)) continue;
      ++kept;
      G.SEQ_FIRST[kept] = G.SEQ_FIRST[iseq];
      G.SEQ_LAST[kept] = G.SEQ_LAST[iseq];
      G.COUNTS_SEQ[kept] = G.COUNTS_SEQ[iseq];
      if (strength[iseq] < weakest_strength) {
        weakest_strength = strength[iseq];
        weakest = kept;
      }
    }
  }
  G.NSEQ = kept;
  compact_sequence_spots(NDATA);

  log_line("Removing weakest" + fmt_i(round_half_away(100.0 * SEQ_FRAC), 3) +
           "% of equivalent HKL groups");
  log_line("  " + fmt_count(ndata_before, 6) + " refl. in " + fmt_count(nseq_before, 4) + " groups reduced to " +
           fmt_count(NDATA, 5) + " refl. in " + fmt_count(G.NSEQ, 4) + " groups");
  screen_line(fmt_count(NDATA, 6) + " reflections (" + fmt_count(G.NSEQ, 6) +
              " equivalents) used for parameter refinement");
  report_weakest_sequence(weakest);
}

void PREP_REFINE_DATA(int& NDATA, int run_mode) {
  log_heading("Read data files and prepare refinement data");
  log_line("");
  read_spots_within_limits(NDATA, run_mode);
  PRUNE_TWIN_MODUL_HKLS(NDATA);
  PRUNE_TWO_ORDER_HKLS(NDATA);
  OUTPUT_DEBUG_DATA(NDATA);
  sort_equivalents(NDATA, KeptOrder::keep);
  OUTPUT_DEBUG_DATA(NDATA);
  GET_HKL_SEQUENCES(NDATA, std::max(G.opt.NSEQ_MIN, 2));
  OUTPUT_DEBUG_DATA(NDATA);
  // Without a calibration file the pruning's rough normalisation takes the spectrum of the data.
  if (G.NWAV_CALIB == 0) derive_nominal_spectrum();
  PRUNE_WEAK_SEQUENCES(NDATA, G.opt.SEQ_FRAC);
  OUTPUT_DEBUG_DATA(NDATA);
  OUTPUT_DEBUG_SEQ();
}

void PREP_CORRECT_DATA(int& NDATA, int run_mode) {
  screen_line("");
  screen_line("Re-read data files for final correction of intensities");
  log_heading("Re-read data files and prepare for corrections");
  log_line("");
  read_spots_within_limits(NDATA, run_mode);
  sort_equivalents(NDATA, KeptOrder::take);
  OUTPUT_DEBUG_DATA(NDATA);
  if (G.IDATA_MODE == DATA_MODE_MODULATED) {
    log_line("Satellites merged only with the same satellite number and identical hkl: the modulation");
    log_line("vector is not known, so no symmetry is applied to them");
  }
  GET_HKL_SEQUENCES(NDATA, G.opt.NSEQ_MIN);
  if (G.opt.NSEQ_MIN < 2) {
    log_line(fmt_count(count_single_spot_sequences(), 5) + " groups with redundancy <" +
             fmt_i(G.opt.NSEQ_MIN, 3) + " are excluded");
  }
  OUTPUT_DEBUG_DATA(NDATA);
  OUTPUT_DEBUG_SEQ();
  screen_line(fmt_count(NDATA, 7) + " reflections suitable for correction");
}

}  // namespace velno
