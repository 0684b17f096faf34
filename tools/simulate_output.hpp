// Files of a simulated data set: suite input file, calibration file, intensity files, reject
// list and truth file.
#pragma once

#include "tools/simulate_spots.hpp"

namespace velno::sim {

// Writes every file of the data set into the configured directory.
void write_data_set(const DataSet& data);

}  // namespace velno::sim
