#include "src/output/output_pipeline.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "src/model/calc_counts.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

// The space group of each merging rule, from the tables of space groups: the rule's rotations
// with the lattice centring.
TEST_F(StoreTest, SpaceGroupOfTheMergingRule) {
  const struct {
    int itype, ifriedel, icentre;
    const char *hall, *name;
  } cases[] = {
      {5, 1, 1, "P 2 2", "P 2 2 2"},     // mmm
      {5, 0, 6, "F 2 2", "F 2 2 2"},     // 222, Friedel pairs apart: the same rotations
      {4, 1, 5, "I 4", "I 4"},           // 4/m with I centring
      {6, 1, 1, "P 6", "P 6"},           // 6/m
      {12, 1, 1, "P 1", "P 1"},          // -1
      {1, 0, 6, "F 2 2 3", "F 2 3"},     // cubic
      {10, 0, 4, "C 2y", "C 1 2 1"},     // monoclinic, b unique
      {11, 1, 1, "P 2", "P 1 1 2"},      // monoclinic, c unique
      {9, 1, 1, "P 2x", "P 2 1 1"},      // monoclinic, a unique
      {7, 1, 7, "R 3", "R 3:H"},         // trigonal on hexagonal axes, R centring
      {8, 1, 7, "P 3*", "R 3:R"},        // rhombohedral axes: the R lattice is primitive there
      {2, 1, 1, "P 4x", ""},             // a 4-fold along a has no tabulated setting
      {11, 0, 4, "C 2", "C 1 1 2"},      // c unique with C centring
      {3, 1, 5, "I 4y", ""},             // nor along b
  };
  for (const auto& c : cases) {
    G.opt.ITYPE = c.itype;
    G.opt.IFRIEDEL = c.ifriedel;
    G.ICENTRE = c.icentre;
    EXPECT_EQ(merging_rule_hall_symbol(), c.hall) << c.itype << " " << c.icentre;
    EXPECT_EQ(merging_space_group_name(), c.name) << c.itype << " " << c.icentre;
  }
}

// A store of two sequences, one of them a single spot, before any refinement, outlier analysis
// or absence search.
class SummaryStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test::set_lorentz_only_model();
    test::set_image_files(2, 7);
    G.opt.ITYPE = 5;
    G.opt.IFRIEDEL = 1;
    G.CELL = {0.0, 10.0, 12.0, 8.0, 90.0, 90.0, 90.0};
    test::SpotStoreBuilder spots;
    spots.add_spot({{1, 2, 3}, 1, 400.0, 20.0});
    spots.add_spot({{-1, 2, 3}, 2, 420.0, 20.0});
    spots.close_sequence();
    spots.add_spot({{0, 0, 2}, 1, 100.0, 10.0});
    spots.close_sequence();
    for (int j = 1; j <= spots.spot_count(); ++j) {
      G.IOBS[j] = G.COUNTS[j];
      G.ISIG[j] = G.DCOUNTS[j];
    }
    PREPARE_FIXED_SPOT_FACTORS(spots.spot_count());
    CALC_ALL_COUNTS_SEQ();
  }
};

TEST_F(SummaryStoreTest, EveryOptionAndNullForWhatIsNotKnown) {
  G.opt.WAV_GAMMA = 123.5;
  G.opt.IVERBOSE = 1;
  const nlohmann::json summary = nlohmann::json::parse(run_summary_text());
  const nlohmann::json& options = summary.at("options");
  EXPECT_EQ(options.size(), 38u);
  EXPECT_EQ(options.at("WAV_GAMMA"), 123.5);
  EXPECT_EQ(options.at("IVERBOSE"), 1);
  EXPECT_EQ(options.at("LHARM_CORR"), false);
  EXPECT_EQ(summary.at("data_set").at("images"), nlohmann::json::parse("[7, 8]"));
  EXPECT_EQ(summary.at("data_set").at("merging_rule"), "Orthorhombic + Friedels");
  EXPECT_TRUE(summary.at("refinements").empty());
  EXPECT_TRUE(summary.at("systematic_absences").is_null());
  EXPECT_EQ(summary.at("outliers_removed"), 0);
  // A single reflection measured twice and one measured once: no CC1/2 of one pair.
  const nlohmann::json& overall = summary.at("shell_statistics").at("overall");
  EXPECT_EQ(overall.at("observations"), 3);
  EXPECT_EQ(overall.at("unique"), 2);
  EXPECT_TRUE(overall.at("CC_half").is_null()) << overall;
  EXPECT_TRUE(summary.at("shell_statistics").at("satellites").is_null());
  EXPECT_EQ(summary.at("files_written"), nlohmann::json::parse("[\"velno_summary.json\"]"));
}

// Modulated data with the single spot a satellite: the satellites' table stands apart.
TEST_F(SummaryStoreTest, SatellitesHaveAShellTableOfTheirOwn) {
  G.IDATA_MODE = DATA_MODE_MODULATED;
  G.ITWIN[1] = G.ITWIN[2] = 1;
  G.ITWIN[3] = 2;
  const nlohmann::json shells = nlohmann::json::parse(run_summary_text()).at("shell_statistics");
  EXPECT_EQ(shells.at("overall").at("observations"), 2);
  EXPECT_EQ(shells.at("overall").at("unique"), 1);
  EXPECT_EQ(shells.at("shells").size(), 1u);
  const nlohmann::json& satellites = shells.at("satellites");
  EXPECT_EQ(satellites.at("overall").at("observations"), 1);
  EXPECT_EQ(satellites.at("overall").at("unique"), 1);
  EXPECT_TRUE(satellites.at("overall").at("completeness_percent").is_null());
  EXPECT_EQ(satellites.at("shells").size(), 1u);
}

TEST_F(SummaryStoreTest, NamesThatAreNotUtf8StillGiveASummary) {
  STORE_BASE_NAME("caf\xe9_");
  const nlohmann::json summary = nlohmann::json::parse(run_summary_text());
  EXPECT_EQ(summary.at("data_set").at("name"), "caf\xef\xbf\xbd_");
}

}  // namespace
}  // namespace velno
