// The harmonic (wav/2) correction: the contribution of the reflection 2h 2k 2l recorded at half
// the wavelength on the same detector position, fitted per sequence and subtracted where it is
// significant.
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

}  // namespace velno
