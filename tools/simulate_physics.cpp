#include "tools/simulate_physics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "tools/simulate_crystal.hpp"

namespace velno::sim {

namespace {

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Below this the nominal spectrum is held: no wavelength of the band is recorded without any flux.
constexpr double kSpectrumFloor = 1e-6;
// Linear attenuation of the detector layer per unit of its thickness setting and of the
// cross-section function.
constexpr double kAttenuationPerCrossSection = 8.04e-5;
// Smallest 1 + Q of an extinction model: a negative parameter may raise counts at most by 1/sqrt(0.5).
constexpr double kLeastExtinctionDenominator = 0.5;

// The uniform quadratic B-spline basis function centred on 0 (support -1.5..1.5, sum 1 over the
// integer shifts).
double quadratic_basis(double s) {
  const double a = std::fabs(s);
  if (a < 0.5) return 0.75 - a * a;
  if (a < 1.5) return 0.5 * (1.5 - a) * (1.5 - a);
  return 0.0;
}

// Neutron absorption cross-section function of the detector's converter at a wavelength: a fit in
// xi = 4.4045 - ln(wav^2) of two power-law branches.
double converter_cross_section(double wav) {
  const double xi = 4.4045 - std::log(wav * wav);
  const double low = std::pow(11.3982 - 0.374484 * xi, -24.7016);
  const double high = std::pow(19.74 - 2.3712 * xi, -24.5142);
  return std::exp(std::pow(low + high, -0.0415175));
}

// Fraction of the rays absorbed in the detector layer of attenuation mu along a path `path` times
// its thickness.
double absorbed(double mu, double path) { return -std::expm1(-mu * path); }

// The detector response along one image axis of `size` pixels: the axis maps to -1..+1, stretched
// towards the edges (slope 1.5 at the centre), and the response is 1 plus the Legendre orders 1, 2,
// ... with the coefficients `coef`; no constant term, which belongs to the image scales.
double response_along(const std::vector<double>& coef, double position, int size) {
  const double u = position / (0.5 * size) - 1.0;
  const double t = 3.0 * u / (std::fabs(u) + 2.0);
  double value = 1.0;
  for (std::size_t i = 0; i < coef.size(); ++i) value += coef[i] * std::legendre(static_cast<unsigned>(i + 1), t);
  return value;
}

// Extinction argument x = 1e-6 g I wav^2.
double extinction_argument(const TrueModel& m, double intensity, double wav) {
  return 1e-6 * m.exti * intensity * wav * wav;
}

// Becker-Coppens type 1, Lorentzian mosaic: the coefficient of x in the denominator of the
// second-order term, which changes its form at 2theta = 90.
double lorentzian_denominator_coefficient(double c) {
  return c >= 0.0 ? 0.15 - 0.2 * (0.75 - c) * (0.75 - c) : -0.45 * c;
}

}  // namespace

double lorentz_factor(double wav, double tth) {
  const double sin_theta = std::sin(radians(0.5 * tth));
  return std::pow(wav, 4) / (sin_theta * sin_theta);
}

double twin_share(const TrueModel& m, int itwin) {
  if (!m.twinned) return 1.0;
  switch (itwin) {
    case 2: return m.twin_ratio;
    case 12: return 1.0 + m.twin_ratio;
    default: return 1.0;
  }
}

double nominal_spectrum_value(const TrueModel& m, double wav) {
  const double position = (wav - m.calib_start) / m.calib_step;
  const double last = static_cast<double>(m.calib.size() - 1);
  double value = 0.0;
  if (position <= 0.0) {
    value = m.calib.front();
  } else if (position >= last) {
    value = m.calib.back();
  } else {
    const double below = std::floor(position);
    const auto k = static_cast<std::size_t>(below);
    const double t = position - below;
    value = m.calib[k] + t * (m.calib[k + 1] - m.calib[k]);
  }
  return std::max(kSpectrumFloor, value);
}

double spectrum_shape_value(const TrueModel& m, double wav) {
  // The curve is the sum of the control values times the basis functions on their knots; beyond
  // the ends the first and the last value repeat, which makes the curve flat there.
  const double s = (wav - m.spline_start) / m.spline_step;
  const int last = static_cast<int>(m.spline.size()) - 1;
  const int nearest = static_cast<int>(std::floor(s));
  double value = 0.0;
  for (int k = nearest - 2; k <= nearest + 2; ++k) {
    value += m.spline[static_cast<std::size_t>(std::clamp(k, 0, last))] * quadratic_basis(s - k);
  }
  return value;
}

double cylinder_efficiency(const TrueModel& m, double wav, double y) {
  // A thickness of 0 stands for a detector without the image-plate layer: no such term.
  if (m.eff_thick == 0.0) return 1.0;
  // A ray reaching height y on the cylinder crosses the layer obliquely, along sqrt(1 + h^2) times
  // its thickness, h being the height over the radius.
  const double mu = kAttenuationPerCrossSection * converter_cross_section(wav) * m.eff_thick;
  const double h = (y - 0.5 * m.numy) / m.eff_width;
  return absorbed(mu, std::sqrt(1.0 + h * h)) / absorbed(mu, 1.0);
}

double response_polynomial(const TrueModel& m, double y) { return response_along(m.eff, y, m.numy); }

double response_polynomial_x(const TrueModel& m, double x) { return response_along(m.eff_x, x, m.numx); }

double polarisation_factor(const TrueModel& m, double tth, double x, double y) {
  if (!m.polarised) return 1.0;
  // A dipole driven along the unit field e radiates into the unit direction k with 1 - (e.k)^2.
  // The ray leaves at 2theta from the beam, at the azimuth of its pixel about the beam centre; on
  // the centre itself the azimuth is undefined and the ray takes the mean over the azimuths.
  const double s = std::sin(radians(tth));
  const double dx = x - m.polar_x0, dy = y - m.polar_y0;
  const double r = std::hypot(dx, dy);
  const double kx2 = r > 0.0 ? std::pow(s * dx / r, 2) : 0.5 * s * s;
  const double ky2 = r > 0.0 ? std::pow(s * dy / r, 2) : 0.5 * s * s;
  return m.polar_frac * (1.0 - kx2) + (1.0 - m.polar_frac) * (1.0 - ky2);
}

double sample_absorption(const TrueModel& m, double wav, double tth) {
  if (!m.absorption) return 1.0;
  const double ur = m.ur0 + m.ur_lin * wav;
  return 1.0 - (0.205 - 0.059 * ur - 0.006 * ur * ur) * ur * ur * std::cos(radians(tth));
}

double extinction_quantity(const TrueModel& m, double intensity, double wav, double tth) {
  if (!m.extinction || m.exti == 0.0 || intensity <= 0.0) return 0.0;
  const double x = extinction_argument(m, intensity, wav);
  const double c = std::cos(radians(tth));
  const double sin_2theta = std::sin(radians(tth));
  switch (m.exti_model) {
    case 1: return 2.0 * x * wav / sin_2theta;
    case 2: return 2.0 * x / sin_2theta;
    case 3: return 2.0 * x;
    case 4: return 2.12 * x + (0.58 + 0.48 * c + 0.24 * c * c) * x * x / (1.0 + (0.02 - 0.025 * c) * x);
    case 5: return 2.0 * x + (0.025 + 0.285 * c) * x * x / (1.0 + lorentzian_denominator_coefficient(c) * x);
    case 6: return 2.0 * x + (0.20 + 0.45 * c) * x * x / (1.0 + (0.22 - 0.12 * (0.5 - c) * (0.5 - c)) * x);
    default: return 0.0;
  }
}

double extinction_factor(const TrueModel& m, double intensity, double wav, double tth) {
  return 1.0 / std::sqrt(std::max(kLeastExtinctionDenominator, 1.0 + extinction_quantity(m, intensity, wav, tth)));
}

TrueFactors true_factors(const TrueModel& m, const RayAt& ray, double intensity) {
  TrueFactors f;
  f.lorentz = lorentz_factor(ray.wav, ray.tth);
  f.polarisation = polarisation_factor(m, ray.tth, ray.x, ray.y);
  f.file_scale = m.file_scales[static_cast<std::size_t>(ray.image - 1)];
  f.twin = twin_share(m, ray.itwin);
  f.nominal_spectrum = nominal_spectrum_value(m, ray.wav);
  f.spectrum_shape = spectrum_shape_value(m, ray.wav);
  f.cylinder = cylinder_efficiency(m, ray.wav, ray.y);
  f.response = response_polynomial(m, ray.y);
  f.response_x = response_polynomial_x(m, ray.x);
  f.absorption = sample_absorption(m, ray.wav, ray.tth);
  f.extinction = extinction_factor(m, intensity, ray.wav, ray.tth);
  return f;
}

int ray_order_of(const Hkl& hkl) { return std::max(1, std::gcd(std::gcd(hkl[0], hkl[1]), hkl[2])); }

std::vector<RayOrder> ray_orders(const Hkl& hkl, double wav, double band_lo, double band_hi, char centring) {
  std::vector<RayOrder> orders;
  if (!(band_lo > 0.0)) return orders;
  const int g = ray_order_of(hkl);
  for (int n = 1; wav * g / n >= band_lo; ++n) {
    const Hkl multiple{n * (hkl[0] / g), n * (hkl[1] / g), n * (hkl[2] / g)};
    const double ratio = static_cast<double>(g) / n;
    if (wav * ratio <= band_hi && centring_allows(centring, multiple)) orders.push_back({n, multiple, ratio});
  }
  return orders;
}

}  // namespace velno::sim
