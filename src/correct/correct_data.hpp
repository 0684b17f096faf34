// Applying the refined corrections and the correction summary.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velno {

void CORRECT_DATA(int NDATA);
// How one refined correction changes the intensities of the spots of the sequences, as factors
// minus 1 (min, max, mean) and the standard deviation of the factors.
struct CorrectionSpread {
  std::string label;  // "File scale factor", "Wavelength spectra", ...
  double min = 0.0, max = 0.0, mean = 0.0, sd = 0.0;
};
// The spread of each refined correction over the spots of the sequences, in the summary's order.
std::vector<CorrectionSpread> correction_summary();
void WRITE_CORRECT_SUMMARY(std::ostream& out, int indent);
void LOG_CORRECT_SUMMARY();
void PRINT_CORRECT_SUMMARY();

}  // namespace velno
