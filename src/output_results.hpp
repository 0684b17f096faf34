// The final output stage: reflection files, the verbose listing and the new calibration file.
#pragma once

#include <string>

namespace velno {

void OUTPUT_FINAL_RESULTS();
void CALC_BEST_SCALES(double& raw_multiplier, double& corrected_multiplier);
// The power-of-ten multiplier for a smallest esd and a largest intensity.
double best_scale(double smallest_esd, double largest_intensity);
// Output base name: the data set's base name ending in an underscore.
std::string output_base_name();
void OUTPUT_MERGED_INTS(const std::string& file_name, double multiplier);
void OUTPUT_UNMERGED_INTS(const std::string& file_name, double multiplier);
void OUTPUT_VERBOSE_INTS(const std::string& file_name);
void OUTPUT_WAV_DATA(const std::string& file_name);

}  // namespace velno
