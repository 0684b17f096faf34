// The systematic absence search over the parity classes of the low-angle merged reflections
// (part of the output_results module).
#pragma once

namespace velno {

// Logs the mean intensity/esd of the eight (h, k, l) parity classes and the verdict on lattice
// centrings and halved axes; the verdict also goes to the screen when absences are found.
void OUTPUT_SYSTEM_ABSENCES();

}  // namespace velno
