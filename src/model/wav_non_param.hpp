// The non-parametric wavelength correction.
//
// Reads: the spots of the sequences (WAV, TTH, XY, COUNTS, DCOUNTS), their fit values (IOBS, ICALC,
// ISIG) and the spectrum options (LWAV_CORR, IWAV_OPT, NWAV_NONPAR, WAV_GAMMA).  Writes: the
// non-parametric table (NWAVS, WAVS_START, WAVS_STEP, WAVS_CORR), which every evaluation of the
// spectrum then applies; derive_nominal_spectrum the calibration table.  Needs: CLEAR_WAV_NONPARAM
// before the refinements, FIT_WAV_NONPARAM after the full one.
#pragma once

#include <vector>

namespace velno {

// Most bins of the non-parametric correction (NWAV_NONPAR): the smoother's dense trace takes
// 5000 points, ten end points on each side included.
inline constexpr int MAX_NWAV_NONPAR = 4980;

// NWAVS 0: no non-parametric correction, as the refinements before FIT_WAV_NONPARAM need.
void CLEAR_WAV_NONPARAM();
// Fills the calibration table with a nominal spectrum taken from the spots of the sequences, for
// a run without a calibration file: on a regular grid over the spots' wavelengths, the spectrum
// that with each sequence's merged intensity best explains its spots' counts (the Lorentz-type,
// polarisation and fixed efficiency factors applied), scaled to a mean of 1.
// Writes the calibration table; called once the sequences exist and before the fixed spot factors
// are filled (LOAD_LSQ_DATA), which take the nominal spectrum from it.
void derive_nominal_spectrum();
double CALC_WAV_NONPARAM(double wav);
// With IWAV_OPT 2: merges at the current parameters, bins IOBS / ICALC of the loaded data, and
// writes the non-parametric table and DOF_WAV (0 otherwise); the table is dropped again when it
// makes spot factors not positive.  Needs the full refinement's loading and weights in the store
// and an empty table (CLEAR_WAV_NONPARAM).
void FIT_WAV_NONPARAM(double& DOF_WAV);
// Bins the observed/calculated ratios of all spots on n geometric bins from the smallest to the
// largest wavelength: r and sigma (1..n) receive the weighted mean ratio and its esd (1 and 0.1
// for a bin without a usable spot), wmin the wavelength of bin 1 and q the ratio of the bins.
void MERGE_WAV_RATIOS(std::vector<double>& r, std::vector<double>& sigma, double& wmin, double& q, int n);
// Bins, smooths and tabulates the correction for n bins and smoothing strength gamma; DOF_WAV
// receives the smoother's degrees of freedom.
// Writes the table (NWAVS, WAVS_START, WAVS_STEP, WAVS_CORR) and stops when one is already there:
// CLEAR_WAV_NONPARAM comes first.
void LOAD_WAV_NONPARAM(double& DOF_WAV, int n, double gamma);
// The penalised smoother: z solves M z = y (arrays 1..n); h receives the interior diagonal of M^-1
// when h is not null.
void CALC_TAUT_SMOOTH(std::vector<double>& z, std::vector<double>* h, const std::vector<double>& y,
                      const std::vector<double>& w, int n, double gamma);

}  // namespace velno
