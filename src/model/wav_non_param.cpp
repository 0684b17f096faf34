// The non-parametric wavelength correction: a tabulated multiplier of the wavelength factor,
// obtained by smoothing the binned observed/calculated intensity ratios.
#include "src/model/wav_non_param.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/core/lapack.hpp"
#include "src/model/lsq.hpp"
#include "src/core/misc.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// Limit of the banded solve in SOLVE_5DIAG_EQN, whose storage grows with LDAB times n.
constexpr int MAX_SMOOTH_POINTS = 10000;
// Tighter limit for the trace, which holds two full n x n matrices of doubles: 5000 points take
// 200 MB for each of them.
constexpr int MAX_DENSE_POINTS = 5000;
constexpr int END_POINTS = 10;  // neutral grid points added at each end of the bins
// The two limits meet exactly: 4980 bins and 2 * 10 end points make 5000, so an accepted bin count
// cannot stop the run in the trace.
static_assert(MAX_NWAV_NONPAR + 2 * END_POINTS <= MAX_DENSE_POINTS);
constexpr double TABLE_STEP = 0.001;
// Esd given to a bin without data and to the neutral end points. In the smoother a larger esd
// means that the neighbours count for more at that point.
constexpr double EMPTY_BIN_ESD = 0.1;

// Band storage of the five-diagonal smoother matrix, the layout DGBSV takes (two sub- and two
// super-diagonals, two extra rows for the fill-in of the factorisation).
constexpr int KL = 2;
constexpr int KU = 2;
// Seven rows per column: two for fill-in, two super-diagonals, the diagonal and two sub-diagonals.
constexpr int LDAB = 2 * KL + KU + 1;

struct FiveDiag {
  int n = 0;
  std::vector<double> band;  // LDAB x n, column-major
  // The diagonal sits at row offset KL + KU = 4 of its column, so at(3, 3) is element 4 + 2 * 7 =
  // 18 and at(1, 3) is element 16. Indices further apart than 2 would land in the fill-in rows or
  // in another column.
  double& at(int i, int j) {  // 1-based row i and column j, |i-j| <= 2
    return band[static_cast<std::size_t>((KL + KU + i - j) + (j - 1) * LDAB)];
  }
};

// Row i states z(i) + e^2 * (fourth difference of z at i) = y(i), with e = w(i) * gamma. The
// difference coefficients 1, -4, 6, -4, 1 sum to zero, so constant and straight-line data pass
// unchanged, and gamma = 0 gives the identity. As e belongs to the row, the matrix is in general
// not symmetric.
FiveDiag build_smoother_matrix(const std::vector<double>& w, int n, double gamma) {
  FiveDiag m;
  m.n = n;
  m.band.assign(static_cast<std::size_t>(LDAB) * n, 0.0);
  for (int i = 1; i <= n; ++i) {
    // The stencil reaches two points to either side, so the first two and last two rows have no
    // room for it and simply keep z = y.
    const bool pinned = i <= 2 || i >= n - 1;
    if (pinned) {
      m.at(i, i) = 1.0;
      continue;
    }
    const double e = w[static_cast<std::size_t>(i)] * gamma;
    const double e2 = e * e;
    m.at(i, i - 2) = e2;
    m.at(i, i - 1) = -4.0 * e2;
    m.at(i, i) = 1.0 + 6.0 * e2;
    m.at(i, i + 1) = -4.0 * e2;
    m.at(i, i + 2) = e2;
  }
  return m;
}

// h(i) = diagonal of M^-1 for the interior points 11..n-10, from a dense LU solve against the
// identity.
void SOLVE_5DIAG_EQN_TRACE(std::vector<double>& h, FiveDiag m) {
  const int n = m.n;
  if (n > MAX_DENSE_POINTS) stop_run("BUG(solve_5diag_eqn): NDATA too large");
  const auto nn = static_cast<std::size_t>(n);
  std::vector<double> dense(nn * nn, 0.0);
  std::vector<double> inverse(nn * nn, 0.0);
  for (int j = 1; j <= n; ++j) {
    // Staying within KU above and KL below the diagonal keeps at() inside the band.
    for (int i = std::max(1, j - KU); i <= std::min(n, j + KL); ++i)
      dense[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * nn] = m.at(i, j);
    // With column-major storage a stride of n + 1 walks down the diagonal, so the right-hand side
    // starts as the identity.
    inverse[static_cast<std::size_t>(j - 1) * (nn + 1)] = 1.0;
  }
  std::vector<int> pivots(nn);
  int info = 0;
  // DGESV replaces the right-hand side by the solution, so `inverse` now holds M^-1; `dense` is
  // overwritten with its LU factors.
  dgesv_(&n, &n, dense.data(), &n, pivots.data(), inverse.data(), &n, &info);
  if (info != 0) stop_run("BUG(solve_5diag_eqn): Failed");
  // Up to 20 points there is no interior, and h keeps what the caller put there.
  if (n <= 2 * END_POINTS) return;
  for (int i = END_POINTS + 1; i <= n - END_POINTS; ++i)
    h[static_cast<std::size_t>(i)] = inverse[static_cast<std::size_t>(i - 1) * (nn + 1)];
}

// x = M^-1 b by the banded LU solver.
void SOLVE_5DIAG_EQN(std::vector<double>& x, FiveDiag m, const std::vector<double>& b) {
  const int n = m.n;
  if (n > MAX_SMOOTH_POINTS) stop_run("BUG(solve_5diag_eqn): NDATA too large");
  // DGBSV solves in place and overwrites the band too. The copy of b and the by-value matrix keep
  // the caller's data intact, and the copy also shifts from 1-based to 0-based.
  std::vector<double> rhs(b.begin() + 1, b.begin() + 1 + n);
  std::vector<int> pivots(static_cast<std::size_t>(n));
  const int kl = KL, ku = KU, nrhs = 1, ldab = LDAB;
  int info = 0;
  dgbsv_(&n, &kl, &ku, &nrhs, m.band.data(), &ldab, pivots.data(), rhs.data(), &n, &info);
  if (info != 0) stop_run("BUG(solve_5diag_eqn): Failed");
  for (int i = 1; i <= n; ++i) x[static_cast<std::size_t>(i)] = rhs[static_cast<std::size_t>(i - 1)];
}

// The fit grid: ratio r and esd sigma at the points j = 1..M, lambda(j) = lambda0*q^(j-1).
struct WavGrid {
  std::vector<double> r, sigma;
  double lambda0 = 0.0, q = 1.0;
  int m = 0;
  // With the end points added, j = 11 is the wavelength of bin 1, as build_wav_grid sets lambda0
  // ten steps below it.
  double wavelength(int j) const { return lambda0 * std::pow(q, j - 1); }
};

// Smallest and largest wavelength of the spots in sequences (0 and 0 when there are none).
std::pair<double, double> wavelength_span() {
  const int nspots = spots_in_sequences();
  if (nspots < 1) return {0.0, 0.0};
  const auto first = G.WAV.begin() + 1;
  const auto [lo, hi] = std::minmax_element(first, first + nspots);
  return {*lo, *hi};
}

// True when the spots span a range of wavelengths the geometric grid can cover.
bool has_wavelength_range() {
  // Both conditions are needed by MERGE_WAV_RATIOS, which takes log(wmax / wmin) and divides by
  // log(q).
  const auto [lo, hi] = wavelength_span();
  return lo > 0.0 && hi > lo;
}

}  // namespace

// Needs n >= 2 and a positive, non-empty wavelength span; LOAD_WAV_NONPARAM checks both first.
void MERGE_WAV_RATIOS(std::vector<double>& r, std::vector<double>& sigma, double& wmin, double& q, int n) {
  const auto bins = static_cast<std::size_t>(n) + 1;
  if (r.size() < bins) r.resize(bins);
  if (sigma.size() < bins) sigma.resize(bins);
  const int nspots = spots_in_sequences();
  const auto [lo, wmax] = wavelength_span();
  wmin = lo;
  // Dividing by n - 1 puts wmax at position n - 1, at the start of bin n. For 1 to 2 with n = 11,
  // q = 2^(1/10) = 1.072.
  q = std::exp(std::log(wmax / wmin) / (n - 1));
  const double log_q = std::log(q);
  std::vector<double> ratio_sum(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<double> weight_sum(static_cast<std::size_t>(n) + 1, 0.0);
  for (int i = 1; i <= nspots; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (G.ICALC[s] <= 0.0 || G.ISIG[s] >= G.ICALC[s]) continue;
    const double position = std::log(G.WAV[s] / wmin) / log_q;
    // Written as a negated test so that a NaN position is skipped as well; the upper bound keeps k
    // <= n.
    if (!(position >= 0.0 && position < n)) continue;
    const auto k = static_cast<std::size_t>(1 + static_cast<int>(position));
    // The inverse variance of IOBS / ICALC when its esd is taken as ISIG / ICALC. One spot with
    // ICALC 100, ISIG 10 and IOBS 110 gives v = 100, hence a ratio of 1.1 and an esd of 0.1.
    const double v = (G.ICALC[s] / G.ISIG[s]) * (G.ICALC[s] / G.ISIG[s]);
    ratio_sum[k] += v * G.IOBS[s] / G.ICALC[s];
    weight_sum[k] += v;
  }
  for (int k = 1; k <= n; ++k) {
    const auto s = static_cast<std::size_t>(k);
    if (weight_sum[s] != 0.0) {
      r[s] = ratio_sum[s] / weight_sum[s];
      sigma[s] = 1.0 / std::sqrt(weight_sum[s]);
    } else {
      r[s] = 1.0;
      sigma[s] = EMPTY_BIN_ESD;
    }
  }
}

namespace {

// The binned ratios with END_POINTS neutral points added at each end.
WavGrid build_wav_grid(int n) {
  WavGrid grid;
  grid.m = n + 2 * END_POINTS;
  const auto size = static_cast<std::size_t>(grid.m) + 1;
  std::vector<double> r(static_cast<std::size_t>(n) + 1), sigma(static_cast<std::size_t>(n) + 1);
  double wmin = 0.0;
  MERGE_WAV_RATIOS(r, sigma, wmin, grid.q, n);
  grid.r.assign(size, 1.0);
  grid.sigma.assign(size, EMPTY_BIN_ESD);
  for (int k = 1; k <= n; ++k) {
    // Bin k becomes grid point k + 10; the points outside the bins keep ratio 1.
    grid.r[static_cast<std::size_t>(k + END_POINTS)] = r[static_cast<std::size_t>(k)];
    grid.sigma[static_cast<std::size_t>(k + END_POINTS)] = sigma[static_cast<std::size_t>(k)];
  }
  grid.lambda0 = wmin / std::pow(grid.q, END_POINTS);
  return grid;
}

// Fills the correction table from the correction c(1..M) at the grid points.
void fill_wav_table(const WavGrid& grid, const std::vector<double>& c) {
  const double lambda_last = grid.wavelength(grid.m);
  // The grid is geometric but the table is uniform in wavelength: a span of 0.9 to 3.5 gives 1 +
  // 2600 points.
  const long long points = 1 + round_half_away((lambda_last - grid.lambda0) / TABLE_STEP);
  if (points > MAX_WAVS) stop_run("ERROR: Non-parametric wavelength table > 10,000 points");
  const std::span<const double> grid_values(c.data() + 1, static_cast<std::size_t>(grid.m));
  const double log_q = std::log(grid.q);
  G.WAVS_START = grid.lambda0;
  G.WAVS_STEP = TABLE_STEP;
  for (int j = 1; j <= points; ++j) {
    const double lambda = G.WAVS_START + (j - 1) * TABLE_STEP;
    // log(lambda / lambda0) / log(q) is the fractional grid position j - 1, which turns the
    // geometric grid into one of unit spacing for the interpolation.
    G.WAVS_CORR[static_cast<std::size_t>(j)] = CALC_LIN_SPLINE(std::log(lambda / grid.lambda0) / log_q, 1.0, grid_values);
  }
  // A nonzero count makes CALC_WAV_NONPARAM use the table, and makes LOAD_WAV_NONPARAM stop until
  // CLEAR_WAV_NONPARAM has run.
  G.NWAVS = static_cast<int>(points);
}

}  // namespace

void LOAD_WAV_NONPARAM(double& DOF_WAV, int n, double gamma) {
  DOF_WAV = 0.0;
  if (G.NWAVS != 0) stop_run("BUG(load_wav_nonparam): NWAVS != 0");
  // The geometric grid needs two bins to have a ratio.
  if (n < 2) stop_run("ERROR: NWAV_NONPAR must be at least 2");
  if (!has_wavelength_range()) {
    log_line("WARNING: No wavelength range to fit; non-parametric correction not applied");
    return;
  }
  WavGrid grid = build_wav_grid(n);
  const int m = grid.m;
  const auto size = static_cast<std::size_t>(m) + 1;
  std::vector<double> f(size, 0.0), fs(size, 0.0), d(size, 0.0), h(size, 0.0);
  for (int j = 1; j <= m; ++j) f[static_cast<std::size_t>(j)] = CALC_WAV_SCALE(grid.wavelength(j));
  // A light smoothing of the present wavelength factor, at a tenth of gamma and with the factor
  // itself as weight.
  CALC_TAUT_SMOOTH(fs, nullptr, f, f, m, 0.1 * gamma);
  for (int j = 1; j <= m; ++j) {
    const auto s = static_cast<std::size_t>(j);
    // Refers the ratios to the smoothed factor fs instead of f, so that the deviation d is fitted
    // on a curve without the fine structure of f.
    grid.r[s] *= f[s] / fs[s];
    d[s] = grid.r[s] - 1.0;
  }
  std::vector<double> smoothed(size, 0.0);
  CALC_TAUT_SMOOTH(smoothed, nullptr, d, grid.sigma, m, gamma);
  // The first pass supplies plausible ends: the outer ten points on each side take the smoothed
  // deviation of the nearest bin, so the second pass is not drawn towards the neutral ratio there.
  for (int j = 1; j <= END_POINTS; ++j) {
    d[static_cast<std::size_t>(j)] = smoothed[END_POINTS + 1];
    d[static_cast<std::size_t>(m + 1 - j)] = smoothed[static_cast<std::size_t>(m - END_POINTS)];
  }
  CALC_TAUT_SMOOTH(smoothed, &h, d, grid.sigma, m, gamma);
  // The interior trace of M^-1 counts the degrees of freedom. Without smoothing M is the identity
  // and the sum is n.
  for (int j = END_POINTS + 1; j <= m - END_POINTS; ++j) DOF_WAV += h[static_cast<std::size_t>(j)];
  std::vector<double> c(size, 0.0);
  for (int j = 1; j <= m; ++j) {
    const auto s = static_cast<std::size_t>(j);
    // Undoes the change of reference: multiplied by f, the correction gives fs * (1 + smoothed).
    c[s] = (1.0 + smoothed[s]) * fs[s] / f[s];
  }
  fill_wav_table(grid, c);
}

void CLEAR_WAV_NONPARAM() { G.NWAVS = 0; }

double CALC_WAV_NONPARAM(double wav) {
  if (G.NWAVS == 0) return 1.0;
  const std::span<const double> table(G.WAVS_CORR.data() + 1, static_cast<std::size_t>(G.NWAVS));
  return CALC_LIN_SPLINE(wav - G.WAVS_START, G.WAVS_STEP, table);
}

void CALC_TAUT_SMOOTH(std::vector<double>& z, std::vector<double>* h, const std::vector<double>& y,
                      const std::vector<double>& w, int n, double gamma) {
  if (n > MAX_SMOOTH_POINTS) stop_run("BUG(calc_taut_smooth): NDATA too large");
  if (n < 1) return;
  // Below five points every row is pinned, so z = y whatever gamma is.
  if (n < 5) gamma = 0.0;
  const auto size = static_cast<std::size_t>(n) + 1;
  if (z.size() < size) z.resize(size, 0.0);
  const FiveDiag m = build_smoother_matrix(w, n, gamma);
  if (h != nullptr) {
    if (h->size() < size) h->resize(size, 0.0);
    SOLVE_5DIAG_EQN_TRACE(*h, m);
  }
  SOLVE_5DIAG_EQN(z, m, y);
}

namespace {

// A correction that makes spot factors zero or negative would be refined on by the final stage
// and written out: it is left out, with the warning and what to change.
void drop_nonpositive_correction(double& DOF_WAV) {
  const std::string warning = "WARNING: The non-parametric wavelength correction makes" +
                              fmt_count(G.NFACTOR_NOT_POSITIVE, 7) + " spot factors zero or negative";
  both_line("");
  both_line(warning);
  both_line("  It is not applied; a larger WAV_GAMMA smooths it more, a narrower band (WAV_LO, WAV_HI)");
  both_line("  leaves out the wavelengths where the spectrum falls to zero");
  CLEAR_WAV_NONPARAM();
  DOF_WAV = 0.0;
  CALC_ALL_COUNTS_SEQ();
}

// Grid of the derived spectrum: about one point per kSpotsPerNominalPoint spots, within limits.
constexpr int kSpotsPerNominalPoint = 200;
constexpr int kMinNominalPoints = 5;
constexpr int kMaxNominalPoints = 100;
// Rounds of the alternation between the merged intensities and the spectrum.
constexpr int kNominalRounds = 6;

// The factor of a spot without the spectrum and the refinable terms.
double fixed_geometric_factor(int spot) {
  const double wav = G.WAV[spot], tth = G.TTH[spot];
  const Xy& xy = G.XY[spot];
  return CALC_LORENTZ(wav, tth) * CALC_POLAR_FACTOR(tth, xy[0], xy[1]) * CALC_EFFIC_FIXED(wav, xy[1]);
}

// The weighted least-squares intensity of a sequence whose spots have the factors g (indexed by
// spot); 0 when it has no usable spot.
double merged_with_factors(int iseq, const std::vector<double>& g) {
  const int first = G.SEQ_FIRST[iseq];
  double numerator = 0.0, denominator = 0.0;
  for (int j = first; j <= G.SEQ_LAST[iseq]; ++j) {
    const double sig = G.DCOUNTS[j];
    if (!(sig > 0.0)) continue;
    const double gj = g[static_cast<std::size_t>(j)];
    numerator += G.COUNTS[j] * gj / (sig * sig);
    denominator += gj * gj / (sig * sig);
  }
  return denominator > 0.0 ? numerator / denominator : 0.0;
}

// A spot's place on the grid of n points: the lower point (0-based) and the share of the upper one
// in the linear interpolation.
struct GridPlace {
  int lower = 0;
  double upper_share = 0.0;
};

GridPlace grid_place(double wav, double start, double step, int n) {
  const double position = std::clamp((wav - start) / step, 0.0, n - 1.0);
  const int lower = std::min(static_cast<int>(position), n - 2);
  return {lower, position - lower};
}

// One round: with the merged intensities I of the present spectrum held, the point values that
// minimise sum ((counts - I f R(wav)) / esd)^2, R the linear interpolation of the points and f the
// fixed factor: a tridiagonal system, solved densely (at most 100 points).  A point that no spot
// reaches keeps its value.
void refine_nominal_points(std::vector<double>& value, double start, double step, const std::vector<double>& fixed) {
  const int n = static_cast<int>(value.size()) - 1;
  const auto at = [n](int row, int col) { return static_cast<std::size_t>(row + col * n); };
  std::vector<double> g(fixed.size(), 0.0), normal(static_cast<std::size_t>(n * n), 0.0), rhs(n, 0.0), x(n, 0.0);
  const std::span<const double> table(value.data() + 1, static_cast<std::size_t>(n));
  for (std::size_t j = 1; j < fixed.size(); ++j) {
    g[j] = fixed[j] * std::max(1e-6, CALC_LIN_SPLINE(G.WAV[j] - start, step, table));
  }
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const double intensity = merged_with_factors(iseq, g);
    if (!(intensity > 0.0) || G.SEQ_FIRST[iseq] == G.SEQ_LAST[iseq]) continue;
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      const double sig = G.DCOUNTS[j];
      if (!(sig > 0.0)) continue;
      const GridPlace place = grid_place(G.WAV[j], start, step, n);
      const double slope = intensity * fixed[static_cast<std::size_t>(j)] / sig;
      const std::array<double, 2> share = {slope * (1.0 - place.upper_share), slope * place.upper_share};
      for (int a = 0; a < 2; ++a) {
        rhs[static_cast<std::size_t>(place.lower + a)] += share[a] * G.COUNTS[j] / sig;
        for (int b = 0; b < 2; ++b) normal[at(place.lower + a, place.lower + b)] += share[a] * share[b];
      }
    }
  }
  for (int k = 0; k < n; ++k) {
    if (normal[at(k, k)] > 0.0) continue;
    normal[at(k, k)] = 1.0;
    rhs[static_cast<std::size_t>(k)] = value[static_cast<std::size_t>(k + 1)];
  }
  MAT_SOLVE(x, normal, rhs, n, n);
  double mean = 0.0;
  for (int k = 0; k < n; ++k) mean += std::max(1e-6, x[static_cast<std::size_t>(k)]) / n;
  for (int k = 0; k < n; ++k) {
    value[static_cast<std::size_t>(k + 1)] = std::max(1e-6, x[static_cast<std::size_t>(k)]) / mean;
  }
}

}  // namespace

void derive_nominal_spectrum() {
  const int nspots = spots_in_sequences();
  if (nspots < 1) return;
  double wmin = G.WAV[1], wmax = G.WAV[1];
  for (int j = 1; j <= nspots; ++j) {
    wmin = std::min(wmin, G.WAV[j]);
    wmax = std::max(wmax, G.WAV[j]);
  }
  const int n = std::clamp(nspots / kSpotsPerNominalPoint, kMinNominalPoints, kMaxNominalPoints);
  const double step = std::max(wmax - wmin, 1e-3) / (n - 1);
  std::vector<double> fixed(static_cast<std::size_t>(nspots) + 1, 0.0);
  for (int j = 1; j <= nspots; ++j) fixed[static_cast<std::size_t>(j)] = fixed_geometric_factor(j);
  std::vector<double> value(static_cast<std::size_t>(n) + 1, 1.0);
  for (int round = 1; round <= kNominalRounds; ++round) refine_nominal_points(value, wmin, step, fixed);
  G.NWAV_CALIB = n;
  G.WAV_CALIB_START = wmin;
  G.WAV_CALIB_STEP = step;
  for (int k = 1; k <= n; ++k) G.WAV_CALIB[static_cast<std::size_t>(k)] = value[static_cast<std::size_t>(k)];
  log_line("");
  log_line("Nominal spectrum derived from the data:" + fmt_i(n, 4) + " points from" + fmt_f(wmin, 6, 3) + " to" +
           fmt_f(wmin + (n - 1) * step, 6, 3) + " in steps of" + fmt_f(step, 6, 3));
}

void FIT_WAV_NONPARAM(double& DOF_WAV) {
  DOF_WAV = 0.0;
  if (!G.opt.LWAV_CORR || G.opt.IWAV_OPT != 2) return;
  screen_line("Calculating non-parametric wavelength correction");
  screen_line("");
  log_heading("Non-parametric wavelength correction");
  log_line("");
  log_line("Merge statistics before correction:");
  CALC_ALL_COUNTS_SEQ();
  LOG_LSQ_MERGE();
  LOAD_WAV_NONPARAM(DOF_WAV, G.opt.NWAV_NONPAR, G.opt.WAV_GAMMA);
  log_line("");
  log_line("Smoothing algorithm for gamma =" + fmt_f(G.opt.WAV_GAMMA, 6, 1) + " used" +
           fmt_i(round_half_away(DOF_WAV), 4) + " degrees of freedom");
  CALC_ALL_COUNTS_SEQ();
  if (G.NFACTOR_NOT_POSITIVE > 0) drop_nonpositive_correction(DOF_WAV);
  log_line("");
  log_line("Merge statistics after correction:");
  LOG_LSQ_MERGE();
}

}  // namespace velno
