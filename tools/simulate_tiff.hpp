// Image files of a simulated data set: little-endian TIFF files with the header tags velno reads
// and a blank 16-bit image.  Written byte by byte, independent of any TIFF library.
#pragma once

#include <cstdint>
#include <string>

#include "tools/simulate_spots.hpp"

namespace velno::sim {

// The header values of one image.
struct ImageHeader {
  std::uint32_t width = 0, height = 0;
  std::string description;  // ImageDescription
  std::string date_time;    // DateTime, "yyyy:mm:dd hh:mm:ss"
  std::string artist;
  std::string host;  // HostComputer; empty = no tag
  std::string sample, beam;
  std::uint32_t resolution_numerator = 1, resolution_denominator = 50;  // XResolution, YResolution
  std::uint32_t start_x = 1;  // private tag 1005 (LONG)
  std::uint16_t start_y = 1;  // private tag 1006 (SHORT)
  double exposure_time = 0.0, exposure_phi = 0.0;  // seconds, degrees
  double temp_begin = 0.0, temp_end = 0.0, temp_min = 0.0, temp_max = 0.0;
};

// The header of one image of the data set (1..images).  The exposure time is the nominal
// exposure times the image's true scale, the images follow one another from 08:00:00 on the
// data set's date, phi is the image's rotation angle.  An ORSAMIN image has no HostComputer tag
// and names its detector in the description.
ImageHeader simulated_image_header(const DataSet& data, int image);

// The nominal exposure time of an image of scale 1, in seconds.
inline constexpr double kNominalExposureSeconds = 1800.0;

// Writes the image file (replacing a file of the same name).
void write_tiff_image(const std::string& path, const ImageHeader& header);

}  // namespace velno::sim
