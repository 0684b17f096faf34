// Fuzz target: the ".ldm" cell file of the first image.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "src/input/read_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = std::string(velno::fuzz::IMAGE_STEM) + ".ldm";
  velno::fuzz::prepare_input(name, data, size);
  velno::fuzz::run_reader([&name] { velno::READ_LDM_FILE(name); });
  return 0;
}
