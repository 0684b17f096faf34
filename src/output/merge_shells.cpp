#include "src/output/merge_shells.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/model/calc_counts.hpp"
#include "src/core/report.hpp"
#include "src/output/stats.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sums of one shell (or of all data) over its unique reflections.
struct ShellSums {
  int nobs = 0, nuniq = 0;
  int nmain = 0;  // unique main reflections, which the completeness counts
  double dmin = std::numeric_limits<double>::infinity(), dmax = 0.0;
  double sum_i_over_sigma = 0.0;
  // Over the reflections with two or more observations:
  double sum_i = 0.0, sum_dev = 0.0, sum_dev_meas = 0.0, sum_dev_pim = 0.0;
  std::vector<double> means;        // unweighted mean of each
  double sum_variance_of_mean = 0.0;  // sample variance of its observations over n
};

double sum_of(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

// <I>w / sigma(<I>w) of the inverse-variance weighted mean.
double merged_i_over_sigma(const UniqueObs& r) {
  double sum_w = 0.0, sum_wi = 0.0;
  for (std::size_t j = 0; j < r.intensity.size(); ++j) {
    const double w = 1.0 / (r.sigma[j] * r.sigma[j]);
    sum_w += w;
    sum_wi += w * r.intensity[j];
  }
  return sum_wi / std::sqrt(sum_w);
}

void add_spread(ShellSums& s, const UniqueObs& r) {
  const double n = static_cast<double>(r.intensity.size());
  const double mean = sum_of(r.intensity) / n;
  double dev = 0.0, squares = 0.0;
  for (const double i : r.intensity) {
    dev += std::fabs(i - mean);
    squares += (i - mean) * (i - mean);
  }
  s.sum_i += sum_of(r.intensity);
  s.sum_dev += dev;
  s.sum_dev_meas += std::sqrt(n / (n - 1.0)) * dev;
  s.sum_dev_pim += std::sqrt(1.0 / (n - 1.0)) * dev;
  s.means.push_back(mean);
  s.sum_variance_of_mean += squares / (n - 1.0) / n;
}

void add_reflection(ShellSums& s, const UniqueObs& r) {
  s.nobs += static_cast<int>(r.intensity.size());
  ++s.nuniq;
  if (!r.satellite) ++s.nmain;
  s.dmin = std::min(s.dmin, r.dspacing);
  s.dmax = std::max(s.dmax, r.dspacing);
  s.sum_i_over_sigma += merged_i_over_sigma(r);
  if (r.intensity.size() >= 2) add_spread(s, r);
}

// CC1/2 from the variance of the means and the mean variance of a mean (sigma-tau method).
double cc_half(const ShellSums& s) {
  const std::size_t n = s.means.size();
  if (n < 2) return kNaN;
  const double mean = sum_of(s.means) / static_cast<double>(n);
  double squares = 0.0;
  for (const double m : s.means) squares += (m - mean) * (m - mean);
  const double var_y = squares / static_cast<double>(n - 1);
  const double var_e = s.sum_variance_of_mean / static_cast<double>(n);
  if (var_y + var_e <= 0.0) return kNaN;
  return (var_y - var_e) / (var_y + var_e);
}

double ratio_or_nan(double numerator, double denominator) { return denominator > 0.0 ? numerator / denominator : kNaN; }

ShellStats finish(const ShellSums& s, double possible) {
  ShellStats r;
  r.dmax = s.dmax;
  r.dmin = s.dmin;
  r.nobs = s.nobs;
  r.nuniq = s.nuniq;
  r.multiplicity = ratio_or_nan(s.nobs, s.nuniq);
  r.completeness = ratio_or_nan(s.nmain, possible);
  r.mean_i_over_sigma = ratio_or_nan(s.sum_i_over_sigma, s.nuniq);
  r.rmerge = ratio_or_nan(s.sum_dev, s.sum_i);
  r.rmeas = ratio_or_nan(s.sum_dev_meas, s.sum_i);
  r.rpim = ratio_or_nan(s.sum_dev_pim, s.sum_i);
  r.cc_half = cc_half(s);
  return r;
}

// The d-spacing of a main reflection: that of the sequence's representative in the cell as the
// spots see it, or, when the cell describes no lattice, the measured d-spacing of its first spot.
double main_dspacing(int iseq) {
  const double d = cell_dspacing(CALC_EQUIV_HKL(G.HKL[G.SEQ_FIRST[iseq]]));
  return std::isnan(d) ? spot_dspacing(G.SEQ_FIRST[iseq]) : d;
}

// The d-spacing of a satellite: the mean measured d-spacing of the sequence's valid spots.
double satellite_dspacing(int iseq) {
  double sum = 0.0;
  int n = 0;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (G.ISIG[j] <= 0.0) continue;
    sum += spot_dspacing(j);
    ++n;
  }
  return sum / n;
}

// The corrected observations of one sequence (no valid observation: empty), without the d-spacing.
UniqueObs sequence_obs(int iseq) {
  UniqueObs r;
  const double merged = G.COUNTS_SEQ[iseq];
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (G.ISIG[j] <= 0.0) continue;
    const LinearisedIntensity spot = linearised_spot_intensity(j, merged);
    if (!(spot.slope > 0.0)) continue;
    r.intensity.push_back(spot.intensity);
    r.sigma.push_back(G.ISIG[j] / spot.slope);
  }
  return r;
}

// The end of a shell cut at position `cut` of the reflections sorted by falling d-spacing, moved on
// past the reflections at the d-spacing of the last one before the cut: the possible reflections
// of a shell are all those down to its smallest d-spacing, so every measured one at that d-spacing
// belongs to it too.
long long shell_end(const std::vector<UniqueObs>& sorted, long long cut) {
  const long long k = static_cast<long long>(sorted.size());
  const double dmin = sorted[static_cast<std::size_t>(cut - 1)].dspacing;
  while (cut < k && reaches(sorted[static_cast<std::size_t>(cut)].dspacing, dmin)) ++cut;
  return cut;
}

}  // namespace

std::vector<UniqueObs> corrected_unique_obs() {
  // The sequences on parallel threads, then collected in sequence order.
  std::vector<UniqueObs> of_sequence(static_cast<std::size_t>(G.NSEQ) + 1);
  for_each_sequence_in_parallel([&](int iseq) {
    UniqueObs& r = of_sequence[static_cast<std::size_t>(iseq)];
    r = sequence_obs(iseq);
    if (r.intensity.empty()) return;
    r.satellite = is_satellite(G.SEQ_FIRST[iseq]);
    r.dspacing = r.satellite ? satellite_dspacing(iseq) : main_dspacing(iseq);
  });
  std::vector<UniqueObs> reflections;
  for (UniqueObs& r : of_sequence) {
    if (!r.intensity.empty()) reflections.push_back(std::move(r));
  }
  return reflections;
}

MergeShells calc_merge_shells(std::vector<UniqueObs> reflections, int nshells, const std::vector<double>& possible) {
  std::stable_sort(reflections.begin(), reflections.end(),
                   [](const UniqueObs& a, const UniqueObs& b) { return a.dspacing > b.dspacing; });
  const long long k = static_cast<long long>(reflections.size());
  const long long n = std::min<long long>(std::max(nshells, 1), k);
  MergeShells result;
  ShellSums all;
  int possible_above = 0;  // possible reflections of the lower-resolution shells
  long long from = 0;
  for (long long i = 1; i <= n && from < k; ++i) {
    const long long to = shell_end(reflections, std::max(from + 1, round_half_away(static_cast<double>(i * k) / n)));
    ShellSums shell;
    for (long long p = from; p < to; ++p) {
      add_reflection(shell, reflections[static_cast<std::size_t>(p)]);
      add_reflection(all, reflections[static_cast<std::size_t>(p)]);
    }
    const int possible_to_here = count_reaching(possible, shell.dmin);
    result.shells.push_back(finish(shell, possible_to_here - possible_above));
    possible_above = possible_to_here;
    from = to;
  }
  result.overall = finish(all, possible_above);
  return result;
}

namespace {

// The smallest d-spacing of the main reflections (0 without any).
double smallest_dspacing(const std::vector<UniqueObs>& main) {
  double dmin = 0.0;
  for (const UniqueObs& r : main) dmin = dmin == 0.0 ? r.dspacing : std::min(dmin, r.dspacing);
  return dmin;
}

}  // namespace

double possible_reflections_dmin() {
  std::vector<UniqueObs> main;
  for (UniqueObs& r : corrected_unique_obs()) {
    if (!r.satellite) main.push_back(std::move(r));
  }
  return smallest_dspacing(main);
}

ShellTables shell_tables_of_store() {
  std::vector<UniqueObs> main, satellites;
  for (UniqueObs& r : corrected_unique_obs()) (r.satellite ? satellites : main).push_back(std::move(r));
  std::vector<double> possible;
  if (!main.empty()) possible = possible_unique_dspacings(smallest_dspacing(main));
  ShellTables tables;
  tables.main = calc_merge_shells(std::move(main), MERGE_SHELLS, possible);
  tables.satellites = calc_merge_shells(std::move(satellites), MERGE_SHELLS, {});
  return tables;
}

std::string shell_header_line() {
  return "Shell    d-max  d-min    Nobs  Nuniq  Mult  Compl%   I/sig Rmerge%  Rmeas%  Rpim%  CC1/2";
}

std::string shell_row_line(const std::string& label, const ShellStats& s) {
  return pad_right(label, 7) + fmt_f(s.dmax, 7, 2) + fmt_f(s.dmin, 7, 2) + fmt_i(s.nobs, 8) + fmt_i(s.nuniq, 7) +
         fmt_f(s.multiplicity, 6, 1) + fmt_f(100.0 * s.completeness, 8, 1) + fmt_f(s.mean_i_over_sigma, 8, 1) +
         fmt_f(100.0 * s.rmerge, 8, 1) + fmt_f(100.0 * s.rmeas, 7, 1) + fmt_f(100.0 * s.rpim, 7, 1) +
         fmt_f(s.cc_half, 7, 3);
}

namespace {

// One table in the log: the header, the shells, the overall line.
void log_shell_table(const MergeShells& m) {
  log_line(shell_header_line());
  for (std::size_t i = 0; i < m.shells.size(); ++i) log_line(shell_row_line(fmt_i(static_cast<long long>(i) + 1, 5), m.shells[i]));
  log_line("");
  log_line(shell_row_line("Overall", m.overall));
  log_line("");
}

// The satellites' table in the log, below the main reflections' one.
void log_satellite_shells(const MergeShells& m) {
  log_line("");
  log_line("Modulation satellites by resolution shell");
  log_line("");
  log_shell_table(m);
  log_line("  Satellites binned by the measured d-spacing, wavelength / (2 sin(theta)), of their spots: the hkl");
  log_line("  of a satellite is that of its main reflection; no count of possible satellites, so no Compl%");
}

}  // namespace

void output_merge_shells() {
  log_heading("Merging statistics by resolution shell");
  log_line("");
  const ShellTables t = shell_tables_of_store();
  const bool satellites = t.satellites.overall.nuniq > 0;
  if (t.main.overall.nuniq == 0 && !satellites) {
    log_line("No reflections with valid observations");
    return;
  }
  log_shell_table(t.main);
  log_line("  Corrected data after the outlier analysis, in shells of about equal numbers of unique reflections");
  log_line("  Rmerge = Sum{ |I - <I>| } / Sum{ I } over the reflections measured n >= 2 times;");
  log_line("  Rmeas and Rpim weight each term by sqrt(n/(n-1)) and sqrt(1/(n-1))");
  log_line("  I/sig  = mean of <I>/esd(<I>) of the merged intensities");
  log_line("  CC1/2  = (var{<I>} - mean{var(<I>)}) / (var{<I>} + mean{var(<I>)}) (sigma-tau method)");
  log_line("  Compl% = unique reflections over those the cell, centring and merging rule allow (as in velno.cif)");
  if (satellites) {
    log_line("  Main reflections only: the modulation satellites have a table of their own below");
    log_satellite_shells(t.satellites);
  }
  screen_line("");
  screen_line("Merging statistics of the corrected data:");
  screen_line(shell_header_line());
  screen_line(shell_row_line("Overall", t.main.overall));
  if (satellites) screen_line(shell_row_line("Satell.", t.satellites.overall));
  screen_line("");
}

}  // namespace velno
