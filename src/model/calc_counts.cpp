#include "src/model/calc_counts.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <span>

#include "src/core/misc.hpp"
#include "src/core/report.hpp"
#include "src/core/text_io.hpp"
#include "src/model/wav_non_param.hpp"

namespace velno {

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
// Step limit of a merge.  With extinction, far from the previous parameters a sequence can need
// more than ten steps; one whose least-squares intensity does not exist at the parameters (the
// calculated counts cannot reach its observations) uses them all and is counted as not converged.
constexpr int kMaxMergeSteps = 30;
// Relative size of a merge step at the rounding level of the intensity.
constexpr double kMergeRoundingLevel = 1e-12;

// Cosine of an angle in degrees, exactly 0 at odd multiples of 90 degrees so that the absorption
// factor is exactly 1 at 2theta = 90 whatever uR.
double cos_deg(double angle) {
  if (std::fabs(std::remainder(angle, 180.0)) == 90.0) return 0.0;
  return std::cos(angle * kRadPerDeg);
}

double sin_deg(double angle) { return std::sin(angle * kRadPerDeg); }

// Values 1..n of a 1-based array.
std::span<const double> values_from_one(const std::vector<double>& v, int n) {
  return {v.data() + 1, static_cast<std::size_t>(std::max(n, 0))};
}

// The factor that multiplies the refinable spline in the wavelength factor of the model in use.
double wav_spline_multiplier(double wav) {
  switch (G.opt.IWAV_OPT) {
    case 1: return 1.0;
    case 2: return CALC_WAV_NONPARAM(wav);
    default: stop_run(" BUG(calc_wav_scale): Invalid IWAV_OPT");
  }
}

// The refinable spline at wav times its multiplier there.
double wav_refinable_factor_with(double wav, double multiplier) { return CALC_WAV_SPLINE(wav) * multiplier; }

// The part of the wavelength factor that the refinement changes: W(wav) / R(wav).
double wav_refinable_factor(double wav) {
  if (!G.opt.LWAV_CORR) return 1.0;
  return wav_refinable_factor_with(wav, wav_spline_multiplier(wav));
}

double wav_factor(double refinable, double rough) { return refinable * rough; }

// Linear attenuation of the detector layer at a wavelength.
double detector_attenuation(double wav) { return 8.04e-5 * CALC_GD_CROSS(wav) * G.opt.EFF_THICK; }

// Path length through the detector layer relative to the path at the detector centre.
double detector_path(double y) {
  const double offset = (y - 0.5 * G.NUMY) / G.opt.EFF_WIDTH;
  return std::sqrt(1.0 + offset * offset);
}

double absorbed_fraction(double mu, double path) { return -std::expm1(-mu * path); }

bool fixed_efficiency_off() { return G.opt.EFF_THICK == 0.0; }

// Detector coordinate stretched to -1..+1 over the image size, slope 1.5 at the centre.
double stretched_detector_coordinate(double position, int size) {
  const double u = position / (0.5 * size) - 1.0;
  return 3.0 * u / (std::fabs(u) + 2.0);
}

double stretched_detector_y(double y) { return stretched_detector_coordinate(y, G.NUMY); }
double stretched_detector_x(double x) { return stretched_detector_coordinate(x, G.NUMX); }

bool efficiency_along_x_refined() { return G.opt.LEFF_CORR && G.opt.IEFF_X_OPT > 0; }

// 1 + sum coef[i] P_i(t) over i = 1..order, P_i the Legendre polynomials: no constant term, since
// the overall level belongs to the file scales.
double efficiency_polynomial(double t, const double* coef, int order) {
  double sum = 1.0;
  for (int i = 1; i <= order; ++i) sum += coef[i] * POLY_ORTHO(t, i);
  return sum;
}

double abs_factor_at(double wav, double cos_tth) {
  if (!G.opt.LABS_CORR) return 1.0;
  const double u = absorption_mu_r(wav);
  return 1.0 - (0.205 - 0.059 * u - 0.006 * u * u) * u * u * cos_tth;
}

// d(abs_factor_at) / duR.
double abs_factor_slope(double wav, double cos_tth) {
  if (!G.opt.LABS_CORR) return 0.0;
  const double u = absorption_mu_r(wav);
  return -(0.41 - 0.177 * u - 0.024 * u * u) * u * cos_tth;
}

bool extinction_applies(double intensity) {
  return G.opt.LEXTI_CORR && G.EXTI_PARAM != 0.0 && intensity > 0.0;
}

// The extinction quantity of every model has the form Q = alpha x + a x^2 / (1 + b x).
struct ExtinctionCoefficients {
  double alpha = 0.0, a = 0.0, b = 0.0;
};

ExtinctionCoefficients extinction_coefficients(double wav, double cos_tth, double sin_tth) {
  const double c = cos_tth;
  switch (G.opt.IEXTI_OPT) {
    case 1: return {2.0 * wav / sin_tth};
    case 2: return {2.0 / sin_tth};
    case 3: return {2.0};
    case 4: return {2.12, 0.58 + 0.48 * c + 0.24 * c * c, 0.02 - 0.025 * c};
    case 5: return {2.0, 0.025 + 0.285 * c, c >= 0.0 ? 0.15 - 0.2 * (0.75 - c) * (0.75 - c) : -0.45 * c};
    case 6: return {2.0, 0.20 + 0.45 * c, 0.22 - 0.12 * (0.5 - c) * (0.5 - c)};
    default: stop_run("BUG(calc_exti_factor): Invalid IMODEL");
  }
}

// The extinction argument x = 1e-6 EXTI_PARAM I wav^2.
double extinction_argument(double intensity, double wav) { return 1e-6 * G.EXTI_PARAM * intensity * wav * wav; }

double quantity_of(const ExtinctionCoefficients& k, double x) { return k.alpha * x + k.a * x * x / (1.0 + k.b * x); }

double slope_of(const ExtinctionCoefficients& k, double x) {
  const double denominator = 1.0 + k.b * x;
  return k.alpha + k.a * x * (2.0 + k.b * x) / (denominator * denominator);
}

// d2Q/dx2.
double curvature_of(const ExtinctionCoefficients& k, double x) {
  const double denominator = 1.0 + k.b * x;
  return 2.0 * k.a / (denominator * denominator * denominator);
}

// x dQ/dx - Q: the part of Q that does not grow in proportion to I (0 for the Zachariasen forms).
double nonproportional_part(const ExtinctionCoefficients& k, double x) {
  const double denominator = 1.0 + k.b * x;
  return k.a * x * x / (denominator * denominator);
}

// The extinction quantity Q of the selected model, for an intensity where extinction applies.
double extinction_quantity(double intensity, double wav, double cos_tth, double sin_tth) {
  return quantity_of(extinction_coefficients(wav, cos_tth, sin_tth), extinction_argument(intensity, wav));
}

// Extinction at argument x: Q, P = max(0.5, 1 + Q), sqrt(P), and the numerator N of the slope of
// the counts by the intensity, dICALC/dI = f N / P^(3/2).  With ICALC = I f / sqrt(P) and x
// proportional to I this is N = 1 + Q/2 - (x dQ/dx - Q)/2; where P is held, N = P.
struct ExtinctionTerms {
  double q = 0.0, p = 1.0, root = 1.0, numerator = 1.0;
  bool held = false;
};

// The model holds P = 1 + Q at this floor, where the extinction forms leave their range.
constexpr double kExtinctionFloor = 0.5;

ExtinctionTerms extinction_terms(const ExtinctionCoefficients& k, double x) {
  const double q = quantity_of(k, x);
  if (1.0 + q < kExtinctionFloor) return {q, kExtinctionFloor, std::sqrt(kExtinctionFloor), kExtinctionFloor, true};
  const double p = 1.0 + q;
  return {q, p, std::sqrt(p), 1.0 + 0.5 * q - 0.5 * nonproportional_part(k, x), false};
}

// dd/dx of d = N / P^(3/2), the slope by the intensity of the counts over f (0 where P is held).
// With Q' and Q'' the slopes of Q in x and E = x Q' - Q,
// dd/dx = (-Q' (1 + Q/4) + 3 E Q' / 4 - x Q'' P / 2) / P^(5/2).
double slope_factor_slope(const ExtinctionCoefficients& k, double x, const ExtinctionTerms& t) {
  if (t.held) return 0.0;
  const double p = t.p;
  const double q_slope = slope_of(k, x);
  const double beyond_proportional = 0.75 * nonproportional_part(k, x) * q_slope - 0.5 * x * curvature_of(k, x) * p;
  return -q_slope * (1.0 + 0.25 * t.q) / (p * p * t.root) + beyond_proportional / (p * p * t.root);
}

double spot_factor_without_extinction(int spot) { return spot_factor_product(spot_factors(spot)); }

// Calculated counts and their derivative by the intensity for a spot factor without extinction, the
// spot recorded at wavelength wav.
void counts_with_extinction(double factor, double intensity, double wav, int spot, double& icalc, double& dcalc) {
  ExtinctionTerms t;
  if (extinction_applies(intensity)) {
    t = extinction_terms(extinction_coefficients(wav, G.SPOT_COS_TTH[spot], G.SPOT_SIN_TTH[spot]),
                         extinction_argument(intensity, wav));
  }
  const double g = factor / t.root;
  icalc = intensity * g;
  dcalc = g * t.numerator / t.p;
}

// Spot factors without extinction of the current evaluation, one per spot of the store.
double* factor_scratch() {
  static std::vector<double> factors;
  if (factors.size() < G.HKL.size()) factors.resize(G.HKL.size());
  return factors.data();
}

// Counts of the held other orders of the current evaluation, one per spot of the store (0 for a
// spot without), filled for the sequences that have one.
double* held_counts_scratch() {
  static std::vector<double> counts;
  if (counts.size() < G.HKL.size()) counts.resize(G.HKL.size());
  return counts.data();
}

// Whether a merge step is small enough to end the merge: 0.1 without extinction, where the first
// step is already exact; with extinction 1e-8, or the rounding level of large intensities, below
// which the steps only repeat rounding errors.
bool merge_step_converged(double delta, double intensity) {
  if (!G.opt.LEXTI_CORR) return std::fabs(delta) < 0.1;
  return std::fabs(delta) < std::max(1e-8, kMergeRoundingLevel * std::fabs(intensity));
}

struct MergeResult {
  double intensity = 0.0;
  bool converged = false;
  int nonpositive_factors = 0;
};

// The spot factors without extinction of the included spots first..last, factor[j - first];
// returns how many of them are not positive (or not a number).
int fill_spot_factors(int first, int last, double* factor) {
  int nonpositive = 0;
  for (int j = first; j <= last; ++j) {
    if (G.ISIG[j] < 0.0) continue;
    factor[j - first] = spot_factor_without_extinction(j);
    if (!(factor[j - first] > 0.0)) ++nonpositive;
  }
  return nonpositive;
}

// Weighted Gauss-Newton fit of the common intensity of spots first..last with the slopes of their
// calculated counts by the intensity, from the spot factors without extinction of the included
// spots, factor[j - first]; held[j - first], when given, are the counts of the spots' held other
// orders, which do not change with the intensity.
MergeResult merge_with_factors(double intensity, int first, int last, const double* factor,
                               const double* held = nullptr) {
  const bool lexti = G.opt.LEXTI_CORR;
  const double* isig = G.ISIG.data();
  const double* iobs = G.IOBS.data();
  double* icalc = G.ICALC.data();
  double* dcalc = G.DCALC.data();

  double delta = 0.0;
  bool converged = false;
  for (int step = 1; step <= kMaxMergeSteps && !converged; ++step) {
    double gradient = 0.0;
    double curvature = 0.0;
    for (int j = first; j <= last; ++j) {
      if (isig[j] < 0.0) continue;
      const double f = factor[j - first];
      if (lexti) {
        counts_with_extinction(f, intensity, G.WAV[j], j, icalc[j], dcalc[j]);
      } else {
        icalc[j] = intensity * f;
        dcalc[j] = f;
      }
      const double weight = 1.0 / (isig[j] * isig[j]);
      const double own_observed = held ? iobs[j] - held[j - first] : iobs[j];
      gradient += (own_observed - icalc[j]) * dcalc[j] * weight;
      curvature += dcalc[j] * dcalc[j] * weight;
    }
    delta = gradient / std::max(1e-8, curvature);
    intensity += delta;
    converged = merge_step_converged(delta, intensity);
  }
  for (int j = first; j <= last; ++j) icalc[j] += dcalc[j] * delta;
  if (held) {
    for (int j = first; j <= last; ++j) {
      if (isig[j] >= 0.0) icalc[j] += held[j - first];
    }
  }
  return {intensity, converged, 0};
}

// The counts of the held other orders of spots first..last, held[j - first]; false when none of
// them has one.
bool fill_held_counts(int first, int last, double* held) {
  const std::span<const HeldOtherOrder> orders = held_other_orders(first, last);
  if (orders.empty()) return false;
  std::fill(held, held + (last - first + 1), 0.0);
  for (const HeldOtherOrder& order : orders) held[order.spot - first] = held_other_order_counts(order);
  return true;
}

// The merge of spots first..last; factor[j - first] and held[j - first] receive the spot factors
// and the counts of held other orders it uses.
MergeResult merge_spots(double intensity, int first, int last, double* factor, double* held) {
  const int nonpositive = fill_spot_factors(first, last, factor);
  MergeResult merged =
      merge_with_factors(intensity, first, last, factor, fill_held_counts(first, last, held) ? held : nullptr);
  merged.nonpositive_factors = nonpositive;
  return merged;
}

}  // namespace

double CALC_FILE_SCALE(int ifile) { return G.opt.LFILE_CORR ? G.FILE_SCALE[ifile] : 1.0; }

namespace {

// The twin factor of a spot as base + per_ratio TWIN_RATIO: twin 2 alone, both twins overlapped,
// or twin 1 (and every spot of data not twinned).
struct TwinShare {
  double base = 1.0, per_ratio = 0.0;
};

TwinShare twin_share(int itwin, int data_mode) {
  if (data_mode != DATA_MODE_TWINNED) return {};
  if (itwin == 2) return {0.0, 1.0};
  if (itwin == 12) return {1.0, 1.0};
  return {};
}

}  // namespace

double CALC_TWINS_FACTOR(int itwin, int data_mode) {
  const TwinShare share = twin_share(itwin, data_mode);
  return share.base + share.per_ratio * G.TWIN_RATIO;
}

double CALC_WAV_ROUGH(double wav) {
  // A run without a calibration file has a flat nominal spectrum until it is derived from the data.
  if (G.NWAV_CALIB == 0) return 1.0;
  const double value =
      CALC_LIN_SPLINE(wav - G.WAV_CALIB_START, G.WAV_CALIB_STEP, values_from_one(G.WAV_CALIB, G.NWAV_CALIB));
  return std::max(1e-6, value);
}

double CALC_WAV_SPLINE(double wav) {
  return CALC_QUAD_SPLINE(wav - G.WAV_SPLINE_START, G.WAV_SPLINE_STEP, values_from_one(G.WAV_SPLINE, G.opt.NWAV));
}

double CALC_WAV_SCALE(double wav) { return wav_factor(wav_refinable_factor(wav), CALC_WAV_ROUGH(wav)); }

double CALC_GD_CROSS(double wav) {
  const double xi = 4.4045 - 2.0 * std::log(wav);
  const double a = std::pow(11.3982 - 0.374484 * xi, -24.7016);
  const double b = std::pow(19.74 - 2.3712 * xi, -24.5142);
  return std::exp(std::pow(a + b, -0.0415175));
}

double CALC_IP_EFFIC(double wav, double y) { return absorbed_fraction(detector_attenuation(wav), detector_path(y)); }

double CALC_EFFIC_FIXED(double wav, double y) {
  // EFF_THICK = 0 switches the fixed term off for detectors other than the image plate it models
  // (a flat X-ray detector), leaving the refined polynomial to carry the variation along Y.
  if (fixed_efficiency_off()) return 1.0;
  const double mu = detector_attenuation(wav);
  return absorbed_fraction(mu, detector_path(y)) / absorbed_fraction(mu, 1.0);
}

double CALC_EFFIC_POLY(double y, const double* coef, int order) {
  return efficiency_polynomial(stretched_detector_y(y), coef, order);
}

double CALC_EFFIC_REFINE(double y) {
  if (!G.opt.LEFF_CORR || G.opt.IEFF_OPT <= 0) return 1.0;
  return CALC_EFFIC_POLY(y, G.EFF_COEF.data(), G.opt.IEFF_OPT);
}

double CALC_EFFIC_REFINE_X(double x) {
  if (!efficiency_along_x_refined()) return 1.0;
  return efficiency_polynomial(stretched_detector_x(x), G.EFF_COEF.data() + std::max(G.opt.IEFF_OPT, 0),
                               G.opt.IEFF_X_OPT);
}

double CALC_EFFIC_FACTOR(int spot) {
  const double y = G.XY[spot][1];
  return CALC_EFFIC_FIXED(G.WAV[spot], y) * CALC_EFFIC_REFINE(y) * CALC_EFFIC_REFINE_X(G.XY[spot][0]);
}

double absorption_mu_r(double wav) { return G.opt.UR0 + G.opt.UR_LIN * wav; }

double CALC_ABS_FACTOR(double wav, double tth) {
  if (!G.opt.LABS_CORR) return 1.0;
  return abs_factor_at(wav, cos_deg(tth));
}

double CALC_EXTI_FACTOR(double intensity, double wav, double tth) {
  if (!extinction_applies(intensity)) return 0.0;
  return extinction_quantity(intensity, wav, cos_deg(tth), sin_deg(tth));
}

double reported_extinction_correction(double q) { return 1.0 / std::sqrt(std::max(1e-4, 1.0 + q)); }

double model_extinction_correction(double q) { return 1.0 / std::sqrt(std::max(kExtinctionFloor, 1.0 + q)); }

Xy polarisation_beam_centre() {
  const Options& o = G.opt;
  if (o.POLAR_X0 == 0.0 && o.POLAR_Y0 == 0.0) return {0.5 * G.NUMX, 0.5 * G.NUMY};
  return {o.POLAR_X0, o.POLAR_Y0};
}

// A beam of intensity fraction p polarised along detector X and 1 - p along Y scatters into
// 2theta at azimuth phi (measured about the beam centre from +X) with the factor
//   P = p (1 - sin^2 2theta cos^2 phi) + (1 - p) (1 - sin^2 2theta sin^2 phi)
//     = (1 + cos^2 2theta) / 2 - (2p - 1) / 2 sin^2 2theta cos 2phi,
// the unpolarised (1 + cos^2 2theta) / 2 at p = 1/2.  The azimuth is that of the spot's pixel
// position on a flat detector facing the beam; a spot on the beam centre has no azimuth and takes
// the unpolarised value.
double CALC_POLAR_FACTOR(double tth, double x, double y) {
  if (!G.opt.LPOLAR_CORR) return 1.0;
  const Xy centre = polarisation_beam_centre();
  const double dx = x - centre[0], dy = y - centre[1];
  const double r2 = dx * dx + dy * dy;
  const double cos_2phi = r2 > 0.0 ? (dx * dx - dy * dy) / r2 : 0.0;
  const double c = cos_deg(tth), s = sin_deg(tth);
  return 0.5 * (1.0 + c * c) - 0.5 * (2.0 * G.opt.POLAR_FRAC - 1.0) * s * s * cos_2phi;
}

double CALC_LORENTZ(double wav, double tth) {
  const double s = sin_deg(0.5 * tth);
  const double wav2 = wav * wav;
  return wav2 * wav2 / (s * s);
}

namespace {

// The factors of a spot that no refinable parameter changes, at its wavelength, 2theta and
// detector position.
struct FixedSpotFactors {
  double lorentz = 0.0, effic = 0.0, rough = 0.0, cos_tth = 0.0, sin_tth = 0.0, polar = 0.0;
};

FixedSpotFactors computed_fixed_factors(double wav, double tth, const Xy& xy) {
  return {CALC_LORENTZ(wav, tth), CALC_EFFIC_FIXED(wav, xy[1]), CALC_WAV_ROUGH(wav),
          cos_deg(tth),           sin_deg(tth),                 CALC_POLAR_FACTOR(tth, xy[0], xy[1])};
}

FixedSpotFactors stored_fixed_factors(int spot) {
  return {G.SPOT_LORENTZ[spot], G.SPOT_EFFIC_FIXED[spot], G.SPOT_WAV_ROUGH[spot],
          G.SPOT_COS_TTH[spot], G.SPOT_SIN_TTH[spot],     G.SPOT_POLAR[spot]};
}

// The fixed factors of a spot's ray at another wavelength: those that depend on it computed, the
// others the spot's own.
FixedSpotFactors fixed_factors_at_wavelength(int spot, double wav) {
  FixedSpotFactors f = stored_fixed_factors(spot);
  f.lorentz = CALC_LORENTZ(wav, G.TTH[spot]);
  f.effic = CALC_EFFIC_FIXED(wav, G.XY[spot][1]);
  f.rough = CALC_WAV_ROUGH(wav);
  return f;
}

void store_fixed_factors(int spot, const FixedSpotFactors& f) {
  G.SPOT_LORENTZ[spot] = f.lorentz;
  G.SPOT_EFFIC_FIXED[spot] = f.effic;
  G.SPOT_WAV_ROUGH[spot] = f.rough;
  G.SPOT_COS_TTH[spot] = f.cos_tth;
  G.SPOT_SIN_TTH[spot] = f.sin_tth;
  G.SPOT_POLAR[spot] = f.polar;
}

SpotFactorComponent fixed_component(double value) { return {value, value}; }
SpotFactorComponent refined_component(double value) { return {value, 1.0}; }

void fill_spectrum(double wav, double rough, SpotFactors& f) {
  double refinable = 1.0;
  if (G.opt.LWAV_CORR) {
    f.spline_multiplier = wav_spline_multiplier(wav);
    refinable = wav_refinable_factor_with(wav, f.spline_multiplier);
  }
  f.component[kSpectrumCorrection] = {wav_factor(refinable, rough), rough};
}

void fill_efficiency(const Xy& xy, double fixed_effic, SpotFactors& f) {
  f.effic_along_y = CALC_EFFIC_REFINE(xy[1]);
  f.effic_along_x = CALC_EFFIC_REFINE_X(xy[0]);
  f.component[kEfficiencyCorrection] = {fixed_effic * f.effic_along_y * f.effic_along_x, fixed_effic};
}

// The record of spot `spot` at wavelength wav with the fixed factors `fixed` of that wavelength.
SpotFactors spot_factors_from(int spot, double wav, const FixedSpotFactors& fixed) {
  SpotFactors f;
  f.wav = wav;
  f.component[kLorentzCorrection] = fixed_component(fixed.lorentz);
  f.component[kPolarisationCorrection] = fixed_component(fixed.polar);
  f.component[kFileScaleCorrection] = refined_component(CALC_FILE_SCALE(G.IFILE[spot]));
  f.d_file_scale = G.opt.LFILE_CORR ? 1.0 : 0.0;
  f.component[kTwinCorrection] = refined_component(CALC_TWINS_FACTOR(G.ITWIN[spot], G.IDATA_MODE));
  f.d_twin_ratio = twin_share(G.ITWIN[spot], G.IDATA_MODE).per_ratio;
  fill_spectrum(wav, fixed.rough, f);
  fill_efficiency(G.XY[spot], fixed.effic, f);
  f.component[kAbsorptionCorrection] = refined_component(abs_factor_at(wav, fixed.cos_tth));
  f.d_absorption = abs_factor_slope(wav, fixed.cos_tth);
  return f;
}

}  // namespace

SpotFactors spot_factors(int spot) { return spot_factors_from(spot, G.WAV[spot], stored_fixed_factors(spot)); }

SpotFactors spot_factors_at_wavelength(int spot, double wav) {
  return spot_factors_from(spot, wav, fixed_factors_at_wavelength(spot, wav));
}

double spot_factor_product(const SpotFactors& f) {
  double product = f.component[0].value;
  for (int k = 1; k < kSpotCorrections; ++k) product *= f.component[k].value;
  return product;
}

double product_with_fixed_part(const SpotFactors& f, SpotCorrection moved) {
  const auto part = [&](int k) { return k == moved ? f.component[k].fixed : f.component[k].value; };
  double product = part(0);
  for (int k = 1; k < kSpotCorrections; ++k) product *= part(k);
  return product;
}

void PREPARE_FIXED_SPOT_FACTOR(int spot) {
  store_fixed_factors(spot, computed_fixed_factors(G.WAV[spot], G.TTH[spot], G.XY[spot]));
}

void PREPARE_FIXED_SPOT_FACTORS(int ndata) {
  // Each spot's factors depend on its own inputs alone, so the spots are filled on parallel threads.
  constexpr int kSpotsPerChunk = 4096;
  for_each_index_in_parallel(1, ndata, kSpotsPerChunk, [](int j) { PREPARE_FIXED_SPOT_FACTOR(j); });
}

void DERIV_COUNTS_SEQ(double& icalc, double& dcalc, double intensity, int spot) {
  counts_with_extinction(spot_factor_without_extinction(spot), intensity, G.WAV[spot], spot, icalc, dcalc);
}

void counts_at_wavelength(double& icalc, double& dcalc, double intensity, int spot, double wav) {
  counts_with_extinction(spot_factor_product(spot_factors_at_wavelength(spot, wav)), intensity, wav, spot, icalc,
                         dcalc);
}

LinearisedIntensity linearised_spot_intensity(int spot, double merged_intensity) {
  double icalc = 0.0, slope = 0.0;
  DERIV_COUNTS_SEQ(icalc, slope, merged_intensity, spot);
  return {merged_intensity + (G.IOBS[spot] - icalc) / slope, slope};
}

std::span<const HeldOtherOrder> held_other_orders(int first, int last) {
  const std::vector<HeldOtherOrder>& all = G.HELD_OTHER_ORDERS;
  const auto by_spot = [](const HeldOtherOrder& h, int spot) { return h.spot < spot; };
  const auto begin = std::lower_bound(all.begin(), all.end(), first, by_spot);
  const auto end = std::lower_bound(begin, all.end(), last + 1, by_spot);
  return {begin, end};
}

double held_other_order_counts(const HeldOtherOrder& held) {
  double icalc = 0.0, dcalc = 0.0;
  counts_at_wavelength(icalc, dcalc, held.intensity, held.spot, held.wav);
  return icalc;
}

double counts_of_factor(double factor, double intensity, double wav, int spot) {
  double icalc = 0.0, dcalc = 0.0;
  counts_with_extinction(factor, intensity, wav, spot, icalc, dcalc);
  return icalc;
}

namespace {

// Value at wav of a spline that is 1 at point `point` and 0 at the others: the spline is linear in
// its values, so this is the derivative of CALC_WAV_SPLINE by WAV_SPLINE(point).
double spline_weight(double wav, int point) {
  static const std::array<double, 2 * MAX_NWAV - 1> unit_window = [] {
    std::array<double, 2 * MAX_NWAV - 1> window{};
    window[MAX_NWAV - 1] = 1.0;
    return window;
  }();
  const int nwav = G.opt.NWAV;
  const std::span<const double> unit(unit_window.data() + MAX_NWAV - point, static_cast<std::size_t>(nwav));
  return CALC_QUAD_SPLINE(wav - G.WAV_SPLINE_START, G.WAV_SPLINE_STEP, unit);
}

void add_spline_slopes(const SpotFactors& f, SpotModelSlopes& slopes) {
  if (!G.opt.LWAV_CORR) return;
  const double wav = f.wav;
  const double multiplier = product_with_fixed_part(f, kSpectrumCorrection) * f.spline_multiplier;
  const SplineSupport support = quad_spline_support(wav - G.WAV_SPLINE_START, G.WAV_SPLINE_STEP, G.opt.NWAV);
  for (int point = support.first + 1; point <= support.last + 1 && slopes.spline_count < kSplinePointsPerSpot;
       ++point) {
    const double weight = spline_weight(wav, point);
    if (weight == 0.0) continue;
    slopes.spline_point[slopes.spline_count] = point;
    slopes.d_spline[slopes.spline_count] = weight * multiplier;
    ++slopes.spline_count;
  }
}

void add_efficiency_slopes(const Xy& xy, const SpotFactors& f, SpotModelSlopes& slopes) {
  if (!G.opt.LEFF_CORR) return;
  const double rest = product_with_fixed_part(f, kEfficiencyCorrection);
  const double ty = stretched_detector_y(xy[1]);
  for (int i = 1; i <= G.opt.IEFF_OPT; ++i) slopes.d_eff_coef[i] = rest * f.effic_along_x * POLY_ORTHO(ty, i);
  if (!efficiency_along_x_refined()) return;
  const double tx = stretched_detector_x(xy[0]);
  const int first = std::max(G.opt.IEFF_OPT, 0);
  for (int i = 1; i <= G.opt.IEFF_X_OPT; ++i) {
    slopes.d_eff_coef[first + i] = rest * f.effic_along_y * POLY_ORTHO(tx, i);
  }
}

// h = 1/sqrt(P) and d = h + x dh/dx = N / P^(3/2), and their slopes in x (both constant where P is
// held).
void add_extinction_slopes(int spot, double wav, double intensity, SpotModelSlopes& slopes) {
  if (!extinction_applies(intensity)) return;
  const ExtinctionCoefficients k = extinction_coefficients(wav, G.SPOT_COS_TTH[spot], G.SPOT_SIN_TTH[spot]);
  const double x = extinction_argument(intensity, wav);
  const ExtinctionTerms t = extinction_terms(k, x);
  slopes.h = 1.0 / t.root;
  slopes.d = t.numerator / (t.p * t.root);
  slopes.dh_dx = t.held ? 0.0 : -0.5 * slope_of(k, x) / (t.p * t.root);
  slopes.dd_dx = slope_factor_slope(k, x, t);
  slopes.dx_dintensity = 1e-6 * G.EXTI_PARAM * wav * wav;
  slopes.dx_dexti = 1e-6 * intensity * wav * wav;
}

// The slope of the factor through one component's refined part of slope d (0 where d is 0).
double slope_through(const SpotFactors& f, SpotCorrection moved, double d) {
  return d == 0.0 ? 0.0 : product_with_fixed_part(f, moved) * d;
}

void model_slopes_of(int spot, const SpotFactors& f, double intensity, SpotModelSlopes& slopes) {
  slopes = SpotModelSlopes{};
  slopes.wav = f.wav;
  slopes.factor = spot_factor_product(f);
  slopes.d_file_scale = slope_through(f, kFileScaleCorrection, f.d_file_scale);
  slopes.d_twin_ratio = slope_through(f, kTwinCorrection, f.d_twin_ratio);
  add_spline_slopes(f, slopes);
  add_efficiency_slopes(G.XY[spot], f, slopes);
  slopes.d_mu_r = slope_through(f, kAbsorptionCorrection, f.d_absorption);
  add_extinction_slopes(spot, f.wav, intensity, slopes);
}

}  // namespace

void spot_model_slopes(int spot, double intensity, SpotModelSlopes& slopes) {
  model_slopes_of(spot, spot_factors(spot), intensity, slopes);
}

void spot_model_slopes_at_wavelength(int spot, double wav, double intensity, SpotModelSlopes& slopes) {
  model_slopes_of(spot, spot_factors_at_wavelength(spot, wav), intensity, slopes);
}

int CALC_ALL_COUNTS_SEQ() {
  double* factor = factor_scratch();
  double* held = held_counts_scratch();
  std::atomic<int> unconverged = 0;
  std::atomic<int> nonpositive = 0;
  for_each_sequence_in_parallel([&](int iseq) {
    const int first = G.SEQ_FIRST[iseq];
    const MergeResult merged = merge_spots(G.COUNTS_SEQ[iseq], first, G.SEQ_LAST[iseq], factor + first, held + first);
    G.COUNTS_SEQ[iseq] = merged.intensity;
    if (!merged.converged) ++unconverged;
    if (merged.nonpositive_factors > 0) nonpositive += merged.nonpositive_factors;
  });
  G.NFACTOR_NOT_POSITIVE = nonpositive;
  return unconverged;
}

void require_positive_spot_factors(const std::string& where) {
  if (G.NFACTOR_NOT_POSITIVE == 0) return;
  both_line("");
  both_line("ERROR:" + fmt_count(G.NFACTOR_NOT_POSITIVE, 7) + " spots have a zero or negative correction factor " +
            where);
  both_line("  The spectrum or efficiency model does not describe these data where they lie: narrow the");
  both_line("  wavelength band (WAV_LO, WAV_HI) to where the spectrum is well above zero, or use fewer");
  both_line("  spline points (NWAV) or a lower efficiency order (IEFF_OPT)");
  stop_run("ERROR: Correction factors not positive");
}

double CALC_COUNTS_SEQ(double start_intensity, int first, int last) {
  return merge_spots(start_intensity, first, last, factor_scratch() + first, held_counts_scratch() + first).intensity;
}

void sequence_spot_factors(int first, int last, std::vector<double>& factor) {
  factor.resize(static_cast<std::size_t>(last - first + 1));
  fill_spot_factors(first, last, factor.data());
}

double merge_with_spot_factors(double start_intensity, int first, int last, const std::vector<double>& factor) {
  return merge_with_factors(start_intensity, first, last, factor.data()).intensity;
}

// The merged intensity is sum(w d y) / S with w = 1/ISIG^2 and S = sum(w d^2), of variance 1/S from
// the spots' own errors; one error e of unit variance shared by the spots, e ISIG_SHARED in each,
// moves it by e sum(w d ISIG_SHARED) / S on top.
double CALC_DCOUNTS_SEQ(int iseq) {
  const double intensity = G.COUNTS_SEQ[iseq];
  double sum = 0.0, shared = 0.0;
  bool any_included = false;
  for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
    if (G.ISIG[j] < 0.0) continue;
    any_included = true;
    DERIV_COUNTS_SEQ(G.ICALC[j], G.DCALC[j], intensity, j);
    const double w = 1.0 / (G.ISIG[j] * G.ISIG[j]);
    sum += G.DCALC[j] * G.DCALC[j] * w;
    shared += G.DCALC[j] * G.ISIG_SHARED[j] * w;
  }
  if (!any_included) return -1.0;
  sum = std::max(1e-30, sum);
  return std::sqrt(1.0 + shared * shared / sum) / std::sqrt(sum);
}

void CALC_ALL_DCOUNTS_SEQ(std::vector<double>& esd) {
  if (esd.size() < static_cast<std::size_t>(G.NSEQ) + 1) esd.resize(static_cast<std::size_t>(G.NSEQ) + 1);
  for_each_sequence_in_parallel([&](int iseq) { esd[iseq] = CALC_DCOUNTS_SEQ(iseq); });
}

}  // namespace velno
