// Reader of the truth file that velno_simulate writes beside a simulated data set.
//
// Format (plain text, one item per line):
//   # comment lines start with '#'
//   param NAME VALUE...         true parameters, e.g. "param FILE_SCALE 3 0.95" (file index,
//                               value), "param TWIN_RATIO 0.8", "param WAV_SPLINE_START 0.85",
//                               "param WAV_SPLINE_STEP 0.094", "param WAV_SPLINE 4 1.02",
//                               "param EFF_COEF 1 0.03", "param UR0 0", "param UR_LIN 0.1",
//                               "param EXTI_PARAM 0", "param NFILES 20", "param FILE_NUMBER 3 7"
//   count NAME VALUE            what the reader must report: accepted, rejected_list,
//                               integration_failure, mult_above_2, mult2_outside, lines
//   spot <fields>               one line per spot line written to an intensity file, in file
//                               order: file_number h k l itwin wav imult x y tth counts esd
//                               true_intensity factor status extra_counts
//                               (wav, x, y, tth, counts, esd exactly as written to the file;
//                               true_intensity = intensity of the reflection; factor = total
//                               model factor G of the spot so that noise-free counts =
//                               true_intensity * factor (+ harmonic part), from the
//                               simulator's own factor formulas with the true parameters on
//                               the fields as written
//                               (wavelength before CELL_MULT), times the spectrum dip if any;
//                               status one of
//                               accepted, rejected_list, integration_failure, mult_above_2,
//                               mult2_outside; extra_counts = noise-free counts minus
//                               true_intensity * factor: the harmonics and, for an overlapped
//                               twin spot, what the other domain adds beyond the model's share)
//   overlap file_number h k l h2 k2 l2 intensity2 equivalent
//                               a reflection of twin domain 2 (its hkl in that domain's indexing,
//                               its true intensity) whose counts add to the overlapped spot
//                               (ITWIN 12) of file_number and hkl; equivalent is 1 when it is
//                               equivalent to the spot's reflection under the merging rule
//   outlier file_number h k l itwin offset
//                               a spot planted as an outlier: its counts (as written in the
//                               spot line) were moved by offset times its esd
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/core/store.hpp"

namespace velno::test {

struct SimSpot {
  int file_number = 0;
  Hkl hkl{};
  int itwin = 0;
  double wav = 0, x = 0, y = 0, tth = 0, counts = 0, esd = 0;
  int imult = 0;
  double true_intensity = 0;
  double factor = 0;
  std::string status;
  double extra_counts = 0;
};

struct SimOutlier {
  int file_number = 0;
  Hkl hkl{};
  int itwin = 0;
  double offset = 0;  // in esds of the spot
};

struct SimOverlap {
  int file_number = 0;
  Hkl hkl{};          // the overlapped spot's reflection (domain 1)
  Hkl partner_hkl{};  // the reflection of domain 2 under it
  double partner_intensity = 0;
  bool equivalent = false;
};

struct SimTruth {
  // Scalar parameters by name, and indexed ones by name and index.
  std::map<std::string, double> scalar;
  std::map<std::string, std::map<int, double>> indexed;
  std::map<std::string, int> counts;
  std::vector<SimSpot> spots;
  std::vector<SimOutlier> outliers;
  std::vector<SimOverlap> overlaps;

  double param(const std::string& name) const;
  double param(const std::string& name, int index) const;
  int count(const std::string& name) const;
};

SimTruth read_truth(const std::filesystem::path& path);

}  // namespace velno::test
