// The harmonic (wav/2) correction: the contribution of the other order on a spot's ray, recorded at
// a shorter wavelength on the same detector position, either fitted per sequence and subtracted
// where it is significant, or deconvolved from the spots marked as carrying two orders with the
// measured intensity of the other order (the option IHARM_OPT).  For a primitive index h the other
// order is 2h at half the wavelength; the names below keep calling it 2h.
//
// Reads: the correction data (IOBS, ISIG, IMULT, HKL, WAV, the merged COUNTS_SEQ), the refined model
// and IHARM_OPT.  Writes: IOBS (the other order's counts removed), ISIG (spots left out), ISIG_SHARED
// (spots corrected with one shared estimate), COUNTS_SEQ, HARM_NCORR and HARM_CORR_MAX, and
// "velno_har.lis" when IVERBOSE is set.  Needs: the correction data merged with the final
// parameters (CORRECT_DATA runs it before the error model).  Other orders are evaluated with pure
// functions at their own wavelength; the store's spots are never moved to it.
#pragma once

#include <iosfwd>
#include <map>

#include "src/core/store.hpp"

namespace velno {

inline constexpr const char* HARM_LISTING_FILE = "velno_har.lis";

// The assumed intensity distribution: Imax (third largest strong merged intensity) and B.
struct IntensityDistribution {
  double imax = -3.0;
  double b = 0.0;
  int nstrong = 0;  // sequences with COUNTS_SEQ >= 10 esd; Imax needs at least three
};

// The fitted harmonic ratio of one sequence; an esd of -1 marks no significant contamination.
struct HarmFit {
  double alpha = 0.0;
  double alpha_esd = -1.0;
};

// The whole stage, on the merged correction data in the store.
void HARMONIC_CORR();

// The other order on the ray of a spot indexed hkl = g f (f primitive, g the greatest common divisor
// of the indices) at wavelength wav: the ray holds every n f that the lattice centring ICENTRE allows,
// at g wav / n, and the next one after hkl is n f with the smallest allowed n > g (g + 1 on a
// primitive lattice, so 2h at wav/2 only when g = 1).
struct OtherOrder {
  Hkl hkl{};
  double wav_ratio = 0.5;  // its wavelength over the spot's, g / n
};
OtherOrder other_order(const Hkl& hkl);
// The orders of a spot's primitive reflection that the wavelength band wav_lo..wav_hi holds: with
// hkl = g f as above, the smallest and the largest n that the centring allows with g wav / n inside
// the band, the spot's own order g always among them.
struct HarmonicRange {
  int lowest = 1, highest = 1;
};
HarmonicRange harmonic_range(const Hkl& hkl, double wav, double wav_lo, double wav_hi);

// Imax and B of the assumed distribution; logs the distribution against d-spacing.
IntensityDistribution CALC_Q_DISTRIB();
// Counts of a harmonic of the given intensity at the wavelength of a spot's other order (half the
// spot's for a satellite), and their derivative with respect to that intensity (both 0 where the
// nominal spectrum at the spot's own wavelength is at its floor).
struct HarmonicCounts {
  double counts = 0.0;
  double slope = 0.0;
};
HarmonicCounts harmonic_counts(double intensity, int spot);
// A spot whose ray carries a second order (IMULT = 2).
bool is_two_order(int spot);
// The wavelength of a spot's other order (half the spot's for a satellite).
double other_order_wavelength(int spot);
// Calculated counts of a harmonic of the given intensity at the wavelength of a spot's other order.
double CALC_ICALC_WAV2(double intensity, int spot);
// Chi-square of a sequence after subtracting the harmonic alpha * iest; leaves the data unchanged.
double FIT_HARM_FUNC(double alpha, int iseq, double iest);
// Fits alpha and its esd for one sequence of at least two spots.
HarmFit FIT_HARM_INTS(int iseq, double iest);
// Applies the fitted correction to a sequence unless its alpha esd exceeds the limit; the harmonic's
// uncertainty becomes the error its spots share (ISIG_SHARED), so that the merged esd carries it in
// full.  Lists the sequence on `listing` when it is given.  True when the sequence was corrected.
bool HARMONIC_CORR_INTS(int iseq, double iest, const HarmFit& fit, std::ostream* listing);
// Logs the harmonic reflection derived from a corrected sequence, in the merged-reflection layout.
void OUTPUT_HARM_COUNTS(int iseq, double iest, const HarmFit& fit);

// ---- Deconvolution of the two-order spots (IMULT = 2) with the measured intensity of 2h.

// I(h) and I(2h) solved together, by weighted least squares, from the spots of one sequence, with
// the esds of the joint solution's normal matrix.
struct JointHarmonic {
  bool separable = false;  // the wavelengths of the spots separate the two intensities
  double intensity = 0.0, esd = 0.0;          // I(h)
  double harmonic = 0.0, harmonic_esd = 0.0;  // I(2h)
};
JointHarmonic solve_joint_harmonic(int iseq);

// How the sequences with a two-order spot were treated.
struct DeconvolutionCounts {
  int two_order_groups = 0;  // sequences with a two-order spot
  int measured_2h = 0;       // corrected with the merged intensity of the 2h sequence
  int joint = 0;             // corrected with I(2h) of the joint solution
  int insignificant = 0;     // of those, with a joint I(2h) below 3 esds
  int inseparable = 0;       // left: no 2h sequence, and the spots do not separate I(h) and I(2h)
  int left_out = 0;          // their valid two-order spots, excluded (ISIG made negative)
  int spots = 0;             // two-order spots corrected
  // The measured intensities of the other orders' groups used, by representative hkl.
  std::map<Hkl, double> measured_other_orders;
};
// Subtracts from every two-order spot the part of its other order, the model counts of that order
// at its wavelength times its intensity, gives the spot that intensity's uncertainty as the error
// the group's two-order spots share, and merges the sequence again: with I(2h) from the joint
// solution the merged intensity and esd are the joint solution's.  Sequences go in increasing
// d-spacing, so each other order's intensity is already corrected itself.  Where neither the other
// order's group nor the joint solution gives its intensity, the two-order spots are excluded rather
// than kept with an unknown contamination.  Spots of one order and modulation satellites are not
// touched.  Lists the corrections on `listing` when given.
DeconvolutionCounts DECONVOLVE_HARMONICS(std::ostream* listing);

}  // namespace velno
