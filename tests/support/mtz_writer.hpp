// Small unmerged MTZ files for the reader's tests, written through gemmi (C++17, standard types).
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace velno::test {

struct MtzFixture {
  std::array<double, 6> cell{10.0, 11.0, 12.0, 90.0, 90.0, 90.0};
  std::string space_group = "P 2 2 2";
  std::vector<std::string> symops;                    // symmetry records as triplets; empty = the group's order
  std::vector<std::pair<std::string, char>> columns;  // after H K L: label and MTZ type
  std::vector<std::vector<float>> rows;               // H K L then the columns, as stored
  std::vector<int> batches;                           // batch headers
  std::vector<std::array<double, 6>> batch_cells;     // one per batch header; empty = the cell
  int numx = 0, numy = 0;                             // detector limits of the batch headers
  std::vector<std::string> history;
};

void write_mtz_fixture(const std::string& path, const MtzFixture& fixture);

}  // namespace velno::test
