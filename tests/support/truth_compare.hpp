// Comparison of a run's merged intensities with the simulated truth.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "src/core/store.hpp"
#include "tests/support/reflection_file.hpp"
#include "tests/support/sim_truth.hpp"

namespace velno::test {

// The true intensity of each reflection, keyed by its representative under the truth's merging
// rule (which this sets in the store's options).
std::map<Hkl, double> true_intensities_by_reflection(const SimTruth& truth);

// The scale k that fits merged ~ k * truth best in the weighted least-squares sense, over the
// reflections that `use` accepts (every one when it is empty).
double scale_to_truth(const std::vector<MergedReflection>& merged, const std::map<Hkl, double>& truth,
                      const std::function<bool(const Hkl&)>& use = {});

// R of merged intensities against the truth, Sum |I/k - T| / Sum T, on the scale k that fits them
// best (scale_to_truth).
double merged_r_against_truth(const std::vector<MergedReflection>& merged, const std::map<Hkl, double>& truth);

}  // namespace velno::test
