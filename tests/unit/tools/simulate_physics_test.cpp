// The simulator's physics against the program's model: two implementations written apart, which
// must give every factor of a spot alike to rounding.  A disagreement names the factor.
#include "tools/simulate_physics.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/correct/harm_corr.hpp"
#include "src/model/calc_counts.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using sim::RayAt;
using sim::TrueFactors;
using sim::TrueModel;
using test::StoreTest;

constexpr double kRounding = 1e-12;  // relative agreement of two correct implementations
constexpr int kSpot = 1;

// A smooth nominal spectrum on a 0.01 Angstrom grid from 0.4 to 3.4 Angstrom, without flux above
// 3.3 Angstrom, where the spectrum is held at its floor.
std::vector<double> nominal_spectrum_points() {
  std::vector<double> values;
  for (int i = 0; i <= 300; ++i) {
    const double x = 1.7 / (0.4 + 0.01 * i);
    values.push_back(i > 290 ? 0.0 : std::pow(x, 5) * std::exp(-x * x) / 1.2);
  }
  return values;
}

// A truth in which every factor differs from 1 and varies with its inputs.
TrueModel varied_truth() {
  TrueModel m;
  m.numx = 4000;
  m.numy = 2000;
  m.eff_thick = 1.3;
  m.eff_width = 796.0;
  m.file_scales = {1.0, 0.83, 1.21};
  m.calib_start = 0.4;
  m.calib_step = 0.01;
  m.calib = nominal_spectrum_points();
  m.spline_start = 0.8;
  m.spline_step = 0.3;
  m.spline = {1.0, 1.08, 0.95, 1.12, 0.9, 1.05, 0.97};
  m.eff = {0.04, -0.03, 0.02};
  m.eff_x = {0.03, -0.025};
  m.polarised = true;
  m.polar_frac = 0.85;
  m.polar_x0 = 1900.0;
  m.polar_y0 = 1050.0;
  m.absorption = true;
  m.ur0 = 0.05;
  m.ur_lin = 0.2;
  m.extinction = true;
  m.exti_model = 1;
  m.exti = 0.4;
  return m;
}

// The same truth in the store, as the program's refinement would hold it.
void load_into_store(const TrueModel& m, bool centre_at_image_centre) {
  G.NUMX = m.numx;
  G.NUMY = m.numy;
  G.opt.EFF_THICK = m.eff_thick;
  G.opt.EFF_WIDTH = m.eff_width;
  G.opt.LFILE_CORR = true;
  G.NFILES = static_cast<int>(m.file_scales.size());
  reserve_files(G.NFILES);
  for (int f = 1; f <= G.NFILES; ++f) G.FILE_SCALE[f] = m.file_scales[static_cast<std::size_t>(f - 1)];
  G.IDATA_MODE = m.twinned ? DATA_MODE_TWINNED : DATA_MODE_NORMAL;
  G.TWIN_RATIO = m.twin_ratio;
  G.NWAV_CALIB = static_cast<int>(m.calib.size());
  G.WAV_CALIB_START = m.calib_start;
  G.WAV_CALIB_STEP = m.calib_step;
  for (int i = 1; i <= G.NWAV_CALIB; ++i) G.WAV_CALIB[i] = m.calib[static_cast<std::size_t>(i - 1)];
  G.opt.LWAV_CORR = true;
  G.opt.IWAV_OPT = 1;
  G.opt.NWAV = static_cast<int>(m.spline.size());
  G.WAV_SPLINE_START = m.spline_start;
  G.WAV_SPLINE_STEP = m.spline_step;
  for (int j = 1; j <= G.opt.NWAV; ++j) G.WAV_SPLINE[j] = m.spline[static_cast<std::size_t>(j - 1)];
  G.opt.LEFF_CORR = true;
  G.opt.IEFF_OPT = static_cast<int>(m.eff.size());
  for (int i = 1; i <= G.opt.IEFF_OPT; ++i) G.EFF_COEF[i] = m.eff[static_cast<std::size_t>(i - 1)];
  G.opt.IEFF_X_OPT = static_cast<int>(m.eff_x.size());
  for (int i = 1; i <= G.opt.IEFF_X_OPT; ++i) G.EFF_COEF[G.opt.IEFF_OPT + i] = m.eff_x[static_cast<std::size_t>(i - 1)];
  G.opt.LPOLAR_CORR = m.polarised;
  G.opt.POLAR_FRAC = m.polar_frac;
  G.opt.POLAR_X0 = centre_at_image_centre ? 0.0 : m.polar_x0;
  G.opt.POLAR_Y0 = centre_at_image_centre ? 0.0 : m.polar_y0;
  G.opt.LABS_CORR = m.absorption;
  G.opt.UR0 = m.ur0;
  G.opt.UR_LIN = m.ur_lin;
  G.opt.LEXTI_CORR = m.extinction;
  G.opt.IEXTI_OPT = m.exti_model;
  G.EXTI_PARAM = m.exti;
}

void place_spot(const Hkl& hkl, const RayAt& ray) {
  G.HKL[kSpot] = hkl;
  G.WAV[kSpot] = ray.wav;
  G.TTH[kSpot] = ray.tth;
  G.XY[kSpot] = {ray.x, ray.y};
  G.IFILE[kSpot] = ray.image;
  G.ITWIN[kSpot] = ray.itwin;
  PREPARE_FIXED_SPOT_FACTORS(kSpot);
}

void expect_same(const std::string& factor, double model, double simulator, const std::string& where) {
  EXPECT_NEAR(model, simulator, kRounding * std::max(std::fabs(model), std::fabs(simulator)))
      << "the " << factor << " differs between the model and the simulator for " << where;
}

// One spot of the table: where it is recorded, its intensity and the settings that differ from
// the varied truth.
struct SpotCase {
  const char* name;
  RayAt ray;
  double intensity;
  int exti_model = 1;
  double exti = 0.4;
  bool twinned = false;
  bool centre_at_image_centre = false;  // the beam centre given as 0, 0
};

const SpotCase kSpots[] = {
    {"short wavelength, low angle, top edge", {0.62, 12.0, 3950.0, 0.0, 1, 0}, 4.0e4},
    {"below the first spline knot, bottom edge", {0.71, 35.5, 40.0, 2000.0, 2, 0}, 2.5e3},
    {"at a calibration point, detector centre", {1.25, 60.0, 2000.0, 1000.0, 3, 0}, 9.0e4},
    {"between knots, off centre", {1.437, 87.3, 2875.4, 1342.6, 1, 0}, 1.2e4},
    {"two-theta 90", {1.6, 90.0, 1210.0, 640.0, 2, 0}, 3.0e4},
    {"back scattering", {2.31, 151.4, 3333.3, 1810.0, 3, 0}, 7.5e3},
    {"beyond the last spline knot", {2.95, 170.0, 580.0, 220.0, 1, 0}, 5.0e4},
    {"where the calibration has no flux", {3.36, 160.0, 2600.0, 1700.0, 2, 0}, 1.0e4},
    {"extinction model 2", {1.05, 48.0, 1500.0, 900.0, 2, 0}, 6.0e4, 2, 0.9},
    {"extinction model 3", {1.85, 120.0, 3100.0, 1500.0, 3, 0}, 6.0e4, 3, 0.9},
    {"extinction model 4", {1.3, 75.0, 700.0, 500.0, 1, 0}, 8.0e4, 4, 1.5},
    {"extinction model 5 below 90", {1.3, 70.0, 2250.0, 500.0, 1, 0}, 8.0e4, 5, 1.5},
    {"extinction model 5 above 90", {1.3, 110.0, 1725.0, 1500.0, 2, 0}, 8.0e4, 5, 1.5},
    {"extinction model 6", {2.1, 140.0, 3800.0, 1100.0, 3, 0}, 8.0e4, 6, 1.5},
    {"negative parameter at its floor", {2.5, 100.0, 900.0, 300.0, 1, 0}, 9.0e5, 1, -4.0},
    {"no intensity", {1.5, 80.0, 2000.0, 1000.0, 2, 0}, 0.0, 4, 1.5},
    {"twin 1", {1.15, 55.0, 2450.0, 760.0, 1, 1}, 2.0e4, 1, 0.4, true},
    {"twin 2", {1.15, 55.0, 2450.0, 760.0, 2, 2}, 2.0e4, 1, 0.4, true},
    {"on the beam centre, unpolarised there", {1.4, 64.0, 1900.0, 1050.0, 2, 0}, 2.0e4},
    {"same row as the beam centre", {1.4, 64.0, 3500.0, 1050.0, 2, 0}, 2.0e4},
    {"same column as the beam centre", {1.4, 64.0, 1900.0, 1900.0, 2, 0}, 2.0e4},
    {"beam centre at the image centre", {1.2, 110.0, 2900.0, 400.0, 3, 0}, 2.0e4, 1, 0.4, false, true},
    {"both twins overlapped", {1.7, 95.0, 1320.0, 1250.0, 3, 12}, 2.0e4, 6, 0.7, true},
};

class SimulatePhysicsTest : public StoreTest {
 protected:
  // The truth of a case in the simulator's record and in the store, with the spot placed.
  TrueModel set_up(const SpotCase& c) {
    TrueModel m = varied_truth();
    m.exti_model = c.exti_model;
    m.exti = c.exti;
    m.twinned = c.twinned;
    m.twin_ratio = 0.7;
    if (c.centre_at_image_centre) {
      m.polar_x0 = 0.5 * m.numx;
      m.polar_y0 = 0.5 * m.numy;
    }
    load_into_store(m, c.centre_at_image_centre);
    place_spot({1, 2, 3}, c.ray);
    return m;
  }
};

TEST_F(SimulatePhysicsTest, EveryFactorOfASpotAgreesWithTheModel) {
  for (const SpotCase& c : kSpots) {
    const TrueModel m = set_up(c);
    const RayAt& r = c.ray;
    const TrueFactors f = sim::true_factors(m, r, c.intensity);
    expect_same("Lorentz factor", CALC_LORENTZ(r.wav, r.tth), f.lorentz, c.name);
    expect_same("polarisation factor", CALC_POLAR_FACTOR(r.tth, r.x, r.y), f.polarisation, c.name);
    expect_same("image scale", CALC_FILE_SCALE(r.image), f.file_scale, c.name);
    expect_same("twin factor", CALC_TWINS_FACTOR(r.itwin, G.IDATA_MODE), f.twin, c.name);
    expect_same("nominal spectrum", CALC_WAV_ROUGH(r.wav), f.nominal_spectrum, c.name);
    expect_same("spectrum spline", CALC_WAV_SPLINE(r.wav), f.spectrum_shape, c.name);
    expect_same("wavelength factor", CALC_WAV_SCALE(r.wav), f.nominal_spectrum * f.spectrum_shape, c.name);
    expect_same("detector cylinder efficiency", CALC_EFFIC_FIXED(r.wav, r.y), f.cylinder, c.name);
    expect_same("detector polynomial", CALC_EFFIC_REFINE(r.y), f.response, c.name);
    expect_same("detector polynomial along X", CALC_EFFIC_REFINE_X(r.x), f.response_x, c.name);
    expect_same("absorption factor", CALC_ABS_FACTOR(r.wav, r.tth), f.absorption, c.name);
    expect_same("extinction quantity", CALC_EXTI_FACTOR(c.intensity, r.wav, r.tth),
                sim::extinction_quantity(m, c.intensity, r.wav, r.tth), c.name);
    // At zero intensity the model's slope by the intensity is the spot factor without extinction.
    double icalc = 0.0, without_extinction = 0.0, unused = 0.0;
    DERIV_COUNTS_SEQ(unused, without_extinction, 0.0, kSpot);
    DERIV_COUNTS_SEQ(icalc, unused, c.intensity, kSpot);
    if (c.intensity > 0.0) {
      expect_same("extinction factor", icalc / (c.intensity * without_extinction), f.extinction, c.name);
      expect_same("spot's calculated counts", icalc, c.intensity * f.product(), c.name);
    }
  }
}

// The lattice centring of the store for the simulator's letter.
int icentre_of(char centring) {
  static const std::string letters = "PABCIFR";
  return static_cast<int>(letters.find(centring)) + 1;
}

// A reflection on its ray: the orders the band holds and the next order's counts.
struct RayCase {
  const char* name;
  Hkl hkl;
  char centring;
  double wav, band_lo, band_hi;
  int lowest, highest, next;  // hand-derived orders: lowest and highest in the band, next after g
};

const RayCase kRays[] = {
    // 1 2 3 at 1.8 in 0.55..3.0: n = 1..3 (1.8, 0.9, 0.6); the next order is 2 4 6.
    {"primitive, three orders in the band", {1, 2, 3}, 'P', 1.8, 0.55, 3.0, 1, 3, 2},
    // 2 4 6 = 2 x (1 2 3) at 1.2: n = 1 at 2.4, 2 at 1.2, 3 at 0.8, 4 at 0.6; next is 3 6 9.
    {"second order on a primitive lattice", {2, 4, 6}, 'P', 1.2, 0.55, 2.5, 1, 4, 3},
    // I centring keeps h+k+l even, so every n n 0 diffracts: 1 1 0 at 2.0 in 0.7..2.1 holds n = 1
    // (2.0) and 2 (1.0), not 3 (0.67).
    {"body-centred, every order allowed", {1, 1, 0}, 'I', 2.0, 0.7, 2.1, 1, 2, 2},
    // 2 0 0 = 2 x (1 0 0), of which I centring keeps the even n: at 2/n Angstrom, n = 2, 4, 6 (1.0,
    // 0.5, 0.33) in 0.3..2.5; n = 1 (2.0) is absent.
    {"body-centred, odd orders absent", {2, 0, 0}, 'I', 1.0, 0.3, 2.5, 2, 6, 4},
    // F centring keeps indices all odd or all even, so every n n n diffracts: n = 1..3 (1.5, 0.75,
    // 0.5) in 0.45..1.6.
    {"face-centred", {1, 1, 1}, 'F', 1.5, 0.45, 1.6, 1, 3, 2},
    // 3 3 0 = 3 x (1 1 0) at 1.0 in 0.4..1.4: at 3/n Angstrom, n = 1 (3.0) and 2 (1.5) lie beyond the
    // band, n = 3..7 inside it, 8 (0.375) below.
    {"third order, the lower two beyond the band", {3, 3, 0}, 'P', 1.0, 0.4, 1.4, 3, 7, 4},
};

TEST_F(SimulatePhysicsTest, TheOrdersOfARayAndTheirCountsAgreeWithTheModel) {
  for (const RayCase& c : kRays) {
    SpotCase spot{c.name, {c.wav, 72.0, 3120.0, 830.0, 2, 0}, 3.0e4, 4, 1.2};
    const TrueModel m = set_up(spot);
    place_spot(c.hkl, spot.ray);
    G.ICENTRE = icentre_of(c.centring);

    const std::vector<sim::RayOrder> in_band = sim::ray_orders(c.hkl, c.wav, c.band_lo, c.band_hi, c.centring);
    ASSERT_FALSE(in_band.empty()) << c.name;
    EXPECT_EQ(in_band.front().n, c.lowest) << "the lowest order of the simulator for " << c.name;
    EXPECT_EQ(in_band.back().n, c.highest) << "the highest order of the simulator for " << c.name;
    const HarmonicRange range = harmonic_range(c.hkl, c.wav, c.band_lo, c.band_hi);
    EXPECT_EQ(range.lowest, in_band.front().n) << "the lowest order in the band differs for " << c.name;
    EXPECT_EQ(range.highest, in_band.back().n) << "the highest order in the band differs for " << c.name;

    const int g = sim::ray_order_of(c.hkl);
    const std::vector<sim::RayOrder> every = sim::ray_orders(c.hkl, c.wav, 1e-3, 1e3, c.centring);
    const auto next = std::find_if(every.begin(), every.end(), [g](const sim::RayOrder& o) { return o.n > g; });
    ASSERT_NE(next, every.end()) << c.name;
    EXPECT_EQ(next->n, c.next) << "the next order of the simulator for " << c.name;
    const OtherOrder other = other_order(c.hkl);
    expect_same("wavelength ratio of the next order", other.wav_ratio, next->wav_ratio, c.name);

    // The next order's counts: its own wavelength, every factor there, at the harmonic's intensity.
    const double harmonic_intensity = 2.0e4;
    RayAt at_next = spot.ray;
    at_next.wav = c.wav * next->wav_ratio;
    const double expected = harmonic_intensity * sim::true_factors(m, at_next, harmonic_intensity).product();
    expect_same("next order's counts", harmonic_counts(harmonic_intensity, kSpot).counts, expected, c.name);
  }
}

}  // namespace
}  // namespace velno
