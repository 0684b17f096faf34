// Files of an interactive-mode data set: a ".ldm" cell file and a ".geasc" intensity file per
// image, and "velno.opt" with the simulated options (the ".tif" images come from simulate_tiff).
#pragma once

#include "tools/simulate_spots.hpp"

namespace velno::sim {

// Detector geometry of the GEASC headers.  One pixel is 0.1 length units long, so the positions
// of the ".int" form (tenths of a pixel) are held exactly by the 2-decimal GEASC lengths, and the
// image centre sits at the middle of the image.
struct GeascHeader {
  double ctof = 0.0;  // cylinder radius
  double rast = 0.1;  // pixel size
  double ysca = 1.0;
  double xc_s = 0.0, yc_s = 0.0;
  double fidx = 5.0, fidy = 2.0;
};
GeascHeader simulated_geasc_header(const DataSet& data);

// "velno.opt" with the options of the simulation, so that a run that has no suite file (the menu's
// load item, --options) sets up as the suite file would.
void write_options_file(const DataSet& data);

// Writes the cell files, the GEASC files and the options file into the configured directory.
void write_interactive_files(const DataSet& data);

}  // namespace velno::sim
