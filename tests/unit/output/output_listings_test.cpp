// The verbose listings: merge detail per sequence and the efficiency tables.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/output/output_results.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_lines;
using test::StoreTest;
using test::TempDir;

// Spots at 1 Angstrom and two-theta 90 degrees in image 7: the factor of every spot is its
// Lorentz factor 2, and the esd of a one-spot merge is half the spot's esd.
class MergeListingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test::set_lorentz_only_model();
    test::set_image_files(1, 7);
    G.opt.ITYPE = 12;
    G.opt.IFRIEDEL = 1;
  }
  // Adds a spot with its working counts; a negative esd leaves it out.
  void add(const Hkl& hkl, double iobs, double isig, double icalc) {
    builder_.add_spot({.hkl = hkl, .counts = iobs, .esd = isig});
    const int j = builder_.spot_count();
    G.IOBS[j] = iobs;
    G.ISIG[j] = isig;
    G.ICALC[j] = icalc;
  }
  void close(double counts_seq) {
    G.COUNTS_SEQ[builder_.open_sequence()] = counts_seq;
    builder_.close_sequence();
    PREPARE_FIXED_SPOT_FACTORS(builder_.spot_count());
  }
  test::SpotStoreBuilder builder_;
  TempDir dir_;
};

TEST_F(MergeListingTest, OneValidSpotAndAllLeftOut) {
  add({1, 2, 3}, 206, 4, 200);
  add({-1, -2, -3}, 150, -3, 200);  // left out: not listed
  close(100.0);
  add({0, 0, 4}, 50, -1, 40);  // every spot left out: the sequence is absent
  add({0, 0, -4}, 60, -2, 40);
  close(20.0);
  OUTPUT_MERGE_INFO("velno_mrg.lis", 10.0, 10.0);
  // Raw values times 10; difference 100*6/200 = 3 percent, esd 2 percent, 6/4 esds.  The
  // merged esd is 4 / 2 = 2, times 10.  One valid spot: no merge statistics.
  EXPECT_EQ(read_lines("velno_mrg.lis"),
            (std::vector<std::string>{
                "   h   k   l   Calc   Obs   Sig   Difference   File  Wav  TTH   Xpix Ypix  Effic  Abs  Exti",
                "",
                "",
                "   1   2   3   2000   2060   40   3( 2)%  1.5    7 1.000  90.0  1000 1000  1.000 1.000 1.000",
                "   1   2   3  Corrected Intensity =  1000  20",
            }));
  EXPECT_EQ(log_text(),
            "\nDetails of intensity merge written to velno_mrg.lis\n"
            "  Raw intensities multiplied by 10.00\n"
            "  Corrected intensities multiplied by 10.00\n");
}

TEST_F(MergeListingTest, TwoValidSpotsCarryTheirMergeStatistics) {
  // n = 2, sum |d| = 20, sum I = 200: R = 10%; R_exp = 100 (10/200) sqrt(1/2) / sqrt(pi/2) = 2.8%;
  // wR2 = sqrt(8 / 808) = 9.95%; GOOF = sqrt(8 / 1) = 2.83; wR2_exp = 9.95 / 2.83 = 3.5%.
  add({2, 0, 0}, 110, 5, 100);
  add({-2, 0, 0}, 90, 5, 100);
  close(50.0);
  OUTPUT_MERGE_INFO("velno_mrg.lis", 1.0, 1.0);
  const auto lines = read_lines("velno_mrg.lis");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "   2   0   0    100    110    5  10( 5)%  2.0    7 1.000  90.0  1000 1000  1.000 1.000 1.000");
  EXPECT_EQ(lines[4], "  -2   0   0    100     90    5 -10( 5)% -2.0    7 1.000  90.0  1000 1000  1.000 1.000 1.000");
  // Merged esd 1 / sqrt(2 (2/5)^2) = 1.77.
  EXPECT_EQ(lines[5], "   2   0   0  Corrected Intensity =    50   2  wR2 = 10 ( 4)%  R = 10 ( 3)%  GOOF = 2.8");
}

TEST_F(MergeListingTest, PercentagesAndColumnsStayInsideTheirLimits) {
  // The calculated counts are the merged intensity times the factor 2 of each spot.
  add({1, 0, 0}, 5, 1, 0);  // calculated 0 counts as 0.1: 5000% and 1000% are cut to 99
  close(0.0);
  add({1, 0, 0}, 2e7, 2e6, 3e7);  // beyond the count limits
  close(1.5e7);
  add({1, 0, 0}, -5e6, 1, 1e6);
  close(5e5);
  OUTPUT_MERGE_INFO("velno_mrg.lis", 1.0, 1.0);
  const auto lines = read_lines("velno_mrg.lis");
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[3].substr(0, 45), "   1   0   0      0      5    1  99(99)%  5.0");
  EXPECT_EQ(lines[6].substr(0, 45), "   1   0   09999999999999999999 -33( 7)% -5.0");
  EXPECT_EQ(lines[9].substr(0, 45), "   1   0   01000000-999999    1 -99( 0)% -9.9");
}

// Values of a table of "velno_eff.lis": the row of a wavelength (or the one row of the
// polynomial table) after the table's title.
std::vector<double> table_row(const std::vector<std::string>& lines, const std::string& title, int row) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != title) continue;
    const std::string& line = lines.at(i + 3 + static_cast<std::size_t>(row));
    const int first = line.size() == 21 * 8 ? 1 : 7;  // rows of the tables by wavelength begin with it
    std::vector<double> values(21);
    for (int c = 0; c < 21; ++c) EXPECT_TRUE(read_fixed_field(line, first + 8 * c, 8, 4, values[static_cast<std::size_t>(c)]));
    return values;
  }
  ADD_FAILURE() << "no table " << title;
  return {};
}

constexpr const char* TOTAL = "Total efficiency correction versus Y & wavelength";
constexpr const char* REFINED = "Refined efficiency correction versus Y & wavelength";
constexpr const char* POLY = "Polynomial efficiency correction versus Y";
constexpr const char* FIXED = "Fixed efficiency correction versus Y & wavelength";
constexpr const char* IP = "Unnormalized IP efficiency versus Y & wavelength";

class EfficListingTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    G.opt.IVERBOSE = 1;
    G.opt.LEFF_CORR = true;
    G.opt.IEFF_OPT = 1;
    G.EFF_COEF[1] = 0.1;
    G.NUMY = 4000;
  }
  TempDir dir_;
};

TEST_F(EfficListingTest, FiveTablesOverTheWholeImageHeight) {
  OUTPUT_EFFIC_FILE("velno_eff.lis");
  const auto lines = read_lines("velno_eff.lis");
  ASSERT_EQ(lines.size(), 104u);
  std::string labels;
  for (int i = 0; i <= 20; ++i) labels += fmt_i(100 * i, 8);
  const std::vector<std::string> head{TOTAL, "", "      " + labels};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), head);
  EXPECT_EQ(lines[3].substr(0, 6), "  0.80");
  EXPECT_EQ(lines[23].substr(0, 6), "  1.80");
  for (const auto& [index, text] : std::vector<std::pair<std::size_t, std::string>>{
           {24, ""}, {25, REFINED}, {49, ""}, {50, POLY}, {52, labels}, {54, ""}, {55, FIXED}, {79, ""}, {80, IP}})
    EXPECT_EQ(lines[index], text) << index;

  // The heights are i * 4000 / 20 although the labels run to 2000: the stretched coordinate is
  // -1, -0.6, 0 and +1 at Y = 0, 1000, 2000 and 4000, so 1 + 0.1 P1 gives 0.9, 0.94, 1 and 1.1.
  for (const char* title : {REFINED, POLY}) {
    const auto refined = table_row(lines, title, 0);
    EXPECT_DOUBLE_EQ(refined[0], 0.9) << title;
    EXPECT_DOUBLE_EQ(refined[5], 0.94) << title;
    EXPECT_DOUBLE_EQ(refined[10], 1.0) << title;
    EXPECT_DOUBLE_EQ(refined[20], 1.1) << title;
  }
  for (int row : {0, 10, 20}) {
    const auto total = table_row(lines, TOTAL, row), fixed = table_row(lines, FIXED, row);
    const auto ip = table_row(lines, IP, row), refined = table_row(lines, REFINED, row);
    EXPECT_DOUBLE_EQ(fixed[10], 1.0);  // the centre of the detector is the reference path
    for (std::size_t c = 0; c < 21; ++c) {
      EXPECT_NEAR(total[c], fixed[c] * refined[c], 1e-4) << row << " " << c;
      EXPECT_NEAR(fixed[c], ip[c] / ip[10], 2e-3 * fixed[c]) << row << " " << c;
      EXPECT_GT(ip[c], 0.0);
      EXPECT_LE(ip[c], 1.0);
    }
    EXPECT_GT(fixed[0], 1.0);  // the slanted path at the edge absorbs more
  }
  EXPECT_EQ(log_text(), "Efficiency corrections written to velno_eff.lis\n");
}

TEST_F(EfficListingTest, NoPolynomialTableWithoutEfficiencyOption) {
  G.opt.IEFF_OPT = 0;
  OUTPUT_EFFIC_FILE("velno_eff.lis");
  const auto lines = read_lines("velno_eff.lis");
  ASSERT_EQ(lines.size(), 99u);
  EXPECT_EQ(lines[50], FIXED);
  EXPECT_EQ(lines[75], IP);
  EXPECT_DOUBLE_EQ(table_row(lines, REFINED, 4)[0], 1.0);
}

TEST_F(EfficListingTest, NothingOutsideVerboseMode) {
  G.opt.IVERBOSE = 0;
  OUTPUT_EFFIC_FILE("velno_eff.lis");
  EXPECT_FALSE(file_exists("velno_eff.lis"));
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace velno
