// Fuzz target: one unmerged MTZ file, read as MTZ mode reads it (the file set, then the rows into
// the spot store).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "src/core/store.hpp"
#include "src/input/read_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velno::fuzz::prepare_input("f.mtz", data, size);
  velno::fuzz::run_reader([] {
    velno::G.FLAGS.mtz.files = {"f.mtz"};
    velno::READ_PARAM_FILES(velno::RUN_MODE_MTZ);
    int NDATA = 0;
    velno::READ_DATA_FILES(NDATA, velno::G.opt.WAV_LO, velno::G.opt.CELL_MULT, velno::RUN_MODE_MTZ);
  });
  return 0;
}
