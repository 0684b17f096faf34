// Fuzz target: the suite input file "___orvex_velno.in", read as at the start of a suite-mode run.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "src/driver.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velno::fuzz::prepare_input(velno::SUITE_INPUT_FILE, data, size);
  velno::fuzz::run_reader([] {
    velno::SET_DEFAULT_OPTIONS();
    velno::READ_ORVEX_INPUT_FILE();
    velno::CHECK_OPTION_LIMITS();
  });
  return 0;
}
