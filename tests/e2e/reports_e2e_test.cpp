// The data-quality reports of whole runs on simulated data sets: every table is there, the
// corrected data agree with their equivalents in every bin, and an unmodelled correction shows
// as a trend in the table of its quantity.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "src/core/text_io.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_lines;
using test::run_process;
using test::TempDir;

// Simulates a data set of 14 images and runs velno on it in suite mode; the log lines.
std::vector<std::string> run_reports(const fs::path& dir, std::vector<std::string> sim_args, std::string& screen) {
  sim_args.insert(sim_args.end(), {"--images", "14", "--spots", "400", "--harmonics", "off"});
  const test::ProcessResult sim = run_process(test::simulate_binary(), sim_args, dir);
  EXPECT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  const test::ProcessResult run = run_process(test::velno_binary(), {}, dir);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  screen = run.out;
  return read_lines(dir / "velno.lis");
}

// The n values of width `width` (2 decimals) that follow a label of `label_width` columns.
std::vector<double> row_values(const std::string& line, int label_width, int width, int n) {
  std::vector<double> values(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(read_fixed_field(line, label_width + 1 + width * i, width, 2, values[static_cast<std::size_t>(i)]))
        << line;
  }
  return values;
}

// The lines of the table whose header is `header` (header excluded, up to the next empty line).
std::vector<std::string> table(const std::vector<std::string>& log, const std::string& header) {
  const auto from = std::find(log.begin(), log.end(), header);
  if (from == log.end()) return {};
  return {from + 1, std::find(from, log.end(), std::string())};
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

TEST(ReportsEndToEnd, EveryTableOfAnOrsaminDataSetWithAllCorrections) {
  TempDir dir;
  std::string screen;
  const std::vector<std::string> log =
      run_reports(dir.path(),
                  {"--seed", "7", "--instrument", "ORSAMIN", "--ur-lin", "0.1", "--exti", "0.3", "--opt", "LABS_CORR=T",
                   "--opt", "LEXTI_CORR=T"},
                  screen);
  const std::vector<std::string> headers = {
      "Binned versus wavelength", "Binned versus two-theta", "Binned versus X-pixel", "Binned versus Y-pixel",
      "Binned versus (sin(theta)/wav)", "Binned versus corrected-intensity /  10",
      "Binned versus corrected-intensity esds", "Binned versus (intensity/esd)", "Binned versus extinction correction",
      "Binned versus absorption correction", "Binned versus File Number", "Binned versus Plate Number (lower half)",
      "Binned versus Plate Number (upper half)"};
  EXPECT_EQ(lines_starting(log, "Binned versus "), headers);

  // The refined model explains the data: every bin's ratio is close to 1.
  for (std::size_t q = 0; q < 10; ++q) {
    const std::vector<std::string> rows = table(log, headers[q]);
    ASSERT_EQ(rows.size(), 4u) << headers[q];
    for (const double ratio : row_values(rows[1], 6, 5, 12)) EXPECT_NEAR(ratio, 1.0, 0.03) << headers[q];
    for (const double goof : row_values(rows[3], 6, 5, 12)) EXPECT_LT(goof, 2.0) << headers[q];
  }
  const auto file_block = std::find(log.begin(), log.end(), "Binned versus File Number");
  ASSERT_GT(log.end() - file_block, 10);
  EXPECT_EQ(file_block[1], "         1    2    3    4    5    6    7    8    9   10   11   12");
  EXPECT_EQ(file_block[6], "        13   14");
  EXPECT_EQ(std::count(log.begin(), log.end(), "   excepting bins versus Plate Number"), 1);

  // Redundancy: the percentages of the sequences add up to about 100, and the screen and the
  // log show the same means.
  const std::vector<std::string> fractions = lines_starting(log, "Fraction");
  ASSERT_EQ(fractions.size(), 2u);
  for (const std::string& line : fractions) {
    double sum = 0.0;
    for (int b = 0; b < 10; ++b) {
      int percent = 0;
      EXPECT_TRUE(read_int_field(line, b < 7 ? 9 + 4 * b : 37 + 5 * (b - 7), b < 7 ? 4 : 5, percent)) << line;
      sum += percent;
    }
    EXPECT_NEAR(sum, 100.0, 5.0) << line;
  }
  const std::vector<std::string> means = lines_starting(log, "  mean values");
  ASSERT_EQ(means.size(), 1u);
  EXPECT_NE(screen.find(" Data redundancy:" + means[0].substr(13) + "\n"), std::string::npos);

  // d-spacing: thresholds fall and the number of unique reflections grows from left to right.
  std::vector<std::string> screen_lines;
  for (std::size_t at = 0, next; at < screen.size(); at = next + 1) {
    next = std::min(screen.find('\n', at), screen.size());
    screen_lines.push_back(screen.substr(at, next - at));
  }
  const auto dspace = std::find_if(screen_lines.begin(), screen_lines.end(),
                                   [](const std::string& l) { return l.starts_with(" d-min "); });
  ASSERT_GT(screen_lines.end() - dspace, 5);
  ASSERT_TRUE(dspace[4].starts_with(" Nuniq "));
  const int columns = static_cast<int>(dspace[0].size() - 7) / 6;
  EXPECT_EQ(columns, 11);
  const std::vector<double> dmin = row_values(dspace[0], 7, 6, columns);
  const std::vector<double> nuniq = row_values(dspace[4], 7, 6, columns);
  for (int c = 1; c < columns; ++c) {
    EXPECT_LT(dmin[c], dmin[c - 1]);
    EXPECT_GE(nuniq[c], nuniq[c - 1]);
  }
}

// The simulated detector efficiency varies along Y; without its correction the Y-pixel table
// shows the trend, with it the ratios are flat.
TEST(ReportsEndToEnd, UnmodelledEfficiencyShowsInTheYPixelTable) {
  for (const bool corrected : {true, false}) {
    TempDir dir;
    std::string screen;
    const std::vector<std::string> log = run_reports(
        dir.path(), {"--seed", "8", "--eff", "0.3,-0.2", "--opt", corrected ? "LEFF_CORR=T" : "LEFF_CORR=F"}, screen);
    const std::vector<std::string> rows = table(log, "Binned versus Y-pixel");
    ASSERT_EQ(rows.size(), 4u);
    const std::vector<double> ratios = row_values(rows[1], 6, 5, 12);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    if (corrected) {
      EXPECT_LT(*high - *low, 0.04) << rows[1];
    } else {
      EXPECT_GT(*high - *low, 0.2) << rows[1];
      EXPECT_LT(ratios.front(), 1.0) << rows[1];
      EXPECT_GT(ratios.back(), 1.0) << rows[1];
    }
  }
}

}  // namespace
}  // namespace velno
