// The intensity model: correction factors, calculated counts and merged sequence intensities.
//
// Reads: the spots' WAV, TTH, XY, IFILE, ITWIN, the options, the calibration table, the refinable
// values (FILE_SCALE, TWIN_RATIO, WAV_SPLINE, EFF_COEF, UR_LIN/UR0, EXTI_PARAM), the fit arrays IOBS
// and ISIG and HELD_OTHER_ORDERS.  Writes: the fixed spot factors SPOT_* (PREPARE_FIXED_SPOT_FACTORS),
// the merged intensities COUNTS_SEQ, the model counts ICALC and their slopes DCALC, and
// NFACTOR_NOT_POSITIVE (CALC_ALL_COUNTS_SEQ).  Needs: the fixed spot factors filled after every
// loading of the store and after any change of a spot's WAV, TTH or XY; every factor of a spot
// comes from its SpotFactors record, the one place a correction is added.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "src/core/misc.hpp"
#include "src/core/store.hpp"

namespace velno {

// ---- Correction factors (pure functions of the store; angles in degrees).
double CALC_FILE_SCALE(int ifile);
double CALC_TWINS_FACTOR(int itwin, int data_mode);
double CALC_WAV_ROUGH(double wav);
double CALC_WAV_SPLINE(double wav);
double CALC_WAV_SCALE(double wav);
double CALC_GD_CROSS(double wav);
double CALC_IP_EFFIC(double wav, double y);
double CALC_EFFIC_FIXED(double wav, double y);
double CALC_EFFIC_POLY(double y, const double* coef /* coef[1..order] */, int order);
double CALC_EFFIC_REFINE(double y);
// The polynomial efficiency factor along detector X: 1 + sum EFF_COEF(IEFF_OPT + i) P_i(t(x)) over
// i = 1..IEFF_X_OPT, t the X coordinate stretched as Y is; 1 when off.
double CALC_EFFIC_REFINE_X(double x);
double CALC_EFFIC_FACTOR(int spot);
double CALC_ABS_FACTOR(double wav, double tth);
// The sample's absorption uR = UR0 + UR_LIN*wav, which the absorption factor uses.
double absorption_mu_r(double wav);
double CALC_EXTI_FACTOR(double intensity, double wav, double tth);
// The extinction correction 1/sqrt(max(1e-4, 1 + Q)) that the correction summary, the listings, the
// quality reports and the error model give for an extinction quantity Q.
double reported_extinction_correction(double q);
// The extinction correction of the model's counts, 1/sqrt(max(0.5, 1 + Q)), as the verbose listing
// gives it.
double model_extinction_correction(double q);
// lambda^4 / sin^2(theta).
double CALC_LORENTZ(double wav, double tth);
// The X-ray polarisation factor of a spot at 2theta and detector position x, y (1 unless
// LPOLAR_CORR); the convention is at its definition.
double CALC_POLAR_FACTOR(double tth, double x, double y);

// Fills the per-spot factors that no refinable parameter changes for spots 1..ndata (Lorentz-type
// factor, fixed efficiency, nominal spectrum, polarisation, and the cosine and sine of 2theta).
// The spot model below reads these, so they must be filled after every loading of the store.
void PREPARE_FIXED_SPOT_FACTORS(int ndata);
// The same for one spot; call it after changing WAV, TTH or XY of a spot whose counts are
// evaluated afterwards.
void PREPARE_FIXED_SPOT_FACTOR(int spot);

// The corrections whose product is a spot's factor without extinction, in the order the product
// takes them.
enum SpotCorrection : int {
  kLorentzCorrection,
  kPolarisationCorrection,
  kFileScaleCorrection,
  kTwinCorrection,
  kSpectrumCorrection,
  kEfficiencyCorrection,
  kAbsorptionCorrection,
  kSpotCorrections
};

// One correction of a spot: its value and the part of it that no refined parameter moves (the
// whole value for a fixed correction, 1 for one that a refined parameter sets whole).
struct SpotFactorComponent {
  double value = 1.0;
  double fixed = 1.0;
};

// The record of one spot's corrections at one wavelength, filled once per spot and evaluation.
// The spot factor without extinction is the product of the components; the slope of the factor by
// a refined parameter is the product of the other components, the moved component's fixed part in
// its place, times the slope of that component's refined part.  A correction added to the record
// so enters the factor and the structured Jacobian alike.
struct SpotFactors {
  double wav = 0.0;  // the wavelength the record is at
  std::array<SpotFactorComponent, kSpotCorrections> component{};
  // Slopes of the refined parts: of the file scale by FILE_SCALE(IFILE) and of the twin factor by
  // TWIN_RATIO (each 1 or 0); of the refined spectrum by a spline value, this multiplier times the
  // spline's weight there; of the refined efficiency by a coefficient along Y, the polynomial along
  // X times the Legendre term along Y, and the other way round; of the absorption factor by uR.
  double d_file_scale = 0.0, d_twin_ratio = 0.0;
  double spline_multiplier = 0.0;
  double effic_along_y = 1.0, effic_along_x = 1.0;
  double d_absorption = 0.0;
};
// The record of a spot at its own wavelength, from its fixed factors filled before.
SpotFactors spot_factors(int spot);
// The record of a spot's ray at another wavelength wav, computed from the spot's inputs alone: the
// store is left as it is (the other orders on a spot's ray).
SpotFactors spot_factors_at_wavelength(int spot, double wav);
// The spot factor without extinction: the product of the record's components.
double spot_factor_product(const SpotFactors& f);
// The product with the component `moved` replaced by its fixed part: the factor that the slopes of
// that component's refined part multiply.
double product_with_fixed_part(const SpotFactors& f, SpotCorrection moved);

// Calls f(iseq) for the sequences first..last on parallel threads.  A call may change only its own
// sequence and the spots of it, so the numbers are those of one thread; a stop in any call is
// raised again after the loop.
template <class SequenceWork>
void for_each_sequence_in_parallel(int first, int last, SequenceWork&& f) {
  for_each_index_in_parallel(first, last, 256, f);
}

// The same for every sequence, 1..NSEQ.
template <class SequenceWork>
void for_each_sequence_in_parallel(SequenceWork&& f) {
  for_each_sequence_in_parallel(1, G.NSEQ, f);
}

// ---- Calculated counts and merged intensities.
void DERIV_COUNTS_SEQ(double& icalc, double& dcalc, double intensity, int spot);
// The same for the ray of a spot at another wavelength wav (another order on it), the store left as
// it is.
void counts_at_wavelength(double& icalc, double& dcalc, double intensity, int spot, double wav);
// A spot's corrected intensity: its model linearised about its sequence's merged intensity I,
// I + (IOBS - ICALC) / DCALC with ICALC and DCALC at I; an esd of its counts over the slope DCALC is
// the esd of that intensity.  The weighted mean of a sequence's linearised intensities is its merge.
struct LinearisedIntensity {
  double intensity = 0.0, slope = 0.0;
};
LinearisedIntensity linearised_spot_intensity(int spot, double merged_intensity);
// Merges every sequence, on parallel threads; returns the number of sequences whose merge did not
// converge within its step limit.  Counts the included spots whose factor is not positive in
// NFACTOR_NOT_POSITIVE: such a spot's model cannot describe its counts.
int CALC_ALL_COUNTS_SEQ();
// Stops the run, with the remedy, when the latest CALC_ALL_COUNTS_SEQ met spots whose factor is
// zero or negative; `where` ends the message line ("in the corrected intensities").
void require_positive_spot_factors(const std::string& where);
// Points of the quadratic wavelength spline that can act on one wavelength.
inline constexpr int kSplinePointsPerSpot = 3;

// Partial derivatives of one spot's model at a given sequence intensity I, the other quantities
// held: ICALC = I f h(x) and its slope by I, DCALC = f d(x) with d = h + x dh/dx, where f is the
// spot factor without extinction and x the extinction argument (x grows in proportion to I and to
// EXTI_PARAM).  Without extinction h = d = 1.
struct SpotModelSlopes {
  double wav = 0.0;                                     // the wavelength of the spot's order
  double factor = 0.0;                                  // f
  double d_file_scale = 0.0;                            // df / dFILE_SCALE(IFILE)
  double d_twin_ratio = 0.0;                            // df / dTWIN_RATIO
  int spline_count = 0;                                 // spline points acting on the spot
  std::array<int, kSplinePointsPerSpot> spline_point{};
  std::array<double, kSplinePointsPerSpot> d_spline{};  // df / dWAV_SPLINE(spline_point)
  std::array<double, MAX_EFF_COEF + 1> d_eff_coef{};    // df / dEFF_COEF(1..IEFF_OPT + IEFF_X_OPT)
  double d_mu_r = 0.0;                                  // df / duR
  double h = 1.0, dh_dx = 0.0;
  double d = 1.0, dd_dx = 0.0;
  double dx_dintensity = 0.0, dx_dexti = 0.0;
};
void spot_model_slopes(int spot, double intensity, SpotModelSlopes& slopes);
// The same for the ray of a spot at another wavelength wav, the store left as it is.
void spot_model_slopes_at_wavelength(int spot, double wav, double intensity, SpotModelSlopes& slopes);

// The other orders held in the model (HELD_OTHER_ORDERS) of the spots first..last.
std::span<const HeldOtherOrder> held_other_orders(int first, int last);
// Calculated counts of a held other order at the current parameters, at its own wavelength and
// with its own extinction; they are added to the spot's calculated counts by every merge.
double held_other_order_counts(const HeldOtherOrder& held);

double CALC_COUNTS_SEQ(double start_intensity, int first, int last);
// The spot factors without extinction that a merge of spots first..last multiplies its intensity
// by, factor[j - first] (excluded spots left unset), and the merge from them: repeated merges of
// one sequence while the parameters, the spots' inputs and their exclusions stay unchanged compute
// the factors once and give the numbers of CALC_COUNTS_SEQ.
void sequence_spot_factors(int first, int last, std::vector<double>& factor);
double merge_with_spot_factors(double start_intensity, int first, int last, const std::vector<double>& factor);
// Calculated counts of a spot of spot factor `factor` (without extinction) recorded at wavelength
// wav, as DERIV_COUNTS_SEQ gives them with the spot at that wavelength.
double counts_of_factor(double factor, double intensity, double wav, int spot);
// The esds of every sequence's intensity, on parallel threads.
void CALC_ALL_DCOUNTS_SEQ(std::vector<double>& esd /* esd[1..NSEQ] */);
// The esd of COUNTS_SEQ(iseq): from the spots' own esds ISIG and the error they share (ISIG_SHARED).
double CALC_DCOUNTS_SEQ(int iseq);

}  // namespace velno
