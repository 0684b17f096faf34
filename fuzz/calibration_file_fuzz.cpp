// Fuzz target: the wavelength calibration file "velno_wav.dat".
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "src/input/read_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velno::fuzz::prepare_input("velno_wav.dat", data, size);
  velno::fuzz::run_reader([] { velno::READ_WAV_FILE(); });
  return 0;
}
