// Fuzz target: the reject list "velno_rej.dat", read for the first data file and for a later one of
// twinned data, as the intensity reader does.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "src/input/reject_debug.hpp"
#include "src/core/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velno::fuzz::prepare_input("velno_rej.dat", data, size);
  velno::fuzz::run_reader([] {
    for (const int data_mode : {0, velno::DATA_MODE_TWINNED}) {
      if (velno::READ_REJECT_HKLS("Si_007", "velno_rej.dat", data_mode) > 0) velno::IS_REJECT_HKL(1, 2, 3, 0);
    }
  });
  return 0;
}
