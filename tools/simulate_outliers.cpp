/*
 * Picks spots for planting and shifts their counts in place. The spots that pass the limits are
 * gathered into groups of equivalents, groups that are too small drop out, and a seeded shuffle
 * decides which of the rest give up one spot each. The shift is kept in outlier_offset, so this
 * must run before the data set is written.
 */
#include "tools/simulate_outliers.hpp"

#include <algorithm>
#include <map>
#include <random>

#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno::sim {

namespace {

// Purpose key of the outliers' random stream, apart from the simulator's other streams.
constexpr long long kOutlierStream = 101;
constexpr std::size_t kMinGroupSize = 4;

using GroupKey = std::array<int, 4>;  // equivalent h, k, l and ITWIN

// An accepted spot that velno's correction pass keeps (wavelength and position limits).
bool reaches_corrections(const DataSet& data, const SpotRecord& s) {
  const Options& o = data.suite_options;
  return s.status == SpotStatus::accepted && s.esd > 0 && data.wav_lo_read <= s.wav && s.wav <= o.WAV_HI &&
         o.X_LO < s.x && s.x < o.X_HI && o.Y_LO < s.y && s.y < o.Y_HI;
}

// The spots of every group of equivalents under the merging rule of the suite options.
std::map<GroupKey, std::vector<std::size_t>> groups_of_equivalents(const DataSet& data) {
  // CALC_EQUIV_HKL takes only the indices, so the suite's symmetry settings sit in the global
  // options during the loop and the previous ones return afterwards.
  const int itype = G.opt.ITYPE, ifriedel = G.opt.IFRIEDEL;
  G.opt.ITYPE = data.suite_options.ITYPE;
  G.opt.IFRIEDEL = data.suite_options.IFRIEDEL;
  std::map<GroupKey, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < data.spots.size(); ++i) {
    const SpotRecord& s = data.spots[i];
    if (!reaches_corrections(data, s)) continue;
    const Hkl e = CALC_EQUIV_HKL(s.hkl);
    groups[{e[0], e[1], e[2], s.itwin}].push_back(i);
  }
  G.opt.ITYPE = itype;
  G.opt.IFRIEDEL = ifriedel;
  return groups;
}


}  // namespace

void plant_outliers(DataSet& data) {
  const SimConfig& c = data.config;
  if (c.outliers == 0) return;
  std::vector<std::vector<std::size_t>> eligible;
  for (auto& [key, members] : groups_of_equivalents(data)) {
    if (members.size() >= kMinGroupSize) eligible.push_back(std::move(members));
  }
  // Checked before any counts change: 6 outliers with 5 eligible groups throws and leaves the
  // spots untouched.
  if (c.outliers > static_cast<int>(eligible.size())) {
    throw ArgError("--outliers " + std::to_string(c.outliers) + " exceeds the " + std::to_string(eligible.size()) +
                   " groups of at least four equivalents");
  }
  std::mt19937_64 rng(mix_hash(c.seed, kOutlierStream));
  std::shuffle(eligible.begin(), eligible.end(), rng);
  std::uniform_int_distribution<int> coin(0, 1);
  for (int n = 0; n < c.outliers; ++n) {
    const std::vector<std::size_t>& members = eligible[static_cast<std::size_t>(n)];
    std::uniform_int_distribution<std::size_t> pick(0, members.size() - 1);
    SpotRecord& s = data.spots[members[pick(rng)]];
    const double sign = coin(rng) == 0 ? -1.0 : 1.0;
    const long long moved = std::clamp(s.counts + round_half_away(sign * c.outlier_sigma * static_cast<double>(s.esd)),
                                       kMinCountsField, kMaxCountsField);
    // Taken from the moved counts, so it includes rounding and clamping. With esd 7 and
    // outlier_sigma 2.3, the shift 16.1 becomes 16 and the offset 16/7, about 2.29. The division
    // relies on esd > 0, which reaches_corrections requires.
    s.outlier_offset = static_cast<double>(moved - s.counts) / static_cast<double>(s.esd);
    s.counts = moved;
  }
}

}  // namespace velno::sim
