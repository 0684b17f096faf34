/*
 * Adjusts the esds of the spots in the shared store G by a multiplier, a relative error,
 * wavelength and angle errors and an extinction error. The adjusting steps rewrite G.ISIG in
 * place, so their order matters and repeating one applies it again. ADD_ISIG_FINAL and
 * ADD_ISIG_CORRECT run the same chain with different extinction errors, and the latter also keeps
 * the minus sign that marks an excluded spot. The maximum-likelihood part writes a similar model
 * as a variance linear in four parameters plus a fixed extinction term, refines those parameters
 * against ICALC - IOBS, logs merge statistics for each variant and then puts G.ISIG back.
 */
#include "src/correct/isig_adjust.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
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

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kMinRelativeEsdSquared = 10.0;  // every esd leaves the relative step >= sqrt(10)
constexpr double kMinFinalEsd = 1.0;
constexpr double kRefinementExtinctionError = 0.1;
constexpr double kWavVaryOffsets[] = {-0.01, -0.005, 0.0, 0.005, 0.01};

// Calls f(iseq, spot) for every spot of every sequence.
template <class F>
void for_each_spot(F&& f) {
  // Sequences and spots count from 1 and SEQ_LAST is inclusive; a sequence whose last index lies
  // below its first is passed over.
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
    // An excluded spot cannot enter the mean: with a negative isig, 3 * isig lies below isig and
    // no iobs fits between them.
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
  // Both branches give all_mult * weak_mult * weak_esd at size == weak_esd, so the esd has no jump
  // there. Above it the weak multiplier fades out: with weak_esd 10, weak_mult 2 and all_mult 1,
  // an esd of 5 becomes 10, 10 becomes 20, and 100 becomes sqrt(10000 + 300) = 101.5.
  const double result = size >= weak_esd
                            ? all_mult * std::sqrt(size * size - (1.0 - weak_mult * weak_mult) * weak_esd * weak_esd)
                            : all_mult * weak_mult * size;
  return std::copysign(result, isig);
}

// The two wavelength-error variances of a spot per unit squared error: (v I)^2 for the error
// in the wavelength and (v I / tan(theta))^2 for the error in the angle, v = CALC_WAV_VARY.
struct WavelengthVariances {
  double wavelength = 0.0, angle = 0.0;
};

WavelengthVariances wavelength_variances(int spot) {
  // TTH is the full scattering angle in degrees, hence the half and the conversion. It must not be
  // 0, because the angle term divides by tan(theta) squared.
  const double t = std::tan(0.5 * G.TTH[spot] * kRadPerDeg);
  const double d = CALC_WAV_VARY(G.WAV[spot]) * G.IOBS[spot];
  return {d * d, d * d / (t * t)};
}

void log_all_multiplier(double all_mult) {
  if (all_mult != 1.0) log_line("Multiplying errors for all reflections by" + fmt_f(all_mult, 5, 2));
}

// ISIG work copy of the correction pass, one slot per spot of the store.
std::vector<double>& saved_isig() {
  // The buffer is static and only grows, so its contents last until the next correction pass
  // overwrites them; two passes must not overlap.
  static std::vector<double> copy;
  if (copy.size() < G.ISIG.size()) copy.resize(G.ISIG.size());
  return copy;
}

// The multiplier goes first so that it scales only the incoming esd; the three later terms are
// added in quadrature and must not be multiplied themselves. From the relative step on the esds
// are positive square roots, so a caller that needs the sign of an excluded spot has to save it
// beforehand.
void run_error_model_steps(double exti_err) {
  ADD_MULT_ISIG();
  ADD_ISIG_REL(G.opt.ALL_REL_ERR);
  ADD_ISIG_WAV();
  ADD_ISIG_EXTI(exti_err);
}

// ---- The error-parameter analysis.

constexpr int kMleLda = 5;
// The number of passes is fixed; there is no convergence test.
constexpr int kMlePasses = 10;
constexpr double kMleStep = 1e-6;
constexpr double kRelScale = 1e-5;   // P2 = 1e5 x squared relative error
constexpr double kWavScale = 0.01;   // P3, P4 = 100 x squared wavelength errors
constexpr double kExtiScale = 0.1;   // P5 = 10 x extinction error
constexpr double kMinMleVariance = 1.0;
// A normal matrix whose scaled form has a reciprocal condition number below this is singular.
constexpr double kMinReciprocalCondition = 1e-12;

// The parts of a spot's model variance that the parameters multiply:
// V = P1*esd2 + P2*rel2 + P3*wav1 + P4*wav2 + P5^2*exti, floored at 1.
struct VarianceTerms {
  double esd2 = 0.0, rel2 = 0.0, wav1 = 0.0, wav2 = 0.0, exti = 0.0;
  bool excluded = false;
};

// Collects what does not depend on the parameters, so that a refinement can evaluate the variance
// many times without going back to the store. Slot 0 is unused to keep the spot numbers as
// indices. The esd term comes from ISIG_INIT, while ISIG supplies only the sign that marks
// exclusion. A slot that no sequence reaches keeps zero terms, which gives the floor variance and
// zero derivatives.
std::vector<VarianceTerms> variance_terms(int nobs) {
  std::vector<VarianceTerms> terms(static_cast<std::size_t>(std::max(nobs, 0)) + 1);
  for_each_spot([&](int iseq, int j) {
    if (j > nobs) return;
    const double iobs = G.IOBS[j];
    const WavelengthVariances wav = wavelength_variances(j);
    VarianceTerms& v = terms[j];
    v.esd2 = G.ISIG_INIT[j] * G.ISIG_INIT[j];
    v.rel2 = kRelScale * iobs * iobs;
    v.wav1 = kWavScale * wav.wavelength;
    v.wav2 = kWavScale * wav.angle;
    if (G.opt.LEXTI_CORR) {
      const double x = CALC_EXTI_FACTOR(G.COUNTS_SEQ[iseq], G.WAV[j], G.TTH[j]);
      const double d = extinction_error_share(x) * kExtiScale * iobs;
      v.exti = d * d;
    }
    v.excluded = G.ISIG[j] < 0.0;
  });
  return terms;
}

void evaluate_variances(std::vector<double>& V, const std::vector<VarianceTerms>& terms, const MleParams& P) {
  if (V.size() < terms.size()) V.resize(terms.size());
  for (std::size_t j = 1; j < terms.size(); ++j) {
    const VarianceTerms& t = terms[j];
    const double v = P[1] * t.esd2 + P[2] * t.rel2 + P[3] * t.wav1 + P[4] * t.wav2 + P[5] * P[5] * t.exti;
    // The -1 marks an excluded spot for the callers, which test or copy the sign. The floor keeps
    // the weight 1/V^2 finite even when a fitted parameter turns negative.
    V[j] = t.excluded ? -1.0 : std::max(kMinMleVariance, v);
  }
}

// True when the n x n normal matrix (leading dimension lda) cannot be solved: a zero or
// non-finite diagonal, or a scaled form (unit diagonal) that is not positive definite or is
// too badly conditioned.
bool normal_matrix_singular(const std::array<double, kMleLda * kMleLda>& a, int n) {
  std::array<double, kMleLda> scale{};
  for (int k = 0; k < n; ++k) {
    const double diagonal = a[static_cast<std::size_t>(k * kMleLda + k)];
    // Written as a negated comparison so that a NaN is caught too. A zero diagonal arises when a
    // parameter changes no spot's variance, for example when its terms are all zero.
    if (!(diagonal > 0.0) || !std::isfinite(diagonal)) return true;
    scale[static_cast<std::size_t>(k)] = 1.0 / std::sqrt(diagonal);
  }
  std::array<double, kMleLda * kMleLda> c{};
  double norm = 0.0;
  for (int col = 0; col < n; ++col) {
    double column_sum = 0.0;
    for (int row = 0; row < n; ++row) {
      const auto at = static_cast<std::size_t>(col * kMleLda + row);
      // Scaling to a unit diagonal removes the differing sizes of the parameters, so the condition
      // number reflects only their correlation. Diagonals 4 and 9 with an off-diagonal 3 give 3 /
      // (2 * 3) = 0.5.
      c[at] = a[at] * scale[static_cast<std::size_t>(row)] * scale[static_cast<std::size_t>(col)];
      column_sum += std::fabs(c[at]);
    }
    // dpocon_ needs the 1-norm of the matrix before factorisation, so it is gathered here; dpotrf_
    // then overwrites c with the factor.
    norm = std::max(norm, column_sum);
  }
  const int lda = kMleLda;
  int info = 0;
  dpotrf_("U", &n, c.data(), &lda, &info);
  if (info != 0) return true;
  double rcond = 0.0;
  std::array<double, 3 * kMleLda> work{};
  std::array<int, kMleLda> iwork{};
  dpocon_("U", &n, c.data(), &lda, &norm, &rcond, work.data(), iwork.data(), &info);
  // The negated comparison also reports a NaN condition number as singular.
  return info != 0 || !(rcond >= kMinReciprocalCondition);
}

// One scoring step: fills the normal matrix and right-hand side for the selected parameters.
void accumulate_normal_equations(const std::vector<VarianceTerms>& terms, const MleParams& P,
                                 const std::vector<int>& selected, std::array<double, kMleLda * kMleLda>& a,
                                 std::array<double, kMleLda>& b, std::vector<double>& V,
                                 std::vector<std::vector<double>>& derivs) {
  evaluate_variances(V, terms, P);
  for (std::size_t k = 0; k < selected.size(); ++k) {
    MleParams raised = P;
    raised[static_cast<std::size_t>(selected[k])] += kMleStep;
    evaluate_variances(derivs[k], terms, raised);
    // V is linear in P1 to P4, so the forward difference is exact up to rounding, except across
    // the floor. A spot that stays on the floor gets derivative 0 and does not influence the step.
    for (std::size_t j = 1; j < terms.size(); ++j) derivs[k][j] = (derivs[k][j] - V[j]) / kMleStep;
  }
  a.fill(0.0);
  b.fill(0.0);
  const std::size_t n = selected.size();
  for (std::size_t j = 1; j < terms.size(); ++j) {
    // Skips the excluded spots, whose variance is -1.
    if (!(V[j] > 0.0)) continue;
    const double residual = G.ICALC[j] - G.IOBS[j];
    // The fit drives the model variance towards the squared residual. With one spot, V = 4, a
    // residual of 3 and a derivative of 1, excess is 5 and w is 1/16, so b = 5/16, a = 1/16 and
    // the undamped step is 5, which takes V to 9.
    const double excess = residual * residual - V[j];
    const double w = 1.0 / (V[j] * V[j]);
    for (std::size_t k = 0; k < n; ++k) {
      b[k] += derivs[k][j] * excess * w;
      for (std::size_t l = 0; l < n; ++l) a[l * kMleLda + k] += derivs[k][j] * derivs[l][j] * w;
    }
  }
}

std::string percent_field(double value) { return fmt_f(value, 5, 1); }

std::string error_mult_text(const MleParams& P) {
  // The sign of P2 is carried over to the printed percentage, so a negative fitted value shows as
  // a negative relative error. P2 = 40 gives 100 * sqrt(0.0004) = 2.0%.
  const double rel = std::copysign(100.0 * std::sqrt(std::fabs(P[2]) * kRelScale), P[2]);
  return "  Error mult =" + fmt_f(std::sqrt(std::fabs(P[1])), 5, 2) + "  Rel error =" + percent_field(rel) + "%";
}

std::string wav_errors_text(const MleParams& P) {
  // A negative parameter has no real square root and is printed as 0.0%. P3 = 0.04 gives 100 *
  // sqrt(0.0004) = 2.0%.
  const double w1 = 100.0 * std::sqrt(std::max(0.0, kWavScale * P[3]));
  const double w2 = 100.0 * std::sqrt(std::max(0.0, kWavScale * P[4]));
  return "Wav error 1 & 2 =" + percent_field(w1) + "%" + percent_field(w2) + "%";
}

std::string parameter_line(const MleParams& P) { return error_mult_text(P) + "  " + wav_errors_text(P); }

// Inverse of the scaling in the variance terms: the scale factors cancel in the product, so these
// values reproduce the option errors. Element 0 is padding that lets the indices match P1 to P5.
MleParams option_params() {
  const Options& o = G.opt;
  return {0.0,
          o.ALL_SIG_MULT * o.ALL_SIG_MULT,
          o.ALL_REL_ERR * o.ALL_REL_ERR / kRelScale,
          o.WAV_ERR1 * o.WAV_ERR1 / kWavScale,
          o.WAV_ERR2 * o.WAV_ERR2 / kWavScale,
          o.EXTI_ERR / kExtiScale};
}

// Refines one variant from the option values and logs its result lines.
MleParams refine_variant(int ioption, int nobs) {
  // Each variant starts from the options and not from the previous result, so the three are
  // independent. After a singular matrix the lines logged below show the option values.
  MleParams P = option_params();
  std::string title;
  std::string result;
  switch (ioption) {
    case 1:
      MLE_REFINE_VARS(P, true, false, nobs);
      title = " Optimisation of parameters 1 & 2";
      result = error_mult_text(P);
      break;
    case 2:
      MLE_REFINE_VARS(P, false, true, nobs);
      title = " Optimisation of parameters 3 & 4";
      result = "  " + wav_errors_text(P);
      break;
    case 3:
      MLE_REFINE_VARS(P, true, true, nobs);
      title = " Optimisation of all 4 parameters";
      result = parameter_line(P);
      break;
    default: stop_run("BUG(mle_vars_analysis): Invalid IOPTION");
  }
  log_line("");
  log_line(title);
  log_line(result);
  return P;
}

}  // namespace

double extinction_error_share(double x) { return std::fabs(1.0 - reported_extinction_correction(x)); }

void ADD_ISIG_INITIAL() {
  log_line("Modifying weights for preliminary refinements");
  for_each_spot([](int, int j) {
    const double size = std::fabs(G.IOBS[j]);
    const double offset = G.WAV[j] - 1.25;
    // The additions are linear, not in quadrature, and grow with the distance from wavelength
    // 1.25. An intensity of 1000 at wavelength 1.75 adds 10 + 0.5 * 0.25 * 1000 = 135.
    G.ISIG[j] += 0.01 * size + 0.5 * offset * offset * size;
  });
}

void ADD_MULT_ISIG() {
  const double all_mult = G.opt.ALL_SIG_MULT;
  const double weak_mult = G.opt.WEAK_SIG_MULT;
  if (all_mult == 1.0 && weak_mult == 1.0) return;
  // The reference esd is kept in the store and computed only while it is 0, so a later call reuses
  // it and does not average esds that were already adjusted. It has to be taken before the loop
  // below changes ISIG.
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
  // The square loses the sign of rel_err, so it is put back: a negative error subtracts variance.
  // With isig 5 and iobs 1000, an error of 0.02 gives sqrt(25 + 400) = 20.6, whereas -0.02 gives
  // 25 - 400 and falls to the floor, sqrt(10) = 3.16.
  const double signed_square = std::copysign(rel_err * rel_err, rel_err);
  for_each_spot([&](int, int j) {
    const double isig = G.ISIG[j];
    const double iobs = G.IOBS[j];
    G.ISIG[j] = std::sqrt(std::max(kMinRelativeEsdSquared, isig * isig + signed_square * iobs * iobs));
  });
}

// Relative spread of the wavelength scale times wav squared within 0.01 of the wavelength, which
// measures how strongly a small wavelength error alters the intensity. The inner samples can catch
// an extremum between the ends. For a constant scale at wav = 1 it is (1.0201 - 0.9801) / 0.9801 =
// 0.041. The smallest sample must be positive, since it is the divisor.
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
    const WavelengthVariances wav = wavelength_variances(j);
    const double isig = G.ISIG[j];
    // Independent errors add as variances. WAV_ERR1 and WAV_ERR2 enter squared, so their signs
    // have no effect.
    G.ISIG[j] = std::sqrt(err1 * err1 * wav.wavelength + err2 * err2 * wav.angle + isig * isig);
  });
  log_line("Adding error due to uncertainty in wavelength and theta");
}

void ADD_ISIG_EXTI(double exti_err) {
  if (!G.opt.LEXTI_CORR) return;
  for_each_spot([&](int iseq, int j) {
    const double x = CALC_EXTI_FACTOR(G.COUNTS_SEQ[iseq], G.WAV[j], G.TTH[j]);
    // The error is relative to the counts that extinction removes, so a spot without extinction
    // gains nothing. A share of 0.2, an error of 0.1 and iobs 1000 give d = 20, which raises an
    // esd of 15 to sqrt(225 + 400) = 25.
    const double d = extinction_error_share(x) * exti_err * G.IOBS[j];
    const double isig = G.ISIG[j];
    G.ISIG[j] = std::sqrt(isig * isig + d * d);
  });
  log_line("Adding " + fmt_i(round_half_away(100.0 * exti_err), 3) + "% error to the extinction correction factor");
}

void ADD_ISIG_FINAL() {
  // Uses the fixed extinction error of 0.1, whereas the correction pass takes EXTI_ERR from the
  // options.
  run_error_model_steps(kRefinementExtinctionError);
  for_each_spot([](int, int j) { G.ISIG[j] = std::max(kMinFinalEsd, G.ISIG[j]); });
}

void ADD_ISIG_CORRECT() {
  std::vector<double>& saved = saved_isig();
  // The copy must be taken before the steps run, because they leave positive esds and the
  // exclusion marks would be lost.
  for_each_spot([&](int, int j) { saved[j] = G.ISIG[j]; });
  run_error_model_steps(G.opt.EXTI_ERR);
  for_each_spot([&](int, int j) {
    G.ISIG[j] = saved[j] < 0.0 ? -std::fabs(G.ISIG[j]) : std::max(kMinFinalEsd, G.ISIG[j]);
  });
}

// Rebuilds the terms from the store on each call, so the result follows the current exclusion
// signs in ISIG.
void MLE_VAR_CALC(std::vector<double>& V, const MleParams& P, int NOBS) {
  evaluate_variances(V, variance_terms(NOBS), P);
}

bool MLE_REFINE_VARS(MleParams& P, bool fit12, bool fit34, int NOBS) {
  std::vector<int> selected;
  if (fit12) selected.insert(selected.end(), {1, 2});
  if (fit34) selected.insert(selected.end(), {3, 4});
  const int n = static_cast<int>(selected.size());
  const std::vector<VarianceTerms> terms = variance_terms(NOBS);
  std::vector<double> V(terms.size());
  std::vector<std::vector<double>> derivs(selected.size(), std::vector<double>(terms.size()));
  std::array<double, kMleLda * kMleLda> a{};
  std::array<double, kMleLda> b{};
  std::array<double, kMleLda> delta{};
  const MleParams start = P;
  for (int it = 1; it <= kMlePasses; ++it) {
    accumulate_normal_equations(terms, P, selected, a, b, V, derivs);
    if (normal_matrix_singular(a, n)) {
      log_line("WARNING: Singular normal matrix in the MLE analysis; parameters of this variant left unchanged");
      // Drops the steps of earlier passes as well, so the caller never receives a half-refined
      // vector.
      P = start;
      return false;
    }
    MAT_SOLVE_EIGEN(delta, a, b, n, kMleLda);
    // Integer division: the divisors run 1, 2, 2, 3, 3, 4, 4, 5, 5, 6 over the ten passes, so
    // later steps are shortened more and oscillation is damped.
    const double damping = it / 2 + 1;
    for (int k = 0; k < n; ++k) P[static_cast<std::size_t>(selected[k])] += delta[static_cast<std::size_t>(k)] / damping;
  }
  P[3] = std::fabs(P[3]);
  return true;
}

void MLE_VARS_ANALYSIS(int NOBS) {
  if (G.opt.IVERBOSE == 0) return;
  log_line("");
  log_line("====== MLE analysis of error parameters =======");
  // Covers slots 0 to NOBS, so ISIG must hold at least NOBS + 1 values. The copy is what makes the
  // analysis a pure report on the esds, since the loop overwrites them for each variant.
  const std::vector<double> saved(G.ISIG.begin(), G.ISIG.begin() + NOBS + 1);
  log_line("");
  log_line(" Unoptimised parameters");
  log_line(parameter_line(option_params()));
  LOG_LSQ_MERGE();
  std::vector<double> V;
  for (int ioption = 1; ioption <= 3; ++ioption) {
    const MleParams P = refine_variant(ioption, NOBS);
    MLE_VAR_CALC(V, P, NOBS);
    // The sign of V carries over, so an excluded spot becomes -1 and is still recognised as
    // excluded by the next variant. The overwritten magnitudes do not feed into that fit, whose
    // esd term comes from ISIG_INIT.
    for (int j = 1; j <= NOBS; ++j) G.ISIG[j] = std::copysign(std::sqrt(std::fabs(V[j])), V[j]);
    LOG_LSQ_MERGE();
  }
  std::copy(saved.begin(), saved.end(), G.ISIG.begin());
  log_line("");
  log_line("NB: Data was processed using the unoptimised parameters");
}

}  // namespace velno
