// Applying the refined corrections and the correction summary.
//
// Reads: the correction data in the store, the refined parameters, the error-model and harmonic
// options, FLAGS.merge_all_overlaps.  Writes: the fit arrays (IOBS, ISIG, ISIG_SHARED), the
// overlapped spots held out (HELD_OUT_OVERLAP), the merged intensities and model counts, HARM_NCORR
// and HARM_CORR_MAX.  Needs: PREP_CORRECT_DATA, with the parameters of the refinements.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velno {

// Loads the fit arrays of the correction data, merges with the refined parameters (stops on a spot
// factor not positive), applies the final error model (whose extinction term reads that merge),
// screens the overlapped twins, merges again and, with LHARM_CORR, corrects the harmonics.  Leaves
// the corrected IOBS, ISIG and the merge that every later report and output file reads.
void CORRECT_DATA(int NDATA);
// How one refined correction changes the intensities of the spots of the sequences, as factors
// minus 1 (min, max, mean) and the standard deviation of the factors.
struct CorrectionSpread {
  std::string label;  // "File scale factor", "Wavelength spectra", ...
  double min = 0.0, max = 0.0, mean = 0.0, sd = 0.0;
};
// The spread of each refined correction over the spots of the sequences, in the summary's order.
// Reads the parameters and the merged intensities (the extinction at them) of the latest merge.
std::vector<CorrectionSpread> correction_summary();
void WRITE_CORRECT_SUMMARY(std::ostream& out, int indent);

// ---- Overlapped twin spots (correct_overlaps.cpp).
// An overlapped spot (ITWIN 12) holds a reflection of twin 1 and one of twin 2 that need not be
// equivalent to it, so it merges with its reflection only where its counts agree, within this
// many esds, with the counts that the reflection's other spots predict for it.
inline constexpr double kOverlapAgreementEsds = 3.0;
// The deviation in esds of an overlapped spot's counts from those of a reference intensity of its
// reflection with esd reference_esd, both errors counted: (IOBS - ICALC) / sqrt(ISIG^2 +
// (DCALC * reference_esd)^2), ICALC and DCALC taken at the reference intensity with the refined
// twin ratio.
double overlap_deviation(int spot, double reference_intensity, double reference_esd);
// What the screening of the overlapped spots did.
struct OverlapScreening {
  int merged = 0;                 // spots that agree and stay in the merge
  int disagreeing = 0;            // spots left out of the merge for their deviation
  int unchecked = 0;              // spots of reflections with no other valid spot, left out
  int unchecked_reflections = 0;  // those reflections, left out of the merged files
};
// Twinned data: tests every valid overlapped spot against the merge of the other valid spots of
// its sequence, then the agreeing ones together (the intensity they give, and where they outweigh
// the other spots the shift they give the merge in its esds, within the limit; the farthest are
// left out until they agree), and leaves out of the merge (negative ISIG, HELD_OUT_OVERLAP set)
// those that disagree and those of sequences without other valid spots; the log reports the
// counts.  Without twins, and with --merge-all-overlaps, every spot stays as it is.
// Writes ISIG and HELD_OUT_OVERLAP (sized afresh to the spots); after the final error model, and
// followed by a merge of every sequence.
OverlapScreening SCREEN_TWIN_OVERLAPS();
// True for a spot that SCREEN_TWIN_OVERLAPS left out of the merge.
bool is_held_out_overlap(int spot);
// True for an overlapped spot of twinned data, whether it stays in the merge or not.
bool is_twin_overlap(int spot);
void LOG_CORRECT_SUMMARY();
void PRINT_CORRECT_SUMMARY();

}  // namespace velno
