// Unmerged MTZ files of a simulated data set, written through gemmi (C++17, standard types only).
#pragma once

#include <array>
#include <string>
#include <vector>

namespace velno::sim {

// One spot line of an intensity file, with the values its fields read back as.
struct MtzSpotRow {
  std::array<int, 3> hkl{};
  int batch = 0;
  int imult = 1;
  double wav = 0.0, counts = 0.0, esd = 0.0, x = 0.0, y = 0.0, tth = 0.0;
};

// What every file of the data set carries besides its rows.
struct MtzFileSetup {
  std::array<double, 6> cell{};
  std::string space_group;  // a name gemmi knows
  int numx = 0, numy = 0;   // detector limits of the batch headers
};

// Writes the rows (in their order) with the given batches to an unmerged MTZ file: H K L in the
// space group's asymmetric unit with M/ISYM, BATCH, I, SIGI, LAMBDA, XDET, YDET, MULT, TTH, and a
// batch header per batch with the cell and the detector limits.
void write_unmerged_mtz(const std::string& path, const MtzFileSetup& setup, const std::vector<int>& batches,
                        const std::vector<MtzSpotRow>& rows);

}  // namespace velno::sim
