// Fuzz target: the options file "velno.opt" of every version, loaded as by the options menu.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "src/input/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velno::fuzz::prepare_input("velno.opt", data, size);
  velno::fuzz::run_reader([] {
    velno::SET_DEFAULT_OPTIONS();
    velno::READ_OPTIONS_FILE();
    velno::CHECK_OPTION_LIMITS();
  });
  return 0;
}
