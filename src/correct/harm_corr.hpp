// The harmonic (wav/2) correction: the contribution of the reflection 2h 2k 2l recorded at half
// the wavelength on the same detector position, either fitted per sequence and subtracted where it
// is significant, or deconvolved from the spots marked as carrying two orders with the measured
// intensity of 2h (the option IHARM_OPT).
#pragma once

#include <iosfwd>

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

// Imax and B of the assumed distribution; logs the distribution against d-spacing.
IntensityDistribution CALC_Q_DISTRIB();
// Counts of a harmonic of the given intensity at half the wavelength of a spot, and their
// derivative with respect to that intensity (both 0 where the nominal spectrum is at its floor).
struct HarmonicCounts {
  double counts = 0.0;
  double slope = 0.0;
};
HarmonicCounts harmonic_counts(double intensity, int spot);
// Calculated counts of a harmonic of the given intensity at half the wavelength of a spot.
double CALC_ICALC_WAV2(double intensity, int spot);
// Chi-square of a sequence after subtracting the harmonic alpha * iest; leaves the data unchanged.
double FIT_HARM_FUNC(double alpha, int iseq, double iest);
// Fits alpha and its esd for one sequence of at least two spots.
HarmFit FIT_HARM_INTS(int iseq, double iest);
// Applies the fitted correction to a sequence unless its alpha esd exceeds the limit; lists the
// sequence on `listing` when it is given.  True when the sequence was corrected.
bool HARMONIC_CORR_INTS(int iseq, double iest, const HarmFit& fit, std::ostream* listing);
// Logs the harmonic reflection derived from a corrected sequence, in the merged-reflection layout.
void OUTPUT_HARM_COUNTS(int iseq, double iest, const HarmFit& fit);

// ---- Deconvolution of the two-order spots (IMULT = 2) with the measured intensity of 2h.

// I(h) and I(2h) solved together, by weighted least squares, from the spots of one sequence.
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
  int spots = 0;             // two-order spots corrected
};
// Subtracts from every two-order spot its wav/2 part, the model counts of 2h at half its
// wavelength times I(2h), adds that part's variance to the spot's and merges the sequence again.
// Sequences go in increasing d-spacing, so each I(2h) is already corrected itself.  Spots of one
// order and modulation satellites are not touched.  Lists the corrections on `listing` when given.
DeconvolutionCounts DECONVOLVE_HARMONICS(std::ostream* listing);

}  // namespace velno
