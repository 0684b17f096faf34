// The folders of src/ include only the folders below them: core <- model <- input <- correct <-
// refine <- output <- driver (src/driver.* and src/velno.cpp).
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace velno {
namespace {

namespace fs = std::filesystem;

// The rank of a source file's folder in the include order; the driver's files are at the top.
int folder_rank(const std::string& folder) {
  static const std::map<std::string, int> ranks = {{"core", 0},    {"model", 1},  {"input", 2},
                                                   {"correct", 3}, {"refine", 4}, {"output", 5}};
  const auto found = ranks.find(folder);
  return found == ranks.end() ? 6 : found->second;
}

TEST(Layout, EveryIncludeBetweenFoldersRunsDownward) {
  const fs::path src = fs::path(VELNO_TEST_DATA_DIR).parent_path().parent_path() / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  int includes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    const std::string folder = relative.has_parent_path() ? relative.begin()->string() : "driver";
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::string lead = "#include \"src/";
      if (!line.starts_with(lead)) continue;
      ++includes;
      const std::string target = line.substr(lead.size(), line.find('"', lead.size()) - lead.size());
      const std::size_t slash = target.find('/');
      const std::string target_folder = slash == std::string::npos ? "driver" : target.substr(0, slash);
      EXPECT_LE(folder_rank(target_folder), folder_rank(folder)) << relative.string() << ": " << line;
    }
  }
  EXPECT_GT(includes, 100);
}

}  // namespace
}  // namespace velno
