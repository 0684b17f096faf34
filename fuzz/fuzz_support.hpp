// Shared harness of the fuzz targets: every input is written to the fixed file name a reader
// opens, in a private working directory, and the reader runs on a fresh store with its screen
// and log output discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/core/report.hpp"

namespace velno::fuzz {

// Starts a fresh store in the private working directory (made on the first call) and writes the
// input bytes to the named file there.
void prepare_input(const std::string& file_name, const std::uint8_t* data, std::size_t size);

// Names the data set of the readers of one image: base name "f_", one file numbered 1, plain
// numbers, so its files are "f_1.int", "f_1.geasc", "f_1.ldm" and "f_1.tif".
void use_one_image_data_set();
inline constexpr const char* IMAGE_STEM = "f_1";

// Runs a reader; a run stop is the reader's answer to bad input and ends the input's run.
template <class Reader>
void run_reader(Reader&& reader) {
  try {
    reader();
  } catch (const RunStop&) {
  }
}

}  // namespace velno::fuzz
