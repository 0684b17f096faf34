/*
 * Turns each line of a fixed-column reflection file into one record, keeping file order.
 */
#include "tests/support/reflection_file.hpp"

#include <gtest/gtest.h>

#include "src/core/text_io.hpp"
#include "tests/support/test_support.hpp"

namespace velno::test {

std::vector<MergedReflection> read_merged_file(const std::filesystem::path& path) {
  std::vector<MergedReflection> out;
  for (const std::string& line : read_lines(path)) {
    MergedReflection r;
    const bool ok = read_int_field(line, 1, 4, r.hkl[0]) && read_int_field(line, 5, 4, r.hkl[1]) &&
                    read_int_field(line, 9, 4, r.hkl[2]) && read_fixed_field(line, 13, 8, 1, r.intensity) &&
                    read_fixed_field(line, 21, 8, 1, r.esd);
    // A failed expectation does not end the loop: the record is still added, with the fields after
    // the failing one left at zero.
    EXPECT_TRUE(ok) << path << ": " << line;
    out.push_back(r);
  }
  return out;
}

}  // namespace velno::test
