// Data-quality reports: redundancy of the sequences, observed against equivalent intensities
// binned by experimental quantities, and agreement as a function of the d-spacing cut-off.
//
// The calculations return plain structs and the writers turn them into report lines, so other
// reports can reuse the binned results.  Spots with a negative ISIG take no part.
//
// Reads: IOBS, ICALC, ISIG, COUNTS_SEQ and the spot fields of the sequences, the file table, IHOST
// and the parameters (through the sequences' esds).  Writes: nothing of the store (the esds'
// evaluation puts the model counts back).  Needs: the merge of the corrected data (CORRECT_DATA).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "src/model/symm.hpp"  // spot_dspacing, which the d-spacing reports take

namespace velno {

// ---- Redundancy.

// Bin 1..10 of a redundancy value (labels 1, 2, ..., 7, 8-10, 11-20, >20).
int redundancy_bin(double redundancy);

// Redundancy of the sequences: bin counts (1..10, element 0 unused) and means over NSEQ.
struct Redundancy {
  std::array<int, 11> unweighted_bins{};
  std::array<int, 11> weighted_bins{};
  double mean_unweighted = 0.0;
  double mean_weighted = 0.0;  // weighted redundancy of a sequence: (Sum ISIG^2)^2 / Sum ISIG^4
};
Redundancy calc_redundancy();
// The log block of the redundancy report (percentages of NSEQ).
std::vector<std::string> redundancy_log_lines(const Redundancy& r);
// The redundancy stage: the sequence table and ISIG -> the screen and the log.
void OUTPUT_HKL_REDUNDANCY();

// ---- Binned agreement of observed (IOBS) and equivalent (ICALC) counts.

// Statistics of one bin of spots.
struct BinStats {
  double lower_edge = 0.0;  // binning value of the bin's first spot; in integer mode the bin number
  double ratio = 0.0;       // |Sum Iobs| / Sum Iequiv
  double esd = 0.0;         // sqrt(Sum esd^2) / Sum Iequiv
  double goof = 0.0;        // sqrt(Sum ((Iobs - Iequiv) / esd)^2 / degrees of freedom of the merge)
  int nspots = 0;
};

// The bins of one quantity, in ascending order of the binning value.
struct BinnedStats {
  bool ok = false;             // false when the values do not spread (then nothing is computed)
  std::vector<BinStats> bins;  // bins[0] is the first bin
  double upper_edge = 0.0;     // equal-size mode: the largest value binned, closing the last bin
};

// Equal size: groups of (nearly) equal numbers of spots.  Integer: bin i holds the values that
// round to i (values below 1 go to bin 1, values above the last bin to none).
enum class BinMode { equal_size, integer };

// The order of the binning: positive when spot a belongs before spot b.  Values ascend, -0 and +0
// are equal and every NaN comes after +infinity; equal values keep the order of their spots, so
// that the spots of one sequence (equal corrected intensities) or of one image stay in store order
// and the bins do not depend on how the sort is done.
int SORT_BIN_DATA_FUNC(const std::vector<double>& values, int a, int b);
// Bins the spots of the sequences by values[1..spots_in_sequences()], leaving out the spots of
// single-spot sequences, and computes each bin's statistics.
BinnedStats CALC_BINS_STATS(const std::vector<double>& values, int nbins, BinMode mode);

// Divisor of the shown edges: 100 above 99999, 10 above 9999, else 1.
int edge_divisor(double last_edge);
// One equal-size table: "Binned versus <name>", the edge line and the three value rows.
std::vector<std::string> ratio_table_lines(std::string_view name, const BinnedStats& stats);
// A table of numbered bins (files, plates): the numbers and the three value rows of bins
// first .. first + numbers.size() - 1 (0-based); asterisks when the binning failed.
std::vector<std::string> numbered_table_lines(const std::vector<int>& numbers, const BinnedStats& stats,
                                              std::size_t first);
// Bins values[1..] into 12 equal-size groups and logs the table; nothing when they do not spread.
void OUTPUT_RATIO_BINS(std::string_view name, const std::vector<double>& values);
// The binned-agreement stage: IOBS, ICALC, ISIG and the spots' quantities -> the log.
void OUTPUT_INTENSITY_STATS();

// The equal-size table of one binned quantity.
struct QuantityBins {
  std::string name;  // as in "Binned versus <name>"
  BinnedStats stats;
};
// The equal-size tables of OUTPUT_INTENSITY_STATS, for the quantities whose values spread.
std::vector<QuantityBins> calc_quantity_bins();

// ---- Agreement against the d-spacing cut-off.

// The cut-offs for the range dmin..dmax in ascending order (at most 11, the first dmin - 0.001).
std::vector<double> dspace_thresholds(double dmin, double dmax);

// Statistics of the sequences whose d-spacing (of their first spot) is at least the threshold.
struct DspaceStats {
  double threshold = 0.0;
  double R1 = 0.0;    // percent, at most 99.9
  double R2 = 0.0;    // percent, at most 99.9
  double GOOF = 0.0;  // at most 9.9
  int Nuniq = 0;
};
DspaceStats CALC_DSPACE_RFACTOR(double threshold);
// The statistics of every threshold of the sequences' d-spacing range, in ascending order.
std::vector<DspaceStats> calc_dspace_table();
// The screen table, columns from the largest threshold to the smallest.
std::vector<std::string> dspace_table_lines(const std::vector<DspaceStats>& stats);
// The d-spacing stage: IOBS, ICALC, ISIG, WAV and TTH of the sequences -> the screen.
void OUTPUT_DSPACE_STATS();

}  // namespace velno
