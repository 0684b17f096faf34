#include "src/output/stats.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>


#include "src/model/calc_counts.hpp"
#include "src/core/misc.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr int kRatioBins = 12;
constexpr int kFilesPerBlock = 12;
constexpr int kPlatesPerHalf = 8;
constexpr double kPlateWidth = 480.0;
constexpr double kPlateUpperHalfY = 600.0;
constexpr double kMinSpread = 0.0001;
constexpr double kRowLimit = 9.99;
constexpr const char* kOrsamin = "ORSAMIN";

void log_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) log_line(line);
}

int sequence_size(int iseq) { return G.SEQ_LAST[iseq] - G.SEQ_FIRST[iseq] + 1; }

// NSEQ as the divisor of the redundancy means and percentages (1 below two sequences).
double sequence_divisor() { return G.NSEQ < 2 ? 1.0 : static_cast<double>(G.NSEQ); }

// ---- Redundancy.

int percent_of_sequences(int count) { return static_cast<int>(round_half_away(100.0 * count / sequence_divisor())); }

std::string fraction_line(const std::array<int, 11>& bins, std::string_view suffix) {
  std::string line = "Fraction";
  for (int b = 1; b <= 10; ++b) line += fmt_i(percent_of_sequences(bins[b]), b <= 7 ? 4 : 5);
  return line + std::string(suffix);
}

std::string redundancy_means(const Redundancy& r) {
  return fmt_f(r.mean_unweighted, 6, 1) + " (unweighted)" + fmt_f(r.mean_weighted, 6, 1) + " (weighted)";
}

// ---- Bins.

// A binning value as an unsigned key of the same order: -0 as +0, every NaN after +infinity.
std::uint64_t ascending_key(double v) {
  constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  if (std::isnan(v)) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
  return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

// A spot with its binning value, sorted as one item so that the binning reads no other array;
// packed, as the sort's two copies set the memory peak of the report.
struct [[gnu::packed]] ValuedSpot {
  double value;
  int spot;
};

// The spots in ascending order of their values, items[1..n] (element 0 unused).
using SortedSpots = std::vector<ValuedSpot>;

// Work arrays of the equal-size binning, reused from one quantity to the next of a report, so that
// their memory is taken from the system once.
struct BinningScratch {
  std::vector<double> values;  // the quantity of each spot, 1..n
  SortedSpots items, work;     // the sort's items and its second copy
  std::vector<int> bin_of;     // the bin of each spot taking part, 1..n
};

constexpr int kDigitBits = 11;
constexpr std::size_t kDigitValues = std::size_t{1} << kDigitBits;
constexpr int kKeyDigits = (64 + kDigitBits - 1) / kDigitBits;
// Spots per block of the binning's loops: large enough that a typical data set is one block, for
// which the loop runs on the calling thread without starting a parallel region.
constexpr std::size_t kSortBlock = std::size_t{1} << 19;

// Items per block of the loops whose results are the same for any blocks (the radix sort's
// passes, the gathering of its items, the bins of the sorted positions, the values' spread):
// smaller, so that a large data set's loops spread over many threads.
constexpr std::size_t kSortPassBlock = std::size_t{1} << 16;

// Calls f(b) for the blocks b = 0..blocks-1, on parallel threads when there are several.
template <class Work>
void for_each_block(int blocks, Work&& f) {
  if (blocks == 1) {
    f(0);
  } else {
    for_each_index_in_parallel(0, blocks - 1, 1, f);
  }
}

std::size_t digit_of(const ValuedSpot& item, int digit) {
  return static_cast<std::size_t>(ascending_key(item.value) >> (digit * kDigitBits)) & (kDigitValues - 1);
}

// One stable counting pass of the radix sort on a digit of the keys, from[0..n) into to[0..n), in
// fixed blocks of items counted and placed on parallel threads.  Returns false, moving nothing,
// when every item has the same digit.
bool sort_by_digit(const ValuedSpot* from, ValuedSpot* to, std::size_t n, int digit) {
  const std::size_t blocks = (n + kSortPassBlock - 1) / kSortPassBlock;
  std::vector<std::size_t> start(blocks * kDigitValues, 0);  // block-major: start[b * kDigitValues + d]
  const auto block_range = [&](std::size_t b) {
    return std::make_pair(b * kSortPassBlock, std::min(n, (b + 1) * kSortPassBlock));
  };
  for_each_block(static_cast<int>(blocks), [&](int b) {
    const auto [lo, hi] = block_range(static_cast<std::size_t>(b));
    std::size_t* count = &start[static_cast<std::size_t>(b) * kDigitValues];
    for (std::size_t i = lo; i < hi; ++i) ++count[digit_of(from[i], digit)];
  });
  for (std::size_t d = 0; d < kDigitValues; ++d) {
    std::size_t total = 0;
    for (std::size_t b = 0; b < blocks; ++b) total += start[b * kDigitValues + d];
    if (total == n) return false;
  }
  std::size_t position = 0;
  for (std::size_t d = 0; d < kDigitValues; ++d) {
    for (std::size_t b = 0; b < blocks; ++b) {
      std::size_t& slot = start[b * kDigitValues + d];
      const std::size_t count = slot;
      slot = position;
      position += count;
    }
  }
  for_each_block(static_cast<int>(blocks), [&](int b) {
    const auto [lo, hi] = block_range(static_cast<std::size_t>(b));
    std::size_t* next = &start[static_cast<std::size_t>(b) * kDigitValues];
    for (std::size_t i = lo; i < hi; ++i) to[next[digit_of(from[i], digit)]++] = from[i];
  });
  return true;
}

// Sorts items[1..n] by ascending_key of their values, equal keys keeping their order (a stable
// least-significant-digit radix sort, which gives the one order of the tie rule in time
// proportional to n whatever the number of threads).
void sort_ascending(SortedSpots& items, SortedSpots& work) {
  const std::size_t n = items.size() - 1;
  work.resize(items.size());
  ValuedSpot* from = items.data() + 1;
  ValuedSpot* to = work.data() + 1;
  for (int digit = 0; digit < kKeyDigits; ++digit) {
    if (sort_by_digit(from, to, n, digit)) std::swap(from, to);
  }
  if (from != items.data() + 1) std::copy(from, from + n, items.data() + 1);
}

// Whether values[1..n] hold a NaN, and the lowest and highest of them otherwise.
struct ValueSpread {
  bool nan = false;
  double lowest = std::numeric_limits<double>::infinity(), highest = -std::numeric_limits<double>::infinity();
  void add(double v) {
    nan = nan || std::isnan(v);
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
};

// The spread of values[1..n] by fixed blocks on parallel threads: a NaN anywhere, the lowest and
// the highest value are those of any order of the values.
ValueSpread value_spread(const std::vector<double>& values, int n) {
  const auto count = static_cast<std::size_t>(n);
  const int blocks = static_cast<int>((count + kSortPassBlock - 1) / kSortPassBlock);
  std::vector<ValueSpread> of_block(static_cast<std::size_t>(blocks));
  for_each_block(blocks, [&](int b) {
    const std::size_t lo = static_cast<std::size_t>(b) * kSortPassBlock + 1;
    const std::size_t hi = std::min(count, static_cast<std::size_t>(b + 1) * kSortPassBlock);
    ValueSpread& spread = of_block[static_cast<std::size_t>(b)];
    for (std::size_t j = lo; j <= hi; ++j) spread.add(values[j]);
  });
  ValueSpread spread;
  for (const ValueSpread& block : of_block) {
    spread.nan = spread.nan || block.nan;
    spread.add(block.lowest);
    spread.add(block.highest);
  }
  return spread;
}

// Values without a NaN whose range is below the smallest spread binned.
bool too_narrow_to_bin(const std::vector<double>& values, int n) {
  if (n < 1) return false;
  const ValueSpread spread = value_spread(values, n);
  return !spread.nan && spread.highest - spread.lowest < kMinSpread;
}

// For each spot 1..n of the sequences the sequence it belongs to.
std::vector<int> spot_sequence_map() {
  std::vector<int> seq_of(static_cast<std::size_t>(spots_in_sequences()) + 1, 0);
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) seq_of[j] = iseq;
  }
  return seq_of;
}

// What a spot adds to the sums of its bin.  Only spots that take part are binned: members of
// sequences of m >= 2 spots that are not excluded; their share 1 - 1/m of the degrees of freedom
// is at least 1/2, so a share of 0 marks the others.
struct SpotBinTerms {
  double obs = 0.0, equiv = 0.0, variance = 0.0, chi2 = 0.0, dof = 0.0;
  bool takes_part() const { return dof > 0.0; }
};

// The terms of every spot 1..n of the sequences, worked out once for all the quantities binned,
// so that binning in a sorted order reads one record of each spot.
struct BinTermTable {
  std::vector<SpotBinTerms> spots;  // element 0 unused
  std::size_t taking_part = 0;
};

// The terms of the spots of sequence iseq; returns how many of them take part.
std::size_t fill_sequence_terms(int iseq, BinTermTable& table) {
  const int m = sequence_size(iseq);
  if (m < 2) return 0;
  std::size_t taking_part = 0;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    const double esd = G.ISIG[j];
    if (esd < 0.0) continue;
    const double diff = (G.IOBS[j] - G.ICALC[j]) / esd;
    table.spots[j] = {G.IOBS[j], G.ICALC[j], esd * esd, diff * diff, 1.0 - 1.0 / m};
    ++taking_part;
  }
  return taking_part;
}

BinTermTable bin_terms() {
  constexpr int kSequencesPerChunk = 4096;
  BinTermTable table;
  table.spots.resize(static_cast<std::size_t>(spots_in_sequences()) + 1);
  const int chunks = (G.NSEQ + kSequencesPerChunk - 1) / kSequencesPerChunk;
  std::vector<std::size_t> taking_part(static_cast<std::size_t>(chunks), 0);
  for_each_index_in_parallel(0, chunks - 1, 1, [&](int c) {
    const int last = std::min(G.NSEQ, (c + 1) * kSequencesPerChunk);
    for (int iseq = c * kSequencesPerChunk + 1; iseq <= last; ++iseq) {
      taking_part[static_cast<std::size_t>(c)] += fill_sequence_terms(iseq, table);
    }
  });
  for (const std::size_t count : taking_part) table.taking_part += count;
  return table;
}

// Sums over the spots of one bin.
struct BinSums {
  double obs = 0.0, equiv = 0.0, variance = 0.0, chi2 = 0.0, dof = 0.0;
  int n = 0;

  void add(const SpotBinTerms& t) {
    obs += t.obs;
    equiv += t.equiv;
    variance += t.variance;
    chi2 += t.chi2;
    dof += t.dof;
    ++n;
  }

  void add(const BinSums& other) {
    obs += other.obs;
    equiv += other.equiv;
    variance += other.variance;
    chi2 += other.chi2;
    dof += other.dof;
    n += other.n;
  }

  BinStats stats(double lower_edge) const {
    const double s = std::sqrt(variance);
    const double sum_equiv = std::fabs(equiv) < 0.01 * s ? 0.01 * s : equiv;
    const double d = std::max(1e-6, sum_equiv);
    return {lower_edge, std::fabs(obs) / d, s / d, std::sqrt(chi2 / std::max(0.5, dof)), n};
  }
};

std::size_t equal_size_boundary(int i, std::size_t k, int nbins) {
  return static_cast<std::size_t>(round_half_away(static_cast<double>(i) * static_cast<double>(k) / nbins));
}

// The spots 1..n in fixed blocks, for loops on parallel threads whose results do not depend on the
// number of threads: block b holds the spots b * block + 1 .. (b + 1) * block.  Sums keep the
// blocks of kSortBlock; loops whose results do not depend on the blocks take kSortPassBlock.
int spot_blocks(std::size_t n, std::size_t block = kSortBlock) { return static_cast<int>((n + block - 1) / block); }

std::pair<std::size_t, std::size_t> spots_of_block(int b, std::size_t n, std::size_t block = kSortBlock) {
  return {static_cast<std::size_t>(b) * block + 1, std::min(n, static_cast<std::size_t>(b + 1) * block)};
}

// The spots taking part with their values, in the order of SORT_BIN_DATA_FUNC (items[1..]).
const SortedSpots& sorted_spots_taking_part(const std::vector<double>& values, const BinTermTable& terms,
                                            BinningScratch& scratch) {
  const std::size_t n = terms.spots.size() - 1;
  const int blocks = spot_blocks(n, kSortPassBlock);
  std::vector<std::size_t> first_item(static_cast<std::size_t>(blocks) + 1, 0);
  for_each_block(blocks, [&](int b) {
    const auto [lo, hi] = spots_of_block(b, n, kSortPassBlock);
    for (std::size_t j = lo; j <= hi; ++j) first_item[static_cast<std::size_t>(b) + 1] += terms.spots[j].takes_part();
  });
  for (std::size_t b = 1; b < first_item.size(); ++b) first_item[b] += first_item[b - 1];
  SortedSpots& items = scratch.items;
  items.resize(terms.taking_part + 1);
  for_each_block(blocks, [&](int b) {
    const auto [lo, hi] = spots_of_block(b, n, kSortPassBlock);
    std::size_t k = first_item[static_cast<std::size_t>(b)];
    for (std::size_t j = lo; j <= hi; ++j) {
      if (terms.spots[j].takes_part()) items[++k] = {values[j], static_cast<int>(j)};
    }
  });
  sort_ascending(items, scratch.work);
  return items;
}

// The sums of every bin, each spot taking part added to bin bin_of(spot) (0-based; none when
// negative): each fixed block of spots summed on its own, the blocks' sums added in block order.
template <class BinOf>
std::vector<BinSums> sums_by_bin(const BinTermTable& terms, int nbins, BinOf bin_of) {
  const std::size_t n = terms.spots.size() - 1;
  const int blocks = spot_blocks(n);
  std::vector<std::vector<BinSums>> of_block(static_cast<std::size_t>(blocks));
  for_each_block(blocks, [&](int b) {
    std::vector<BinSums>& sums = of_block[static_cast<std::size_t>(b)];
    sums.resize(static_cast<std::size_t>(nbins));
    const auto [lo, hi] = spots_of_block(b, n);
    for (std::size_t j = lo; j <= hi; ++j) {
      const SpotBinTerms& t = terms.spots[j];
      if (!t.takes_part()) continue;
      const int bin = bin_of(j);
      if (bin >= 0) sums[static_cast<std::size_t>(bin)].add(t);
    }
  });
  std::vector<BinSums> sums(static_cast<std::size_t>(nbins));
  for (const std::vector<BinSums>& block : of_block) {
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i].add(block[i]);
  }
  return sums;
}

// The equal-size bin (0-based) of sorted position p (1-based): the first whose end reaches it.
std::size_t bin_at(std::size_t p, const std::vector<std::size_t>& ends) {
  return static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end() - 1, p) - ends.begin());
}

// Bins of (nearly) equal numbers of the spots taking part, cut along their ascending order.  A
// bin's edge is the value of its first spot; an empty bin (fewer spots than bins) takes the edge
// of the spot after it, or of the last.
void fill_equal_size_bins(BinnedStats& result, const std::vector<double>& values, const BinTermTable& terms,
                          int nbins, BinningScratch& scratch) {
  const SortedSpots& sorted = sorted_spots_taking_part(values, terms, scratch);
  const std::size_t k = terms.taking_part;
  std::vector<std::size_t> ends(static_cast<std::size_t>(nbins));
  for (int i = 1; i <= nbins; ++i) ends[i - 1] = equal_size_boundary(i, k, nbins);
  std::vector<int>& bin_of = scratch.bin_of;  // read only for the spots taking part, which are all set
  bin_of.resize(terms.spots.size());
  for_each_block(spot_blocks(k, kSortPassBlock), [&](int b) {
    const auto [lo, hi] = spots_of_block(b, k, kSortPassBlock);
    for (std::size_t p = lo; p <= hi; ++p) bin_of[static_cast<std::size_t>(sorted[p].spot)] = static_cast<int>(bin_at(p, ends));
  });
  result.upper_edge = sorted[k].value;
  const std::vector<BinSums> sums = sums_by_bin(terms, nbins, [&](std::size_t j) { return bin_of[j]; });
  result.bins.resize(static_cast<std::size_t>(nbins));
  for (std::size_t b = 0; b < ends.size(); ++b) {
    const std::size_t first = b == 0 ? 1 : ends[b - 1] + 1;
    result.bins[b] = sums[b].stats(first <= k ? sorted[first].value : result.upper_edge);
  }
}

// Bin i holds the spots whose values round to i, those below 1 included; larger values are in none.
void fill_integer_bins(BinnedStats& result, const std::vector<double>& values, const BinTermTable& terms,
                       int nbins) {
  const std::vector<BinSums> sums = sums_by_bin(terms, nbins, [&](std::size_t j) {
    const double v = values[j];
    if (!(v < nbins + 0.5)) return -1;
    return static_cast<int>(std::max<long long>(round_half_away(v), 1)) - 1;
  });
  for (int i = 1; i <= nbins; ++i) result.bins.push_back(sums[static_cast<std::size_t>(i - 1)].stats(i));
  result.upper_edge = nbins;
}

// Bins values[1..n] unless they spread too little (a NaN, sorted last, spreads them).
BinnedStats bins_stats(const std::vector<double>& values, int nbins, BinMode mode, const BinTermTable& terms,
                       BinningScratch& scratch) {
  const int n = spots_in_sequences();
  BinnedStats result;
  if (n < 1 || nbins < 1 || too_narrow_to_bin(values, n)) return result;
  if (mode == BinMode::equal_size && terms.taking_part == 0) return result;
  if (mode == BinMode::equal_size) {
    fill_equal_size_bins(result, values, terms, nbins, scratch);
  } else {
    fill_integer_bins(result, values, terms, nbins);
  }
  result.ok = true;
  return result;
}

// ---- Table lines.

// One shown edge: 2 decimals when the reference is at most 9.9, 1 decimal up to 99.9, else an
// integer rounded to nearest.
std::string edge_field(double shown, double reference) {
  if (reference <= 9.9) return fmt_f(shown, 5, 2);
  if (reference <= 99.9) return fmt_f(shown, 5, 1);
  return fmt_i(round_half_away(shown), 5);
}

std::string value_row(std::string_view label, const BinnedStats& stats, std::size_t first, std::size_t count,
                      double BinStats::*field) {
  std::string row(label);
  for (std::size_t b = first; b < first + count; ++b) {
    row += stats.ok ? fmt_f(std::clamp(stats.bins[b].*field, -kRowLimit, kRowLimit), 5, 2) : std::string(5, '*');
  }
  return row;
}

std::vector<std::string> value_rows(const BinnedStats& stats, std::size_t first, std::size_t count) {
  return {value_row("Ratio ", stats, first, count, &BinStats::ratio),
          value_row(" (esd)", stats, first, count, &BinStats::esd),
          value_row("GOOF  ", stats, first, count, &BinStats::goof)};
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// ---- The ratio report.

bool is_orsamin() { return GET_HOST_NAME(G.IHOST, 7) == kOrsamin; }

// Esds of the merged intensities; the model counts that their evaluation rewrites are put back,
// so the report leaves the store as it found it.
std::vector<double> sequence_esds() {
  const auto n = static_cast<std::ptrdiff_t>(spots_in_sequences()) + 1;
  const std::vector<double> icalc(G.ICALC.begin(), G.ICALC.begin() + n);
  const std::vector<double> dcalc(G.DCALC.begin(), G.DCALC.begin() + n);
  std::vector<double> esd;
  CALC_ALL_DCOUNTS_SEQ(esd);
  std::copy(icalc.begin(), icalc.end(), G.ICALC.begin());
  std::copy(dcalc.begin(), dcalc.end(), G.DCALC.begin());
  return esd;
}

using SpotQuantity = std::function<double(int spot, int iseq)>;

struct BinnedQuantity {
  const char* name;
  SpotQuantity value;
};

// The quantity of every spot 1..n of the sequences (element 0 unused), on parallel threads.
void fill_values(const std::vector<int>& seq_of, const SpotQuantity& quantity, std::vector<double>& values) {
  values.assign(seq_of.size(), 0.0);
  constexpr int kSpotsPerChunk = 4096;
  for_each_index_in_parallel(1, static_cast<int>(values.size()) - 1, kSpotsPerChunk,
                             [&](int j) { values[j] = quantity(j, seq_of[j]); });
}

// The quantities of the equal-size ratio tables, in report order.
std::vector<BinnedQuantity> binned_quantities(const std::vector<double>& seq_esd) {
  return {
      {"wavelength", [](int j, int) { return G.WAV[j]; }},
      {"two-theta", [](int j, int) { return G.TTH[j]; }},
      {"X-pixel", [](int j, int) { return G.XY[j][0]; }},
      {"Y-pixel", [](int j, int) { return G.XY[j][1]; }},
      {"(sin(theta)/wav)", [](int j, int) { return 0.5 / spot_dspacing(j); }},
      {"corrected-intensity", [](int, int s) { return G.COUNTS_SEQ[s]; }},
      {"corrected-intensity esds", [&](int, int s) { return seq_esd[s]; }},
      {"(intensity/esd)", [](int j, int) { return G.ICALC[j] / G.ISIG[j]; }},
      {"extinction correction",
       [](int j, int s) {
         const double x = CALC_EXTI_FACTOR(G.COUNTS_SEQ[s], G.WAV[j], G.TTH[j]);
         return 1.0 - reported_extinction_correction(x);
       }},
      {"absorption correction", [](int j, int) { return 1.0 - CALC_ABS_FACTOR(G.WAV[j], G.TTH[j]); }},
  };
}

void output_file_table(const std::vector<double>& values, const BinTermTable& terms, BinningScratch& scratch) {
  const BinnedStats stats = bins_stats(values, G.NFILES, BinMode::integer, terms, scratch);
  log_line("");
  log_line("Binned versus File Number");
  for (int first = 0; first < G.NFILES; first += kFilesPerBlock) {
    if (first > 0) log_line("");
    std::vector<int> numbers;
    for (int f = first + 1; f <= std::min(G.NFILES, first + kFilesPerBlock); ++f) numbers.push_back(G.FILE_NUMBER[f]);
    log_lines(numbered_table_lines(numbers, stats, static_cast<std::size_t>(first)));
  }
}

// Plate 1..8 along X in the lower half of the image, 9..16 in the upper half.
double plate_number(int spot) {
  const Xy& xy = G.XY[spot];
  return std::trunc(xy[0] / kPlateWidth) + 1.0 + (xy[1] > kPlateUpperHalfY ? kPlatesPerHalf : 0);
}

// The equal-size quantities, then the file number and, for the plate tables, the plate number.
std::vector<BinnedQuantity> with_numbered_quantities(std::vector<BinnedQuantity> quantities, bool plates) {
  quantities.push_back({"file number", [](int j, int) { return static_cast<double>(G.IFILE[j]); }});
  if (plates) quantities.push_back({"plate number", [](int j, int) { return plate_number(j); }});
  return quantities;
}

// Gives each(q, values) the values of every quantity q in turn, in the scratch's values.
void for_each_quantity_values(const std::vector<BinnedQuantity>& quantities, const std::vector<int>& seq_of,
                              BinningScratch& scratch,
                              const std::function<void(std::size_t, const std::vector<double>&)>& each) {
  for (std::size_t q = 0; q < quantities.size(); ++q) {
    fill_values(seq_of, quantities[q].value, scratch.values);
    each(q, scratch.values);
  }
}

void output_plate_tables(const std::vector<double>& values, const BinTermTable& terms, BinningScratch& scratch) {
  const BinnedStats stats = bins_stats(values, 2 * kPlatesPerHalf, BinMode::integer, terms, scratch);
  std::vector<int> numbers(kPlatesPerHalf);
  for (int p = 0; p < kPlatesPerHalf; ++p) numbers[p] = p + 1;
  const char* halves[] = {"(lower half)", "(upper half)"};
  for (int half = 0; half < 2; ++half) {
    log_line("");
    log_line(std::string("Binned versus Plate Number ") + halves[half]);
    log_lines(numbered_table_lines(numbers, stats, static_cast<std::size_t>(half * kPlatesPerHalf)));
  }
}

void log_ratio_footnotes(bool orsamin) {
  log_line("");
  log_line("  Ratio = Sum{ Iobs } / Sum{ Iequiv }");
  log_line("  (esd) = sqrt[ Sum{ esd(Iobs)^2 } ] / Sum{ Iequiv }");
  log_line("  GOOF  = sqrt[ Sum{ (Iobs-Iequiv)^2 / esd(Iobs)^2 } / N ]");
  log_line("         where N is the degrees of freedom of the merge");
  log_line("");
  log_line("  Data is binned in groups of approximately equal size");
  if (orsamin) log_line("   excepting bins versus Plate Number");
}

// ---- d-spacing.

double round_to_hundredths(double v) { return static_cast<double>(round_half_away(100.0 * v)) / 100.0; }

double sequence_dspacing(int iseq) { return spot_dspacing(G.SEQ_FIRST[iseq]); }

// Smallest and largest d-spacing of the sequences with at least two spots.
std::array<double, 2> dspace_range() {
  double dmin = 1e6, dmax = 0.0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    if (sequence_size(iseq) < 2) continue;
    const double d = sequence_dspacing(iseq);
    dmin = std::min(dmin, d);
    dmax = std::max(dmax, d);
  }
  return {dmin, dmax};
}

std::string dspace_row(std::string_view label, const std::vector<DspaceStats>& stats,
                       const std::function<std::string(const DspaceStats&)>& field) {
  std::string row(label);
  for (auto it = stats.rbegin(); it != stats.rend(); ++it) row += field(*it);
  return row;
}

}  // namespace

// ---- Redundancy.

int redundancy_bin(double redundancy) {
  static constexpr double kUpperBounds[] = {1.4, 2.4, 3.5, 4.5, 5.5, 6.5, 7.5, 10.5, 20.5};
  int bin = 1;
  for (const double bound : kUpperBounds) {
    if (redundancy <= bound) return bin;
    ++bin;
  }
  return bin;
}

Redundancy calc_redundancy() {
  Redundancy r;
  double sum_unweighted = 0.0, sum_weighted = 0.0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    int n = 0;
    double s2 = 0.0, s4 = 0.0;
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      if (G.ISIG[j] <= 0.0) continue;
      const double v = G.ISIG[j] * G.ISIG[j];
      ++n;
      s2 += v;
      s4 += v * v;
    }
    if (n == 0) continue;
    const double weighted = s2 * s2 / s4;
    ++r.unweighted_bins[redundancy_bin(n)];
    ++r.weighted_bins[redundancy_bin(weighted)];
    sum_unweighted += n;
    sum_weighted += weighted;
  }
  r.mean_unweighted = sum_unweighted / sequence_divisor();
  r.mean_weighted = sum_weighted / sequence_divisor();
  return r;
}

std::vector<std::string> redundancy_log_lines(const Redundancy& r) {
  std::vector<std::string> lines = {"",
                                    "           1   2   3   4   5   6   7  8-10 11-20 >20",
                                    fraction_line(r.unweighted_bins, " %  (unweighted)"),
                                    fraction_line(r.weighted_bins, " %   (weighted)"),
                                    "  mean values" + redundancy_means(r)};
  // Satellites share the hkl of their main reflection, so their counts mix into its sequence.
  if (G.IDATA_MODE == DATA_MODE_MODULATED) {
    lines.push_back("");
    lines.push_back("WARNING: Redundancies are incorrect for modulated structures");
  }
  return lines;
}

void OUTPUT_HKL_REDUNDANCY() {
  const Redundancy r = calc_redundancy();
  screen_line("");
  screen_line("Data redundancy:" + redundancy_means(r));
  screen_line("");
  log_heading("Redundancy of data (equivalents and repeats)");
  log_lines(redundancy_log_lines(r));
}

// ---- Binned agreement.

int SORT_BIN_DATA_FUNC(const std::vector<double>& values, int a, int b) {
  const std::uint64_t key_a = ascending_key(values[a]), key_b = ascending_key(values[b]);
  if (key_a != key_b) return key_a < key_b ? 1 : -1;
  if (a != b) return a < b ? 1 : -1;
  return 0;
}

BinnedStats CALC_BINS_STATS(const std::vector<double>& values, int nbins, BinMode mode) {
  BinningScratch scratch;
  return bins_stats(values, nbins, mode, bin_terms(), scratch);
}

int edge_divisor(double last_edge) {
  if (last_edge > 99999.0) return 100;
  if (last_edge > 9999.0) return 10;
  return 1;
}

std::vector<std::string> ratio_table_lines(std::string_view name, const BinnedStats& stats) {
  const int divisor = edge_divisor(stats.upper_edge);
  std::string header = "Binned versus " + std::string(name);
  if (divisor != 1) header += " /" + fmt_i(divisor, 4);
  const double reference = stats.bins.back().lower_edge;
  std::string edges = "   ";
  for (const BinStats& bin : stats.bins) edges += edge_field(bin.lower_edge / divisor, reference);
  // The closing edge is formatted by its own value; it is divided only when shown as an integer,
  // which is the only case with a divisor above 1.
  edges += edge_field(stats.upper_edge / divisor, stats.upper_edge);
  std::vector<std::string> lines = {"", header, edges};
  append(lines, value_rows(stats, 0, stats.bins.size()));
  return lines;
}

std::vector<std::string> numbered_table_lines(const std::vector<int>& numbers, const BinnedStats& stats,
                                              std::size_t first) {
  std::string header = "     ";
  for (const int number : numbers) header += fmt_i(number, 5);
  std::vector<std::string> lines = {header};
  append(lines, value_rows(stats, first, numbers.size()));
  return lines;
}

namespace {

void output_ratio_bins(std::string_view name, const std::vector<double>& values, const BinTermTable& terms,
                       BinningScratch& scratch) {
  const BinnedStats stats = bins_stats(values, kRatioBins, BinMode::equal_size, terms, scratch);
  if (!stats.ok) return;
  log_lines(ratio_table_lines(name, stats));
}

}  // namespace

void OUTPUT_RATIO_BINS(std::string_view name, const std::vector<double>& values) {
  BinningScratch scratch;
  output_ratio_bins(name, values, bin_terms(), scratch);
}

std::vector<QuantityBins> calc_quantity_bins() {
  const std::vector<double> seq_esd = sequence_esds();
  const std::vector<BinnedQuantity> quantities = binned_quantities(seq_esd);
  const std::vector<int> seq_of = spot_sequence_map();
  const BinTermTable terms = bin_terms();
  std::vector<QuantityBins> tables;
  BinningScratch scratch;
  for_each_quantity_values(quantities, seq_of, scratch, [&](std::size_t q, const std::vector<double>& values) {
    BinnedStats stats = bins_stats(values, kRatioBins, BinMode::equal_size, terms, scratch);
    if (stats.ok) tables.push_back({quantities[q].name, std::move(stats)});
  });
  return tables;
}

void OUTPUT_INTENSITY_STATS() {
  log_heading("Comparison of observed and equivalent intensities");
  const std::vector<double> seq_esd = sequence_esds();
  const std::vector<BinnedQuantity> quantities = binned_quantities(seq_esd);
  const bool orsamin = is_orsamin();
  const std::vector<int> seq_of = spot_sequence_map();
  const std::vector<BinnedQuantity> all = with_numbered_quantities(quantities, orsamin);
  const BinTermTable terms = bin_terms();
  BinningScratch scratch;
  for_each_quantity_values(all, seq_of, scratch, [&](std::size_t q, const std::vector<double>& values) {
    if (q < quantities.size()) {
      output_ratio_bins(all[q].name, values, terms, scratch);
    } else if (q == quantities.size()) {
      output_file_table(values, terms, scratch);
    } else {
      output_plate_tables(values, terms, scratch);
    }
  });
  log_ratio_footnotes(orsamin);
}

// ---- d-spacing.

std::vector<double> dspace_thresholds(double dmin, double dmax) {
  std::vector<double> t = {dmin};
  for (int i = 1;; ++i) {
    const double grown = i == 11 ? dmax + 0.001 : round_to_hundredths(std::pow(1.03, i + 0.2 * i * i) * dmin);
    const double a = std::min(grown, dmax + 0.001);
    if (a >= dmax - 0.001) break;
    t.push_back(a);
  }
  t.front() = dmin - 0.001;
  return t;
}

DspaceStats CALC_DSPACE_RFACTOR(double threshold) {
  DspaceStats r;
  r.threshold = threshold;
  int nobs = 0;
  double a = 0.0, b = 0.0, c = 0.0, e = 0.0;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    if (sequence_dspacing(iseq) < threshold) continue;
    ++r.Nuniq;
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      if (G.ISIG[j] < 0.0) continue;
      const double diff = G.IOBS[j] - G.ICALC[j];
      const double var = G.ISIG[j] * G.ISIG[j];
      ++nobs;
      a += G.IOBS[j] * G.IOBS[j] / var;
      b += diff * diff / var;
      c += G.IOBS[j];
      e += std::fabs(diff);
    }
  }
  r.R1 = std::min(99.9, 100.0 * e / std::max(1e-6, c));
  r.R2 = std::min(99.9, 100.0 * std::sqrt(b / std::max(1e-6, a)));
  r.GOOF = std::min(9.9, std::sqrt(b / std::max(1, nobs - r.Nuniq)));
  return r;
}

std::vector<DspaceStats> calc_dspace_table() {
  const auto [dmin, dmax] = dspace_range();
  std::vector<DspaceStats> stats;
  for (const double t : dspace_thresholds(dmin, dmax)) stats.push_back(CALC_DSPACE_RFACTOR(t));
  return stats;
}

std::vector<std::string> dspace_table_lines(const std::vector<DspaceStats>& stats) {
  return {dspace_row("d-min ", stats, [](const DspaceStats& s) { return fmt_f(s.threshold, 6, 2); }),
          dspace_row("R1(%) ", stats, [](const DspaceStats& s) { return fmt_f(s.R1, 6, 1); }),
          dspace_row("R2(%) ", stats, [](const DspaceStats& s) { return fmt_f(s.R2, 6, 1); }),
          dspace_row("GOOF  ", stats, [](const DspaceStats& s) { return fmt_f(s.GOOF, 6, 1); }),
          dspace_row("Nuniq ", stats, [](const DspaceStats& s) { return fmt_i(s.Nuniq, 6); })};
}

void OUTPUT_DSPACE_STATS() {
  for (const std::string& line : dspace_table_lines(calc_dspace_table())) screen_line(line);
  screen_line("");
}

}  // namespace velno
