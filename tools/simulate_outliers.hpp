// Planted outliers of a simulated data set: spots whose counts are moved by a chosen number of
// esds, so that tests know which spots the outlier analysis ought to find.
#pragma once

#include "tools/simulate_spots.hpp"

namespace velno::sim {

// Moves the counts of config.outliers accepted spots by config.outlier_sigma times their esd (the
// sign drawn at random).  Each planted spot belongs to its own group of equivalents with at least
// four accepted spots inside the wavelength and position limits of the suite options, so that the
// spot stands out against three or more good equivalents.
void plant_outliers(DataSet& data);

}  // namespace velno::sim
