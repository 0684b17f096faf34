// The simulator's own physics of a recorded ray: every factor between a reflection's true intensity
// and its expected counts, and the orders of a ray that the source band holds.  Written from the
// physics of the instrument alone, so that data made with it test the program's model from outside.
#pragma once

#include <vector>

#include "src/core/store.hpp"

namespace velno::sim {

// The true experiment, in plain values: what the counts of a simulated data set follow.
struct TrueModel {
  int numx = 0;              // image width, pixels
  int numy = 0;              // image height, pixels
  double eff_thick = 0.0;    // thickness setting of the detector layer (EFF_THICK)
  double eff_width = 0.0;    // detector cylinder radius, pixels (EFF_WIDTH)
  std::vector<double> file_scales;  // by image, 0-based
  bool twinned = false;
  double twin_ratio = 1.0;   // intensity of twin 2 over twin 1
  // Nominal spectrum on the regular grid calib_start + i calib_step, i = 0, 1, ...
  double calib_start = 0.0, calib_step = 0.0;
  std::vector<double> calib;
  // The spectrum's smooth correction: control values of a quadratic B-spline on the knots
  // spline_start + j spline_step, j = 0, 1, ...
  double spline_start = 0.0, spline_step = 0.0;
  std::vector<double> spline;
  std::vector<double> eff;   // coefficients of the Legendre orders 1, 2, ... of the detector response
  std::vector<double> eff_x; // the same along the image width (a flat detector)
  // An X-ray beam polarised, the fraction polar_frac of its intensity with the electric field along
  // the image width and the rest along its height, centred on the pixel polar_x0, polar_y0.
  bool polarised = false;
  double polar_frac = 0.5, polar_x0 = 0.0, polar_y0 = 0.0;
  bool absorption = false;
  double ur0 = 0.0, ur_lin = 0.0;  // uR = ur0 + ur_lin wav
  bool extinction = false;
  int exti_model = 1;        // 1-3 Zachariasen forms, 4-6 Becker-Coppens forms
  double exti = 0.0;
};

// Where a ray is recorded: wavelength (Angstrom), two-theta (degrees), horizontal and vertical
// detector position (pixels), image (1-based) and the twin component it is seen as (0 or 1: twin 1,
// 2: twin 2, 12: both twins overlapped).
struct RayAt {
  double wav = 0.0, tth = 0.0, x = 0.0, y = 0.0;
  int image = 1;
  int itwin = 0;
};

// Each factor of a ray's counts over its true intensity.
struct TrueFactors {
  double lorentz = 1.0;          // wav^4 / sin^2(theta)
  double polarisation = 1.0;     // of an X-ray beam
  double file_scale = 1.0;       // the image's scale
  double twin = 1.0;             // share of the twin components
  double nominal_spectrum = 1.0; // the calibration spectrum
  double spectrum_shape = 1.0;   // its smooth correction
  double cylinder = 1.0;         // absorbed fraction in the detector layer relative to the centre
  double response = 1.0;         // detector response polynomial along the image height
  double response_x = 1.0;       // and along its width
  double absorption = 1.0;       // angle-dependent sample absorption
  double extinction = 1.0;       // at the ray's own intensity
  double without_extinction() const {
    return lorentz * polarisation * file_scale * twin * nominal_spectrum * spectrum_shape * cylinder * response *
           response_x * absorption;
  }
  double product() const { return without_extinction() * extinction; }
};

// The factors of a ray of true intensity `intensity` (extinction is 1 for an intensity of 0 or below).
TrueFactors true_factors(const TrueModel& m, const RayAt& ray, double intensity);

// The single factors, for the cross-check with the program's model.
double lorentz_factor(double wav, double tth);
double twin_share(const TrueModel& m, int itwin);
double nominal_spectrum_value(const TrueModel& m, double wav);
double spectrum_shape_value(const TrueModel& m, double wav);
double cylinder_efficiency(const TrueModel& m, double wav, double y);
double response_polynomial(const TrueModel& m, double y);
double response_polynomial_x(const TrueModel& m, double x);
double polarisation_factor(const TrueModel& m, double tth, double x, double y);
double sample_absorption(const TrueModel& m, double wav, double tth);
// The extinction quantity Q of the selected model at an intensity, and the factor 1/sqrt(max(0.5, 1 + Q)).
double extinction_quantity(const TrueModel& m, double intensity, double wav, double tth);
double extinction_factor(const TrueModel& m, double intensity, double wav, double tth);

// One order n f on the ray of a reflection hkl = g f (f primitive, g the greatest common divisor of
// the indices) recorded at wav: it diffracts at wav g / n, with the d-spacing g d / n.
struct RayOrder {
  int n = 1;
  Hkl hkl{};               // n f
  double wav_ratio = 1.0;  // g / n
};
// The greatest common divisor of the indices (1 for 000).
int ray_order_of(const Hkl& hkl);
// The orders that the centring allows and the band band_lo..band_hi holds, in increasing n.
std::vector<RayOrder> ray_orders(const Hkl& hkl, double wav, double band_lo, double band_hi, char centring);

}  // namespace velno::sim
