/*
 * Builds an unmerged MTZ file in memory with gemmi and writes it in one go. The space group and
 * cell come first, then the dataset and its columns, the batch headers, the rows as one flat float
 * array, and last the move of the indices into the asymmetric unit.
 */
#include "tools/simulate_mtz.hpp"

#include <stdexcept>

#include <gemmi/mtz.hpp>
#include <gemmi/symmetry.hpp>

namespace velno::sim {

namespace {

// Batch header reals: the detector limits DETLM(2,2,1), x then y, each as minimum and maximum.
constexpr std::size_t kDetectorLimits = 113;

float f(double v) { return static_cast<float>(v); }

}  // namespace

void write_unmerged_mtz(const std::string& path, const MtzFileSetup& setup, const std::vector<int>& batches,
                        const std::vector<MtzSpotRow>& rows) {
  const gemmi::SpaceGroup* sg = gemmi::find_spacegroup_by_name(setup.space_group);
  if (sg == nullptr) throw std::runtime_error("no space group named " + setup.space_group);
  gemmi::Mtz mtz(true);
  mtz.title = "Simulated unmerged Laue intensities";
  mtz.spacegroup = sg;
  const auto& c = setup.cell;
  mtz.set_cell_for_all(gemmi::UnitCell(c[0], c[1], c[2], c[3], c[4], c[5]));
  gemmi::Mtz::Dataset& ds = mtz.add_dataset("laue");
  ds.project_name = "simulated";
  ds.crystal_name = "crystal";
  for (const auto& [label, type] : std::vector<std::pair<const char*, char>>{
           {"M/ISYM", 'Y'}, {"BATCH", 'B'}, {"I", 'J'}, {"SIGI", 'Q'}, {"LAMBDA", 'R'}, {"XDET", 'R'}, {"YDET", 'R'},
           {"MULT", 'I'}, {"TTH", 'R'}}) {
    mtz.add_column(label, type, -1, -1, false);
  }
  for (int number : batches) {
    gemmi::Mtz::Batch batch;
    batch.number = number;
    batch.title = "Simulated image " + std::to_string(number);
    batch.set_cell(mtz.cell);
    batch.set_dataset_id(ds.id);
    // Offsets 1 and 3 are the maxima of x and y; the minima at 0 and 2 are not set here.
    batch.floats[kDetectorLimits + 1] = f(setup.numx);
    batch.floats[kDetectorLimits + 3] = f(setup.numy);
    mtz.batches.push_back(batch);
  }
  std::vector<float> data;
  data.reserve(rows.size() * mtz.columns.size());
  for (const MtzSpotRow& r : rows) {
    // Twelve values per row, in column order: H, K, L from the Mtz(true) constructor, then the
    // nine added above. The 0 holds the place of M/ISYM until the switch below fills it.
    data.insert(data.end(), {f(r.hkl[0]), f(r.hkl[1]), f(r.hkl[2]), 0.0f, f(r.batch), f(r.counts), f(r.esd), f(r.wav),
                             f(r.x), f(r.y), f(r.imult), f(r.tth)});
  }
  mtz.nreflections = static_cast<int>(rows.size());
  mtz.data = std::move(data);
  mtz.symops = sg->operations().sym_ops;
  // The rows hold the indices as measured, and switch_to_asu_hkl works only when this flag says
  // so. It also needs the space group, the symmetry operations and the data to be in place
  // already.
  mtz.indices_switched_to_original = true;
  mtz.switch_to_asu_hkl();
  mtz.write_to_file(path);
}

}  // namespace velno::sim
