// Settings of one simulated data set, taken from the command line of velno_simulate.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/core/store.hpp"

namespace velno::sim {

// A bad command line: main writes "ERROR: " and the text and exits with status 2.
class ArgError : public std::runtime_error {
 public:
  explicit ArgError(const std::string& message) : std::runtime_error(message) {}
};

struct SimConfig {
  std::string dir = ".";
  std::uint64_t seed = 1;
  int mode = DATA_MODE_NORMAL;
  int images = 30;
  int first_number = 1;
  double rot_step = 0.0;  // degrees; 0 = 180 / images
  int max_spots = 1000;
  double dmin = 0.8;

  // Crystal: symmetry class, Friedel flag, centring letter and cell (defaults fit the class).
  int itype = 5;
  int ifriedel = 1;
  char centring = 'P';
  bool cell_given = false;
  std::array<double, 6> cell{};

  // Source band (0,0 = a bit wider than WAV_LO..WAV_HI).
  bool band_given = false;
  double band_lo = 0.0, band_hi = 0.0;

  // True corrections.
  double scale_spread = 0.15;
  std::vector<double> spline;  // empty = gentle default on NWAV points
  bool spline_start_given = false, spline_step_given = false;
  double spline_start = 0.0, spline_step = 0.0;
  std::vector<double> eff = {0.04, -0.03};
  std::vector<double> eff_x;  // along the image width (none by default)
  bool polarised = false;     // an X-ray beam polarised along the image width by polar_frac
  double polar_frac = 0.5, polar_x0 = 0.0, polar_y0 = 0.0;
  int abs_opt = 1;
  bool ur0_given = false;
  double ur0 = 0.0, ur_lin = 0.0;
  int exti_opt = 1;
  double exti = 0.0;
  double twin_ratio = 0.7;
  std::array<double, 3> twin_axis = {1.0, 1.0, 0.0};  // direct-lattice direction of the twin axis
  double twin_angle = 180.0;
  double overlap_radius = 3.0;  // pixels
  std::array<double, 3> modulation_q = {0.0, 0.0, 0.31};
  double satellite_fraction = 0.25;
  bool dip_given = false;
  double dip_centre = 0.0, dip_width = 0.0, dip_depth = 0.0;

  // Measurement.
  double intensity_scale = 1.0;  // multiplies the true intensities of the automatic scale
  bool noise = true;
  double background = 200.0;  // variance of the background under a spot, counts^2
  double fail_fraction = 0.01;
  double mult3_fraction = 0.003;
  bool harmonics = true;
  double radius = 0.0;  // detector radius in pixels; 0 = EFF_WIDTH

  // Files.
  int rejects = 0;
  int outliers = 0;             // spots planted as outliers
  double outlier_sigma = 10.0;  // their offset in esds
  std::vector<std::pair<std::string, std::string>> suite_options;  // --opt NAME=VALUE, in order
  std::string truth = "velno_truth.txt";
  std::string base = "sim_";
  bool plain_numbers = false;
  bool listed_numbers = false;
  bool tiff = false;  // write a ".tif" image file per image
  bool mtz = false;  // unmerged MTZ files too: one per run (BASE.mtz) and one per image, and "velno.opt"
  bool interactive = false;  // interactive-mode files (cell, GEASC, image headers) instead of the suite's
  std::string instrument = "VELDRIM";
  std::string date = "14/03/2026";
};

// Parses the arguments (program name excluded).  Returns false when --help was asked for.
bool parse_command_line(const std::vector<std::string>& args, SimConfig& config);
std::string help_text();

// Applies one --opt NAME=VALUE to an option record; throws ArgError for an unknown name or value.
void apply_suite_option(Options& opt, const std::string& name, const std::string& value);

}  // namespace velno::sim
