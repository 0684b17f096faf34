#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/store.hpp"
#include "src/correct/correct_data.hpp"
#include "src/model/calc_counts.hpp"
#include "src/output/output_results.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::Spot;
using test::SpotStoreBuilder;

// Twinned data with twin ratio 0.5 in a store whose spot factors are known by hand: a spot at 1
// Angstrom and two-theta 90 degrees has the Lorentz factor 1/sin^2(45) = 2, so a spot of twin 1
// has the factor 2, one of twin 2 the factor 1 and an overlap (ITWIN 12) the factor 3.  Every
// sequence's reflection has the intensity 100: twin-1 spots 200 +- 10, twin-2 spots 100 +- 5.
class OverlapScreeningTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test::set_lorentz_only_model();
    test::set_image_files(1, 1);
    G.opt.ITYPE = 12;
    G.opt.IFRIEDEL = 1;
    G.IDATA_MODE = DATA_MODE_TWINNED;
    G.TWIN_RATIO = 0.5;
  }

  void add(int itwin, double counts, double esd) {
    store_.add_spot(Spot{{store_.open_sequence(), 0, 0}, 1, counts, esd});
    const int j = store_.spot_count();
    G.ITWIN[j] = itwin;
    G.IOBS[j] = counts;
    G.ISIG[j] = esd;
  }
  void twin1_spots(int n) {
    for (int i = 0; i < n; ++i) add(1, 200.0, 10.0);
  }
  void overlaps(const std::vector<double>& counts) {
    for (double c : counts) add(12, c, 10.0);
  }
  void close() { store_.close_sequence(); }

  void screen() {
    PREPARE_FIXED_SPOT_FACTORS(store_.spot_count());
    for (int s = 1; s <= G.NSEQ; ++s) G.COUNTS_SEQ[s] = 100.0;
    result_ = SCREEN_TWIN_OVERLAPS();
  }

  // The spots of sequence iseq left out of the merge, as offsets from its first spot.
  static std::vector<int> held_out_in(int iseq) {
    std::vector<int> offsets;
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      if (is_held_out_overlap(j)) {
        offsets.push_back(j - G.SEQ_FIRST[iseq]);
        EXPECT_LT(G.ISIG[j], 0.0) << "a held-out spot is excluded from every merge";
      }
    }
    return offsets;
  }

  SpotStoreBuilder store_;
  OverlapScreening result_;
};

// Two twin-1 spots and a twin-2 spot give the reference 100 with esd 1/sqrt(2 * (2/10)^2 +
// (1/5)^2) = 2.88675; an overlap is expected at 300 with the esd sqrt(10^2 + (3 * 2.88675)^2) =
// sqrt(175).
TEST_F(OverlapScreeningTest, DeviationCountsBothErrorsAndTheTwinRatio) {
  twin1_spots(2);
  add(2, 100.0, 5.0);
  overlaps({330.0});
  close();
  PREPARE_FIXED_SPOT_FACTORS(store_.spot_count());
  EXPECT_NEAR(overlap_deviation(4, 100.0, 1.0 / std::sqrt(0.12)), 30.0 / std::sqrt(175.0), 1e-12);
  G.TWIN_RATIO = 0.7;  // expected counts 2 * 1.7 * 100 = 340, esd sqrt(100 + (3.4 * 2.88675)^2)
  EXPECT_NEAR(overlap_deviation(4, 100.0, 1.0 / std::sqrt(0.12)), -10.0 / std::sqrt(100.0 + 3.4 * 3.4 / 0.12), 1e-12);
}

// One sequence per rule, with the spots held out as offsets from the sequence's first spot.
// 1: the reference above; the overlaps at 330 (2.27 esd) and 255 (-3.40 esd) are tested one by one.
// 2: only overlaps, which cannot be checked.
// 3: eight twin-1 spots give the reference 100 +- 1.768 and the overlap esd sqrt(128.125) =
//    11.32; three overlaps at 330 agree one by one (2.65 esd) but deviate together: the intensity
//    they give, 110 +- 10/sqrt(27), is 3.83 esd from the reference, two of them 3.39 esd, one 2.65.
// 4: one twin-1 spot gives the reference 100 +- 5 and the overlap esd sqrt(325) = 18.03; four
//    overlaps at 320 (1.11 esd each) give 106.67, only 1.27 esd from the reference, but they would
//    weigh 9 times as much and move the merge by 3 x 1.27 = 3.79 of its esds; three by
//    2.60 x 1.24 = 3.23, two by 2.12 x 1.21 = 2.56, within the limit.
// 5: no overlap.
TEST_F(OverlapScreeningTest, OverlapsMergeOnlyWhereTheyAgreeAloneAndTogether) {
  twin1_spots(2);
  add(2, 100.0, 5.0);
  overlaps({330.0, 255.0});
  close();
  overlaps({300.0, 300.0});
  close();
  twin1_spots(8);
  overlaps({330.0, 330.0, 330.0});
  close();
  twin1_spots(1);
  overlaps({320.0, 320.0, 320.0, 320.0});
  close();
  twin1_spots(2);
  close();
  screen();

  const std::vector<std::vector<int>> held_out = {{4}, {0, 1}, {8, 9}, {1, 2}, {}};
  for (int iseq = 1; iseq <= 5; ++iseq) EXPECT_EQ(held_out_in(iseq), held_out[iseq - 1]) << "sequence " << iseq;
  EXPECT_EQ(result_.merged, 1 + 1 + 2);
  EXPECT_EQ(result_.disagreeing, 1 + 2 + 2);
  EXPECT_EQ(result_.unchecked, 2);
  EXPECT_EQ(result_.unchecked_reflections, 1);
  test::expect_in_order(log_text(), {"Overlapped twin spots tested against the other spots of their reflection "
                                     "(limit 3.0 esd):\n",
                                     "      4 agree and are merged\n",
                                     "      5 disagree and are left out of the merge\n",
                                     "      2 belong to     1 reflections without other spots, left out of the "
                                     "merged files\n"});
  EXPECT_EQ(screen_text(), "      1 reflections measured only in overlapped twin spots are left out of the merged files\n");
}

// The reflection seen only in overlaps is missing from the merged file; its spots and the
// disagreeing overlap stay in the unmerged file with batch number 12 and their esd, and stay out
// of the unmerged rows that the MTZ and mmCIF files take.
TEST_F(OverlapScreeningTest, HeldOutSpotsAreMarkedInTheUnmergedFile) {
  test::TempDir dir;
  twin1_spots(2);
  overlaps({255.0});
  close();
  overlaps({300.0, 300.0});
  close();
  screen();
  CALC_ALL_COUNTS_SEQ();
  OUTPUT_MERGED_INTS("t_mrg.hkl", 1.0);
  OUTPUT_UNMERGED_INTS("t_wav.hkl", 1.0);
  EXPECT_EQ(test::read_lines("t_mrg.hkl"), (std::vector<std::string>{"   1   0   0   100.0     3.5"}));
  EXPECT_EQ(test::read_lines("t_wav.hkl"), (std::vector<std::string>{"   1   0   0   100.0     5.0   1   1.000",
                                                                      "   1   0   0   100.0     5.0   1   1.000",
                                                                      "   1   0   0    85.0     3.3  12   1.000",
                                                                      "   2   0   0   100.0     3.3  12   1.000",
                                                                      "   2   0   0   100.0     3.3  12   1.000"}));
  EXPECT_NE(log_text().find("  (3 overlapped twin spots left out of the merge have batch number 12)\n"),
            std::string::npos);
  EXPECT_EQ(unmerged_extent().rows, 2u);
}

// With --merge-all-overlaps, and for data that are not twinned, every overlap merges as before:
// here one far off (400 against 300) and one of a reflection seen only in an overlap.
class EveryOverlapKeptTest : public OverlapScreeningTest {
 protected:
  void expect_every_spot_kept() {
    twin1_spots(2);
    overlaps({400.0});
    close();
    overlaps({300.0});
    close();
    screen();
    for (int j = 1; j <= store_.spot_count(); ++j) {
      EXPECT_FALSE(is_held_out_overlap(j)) << j;
      EXPECT_GT(G.ISIG[j], 0.0) << j;
    }
    EXPECT_EQ(result_.merged + result_.disagreeing + result_.unchecked, 0);
  }
};

TEST_F(EveryOverlapKeptTest, WithMergeAllOverlaps) {
  G.FLAGS.merge_all_overlaps = true;
  expect_every_spot_kept();
  EXPECT_NE(log_text().find("Overlapped twin spots merged with their reflection as (1 + twin ratio) times its intensity"),
            std::string::npos);
}

TEST_F(EveryOverlapKeptTest, ForDataThatAreNotTwinned) {
  G.IDATA_MODE = DATA_MODE_NORMAL;
  expect_every_spot_kept();
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace velno
