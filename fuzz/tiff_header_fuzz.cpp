// Fuzz target: the header of a ".tif" image, read as for the instrument of the first image and
// field by field as for the CIF exposure statistics.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "src/input/read_files.hpp"
#include "src/input/tiff_read_edit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = std::string(velno::fuzz::IMAGE_STEM) + ".tif";
  velno::fuzz::prepare_input(name, data, size);
  velno::fuzz::use_one_image_data_set();
  velno::fuzz::run_reader([&name] {
    velno::GET_IMAGE_INFO(1);
    int status = 0;
    velno::READ_TIFF_INFO(status, name);
    std::string text;
    double real = 0.0;
    int integer = 0;
    for (const char* field : {"COMMENT", "SAMPLE", "USER", "DATETIME", "HOST", "BEAM", "NUMX", "NUMY",
                              "ISTARTX", "ISTARTY", "IOFFSET", "EXPOSE_TIME", "EXPOSE_PHI", "TEMP_BEGIN",
                              "TEMP_END", "TEMP_MIN", "TEMP_MAX"}) {
      velno::GET_TIFF_INFO(text, real, integer, field);
    }
  });
  return 0;
}
