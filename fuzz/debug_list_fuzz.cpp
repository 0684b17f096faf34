// Fuzz target: the debug list "velno_debug.dat", loaded and matched as by the intensity reader.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velno::fuzz::prepare_input("velno_debug.dat", data, size);
  velno::fuzz::use_one_image_data_set();
  velno::fuzz::run_reader([] {
    velno::LOAD_DEBUG_HKLS();
    velno::IS_DEBUG_HKL(1, 1, 2, 3);
  });
  return 0;
}
