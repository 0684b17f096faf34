// The simulated experiment: set-up of the truth, diffraction of every image, counts and statuses.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "src/core/store.hpp"
#include "tools/simulate_config.hpp"
#include "tools/simulate_crystal.hpp"
#include "tools/simulate_physics.hpp"

namespace velno::sim {

// What the intensity reader does with a spot line.
enum class SpotStatus { accepted, rejected_list, integration_failure, mult_above_2, mult2_outside };
inline constexpr int NUM_STATUSES = 5;
const char* status_name(SpotStatus status);

// One reflection adding counts to a spot: the labelled reflection, one of its harmonics, or the
// reflection of the other twin domain that overlaps it.
struct Contribution {
  double intensity = 0.0;  // true intensity (relative until the intensity scale is fixed)
  double wav = 0.0, tth = 0.0, x = 0.0, y = 0.0;
  int itwin = 0;  // twin component whose factor applies (0 outside twinned mode)
};

// Range of the counts field (7 columns) of an intensity file.
inline constexpr long long kMaxCountsField = 9999999, kMinCountsField = -999999;

// One spot line of an intensity file.
struct SpotRecord {
  int image = 0;  // 1..images, also the spot's file index
  Hkl hkl{};
  int itwin = 0;
  int imult = 1;
  std::string wav_text, x_text, y_text, tth_text;  // fields exactly as written
  double wav = 0.0, x = 0.0, y = 0.0, tth = 0.0;   // the values those fields read back as
  int first_contribution = 0, contributions = 0;   // the first one is the labelled reflection
  double true_intensity = 0.0;
  double factor = 0.0;      // true factor of the labelled reflection with the spot's ITWIN
  double noise_free = 0.0;  // expected counts, all contributions
  long long counts = 0, esd = 0;
  double outlier_offset = 0.0;  // planted outlier: counts moved by this many esds (0 = none)
  SpotStatus status = SpotStatus::accepted;
};

// A reflection of the other twin domain that adds its counts to an overlapped spot (ITWIN 12).
struct OverlapPartner {
  int spot = 0;          // index in DataSet::spots
  Hkl hkl{};             // in the indexing of domain 2
  int contribution = 0;  // its contribution, which carries its true intensity
};

// The whole simulated data set with its truth.
struct DataSet {
  SimConfig config;
  Options suite_options;  // the options written to the suite input file
  std::array<double, 6> cell{};
  double band_lo = 0.0, band_hi = 0.0;
  double radius = 0.0;
  double rot_step = 0.0;
  double wav_lo_read = 0.0;       // WAV_LO as the reader sees it in the suite file
  std::vector<int> file_numbers;  // 0-based by image
  std::vector<double> file_scales;
  int nwav = 0;
  double spline_start = 0.0, spline_step = 0.0;
  std::vector<double> spline;
  std::vector<double> calib_wav, calib_value;  // nominal spectrum as written
  std::vector<std::string> calib_wav_text, calib_value_text;
  bool abs_on = false, exti_on = false;
  double ur0 = 0.0;
  double intensity_scale = 0.0;
  double max_exti_correction = 1.0;
  TrueModel truth;  // the factors every contribution's counts follow
  std::vector<Contribution> contributions;
  std::vector<SpotRecord> spots;  // in file order
  std::vector<OverlapPartner> overlap_partners;  // in the order of their spots
  std::array<int, NUM_STATUSES> status_counts{};
};

// Settles every derived setting of the truth and the suite options, and puts the options, the
// merging rule and the image size into the store for the writers.
void set_up_truth(DataSet& data);
// Diffracts every image, assigns counts, failures and statuses.
void simulate_spots(DataSet& data);

// The overlapped spot lines of a twinned data set and how many of their domain-2 partners are
// equivalent to the spot's reflection under the truth's merging rule.
struct OverlapCounts {
  int spots = 0, partners = 0, equivalent_partners = 0;
};
OverlapCounts count_overlaps(const DataSet& data);
bool partner_is_equivalent(const DataSet& data, const OverlapPartner& partner);

// Field text of a value and the value the reader gets back from it.
std::string field_text(double value, int width, int decimals);
double read_back(const std::string& text);
// A real of the suite input file, written so that it reads back to the same value.
std::string free_real_text(double value);

}  // namespace velno::sim
