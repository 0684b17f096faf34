// Reader of the merged reflection file (h, k, l in 4 columns each, intensity and esd in 8).
#pragma once

#include <filesystem>
#include <vector>

#include "src/core/store.hpp"

namespace velno::test {

struct MergedReflection {
  Hkl hkl{};
  double intensity = 0, esd = 0;
};

// Every line of the file; a line that does not read is a test failure.
std::vector<MergedReflection> read_merged_file(const std::filesystem::path& path);

}  // namespace velno::test
