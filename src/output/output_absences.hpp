// The systematic absence search over the parity classes of the low-angle merged reflections
// (part of the output_results module).
//
// Reads: the merged intensities, their esds (which recompute ICALC and DCALC at them), HKL, ICENTRE.
// Writes: ABSENCES_VERDICT, which the run summary reports.  Needs: the corrected data merged with
// the outliers settled; before OUTPUT_FINAL_RESULTS.
#pragma once

namespace velno {

// Logs the mean intensity/esd of the eight (h, k, l) parity classes and the verdict on lattice
// centrings and halved axes; the verdict also goes to the screen when absences are found.
void OUTPUT_SYSTEM_ABSENCES();

}  // namespace velno
