/*
 * Measures how far merged intensities lie from simulated ones: the true values go into a map by
 * reflection, a weighted fit gives the common scale, and R is taken on that scale.
 */
#include "tests/support/truth_compare.hpp"

#include <cmath>

#include "src/model/symm.hpp"

namespace velno::test {

std::map<Hkl, double> true_intensities_by_reflection(const SimTruth& truth) {
  G.opt.ITYPE = static_cast<int>(truth.param("ITYPE"));
  G.opt.IFRIEDEL = static_cast<int>(truth.param("IFRIEDEL"));
  std::map<Hkl, double> out;
  // Spots with the same representative share one entry, and the last of them sets it.
  for (const SimSpot& spot : truth.spots) out[CALC_EQUIV_HKL(spot.hkl)] = spot.true_intensity;
  return out;
}

double scale_to_truth(const std::vector<MergedReflection>& merged, const std::map<Hkl, double>& truth,
                      const std::function<bool(const Hkl&)>& use) {
  double sum_mt = 0, sum_tt = 0;
  for (const MergedReflection& r : merged) {
    if (use && !use(r.hkl)) continue;
    const double t = truth.at(r.hkl), w = 1.0 / (r.esd * r.esd);
    sum_mt += w * r.intensity * t;
    sum_tt += w * t * t;
  }
  // Intensities 2 and 4 for truths 1 and 2 at equal esd give (2 + 8) / (1 + 4) = 2.
  return sum_mt / sum_tt;
}

double merged_r_against_truth(const std::vector<MergedReflection>& merged, const std::map<Hkl, double>& truth) {
  const double k = scale_to_truth(merged, truth);
  double deviation = 0, total = 0;
  for (const MergedReflection& r : merged) {
    deviation += std::abs(r.intensity / k - truth.at(r.hkl));
    total += truth.at(r.hkl);
  }
  return deviation / total;
}

}  // namespace velno::test
