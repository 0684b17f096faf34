// Files of a simulated data set: suite input file, calibration file, intensity files, reject
// list and truth file.
#pragma once

#include <string>
#include <string_view>

#include "tools/simulate_spots.hpp"

namespace velno::sim {

// Writes every file of the data set into the configured directory.
void write_data_set(const DataSet& data);

// The path of a file in the data set's directory, creating the directories it needs.
std::string path_in_dir(const DataSet& data, const std::string& name);
// The name of an image's file with the extension, in the data set's numbering style.
std::string file_name(const DataSet& data, int image, std::string_view extension);

}  // namespace velno::sim
