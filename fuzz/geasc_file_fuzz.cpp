// Fuzz target: one ".geasc" intensity file, read into the spot store as in an interactive run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velno::fuzz::prepare_input(std::string(velno::fuzz::IMAGE_STEM) + ".geasc", data, size);
  velno::fuzz::use_one_image_data_set();
  velno::fuzz::run_reader([] {
    int NDATA = 0;
    velno::READ_DATA_FILES(NDATA, 0.85, 1.0, velno::RUN_MODE_INTERACTIVE);
  });
  return 0;
}
