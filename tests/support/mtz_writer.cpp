/*
 * Builds a small MTZ file by filling a gemmi::Mtz in memory from the fixture and writing it out at
 * the end. The fixture's lists are not checked against each other here, so their lengths must fit.
 */
#include "tests/support/mtz_writer.hpp"

#include <gemmi/mtz.hpp>
#include <gemmi/symmetry.hpp>

namespace velno::test {

void write_mtz_fixture(const std::string& path, const MtzFixture& fx) {
  gemmi::Mtz mtz(true);
  mtz.spacegroup = gemmi::find_spacegroup_by_name(fx.space_group);
  const auto& c = fx.cell;
  mtz.set_cell_for_all(gemmi::UnitCell(c[0], c[1], c[2], c[3], c[4], c[5]));
  mtz.add_dataset("laue");
  for (const auto& [label, type] : fx.columns) mtz.add_column(label, type, -1, -1, false);
  for (std::size_t i = 0; i < fx.batches.size(); ++i) {
    gemmi::Mtz::Batch batch;
    batch.number = fx.batches[i];
    // A batch_cells list that is not empty needs an entry for each batch, since it is indexed by
    // batch position.
    const auto& bc = fx.batch_cells.empty() ? fx.cell : fx.batch_cells[i];
    batch.set_cell(gemmi::UnitCell(bc[0], bc[1], bc[2], bc[3], bc[4], bc[5]));
    batch.floats[114] = static_cast<float>(fx.numx);
    batch.floats[116] = static_cast<float>(fx.numy);
    mtz.batches.push_back(batch);
  }
  // Rows are laid end to end, so each needs 3 + columns.size() values: five with two columns.
  for (const std::vector<float>& row : fx.rows) mtz.data.insert(mtz.data.end(), row.begin(), row.end());
  mtz.nreflections = static_cast<int>(fx.rows.size());
  if (fx.symops.empty()) {
    if (mtz.spacegroup != nullptr) mtz.symops = mtz.spacegroup->operations().sym_ops;
  } else {
    for (const std::string& triplet : fx.symops) mtz.symops.push_back(gemmi::parse_triplet(triplet));
  }
  mtz.history = fx.history;
  mtz.write_to_file(path);
}

}  // namespace velno::test
