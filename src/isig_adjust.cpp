/*
 * Adjusts the esds in G.ISIG in place, spot by spot, to allow for error sources beyond the stored
 * esd. Preliminary refinement gets one linear term; the final stage and the correction pass share
 * a chain of multipliers, relative error, wavelength and angle error, then extinction error, the
 * last three combined in quadrature. Each step starts from the esds the previous one left, so
 * repeating a stage compounds its errors. A negative esd marks an excluded spot; the quadrature
 * steps lose that sign, and the correction pass restores it from a copy.
 */
#include "src/isig_adjust.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "src/calc_counts.hpp"
#include "src/report.hpp"
#include "src/store.hpp"
#include "src/text_io.hpp"

namespace velno {

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kMinRelativeEsdSquared = 10.0;  // every esd leaves the relative step >= sqrt(10)
constexpr double kMinFinalEsd = 1.0;
constexpr double kRefinementExtinctionError = 0.1;
constexpr double kWavVaryOffsets[] = {-0.01, -0.005, 0.0, 0.005, 0.01};

// Calls f(iseq, spot) for every spot of every sequence.
template <class F>
void for_each_spot(F&& f) {
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) f(iseq, j);
  }
}

// Mean esd of the spots between 1 and 3 esds; 0 when there is none.
double mean_weak_esd() {
  double sum = 0.0;
  int count = 0;
  for_each_spot([&](int, int j) {
    const double isig = G.ISIG[j];
    const double iobs = G.IOBS[j];
    // A negative esd can't pass both tests, so excluded spots stay out of the mean.
    if (isig < iobs && iobs < 3.0 * isig) {
      sum += isig;
      ++count;
    }
  });
  return count > 0 ? sum / count : 0.0;
}

// The multiplied esd, computed on the magnitude so that an excluded spot (negative esd) is
// adjusted like any other and keeps its sign.
double multiplied_esd(double isig, double all_mult, double weak_mult, double weak_esd) {
  const double size = std::fabs(isig);
  // Both branches give all_mult * weak_mult * weak_esd at the boundary, so the curve has no jump.
  // With weak_esd 10, weak_mult 2 and all_mult 1, an esd of 10 becomes 20 but 100 only about
  // 101.5: the weak multiplier fades for large esds.
  const double result = size >= weak_esd
                            ? all_mult * std::sqrt(size * size - (1.0 - weak_mult * weak_mult) * weak_esd * weak_esd)
                            : all_mult * weak_mult * size;
  return std::copysign(result, isig);
}

void log_all_multiplier(double all_mult) {
  if (all_mult != 1.0) log_line("Multiplying errors for all reflections by" + fmt_f(all_mult, 5, 2));
}

// ISIG work copy of the correction pass, reserved once.
std::vector<double>& saved_isig() {
  static std::vector<double> copy(static_cast<std::size_t>(MAX_SPOTS) + 1);
  return copy;
}

void run_error_model_steps(double exti_err) {
  // The multipliers come first so that they scale only the incoming esd, not the error terms added
  // after it.
  ADD_MULT_ISIG();
  ADD_ISIG_REL(G.opt.ALL_REL_ERR);
  ADD_ISIG_WAV();
  ADD_ISIG_EXTI(exti_err);
}

}  // namespace

void ADD_ISIG_INITIAL() {
  log_line("Modifying weights for preliminary refinements");
  for_each_spot([](int, int j) {
    const double size = std::fabs(G.IOBS[j]);
    const double offset = G.WAV[j] - 1.25;
    G.ISIG[j] += 0.01 * size + 0.5 * offset * offset * size;
  });
}

void ADD_MULT_ISIG() {
  const double all_mult = G.opt.ALL_SIG_MULT;
  const double weak_mult = G.opt.WEAK_SIG_MULT;
  if (all_mult == 1.0 && weak_mult == 1.0) return;
  // Zero means not yet determined; once found, the value is kept in the store and later calls
  // reuse it.
  if (G.WEAK_ESD == 0.0) G.WEAK_ESD = mean_weak_esd();
  if (G.WEAK_ESD == 0.0) {
    // Without spots between 1 and 3 esds the weak multiplier has no defined reference esd.
    log_line("WARNING: No reflections between 1 and 3 esds; weak-reflection esds left unchanged");
    for_each_spot([&](int, int j) { G.ISIG[j] *= all_mult; });
    log_all_multiplier(all_mult);
    return;
  }
  const double weak_esd = G.WEAK_ESD;
  for_each_spot([&](int, int j) { G.ISIG[j] = multiplied_esd(G.ISIG[j], all_mult, weak_mult, weak_esd); });
  if (weak_mult != 1.0) {
    log_line("Multiplying errors for weak reflections (esd ~<" + fmt_i(round_half_away(weak_esd), 4) + ") by" +
             fmt_f(weak_mult, 5, 2));
  }
  log_all_multiplier(all_mult);
}

void ADD_ISIG_REL(double rel_err) {
  log_line("Adding" + fmt_f(100.0 * rel_err, 5, 1) + "% relative error to all intensities");
  // The square keeps the sign of rel_err, so a negative value takes error away. For esd 20 and
  // intensity 1000, 0.03 gives sqrt(400 + 900), about 36, while -0.03 gives -500 under the root
  // and ends at the floor, sqrt(10).
  const double signed_square = std::copysign(rel_err * rel_err, rel_err);
  for_each_spot([&](int, int j) {
    const double isig = G.ISIG[j];
    const double iobs = G.IOBS[j];
    G.ISIG[j] = std::sqrt(std::max(kMinRelativeEsdSquared, isig * isig + signed_square * iobs * iobs));
  });
}

// Relative spread of scale times wavelength squared within 0.01 of wav. With a constant scale at
// wav 1.0 it is (1.0201 - 0.9801) / 0.9801, about 0.041.
double CALC_WAV_VARY(double wav) {
  double largest = -1e6;
  double smallest = 1e6;
  for (const double offset : kWavVaryOffsets) {
    const double x = wav + offset;
    const double g = CALC_WAV_SCALE(x) * x * x;
    largest = std::max(largest, g);
    smallest = std::min(smallest, g);
  }
  return (largest - smallest) / smallest;
}

void ADD_ISIG_WAV() {
  const double err1 = G.opt.WAV_ERR1;
  const double err2 = G.opt.WAV_ERR2;
  for_each_spot([&](int, int j) {
    const double t = std::tan(0.5 * G.TTH[j] * kRadPerDeg);
    const double d = CALC_WAV_VARY(G.WAV[j]) * G.IOBS[j];
    // TTH is the full scattering angle, so t is tan(theta) and the angle term grows towards low
    // angles; at TTH 90 it equals err2.
    const double angle_term = err2 / t;
    const double isig = G.ISIG[j];
    G.ISIG[j] = std::sqrt((err1 * err1 + angle_term * angle_term) * d * d + isig * isig);
  });
  log_line("Adding error due to uncertainty in wavelength and theta");
}

void ADD_ISIG_EXTI(double exti_err) {
  if (!G.opt.LEXTI_CORR) return;
  for_each_spot([&](int iseq, int j) {
    const double x = CALC_EXTI_FACTOR(G.COUNTS_SEQ[iseq], G.WAV[j], G.TTH[j]);
    // The error is a share of the change the correction makes: x = 3 gives a factor of 0.5, so
    // exti_err 0.1 adds 5% of the intensity. Where extinction does not apply x is 0 and nothing is
    // added.
    const double d = std::fabs(1.0 - 1.0 / std::sqrt(std::max(1e-4, 1.0 + x))) * exti_err * G.IOBS[j];
    const double isig = G.ISIG[j];
    G.ISIG[j] = std::sqrt(isig * isig + d * d);
  });
  log_line("Adding " + fmt_i(round_half_away(100.0 * exti_err), 3) + "% error to the extinction correction factor");
}

void ADD_ISIG_FINAL() {
  run_error_model_steps(kRefinementExtinctionError);
  for_each_spot([](int, int j) { G.ISIG[j] = std::max(kMinFinalEsd, G.ISIG[j]); });
}

void ADD_ISIG_CORRECT() {
  std::vector<double>& saved = saved_isig();
  for_each_spot([&](int, int j) { saved[j] = G.ISIG[j]; });
  run_error_model_steps(G.opt.EXTI_ERR);
  for_each_spot([&](int, int j) {
    // The saved sign decides, because the square roots have made every esd positive by now.
    G.ISIG[j] = saved[j] < 0.0 ? -std::fabs(G.ISIG[j]) : std::max(kMinFinalEsd, G.ISIG[j]);
  });
}

}  // namespace velno
