#include "src/model/jacobian.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/core/misc.hpp"
#include "src/model/pars.hpp"
#include "src/core/store.hpp"

namespace velno {

namespace {

// One parameter's effect on one spot at its sequence intensity held fixed: the derivatives of
// ICALC and of DCALC, the slope by which the merge weighs the spot.
struct SpotEntry {
  int column = 0;
  double dcounts = 0.0;
  double dslope = 0.0;
};

// File scale, twin ratio, the spline points, the efficiency coefficients, two absorption terms and
// the extinction parameter, once for the spot's own order and once for a held other order.
constexpr int kMaxOrderEntries = 2 + kSplinePointsPerSpot + MAX_EFF_COEF + 3;
constexpr int kMaxSpotEntries = 2 * kMaxOrderEntries;

using SpotEntries = std::array<SpotEntry, kMaxSpotEntries>;

// The linearised sequence.  Row r (spot SEQ_FIRST + r) of the weighted Jacobian is
// a_r + beta[r] * intensity_slope, a_r being entries[row_begin[r] .. row_begin[r + 1]).
struct SequenceRows {
  std::vector<SpotEntry> entries;        // dcounts already divided by ISIG: the a_r
  std::vector<int> row_begin;
  std::vector<double> beta;              // (dICALC / dI) / ISIG of each row
  std::vector<int> columns;              // the columns the sequence touches, each once
  std::vector<char> touched;             // by column
  std::vector<double> merge_slope;       // dF/dp of the merge condition F(I, p) = 0, by column
  std::vector<double> intensity_slope;   // dI/dp = -(dF/dp) / (dF/dI), by column
  std::vector<double> beta_a;            // sum over rows of beta[r] * a_r, by column
  double beta_squares = 0.0;             // sum over rows of beta[r]^2

  void start(int npars) {
    const auto n = static_cast<std::size_t>(npars);
    touched.assign(n, 0);
    merge_slope.assign(n, 0.0);
    intensity_slope.assign(n, 0.0);
    beta_a.assign(n, 0.0);
    columns.clear();
  }

  void clear() {
    for (const int c : columns) {
      touched[c] = 0;
      merge_slope[c] = intensity_slope[c] = beta_a[c] = 0.0;
    }
    columns.clear();
    entries.clear();
    row_begin.assign(1, 0);
    beta.clear();
    beta_squares = 0.0;
  }

  void touch(int column) {
    if (touched[column]) return;
    touched[column] = 1;
    columns.push_back(column);
  }
};

void add_entry(SpotEntries& out, int& count, int column, double dcounts, double dslope) {
  if (column >= 0) out[count++] = {column, dcounts, dslope};
}

// The packed parameters acting on a spot with their derivatives of ICALC = I f h and
// DCALC = f d; returns how many.
int spot_entries(int spot, double intensity, const SpotModelSlopes& s, const ParameterColumns& c, SpotEntries& out) {
  int count = 0;
  // A factor parameter changes f alone: dICALC = I h df, dDCALC = d df.
  const auto add_factor = [&](int column, double df) { add_entry(out, count, column, intensity * s.h * df, s.d * df); };
  add_factor(c.file_scale[G.IFILE[spot]], s.d_file_scale);
  add_factor(c.twin_ratio, s.d_twin_ratio);
  for (int k = 0; k < s.spline_count; ++k) add_factor(c.wav_spline[s.spline_point[k]], s.d_spline[k]);
  for (int i = 1; i <= G.opt.IEFF_OPT + G.opt.IEFF_X_OPT; ++i) add_factor(c.eff_coef[i], s.d_eff_coef[i]);
  add_factor(c.ur_lin, s.d_mu_r * (s.wav + c.ur0_per_ur_lin));
  add_factor(c.ur0, s.d_mu_r);
  // The extinction parameter acts through the extinction argument x.
  const double dx = s.dx_dexti;
  add_entry(out, count, c.exti_param, intensity * s.factor * s.dh_dx * dx, s.factor * s.dd_dx * dx);
  return count;
}

// Appends the entries of a spot's held other order, whose counts I2 f2 h2 at its own wavelength
// move with the parameters but not with the merged intensity (no effect on DCALC); returns the
// new number of entries and sets `counts` to the other order's counts.
int add_held_other_order_entries(const HeldOtherOrder& held, const ParameterColumns& c, SpotEntries& out, int count,
                                 double& counts) {
  SpotModelSlopes s;
  SpotEntries other;
  spot_model_slopes_at_wavelength(held.spot, held.wav, held.intensity, s);
  const int n = spot_entries(held.spot, held.intensity, s, c, other);
  for (int e = 0; e < n; ++e) out[count++] = {other[e].column, other[e].dcounts, 0.0};
  counts = held.intensity * s.factor * s.h;
  return count;
}

// Rows of sequence iseq at its merged intensity I.  The merge makes I the root of
// F(I, p) = sum_j (IOBS_j - ICALC_j) DCALC_j / ISIG_j^2 over the included spots, so
// dI/dp = -(dF/dp) / (dF/dI).
void linearize_sequence(int iseq, const ParameterColumns& columns, SequenceRows& rows) {
  rows.clear();
  const double intensity = G.COUNTS_SEQ[iseq];
  double merge_by_intensity = 0.0;
  SpotModelSlopes s;
  SpotEntries spot;
  const std::span<const HeldOtherOrder> held = held_other_orders(G.SEQ_FIRST[iseq], G.SEQ_LAST[iseq]);
  auto next_held = held.begin();
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    spot_model_slopes(j, intensity, s);
    int count = spot_entries(j, intensity, s, columns, spot);
    double held_counts = 0.0;
    if (next_held != held.end() && next_held->spot == j) {
      count = add_held_other_order_entries(*next_held, columns, spot, count, held_counts);
      ++next_held;
    }
    const double sigma = G.ISIG[j];
    const double dcounts_by_intensity = s.factor * (s.h + intensity * s.dh_dx * s.dx_dintensity);
    const double beta = dcounts_by_intensity / sigma;
    if (sigma >= 0.0) {
      const double weight = 1.0 / (sigma * sigma);
      const double residual = G.IOBS[j] - intensity * s.factor * s.h - held_counts;
      const double slope = s.factor * s.d;
      merge_by_intensity +=
          weight * (residual * s.factor * s.dd_dx * s.dx_dintensity - dcounts_by_intensity * slope);
      for (int e = 0; e < count; ++e) {
        rows.touch(spot[e].column);
        rows.merge_slope[spot[e].column] += weight * (residual * spot[e].dslope - slope * spot[e].dcounts);
      }
    }
    for (int e = 0; e < count; ++e) {
      const double a = spot[e].dcounts / sigma;
      rows.touch(spot[e].column);
      rows.beta_a[spot[e].column] += beta * a;
      rows.entries.push_back({spot[e].column, a, 0.0});
    }
    rows.row_begin.push_back(static_cast<int>(rows.entries.size()));
    rows.beta.push_back(beta);
    rows.beta_squares += beta * beta;
  }
  if (merge_by_intensity == 0.0) return;  // no included spot: the merge keeps I
  for (const int c : rows.columns) rows.intensity_slope[c] = -rows.merge_slope[c] / merge_by_intensity;
}

// Adds the sequence's share of J^T J and J^T r:
// sum_r (a_r + beta_r v)(a_r + beta_r v)^T = sum_r a_r a_r^T + u v^T + v u^T + (sum_r beta_r^2) v v^T
// with u = sum_r beta_r a_r and v = dI/dp.
void add_normal_equations(const SequenceRows& rows, int first_row, int npars, const double* residuals, double* normal,
                          double* gradient) {
  const auto at = [npars](int row, int column) {
    return static_cast<std::size_t>(row) + static_cast<std::size_t>(column) * static_cast<std::size_t>(npars);
  };
  double beta_residuals = 0.0;
  for (std::size_t r = 0; r < rows.beta.size(); ++r) {
    const double residual = residuals[first_row + static_cast<int>(r)];
    beta_residuals += rows.beta[r] * residual;
    for (int e = rows.row_begin[r]; e < rows.row_begin[r + 1]; ++e) {
      const SpotEntry& p = rows.entries[e];
      gradient[p.column] += p.dcounts * residual;
      for (int f = rows.row_begin[r]; f < rows.row_begin[r + 1]; ++f) {
        normal[at(p.column, rows.entries[f].column)] += p.dcounts * rows.entries[f].dcounts;
      }
    }
  }
  const std::vector<double>& v = rows.intensity_slope;
  const std::vector<double>& u = rows.beta_a;
  for (const int p : rows.columns) {
    gradient[p] += v[p] * beta_residuals;
    for (const int q : rows.columns) {
      normal[at(p, q)] += u[p] * v[q] + v[p] * u[q] + rows.beta_squares * v[p] * v[q];
    }
  }
}

void add_jacobian_rows(const SequenceRows& rows, int first_row, int nobs, double* jacobian) {
  const auto at = [nobs](int row, int column) {
    return static_cast<std::size_t>(row) + static_cast<std::size_t>(column) * static_cast<std::size_t>(nobs);
  };
  for (std::size_t r = 0; r < rows.beta.size(); ++r) {
    const int row = first_row + static_cast<int>(r);
    for (int e = rows.row_begin[r]; e < rows.row_begin[r + 1]; ++e) {
      jacobian[at(row, rows.entries[e].column)] += rows.entries[e].dcounts;
    }
    for (const int c : rows.columns) jacobian[at(row, c)] += rows.beta[r] * rows.intensity_slope[c];
  }
}

// The sequences 1..last whose spots are all among the observations 1..nobs.
int sequences_within(int nobs) {
  int last = 0;
  while (last < G.NSEQ && G.SEQ_LAST[last + 1] <= nobs) ++last;
  return last;
}

// Calls visit(rows, first_row) for the sequences first..last in order.
template <typename Visit>
void for_each_sequence(int first, int last, int npars, const ParameterColumns& columns, Visit visit) {
  SequenceRows rows;
  rows.start(npars);
  for (int iseq = first; iseq <= last; ++iseq) {
    linearize_sequence(iseq, columns, rows);
    visit(rows, G.SEQ_FIRST[iseq] - 1);
  }
}

// The normal equations are summed in blocks of sequences on parallel threads.  The number of blocks
// depends on the data and the parameters alone, never on the threads: each block sums its
// sequences in order into a matrix of its own and the blocks' matrices are added in block order,
// so that every number of threads gives the same sums.  A block takes at least kBlockObservations
// observations, so that a data set of up to twice that many is summed in one block, in the order of
// its sequences; the blocks' matrices stay within a budget.
constexpr int kMaxNormalBlocks = 16;
constexpr int kBlockObservations = 50000;
constexpr double kNormalBlockBytes = 64.0 * 1024.0 * 1024.0;

int normal_equation_blocks(int npars, int nobs, int nseq) {
  const double matrix_bytes = static_cast<double>(npars) * static_cast<double>(npars) * sizeof(double);
  const double by_memory = std::floor(kNormalBlockBytes / std::max(matrix_bytes, 1.0));
  const double by_work = std::floor(static_cast<double>(nobs) / kBlockObservations);
  return static_cast<int>(std::clamp(std::min({by_memory, by_work, static_cast<double>(nseq)}), 1.0,
                                     static_cast<double>(kMaxNormalBlocks)));
}

// The block's sums of the sequences first..last into its own matrix and gradient.
struct NormalBlock {
  std::vector<double> normal, gradient;
};

void sum_block(int first, int last, int npars, const ParameterColumns& columns, const double* residuals,
               NormalBlock& block) {
  const auto n = static_cast<std::size_t>(npars);
  block.normal.assign(n * n, 0.0);
  block.gradient.assign(n, 0.0);
  for_each_sequence(first, last, npars, columns, [&](const SequenceRows& rows, int first_row) {
    add_normal_equations(rows, first_row, npars, residuals, block.normal.data(), block.gradient.data());
  });
}

}  // namespace

void structured_normal_equations(int npars, int nobs, const double* residuals, double* normal, double* gradient) {
  const auto n = static_cast<std::size_t>(npars);
  const ParameterColumns columns = parameter_columns();
  const int nseq = sequences_within(nobs);
  const int count = normal_equation_blocks(npars, nobs, nseq);
  std::vector<NormalBlock> blocks(static_cast<std::size_t>(count));
  const auto first_of = [&](int b) { return 1 + static_cast<int>(static_cast<long long>(nseq) * b / count); };
  for_each_index_in_parallel(0, count - 1, 1, [&](int b) {
    sum_block(first_of(b), first_of(b + 1) - 1, npars, columns, residuals, blocks[static_cast<std::size_t>(b)]);
  });
  std::fill(normal, normal + n * n, 0.0);
  std::fill(gradient, gradient + n, 0.0);
  for (const NormalBlock& block : blocks) {
    for (std::size_t i = 0; i < n * n; ++i) normal[i] += block.normal[i];
    for (std::size_t i = 0; i < n; ++i) gradient[i] += block.gradient[i];
  }
}

void structured_jacobian(int npars, int nobs, double* jacobian) {
  std::fill(jacobian, jacobian + static_cast<std::size_t>(nobs) * static_cast<std::size_t>(npars), 0.0);
  for_each_sequence(1, sequences_within(nobs), npars, parameter_columns(), [&](const SequenceRows& rows, int first_row) {
    add_jacobian_rows(rows, first_row, nobs, jacobian);
  });
}

}  // namespace velno
