#include "src/refine/prep_data.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/core/misc.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;
using test::TempDir;
using test::write_file;

// One spot as it was put into the store.  IFILE carries a unique identity so that a spot can be
// followed through every move (no routine of this module reads IFILE).
struct SpotFields {
  Hkl hkl{};
  int itwin = 0;
  int ifile = 0;
  double wav = 1.0, counts = 100.0, dcounts = 10.0, tth = 60.0;
  Xy xy{500.0, 500.0};
  int imult = 1;
};

// Fixture that pairs the store with a record of what was put into it. Tests hand ndata_ to the
// routines, which lower it as they drop spots, while made_ keeps every spot added since the last
// restart, so it can be longer than the store.
class PrepTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    restart();
  }

  // A clean store and captures for the next case of a table.
  void restart() {
    // Tests that loop over a table call this at the top of each case and set their options
    // afterwards. made_ gets one unused element in front, so the spot with identity id is found at
    // made_[id].
    reset_store();
    ndata_ = 0;
    made_.assign(1, {});  // identities count from 1
    set_flat_spectrum();
    log_.str("");
    screen_.str("");
  }

  // A nominal spectrum of 1 at every wavelength.
  static void set_flat_spectrum() {
    // Two calibration points, at 0.5 and 0.5 + 1.5 = 2.0, both hold 1, so values between them are
    // 1 as well. Strengths then depend only on counts, esds, wavelength and angle, which keeps the
    // expected numbers easy to work out by hand.
    G.NWAV_CALIB = 2;
    G.WAV_CALIB_START = 0.5;
    G.WAV_CALIB_STEP = 1.5;
    G.WAV_CALIB[1] = G.WAV_CALIB[2] = 1.0;
  }

  // Appends a spot and returns its identity, replacing whatever ifile the caller set. The identity
  // is the size of made_ before the push, so it equals the store position as long as nothing has
  // been moved or dropped since restart(). No space is reserved here; tests with very many spots
  // call reserve_spots and fill G directly.
  int add_spot(SpotFields s) {
    s.ifile = static_cast<int>(made_.size());
    made_.push_back(s);
    ++ndata_;
    G.HKL[ndata_] = s.hkl;
    G.ITWIN[ndata_] = s.itwin;
    G.IMULT[ndata_] = s.imult;
    G.IFILE[ndata_] = s.ifile;
    G.WAV[ndata_] = s.wav;
    G.COUNTS[ndata_] = s.counts;
    G.DCOUNTS[ndata_] = s.dcounts;
    G.TTH[ndata_] = s.tth;
    G.XY[ndata_] = s.xy;
    return s.ifile;
  }
  int add_hkl(Hkl hkl, double wav = 1.0) {
    SpotFields s;
    s.hkl = hkl;
    s.wav = wav;
    return add_spot(s);
  }

  // Every stored spot still carries the nine fields it was made with, and no spot is doubled.
  void expect_fields_intact() const {
    // Looks up each stored spot's original by its identity and compares field by field. A field
    // left behind by a move shows up as a mismatch, and a spot copied without its source being
    // dropped shows up as doubled. Exact comparison of the doubles is right because moves copy
    // values without calculating. Spots that were dropped are not noticed here, so tests also
    // compare stored_ids() or a count.
    std::set<int> seen;
    for (int i = 1; i <= ndata_; ++i) {
      const int id = G.IFILE[i];
      ASSERT_TRUE(id >= 1 && id < static_cast<int>(made_.size())) << "spot " << i;
      EXPECT_TRUE(seen.insert(id).second) << "spot " << i << " doubled";
      const SpotFields& m = made_[id];
      EXPECT_EQ(G.HKL[i], m.hkl) << i;
      EXPECT_EQ(G.ITWIN[i], m.itwin) << i;
      EXPECT_EQ(G.IMULT[i], m.imult) << i;
      EXPECT_EQ(G.WAV[i], m.wav) << i;
      EXPECT_EQ(G.COUNTS[i], m.counts) << i;
      EXPECT_EQ(G.DCOUNTS[i], m.dcounts) << i;
      EXPECT_EQ(G.TTH[i], m.tth) << i;
      EXPECT_EQ(G.XY[i], m.xy) << i;
    }
  }

  // Identities in store order, which makes one comparison check both which spots survived and how
  // they are arranged.
  std::vector<int> stored_ids() const {
    std::vector<int> ids;
    for (int i = 1; i <= ndata_; ++i) ids.push_back(G.IFILE[i]);
    return ids;
  }

  // The sequence table covers 1..NDATA contiguously from spot 1.
  void expect_contiguous_sequences() const {
    // next is the spot where the coming sequence has to begin, so a gap or an overlap fails at the
    // sequence that causes it. With no sequences it stays 1, and the final check then demands an
    // empty store.
    int next = 1;
    for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
      EXPECT_EQ(G.SEQ_FIRST[iseq], next) << iseq;
      EXPECT_GE(G.SEQ_LAST[iseq], G.SEQ_FIRST[iseq]) << iseq;
      next = G.SEQ_LAST[iseq] + 1;
    }
    EXPECT_EQ(next - 1, ndata_);
  }

  bool log_has(const std::string& lines) const { return log_text().find(lines) != std::string::npos; }
  bool screen_has(const std::string& lines) const {
    return screen_text().find(lines) != std::string::npos;
  }

  int ndata_ = 0;
  std::vector<SpotFields> made_;
};

// ---- Filters ----

TEST_F(PrepTest, WavelengthFilterKeepsTheClosedRange) {
  G.opt.WAV_LO = 0.9;
  G.opt.WAV_HI = 1.6;
  // Both limits appear exactly and with a value just outside. The rejected ones are 0.8999, 1.6001
  // and 0.5, which gives the 3 in the log line; the kept ones must stay in the order they were
  // added.
  const double wavs[] = {0.8999, 0.9, 1.2, 1.6, 1.6001, 0.5, 1.0};
  std::vector<int> expected;
  for (double wav : wavs) {
    const int id = add_hkl({1, 2, 3}, wav);
    if (wav >= 0.9 && wav <= 1.6) expected.push_back(id);
  }
  PRUNE_WAV_HKLS(ndata_);
  EXPECT_EQ(stored_ids(), expected);
  expect_fields_intact();
  EXPECT_EQ(log_text(), "      3 rejected due to wavelength limits\n");
}

TEST_F(PrepTest, PositionFilterIsStrict) {
  G.opt.X_LO = 50;
  G.opt.X_HI = 3900;
  G.opt.Y_LO = 40;
  G.opt.Y_HI = 1900;
  // Each limit is tried exactly, where the spot is dropped, and 0.1 inside, where it is kept. The
  // last spot breaks both lower limits but counts once, so the log reports 4 + 1 = 5.
  const struct {
    Xy xy;
    bool kept;
  } cases[] = {{{50.0, 500.0}, false},  {{50.1, 500.0}, true},   {{3900.0, 500.0}, false},
               {{3899.9, 500.0}, true}, {{500.0, 40.0}, false},  {{500.0, 40.1}, true},
               {{500.0, 1900.0}, false}, {{500.0, 1899.9}, true}, {{10.0, 10.0}, false}};
  std::vector<int> expected;
  for (const auto& c : cases) {
    SpotFields s;
    s.xy = c.xy;
    const int id = add_spot(s);
    if (c.kept) expected.push_back(id);
  }
  PRUNE_XY_HKLS(ndata_);
  EXPECT_EQ(stored_ids(), expected);
  expect_fields_intact();
  EXPECT_EQ(log_text(), "      5 rejected due to XY limits\n");
}

TEST_F(PrepTest, TwinAndModulationFilter) {
  // Twinned data lose only the spots with ITWIN 12. Modulated data keep only ITWIN 1, so 2, -1, 0
  // and 12 all go, which makes the 4 in the log. Normal data pass through unchanged and nothing is
  // logged.
  const struct {
    int mode;
    std::vector<int> itwins;
    std::vector<int> kept_itwins;
    std::string log;
  } cases[] = {
      {DATA_MODE_NORMAL, {0, 0, 0}, {0, 0, 0}, ""},
      {DATA_MODE_TWINNED, {1, 12, 2, 12, 1}, {1, 2, 1}, "      2 overlapping twins removed\n"},
      {DATA_MODE_MODULATED, {1, 2, 1, -1, 0, 12}, {1, 1}, "      4 modulation satellites removed\n"},
  };
  for (const auto& c : cases) {
    restart();
    G.IDATA_MODE = c.mode;
    for (int itwin : c.itwins) {
      SpotFields s;
      s.itwin = itwin;
      add_spot(s);
    }
    PRUNE_TWIN_MODUL_HKLS(ndata_);
    std::vector<int> kept;
    for (int i = 1; i <= ndata_; ++i) kept.push_back(G.ITWIN[i]);
    EXPECT_EQ(kept, c.kept_itwins) << c.mode;
    expect_fields_intact();
    EXPECT_EQ(log_text(), c.log) << c.mode;
  }
}

// Sequences of the given sizes over spots 1.., one after the other.
void make_sequences(const std::vector<int>& sizes) {
  int last = 0;
  G.NSEQ = 0;
  for (const int size : sizes) {
    ++G.NSEQ;
    G.SEQ_FIRST[G.NSEQ] = last + 1;
    last += size;
    G.SEQ_LAST[G.NSEQ] = last;
  }
}

// Only the harmonic deconvolution takes the two-order spots out of the refinement data, and keeps
// the longest wavelength among them.
TEST_F(PrepTest, TwoOrderFilterFollowsTheHarmonicMethod) {
  const struct {
    bool lharm_corr;
    int method;
    std::vector<int> kept_imults;
    double longest_two_order;
    std::string log;
  } cases[] = {
      {true, HARM_METHOD_DECONVOLVE, {1, 0, 3}, 1.3,
       "      2 two-order spots removed (their wav/2 part is deconvolved later)\n"},
      {true, HARM_METHOD_FIT, {1, 2, 0, 2, 3}, 0.0, ""},
      {false, HARM_METHOD_DECONVOLVE, {1, 2, 0, 2, 3}, 0.0, ""},
  };
  for (const auto& c : cases) {
    restart();
    G.opt.LHARM_CORR = c.lharm_corr;
    G.opt.IHARM_OPT = c.method;
    const std::vector<int> imults = {1, 2, 0, 2, 3};
    for (std::size_t i = 0; i < imults.size(); ++i) {
      SpotFields s;
      s.imult = imults[i];
      s.wav = 1.0 + 0.1 * static_cast<double>(i);
      add_spot(s);
    }
    PRUNE_TWO_ORDER_HKLS(ndata_);
    std::vector<int> kept;
    for (int i = 1; i <= ndata_; ++i) kept.push_back(G.IMULT[i]);
    EXPECT_EQ(kept, c.kept_imults) << c.method;
    EXPECT_DOUBLE_EQ(G.TWO_ORDER_WAV_MAX, c.longest_two_order) << c.method;
    expect_fields_intact();
    EXPECT_EQ(log_text(), c.log) << c.method;
  }
}

// A spline of 3 points over one-order spots from 1.0 to 2.0 A has the intervals below 1.25, 1.25
// to 1.75 and above 1.75; nine spots at 1.8 leave the last one to the two-order spot at 2.0, a
// tenth spot at its lower edge covers it.  Placed to a longest two-order spot at 3.0 A
// the points lie at 1, 2 and 3 A, and nothing covers the wavelengths above 2.5 A.
TEST_F(PrepTest, SplineIntervalsWithoutOneOrderSpots) {
  constexpr double kOpen = 1e30;
  const struct {
    const char* what;
    bool lwav_corr;
    std::vector<double> more_one_order;
    double longest;
    std::vector<std::pair<double, double>> uncovered;
  } cases[] = {
      {"nine", true, {}, 2.0, {{1.75, kOpen}}},
      {"tenth just below the interval", true, {1.7499}, 2.0, {{1.75, kOpen}}},
      {"tenth at its lower edge", true, {1.75}, 2.0, {}},
      {"two-order spots reach 3 A", true, {1.75}, 3.0, {{2.5, kOpen}}},
      {"spectrum not refined", false, {}, 3.0, {}},
  };
  for (const auto& c : cases) {
    restart();
    G.opt.LWAV_CORR = c.lwav_corr;
    G.opt.NWAV = 3;
    std::vector<double> wavs;
    for (int i = 0; i < 10; ++i) wavs.push_back(1.0 + 0.02 * i);
    for (int i = 0; i < 10; ++i) wavs.push_back(1.5);
    for (int i = 0; i < 9; ++i) wavs.push_back(1.8);
    wavs.insert(wavs.end(), c.more_one_order.begin(), c.more_one_order.end());
    for (const double wav : wavs) add_hkl({1, 2, 3}, wav);
    SpotFields two_order;
    two_order.wav = 2.0;
    two_order.imult = 2;
    add_spot(two_order);
    make_sequences({ndata_});
    std::vector<std::pair<double, double>> uncovered;
    for (const WavRange& r : spline_intervals_without_one_order_spots(c.longest)) uncovered.emplace_back(r.lo, r.hi);
    ASSERT_EQ(uncovered.size(), c.uncovered.size()) << c.what;
    for (std::size_t i = 0; i < uncovered.size(); ++i) {
      EXPECT_NEAR(uncovered[i].first, c.uncovered[i].first, 1e-12) << c.what;
      EXPECT_NEAR(uncovered[i].second, c.uncovered[i].second, 1e-12) << c.what;
    }
  }
}

// ---- The equivalence sort ----

TEST_F(PrepTest, SortOrdersSequencesAndSpotsWithinThem) {
  G.opt.ITYPE = 5;  // orthorhombic 222, no Friedel
  G.opt.IFRIEDEL = 0;
  // Expected order: representatives (0,0,2), (0,1,1), (1,2,3), (2,1,0) by ascending key; inside
  // each, h descending, k descending, l ascending, then rising wavelength.
  const std::vector<std::pair<Hkl, double>> expected = {
      {{0, 0, -2}, 1.0}, {{0, 0, 2}, 1.1},                                      // (0,0,2)
      {{0, 1, -1}, 1.0}, {{0, 1, 1}, 1.0}, {{0, -1, -1}, 1.0}, {{0, -1, 1}, 1.0},  // (0,1,1)
      {{1, 2, 3}, 1.0},  {{1, 2, 3}, 1.2}, {{1, 2, 3}, 1.5},                    // (1,2,3)
      {{1, -2, -3}, 1.0}, {{-1, 2, -3}, 1.3}, {{-1, -2, 3}, 0.9},
      {{2, 1, 0}, 1.4},  {{2, -1, 0}, 1.0}, {{-2, 1, 0}, 1.0}, {{-2, -1, 0}, 1.0},  // (2,1,0)
  };
  // The spots are added in an order shuffled with a fixed seed, so the expected order has to come
  // from the sort and not from the way they were put in.
  std::vector<std::size_t> insertion(expected.size());
  for (std::size_t i = 0; i < insertion.size(); ++i) insertion[i] = i;
  std::shuffle(insertion.begin(), insertion.end(), std::mt19937(7));
  for (std::size_t i : insertion) add_hkl(expected[i].first, expected[i].second);

  SORT_HKLS(ndata_);
  ASSERT_EQ(ndata_, static_cast<int>(expected.size()));
  // Wavelength decides only between spots of identical own indices: (-1,-2,3) at 0.9 still comes
  // after (-1,2,-3) at 1.3, because k descending is looked at first.
  for (int i = 1; i <= ndata_; ++i) {
    EXPECT_EQ(G.HKL[i], expected[i - 1].first) << "spot " << i;
    EXPECT_EQ(G.WAV[i], expected[i - 1].second) << "spot " << i;
  }
  expect_fields_intact();

  // Grouping needs the sorted store from above, since it joins neighbours only. Each of the four
  // groups has at least two spots, so the minimum of 2 drops none and the sizes add up to all 16.
  GET_HKL_SEQUENCES(ndata_, 2);
  ASSERT_EQ(G.NSEQ, 4);
  const int sizes[] = {2, 4, 6, 4};
  for (int iseq = 1; iseq <= 4; ++iseq) EXPECT_EQ(G.SEQ_LAST[iseq] - G.SEQ_FIRST[iseq] + 1, sizes[iseq - 1]);
}

TEST_F(PrepTest, SortComparisonRules) {
  G.opt.ITYPE = 12;
  G.opt.IFRIEDEL = 1;  // (h,k,l) and (-h,-k,-l) share a representative
  // The comparison takes store positions. Identities can be passed in their place because nothing
  // has been moved since the spots were added.
  const int a = add_hkl({1, 0, 0}, 1.0);
  const int b = add_hkl({2, 0, 0}, 1.0);
  const int minus_a = add_hkl({-1, 0, 0}, 0.9);
  const int a_long = add_hkl({1, 0, 0}, 1.3);
  const int a_same = add_hkl({1, 0, 0}, 1.0);
  // 1 means the first argument goes ahead and -1 means it goes behind. A tie gives 1 in both
  // directions, so the function is not a strict ordering of the kind std::sort requires; it relies
  // on a sort that reads a tie as leaving the first spot first.
  const struct {
    int first, second;
    double expected;
  } cases[] = {
      {a, b, 1.0},       {b, a, -1.0},            // ascending representative key
      {a, minus_a, 1.0}, {minus_a, a, -1.0},      // own h descending, wavelength not looked at
      {a, a_long, 1.0},  {a_long, a, -1.0},       // rising wavelength
      {a, a_same, 1.0},  {a_same, a, 1.0},        // equal in every key: the first stays first
  };
  for (const auto& c : cases) EXPECT_EQ(SORT_EQUIVS_FUNC(c.first, c.second), c.expected) << c.first << " " << c.second;
}

// The store sort precomputes each spot's representative; the order must be the one TAG_SORT gives
// with SORT_EQUIVS_FUNC itself, ties included, for every merging rule.
TEST_F(PrepTest, StoreSortFollowsTheComparison) {
  std::mt19937 random(11);
  // Small index ranges and four wavelength steps make equivalents common and let exact repeats
  // occur among the 400 spots, which is where the handling of ties matters.
  std::uniform_int_distribution<int> index(-4, 4);
  std::uniform_int_distribution<int> wav_step(0, 3);
  for (int itype = 1; itype <= 12; ++itype) {
    for (int friedel = 0; friedel <= 1; ++friedel) {
      restart();
      G.opt.ITYPE = itype;
      G.opt.IFRIEDEL = friedel;
      for (int i = 0; i < 400; ++i) add_hkl({index(random), index(random), index(random)}, 1.0 + 0.1 * wav_step(random));
      // TAG_SORT fills entries 1 to ndata_, so the vector has one extra element in front. The
      // expected identities must be read through the tags before SORT_HKLS rearranges the store,
      // as the tags refer to the unsorted positions.
      std::vector<int> tags(ndata_ + 1);
      TAG_SORT(SORT_EQUIVS_FUNC, tags.data(), ndata_);
      std::vector<int> expected_ids;
      for (int i = 1; i <= ndata_; ++i) expected_ids.push_back(G.IFILE[tags[i]]);
      SORT_HKLS(ndata_);
      EXPECT_EQ(stored_ids(), expected_ids) << "ITYPE " << itype << " IFRIEDEL " << friedel;
      expect_fields_intact();
    }
  }
}

TEST_F(PrepTest, FullStoreSorts) {
  G.opt.ITYPE = 1;
  G.opt.IFRIEDEL = 1;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> index(-60, 60);
  constexpr int kSpots = 300000;
  // The spots are written straight into G for speed and are not recorded in made_, so space must
  // be reserved first and expect_fields_intact() cannot be used. A list of seen identities takes
  // its place below.
  reserve_spots(kSpots);
  for (int i = 1; i <= kSpots; ++i) {
    G.HKL[i] = {index(random), index(random), index(random)};
    G.IFILE[i] = i;
  }
  SORT_HKLS(kSpots);
  std::vector<bool> seen(kSpots + 1, false);
  // The starting value lies below any key that indices of this size give; (-60,-60,-60), for
  // example, gives -60060060.
  long long previous = -1000000000LL;
  for (int i = 1; i <= kSpots; ++i) {
    const Hkl r = CALC_EQUIV_HKL(G.HKL[i]);
    // Packs the representative into one number that rises in the order h, then k, then l. This
    // works because k and l stay far below 500 in size, so a lower index cannot outweigh a step in
    // the one above it.
    const long long key = 1000000LL * r[0] + 1000LL * r[1] + r[2];
    ASSERT_LE(previous, key) << i;
    previous = key;
    ASSERT_FALSE(seen[G.IFILE[i]]);
    seen[G.IFILE[i]] = true;
  }
}

TEST_F(PrepTest, ReorderAppliesTagsAndCopyMovesEveryField) {
  for (int i = 0; i < 5; ++i) {
    SpotFields s;
    s.hkl = {i, -i, 2 * i};
    s.itwin = 10 + i;
    s.imult = i % 3;
    s.wav = 1.0 + 0.01 * i;
    s.counts = 300.0 + i;
    s.dcounts = 3.0 + i;
    s.tth = 40.0 + i;
    s.xy = {100.0 + i, 200.0 + i};
    add_spot(s);
  }
  // Entry 0 is padding for the numbering from 1. Spot 1 takes the fields of spot 3, spot 2 those
  // of spot 5, and so on, so the identities afterwards read the same as the tags.
  const int tags[] = {0, 3, 5, 1, 4, 2};  // spot i takes the fields of spot tags[i]
  REORDER_DATA_ITEMS(tags, ndata_);
  EXPECT_EQ(stored_ids(), (std::vector<int>{3, 5, 1, 4, 2}));
  expect_fields_intact();

  // The source comes first and the destination second: spot 2, which held identity 5, becomes a
  // second copy of identity 4. expect_fields_intact() would now report a doubled spot, so the
  // fields are compared one by one.
  COPY_DATA_ITEM(4, 2);
  EXPECT_EQ(stored_ids(), (std::vector<int>{3, 4, 1, 4, 2}));
  EXPECT_EQ(G.HKL[2], made_[4].hkl);
  EXPECT_EQ(G.ITWIN[2], made_[4].itwin);
  EXPECT_EQ(G.IMULT[2], made_[4].imult);
  EXPECT_EQ(G.WAV[2], made_[4].wav);
  EXPECT_EQ(G.COUNTS[2], made_[4].counts);
  EXPECT_EQ(G.DCOUNTS[2], made_[4].dcounts);
  EXPECT_EQ(G.TTH[2], made_[4].tth);
  EXPECT_EQ(G.XY[2], made_[4].xy);
}

// ---- Sequences ----

TEST_F(PrepTest, SequencesKeepRunsWithEnoughMembers) {
  G.opt.ITYPE = 12;
  // The rejection line counts spots, not groups: runs of 2, 3, 1 and 3 with a minimum of 3 lose
  // two groups but 2 + 1 = 3 reflections. That line appears for minimums of 2 and above, even when
  // it reports 0; below 2 a line about groups with more than one member takes its place. A minimum
  // of 0 keeps the same groups as a minimum of 1.
  const struct {
    std::vector<int> run_sizes;
    int nmin;
    std::vector<int> kept_sizes;
    std::string log;
  } cases[] = {
      {{3, 1, 2, 1, 1, 4}, 2, {3, 2, 4},
       "      3 reflections rejected as having no equivalent or repeat\n\n"
       "HKLs sorted into    3 groups of equivalents with at least 2 members\n"},
      {{3, 1, 2, 1, 1, 4}, 1, {3, 1, 2, 1, 1, 4},
       "\nHKLs sorted into    6 groups of equivalents with at least 1 members\n"
       "    3 groups have > 1 member and will be used for merge statistics\n"},
      {{1, 2, 1}, 2, {2},
       "      2 reflections rejected as having no equivalent or repeat\n\n"
       "HKLs sorted into    1 groups of equivalents with at least 2 members\n"},
      {{1, 2, 1}, 0, {1, 2, 1},
       "\nHKLs sorted into    3 groups of equivalents with at least 0 members\n"
       "    1 groups have > 1 member and will be used for merge statistics\n"},
      {{2, 3, 1, 3}, 3, {3, 3},
       "      3 reflections rejected as having no equivalent or repeat\n\n"
       "HKLs sorted into    2 groups of equivalents with at least 3 members\n"},
      {{1, 1}, 2, {},
       "      2 reflections rejected as having no equivalent or repeat\n\n"
       "HKLs sorted into    0 groups of equivalents with at least 2 members\n"},
      {{}, 2, {},
       "      0 reflections rejected as having no equivalent or repeat\n\n"
       "HKLs sorted into    0 groups of equivalents with at least 2 members\n"},
  };
  for (const auto& c : cases) {
    restart();
    G.opt.ITYPE = 12;
    std::vector<int> expected_ids;
    for (std::size_t run = 0; run < c.run_sizes.size(); ++run) {
      const bool kept = c.run_sizes[run] >= c.nmin;
      for (int m = 0; m < c.run_sizes[run]; ++m) {
        // The run number serves as h, so the store is already in order without a sort and
        // neighbouring runs have different indices.
        const int id = add_hkl({static_cast<int>(run) + 1, 0, 0}, 1.0 + 0.1 * m);
        if (kept) expected_ids.push_back(id);
      }
    }
    // Old totals are planted in the first five slots, so the zeros found below show that grouping
    // clears them for the sequences it makes.
    for (int iseq = 1; iseq <= 5; ++iseq) G.COUNTS_SEQ[iseq] = 7.0;

    GET_HKL_SEQUENCES(ndata_, c.nmin);
    EXPECT_EQ(stored_ids(), expected_ids);
    expect_fields_intact();
    expect_contiguous_sequences();
    std::vector<int> sizes;
    for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
      sizes.push_back(G.SEQ_LAST[iseq] - G.SEQ_FIRST[iseq] + 1);
      EXPECT_EQ(G.COUNTS_SEQ[iseq], 0.0);
      for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) EXPECT_EQ(G.HKL[j], G.HKL[G.SEQ_FIRST[iseq]]);
      // Two neighbouring sequences with the same indices would mean that one run had been split.
      if (iseq > 1) {
        EXPECT_NE(G.HKL[G.SEQ_FIRST[iseq]], G.HKL[G.SEQ_LAST[iseq - 1]]);
      }
    }
    EXPECT_EQ(sizes, c.kept_sizes);
    EXPECT_EQ(log_text(), c.log);
  }
}

// In modulated mode a satellite merges only with satellites of its own number and identical hkl;
// the main reflections merge by the merging rule as in normal mode.
TEST_F(PrepTest, SatellitesGroupByTheirNumberAndIdenticalHkl) {
  const struct {
    int mode;
    std::vector<std::vector<int>> groups;  // the spot identities of each sequence
  } cases[] = {
      {DATA_MODE_MODULATED, {{1, 2}, {3, 4}, {5}, {6}, {7}}},  // a satellite numbered 0 stays apart too
      {DATA_MODE_NORMAL, {{1, 2, 3, 4, 5, 6, 7}}},
  };
  for (const auto& c : cases) {
    restart();
    G.opt.ITYPE = 5;  // orthorhombic 222: (1,2,3) and (-1,-2,3) are equivalent
    G.opt.IFRIEDEL = 0;
    G.IDATA_MODE = c.mode;
    // Spots 1 and 2 are main reflections (ITWIN 1) and merge as equivalents. Spots 3 and 4 share
    // number 2 and identical indices. Spot 5 has the same number but only equivalent indices, and
    // spots 6 and 7 have numbers of their own, so each of these three stays alone.
    const struct {
      Hkl hkl;
      int itwin;
      double wav;
    } spots[] = {{{1, 2, 3}, 1, 1.0},  {{-1, -2, 3}, 1, 1.1}, {{1, 2, 3}, 2, 1.2}, {{1, 2, 3}, 2, 1.3},
                 {{-1, -2, 3}, 2, 1.4}, {{1, 2, 3}, 3, 1.5}, {{1, 2, 3}, 0, 1.6}};
    for (const auto& spot : spots) {
      SpotFields f;
      f.hkl = spot.hkl;
      f.itwin = c.mode == DATA_MODE_NORMAL ? 0 : spot.itwin;
      f.wav = spot.wav;
      add_spot(f);
    }
    SORT_HKLS(ndata_);
    GET_HKL_SEQUENCES(ndata_, 1);
    // A set of sorted identity lists leaves the order of the sequences, and of the spots within
    // them, out of the comparison. Only who is grouped with whom is tested.
    std::set<std::vector<int>> groups;
    for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
      std::vector<int> ids;
      for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) ids.push_back(G.IFILE[j]);
      std::sort(ids.begin(), ids.end());
      groups.insert(ids);
    }
    EXPECT_EQ(groups, std::set<std::vector<int>>(c.groups.begin(), c.groups.end())) << c.mode;
    expect_fields_intact();
  }
}

TEST_F(PrepTest, SequencesSplitWhereTheStoreSeparatesEquivalents) {
  G.opt.ITYPE = 12;
  G.opt.IFRIEDEL = 1;
  // The store is deliberately not sorted. Spots 1 and 2 are mates and adjacent, so they join; spot
  // 4 has the same representative but (2,0,0) stands in between, so it starts a sequence of its
  // own.
  add_hkl({1, 1, 1});
  add_hkl({-1, -1, -1});
  add_hkl({2, 0, 0});
  add_hkl({1, 1, 1});
  GET_HKL_SEQUENCES(ndata_, 1);
  ASSERT_EQ(G.NSEQ, 3);
  EXPECT_EQ(G.SEQ_LAST[1], 2);  // Friedel mates together
  EXPECT_EQ(G.SEQ_FIRST[3], 4);  // the same representative again, but not adjacent
}

// Fills the store with `groups` runs of `size` spots of distinct hkl, each run preceded by a
// single spot when `singles_between` is set.
void fill_groups(int& ndata, int groups, int size, bool singles_between) {
  // Reserves size + 1 places per group whether or not singles are written, plus one spare. The
  // store can therefore be larger than the number of spots filled in, which matters to a test that
  // derives a memory limit from its size. The spots are not recorded in made_.
  reserve_spots(ndata + groups * (size + 1) + 1);
  int h = 1, k = 0;
  // Counts k from 0 to 999 and then steps h, so indices never repeat and come out in ascending
  // order: (1,0,0), (1,1,0), up to (1,999,0), then (2,0,0).
  auto next_hkl = [&]() {
    Hkl hkl{h, k, 0};
    if (++k > 999) {
      k = 0;
      ++h;
    }
    return hkl;
  };
  for (int g = 0; g < groups; ++g) {
    if (singles_between) {
      ++ndata;
      G.HKL[ndata] = next_hkl();
      G.DCOUNTS[ndata] = 1.0;
    }
    const Hkl hkl = next_hkl();
    for (int m = 0; m < size; ++m) {
      ++ndata;
      G.HKL[ndata] = hkl;
      G.DCOUNTS[ndata] = 1.0;
    }
  }
}

TEST_F(PrepTest, SequenceTableGrowsBeyondTheOldThirtyThousandGroups) {
  constexpr int kGroups = 40000;
  G.opt.ITYPE = 12;
  // This writes 40000 * 3 = 120000 spots. After the singles are dropped 80000 remain, and the last
  // group must cover spots 79999 and 80000.
  fill_groups(ndata_, kGroups, 2, true);  // the singles in between take no slot
  GET_HKL_SEQUENCES(ndata_, 2);
  EXPECT_EQ(G.NSEQ, kGroups);
  EXPECT_EQ(ndata_, 2 * kGroups);
  EXPECT_EQ(G.SEQ_FIRST[kGroups], ndata_ - 1);
  EXPECT_EQ(G.SEQ_LAST[kGroups], ndata_);
  EXPECT_EQ(G.HKL[ndata_], G.HKL[ndata_ - 1]);
}

TEST_F(PrepTest, SequenceTableBeyondTheMemoryCeilingStops) {
  G.opt.ITYPE = 12;
  fill_groups(ndata_, 30000, 1, false);
  // The ceiling covers the spot arrays at their present size, the per-file tables, and a sequence
  // table of 20000 entries with two ints and a double each. The 30000 groups need more than that,
  // so grouping has to stop. It is set after the fill because it depends on the size the store has
  // reached by then.
  G.MEMORY_CEILING = static_cast<double>(G.HKL.size()) * static_cast<double>(bytes_per_spot()) +
                     static_cast<double>(G.FILE_NUMBER.size()) * (sizeof(int) + 2 * sizeof(double)) +
                     20000.0 * (2 * sizeof(int) + sizeof(double));
  EXPECT_STOP(GET_HKL_SEQUENCES(ndata_, 1), MEMORY_STOP);
  EXPECT_TRUE(log_text().find("groups of equivalents need ") != std::string::npos) << log_text();
}

TEST_F(PrepTest, ShortRunAfterTheLastGroupIsDroppedNotCounted) {
  constexpr int kGroups = 30000;
  G.opt.ITYPE = 12;
  fill_groups(ndata_, kGroups, 2, false);
  ++ndata_;
  // The 30000 groups reach only h = 30, so these indices match none of them and the last spot
  // forms a run of one. It has to be dropped without taking a sequence slot.
  G.HKL[ndata_] = {999, 999, 0};
  G.DCOUNTS[ndata_] = 1.0;
  GET_HKL_SEQUENCES(ndata_, 2);
  EXPECT_EQ(G.NSEQ, kGroups);
  EXPECT_EQ(ndata_, 2 * kGroups);
}

// ---- Weak-group pruning ----

class WeakPruneTest : public PrepTest {
 protected:
  // Sequences of two spots at wavelength 1 and two-theta 60 (flat spectrum: g = 1 / sin^2(30) = 4),
  // so strength s takes counts 4 s in both spots; their esds differ and do not matter.
  void add_sequences(const std::vector<double>& strengths) {
    G.opt.ITYPE = 12;
    int h = 1;
    for (double s : strengths) {
      for (double esd : {10.0, 25.0}) {
        SpotFields f;
        f.hkl = {h, 0, 0};
        f.counts = 4.0 * s;
        f.dcounts = esd;
        add_spot(f);
      }
      ++h;
    }
    // The groups are formed here because pruning works on the sequence table. Clearing the log
    // afterwards leaves only the pruning lines for the test to compare. A strength of 50 gives
    // counts of 200 in both spots, and 200 / 4 is 50 again whatever the weights.
    GET_HKL_SEQUENCES(ndata_, 2);
    log_.str("");
  }
  // Recovers the strengths from the first spot of each sequence, which is enough because both
  // spots have the same counts. Dividing by 4 is exact in binary, so the results can be compared
  // with ==. They come in store order, not sorted by strength.
  std::vector<double> kept_strengths() const {
    std::vector<double> kept;
    for (int iseq = 1; iseq <= G.NSEQ; ++iseq) kept.push_back(G.COUNTS[G.SEQ_FIRST[iseq]] / 4.0);
    return kept;
  }
};

TEST_F(WeakPruneTest, CutRule) {
  const std::vector<double> eight = {50, 10, 80, 40, 20, 70, 30, 60};
  // The cut is the strength at rank nint(SEQ_FRAC * (n - 1)) + 1, counted from the weakest, and
  // every group at or below it goes. For the eight strengths and 0.75 the rank is nint(0.75 * 7) +
  // 1 = 6, the cut is 60, and 80 and 70 remain in store order. At least one group is always cut,
  // so a single group leaves nothing.
  const struct {
    std::vector<double> strengths;
    double seq_frac;
    std::vector<double> kept;
  } cases[] = {
      {eight, 0.75, {80, 70}},                            // cut at the 6th weakest: nint(5.25) + 1
      {{50, 10, 80, 60, 20, 70, 30, 60}, 0.75, {80, 70}},  // ties at the cut are removed too
      {{50, 10, 80, 40, 20, 60, 30, 60}, 0.75, {80}},
      {eight, 0.0, {50, 80, 40, 20, 70, 30, 60}},          // only the weakest goes
      {{50, 10, 80, 10, 20}, 0.0, {50, 80, 20}},           // and any equal to it
      {{10, 20, 30, 40, 50, 60}, 0.5, {50, 60}},           // nint(2.5) = 3: halves away from zero
      {eight, 1.0, {}},
      {eight, 1.5, {}},                                    // beyond 1: as 1
      {eight, -0.5, {50, 80, 40, 20, 70, 30, 60}},         // below 0: as 0
      {{42}, 0.75, {}},
  };
  for (const auto& c : cases) {
    restart();
    add_sequences(c.strengths);
    PRUNE_WEAK_SEQUENCES(ndata_, c.seq_frac);
    EXPECT_EQ(kept_strengths(), c.kept) << "SEQ_FRAC " << c.seq_frac;
    EXPECT_EQ(ndata_, 2 * static_cast<int>(c.kept.size()));
    expect_contiguous_sequences();
    expect_fields_intact();
  }
}

TEST_F(WeakPruneTest, ReportLines) {
  add_sequences({50, 10, 80, 40, 20, 70, 30, 60});
  PRUNE_WEAK_SEQUENCES(ndata_, 0.75);
  // The weakest group kept has strength 70, hence counts of 280. With esds of 10 and 25 the ratios
  // are 28 and 11.2, so both spots pass all three significance levels. The screen lines carry one
  // more leading blank than the log lines.
  EXPECT_EQ(log_text(),
            "Removing weakest 75% of equivalent HKL groups\n"
            "      16 refl. in    8 groups reduced to     4 refl. in    2 groups\n"
            "\n"
            "Weakest group of equivalents used in refinement:\n"
            "     Equiv reflns:  2 total,  2 >1 sig,  2 >3 sig,  2 >10 sig\n");
  EXPECT_EQ(screen_text(),
            "      4 reflections (     2 equivalents) used for parameter refinement\n"
            "\n"
            " Weakest group of equivalents used in refinement:\n"
            "      Equiv reflns:  2 total,  2 >1 sig,  2 >3 sig,  2 >10 sig\n");
}

TEST_F(WeakPruneTest, NothingLeftReportsZeros) {
  // With no strengths the sequence table is empty, so there is no rank to cut at and no weakest
  // group to describe. The report still has to appear in full, with zeros.
  add_sequences({});
  PRUNE_WEAK_SEQUENCES(ndata_, 0.75);
  EXPECT_EQ(G.NSEQ, 0);
  EXPECT_EQ(ndata_, 0);
  EXPECT_TRUE(log_has("       0 refl. in    0 groups reduced to     0 refl. in    0 groups\n"));
  EXPECT_TRUE(screen_has("      0 reflections (     0 equivalents) used for parameter refinement\n"));
  EXPECT_TRUE(screen_has("      Equiv reflns:  0 total,  0 >1 sig,  0 >3 sig,  0 >10 sig\n"));
}

// Strength is the inverse-esd weighted mean of counts / (spectrum * lambda^4 / sin^2(theta)).
// With SEQ_FRAC 0 of two sequences only the stronger stays.
TEST_F(PrepTest, StrengthNormalisesBySpectrumLorentzAndInverseEsd) {
  // Spectrum rising linearly from 1 at 0.5 A to 4 at 2.0 A: 2 at 1.0 A, 2.5 at 1.25 A.
  const auto rising_spectrum = [] { G.WAV_CALIB[2] = 4.0; };
  // A: g = 2 * 1 / sin^2(45) = 4, strength 250.
  const std::vector<SpotFields> a = {{{1, 0, 0}, 0, 0, 1.0, 1000.0, 10.0, 90.0, {500, 500}}};
  // B: g = 2.5 * 1.25^4 / sin^2(30) = 24.414, strength 225.3.  Its raw counts, and its value with
  // any one of the three factors left out (or with sin^2(2theta)), would rank it above A.
  const std::vector<SpotFields> b = {{{2, 0, 0}, 0, 0, 1.25, 5500.0, 10.0, 60.0, {500, 500}}};
  // C: g = 4, I = 170 (esd 4) and 510 (esd 16): weighted by 1/esd the strength is 238, between
  // B and A; the plain mean (340) would put it above A, the inverse-variance mean (190) below B.
  const std::vector<SpotFields> c = {{{3, 0, 0}, 0, 0, 1.0, 680.0, 16.0, 90.0, {500, 500}},
                                     {{3, 0, 0}, 0, 0, 1.0, 2040.0, 64.0, 90.0, {500, 500}}};
  // Together the three pairs fix the order B below C below A. For C the mean is (170/4 + 510/16) /
  // (1/4 + 1/16) = 74.375 / 0.3125 = 238, which lies between 225.3 and 250.
  const struct {
    const std::vector<SpotFields>* weak;
    const std::vector<SpotFields>* strong;
  } cases[] = {{&b, &a}, {&c, &a}, {&b, &c}};
  for (const auto& pair : cases) {
    restart();
    G.opt.ITYPE = 12;
    // This has to follow restart(), which makes the spectrum flat again. The strong group is then
    // added first, so it occupies spot 1 whether or not the pruning moves anything.
    rising_spectrum();
    for (const SpotFields& s : *pair.strong) add_spot(s);
    for (const SpotFields& s : *pair.weak) add_spot(s);
    GET_HKL_SEQUENCES(ndata_, 1);
    ASSERT_EQ(G.NSEQ, 2);
    PRUNE_WEAK_SEQUENCES(ndata_, 0.0);
    ASSERT_EQ(G.NSEQ, 1);
    EXPECT_EQ(G.HKL[1], pair.strong->front().hkl);
    EXPECT_EQ(ndata_, static_cast<int>(pair.strong->size()));
  }
}

TEST_F(PrepTest, WeakestKeptGroupIsReportedWithItsSignificance) {
  G.opt.ITYPE = 12;
  // Strong group: counts/esd of exactly 1, 3 and 10 count as ">= 1 sig" etc.; 0.5 does not.
  // Same normalised intensity 75 (g = 4) in every spot, so the esds do not change its strength.
  for (double esd : {300.0, 100.0, 30.0, 600.0}) {
    // Counts of 300 over these esds give ratios of 1, 3, 10 and 0.5, which lead to the 3, 2 and 1
    // spots in the report below.
    SpotFields s;
    s.hkl = {1, 0, 0};
    s.counts = 300.0;
    s.dcounts = esd;
    add_spot(s);
  }
  for (double strength : {60.0, 90.0}) {  // a weaker group kept ahead, a stronger one after
    for (int m = 0; m < 2; ++m) {
      SpotFields s;
      s.hkl = {strength == 60.0 ? 2 : 3, 0, 0};
      s.counts = 4.0 * strength;
      s.dcounts = 1.0;
      add_spot(s);
    }
  }
  // Strength 4 / 4 = 1, far below the other groups. It takes the first rank, so the cut at the
  // second rank falls on the group of strength 60.
  SpotFields weakest;
  weakest.hkl = {4, 0, 0};
  weakest.counts = 4.0;
  add_spot(weakest);
  for (int m = 0; m < 2; ++m) {  // as weak as the first group, but met later
    SpotFields s;
    s.hkl = {5, 0, 0};
    s.counts = 300.0;
    s.dcounts = 1.0;
    add_spot(s);
  }
  GET_HKL_SEQUENCES(ndata_, 1);
  ASSERT_EQ(G.NSEQ, 5);
  PRUNE_WEAK_SEQUENCES(ndata_, 0.25);  // nint(1.0) + 1 = 2: cut at 60, keeps 75, 90 and 75
  ASSERT_EQ(G.NSEQ, 3);
  // Two of the kept groups share the lowest strength, 75, and the report describes the one met
  // first. The later one has two spots with a ratio of 300 and would read 2 in every column.
  EXPECT_TRUE(log_has("     Equiv reflns:  4 total,  3 >1 sig,  2 >3 sig,  1 >10 sig\n"));
  EXPECT_TRUE(screen_has("      Equiv reflns:  4 total,  3 >1 sig,  2 >3 sig,  1 >10 sig\n"));
}

// ---- Whole preparations from intensity files ----

// Writes a ".int" file; mode 1 lines without ITWIN, modes 2 and 3 with it.
struct IntSpot {
  Hkl hkl;
  int itwin;
  double wav, x, y, tth;
  int counts, esd;
};

// Writes a heading, two blank lines and one fixed-width line per spot. Wavelengths are rounded to
// three decimals and positions to one, so test values should need no more than that. The longer
// form takes 62 characters plus the newline, well inside the buffer. In mode 1 the itwin of a spot
// is ignored.
void write_int_file(const std::string& name, int mode, const std::vector<IntSpot>& spots) {
  std::string text = "Orvex Intensities File Version 1, Option " + std::to_string(mode) + "\n\n\n";
  for (const IntSpot& s : spots) {
    char line[128];
    if (mode == 1) {
      std::snprintf(line, sizeof line, "%4d%4d%4d%7.3f%3d%8.1f%7.1f%8.2f%7d%6d\n", s.hkl[0], s.hkl[1],
                    s.hkl[2], s.wav, 1, s.x, s.y, s.tth, s.counts, s.esd);
    } else {
      std::snprintf(line, sizeof line, "%4d%4d%4d%4d%7.3f%3d%8.1f%7.1f%8.2f%7d%6d\n", s.hkl[0],
                    s.hkl[1], s.hkl[2], s.itwin, s.wav, 1, s.x, s.y, s.tth, s.counts, s.esd);
    }
    text += line;
  }
  write_file(name, text);
}

class PrepFilesTest : public PrepTest {
 protected:
  // The base name, plain numbering and file numbers must be in place before int_name() is called.
  // Tests write their files under the names it returns, so that the preparations find them when
  // they build the names from the same settings.
  void SetUp() override {
    PrepTest::SetUp();
    G.opt.ITYPE = 12;
    STORE_BASE_NAME("t_");
    G.LPLAIN_NUMBERS = true;
    G.NFILES = 2;
    G.FILE_NUMBER[1] = 1;
    G.FILE_NUMBER[2] = 2;
  }
  static std::string int_name(int file) { return MAKE_FILE_NAME(G.FILE_NUMBER[file], ".int"); }
};

TEST_F(PrepFilesTest, CorrectionDataKeepSingleSpotsWithNseqMinOne) {
  TempDir dir;
  // Of the six spots, one fails the wavelength limit and one the position limit. That leaves
  // (1,0,0) once from each file and single spots of (2,0,0) and (0,5,0): three groups with a
  // minimum of 1, one group with a minimum of 2.
  write_int_file(int_name(1), 1,
                 {{{1, 0, 0}, 0, 1.0, 500, 500, 60, 400, 20},
                  {{2, 0, 0}, 0, 1.1, 600, 500, 60, 300, 20},
                  {{3, 0, 0}, 0, 1.9, 600, 500, 60, 300, 20},    // beyond WAV_HI
                  {{0, 5, 0}, 0, 1.2, 700, 600, 60, 200, 20}});
  write_int_file(int_name(2), 1,
                 {{{1, 0, 0}, 0, 1.3, 800, 700, 60, 500, 20},
                  {{4, 0, 0}, 0, 1.3, 20, 700, 60, 500, 20}});  // below X_LO
  const struct {
    int nseq_min;
    int ndata, nseq;
    std::vector<Hkl> order;
    std::string log, screen;
  } cases[] = {
      {1, 4, 3, {{0, 5, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0}},
       "HKLs sorted into    3 groups of equivalents with at least 1 members\n"
       "    1 groups have > 1 member and will be used for merge statistics\n"
       "    2 groups with redundancy <  1 are excluded\n",
       "      4 reflections suitable for correction\n"},
      {2, 2, 1, {{1, 0, 0}, {1, 0, 0}},
       "      2 reflections rejected as having no equivalent or repeat\n\n"
       "HKLs sorted into    1 groups of equivalents with at least 2 members\n",
       "      2 reflections suitable for correction\n"},
  };
  for (const auto& c : cases) {
    // Only the captured text is cleared between cases. restart() is not used because the file
    // settings made in SetUp must stay, and each preparation reads the spots anew from the files.
    log_.str("");
    screen_.str("");
    G.opt.NSEQ_MIN = c.nseq_min;
    int ndata = 0;
    PREP_CORRECT_DATA(ndata, RUN_MODE_SUITE);
    // rfind with start position 0 can match only at the beginning, so this checks that the text
    // starts with the heading.
    EXPECT_EQ(screen_text().rfind("\n Re-read data files for final correction of intensities\n", 0), 0u);
    EXPECT_EQ(log_text().rfind("\n====== Re-read data files and prepare for corrections ======\n\n", 0), 0u);
    EXPECT_TRUE(log_has("      1 rejected due to wavelength limits\n"));
    EXPECT_TRUE(log_has("      1 rejected due to XY limits\n"));
    EXPECT_TRUE(log_has(c.log)) << log_text();
    EXPECT_TRUE(screen_has(c.screen));
    EXPECT_EQ(log_text().find("groups with redundancy") != std::string::npos, c.nseq_min < 2);
    EXPECT_EQ(ndata, c.ndata);
    EXPECT_EQ(G.NSEQ, c.nseq);
    std::vector<Hkl> order;
    for (int i = 1; i <= ndata; ++i) order.push_back(G.HKL[i]);
    EXPECT_EQ(order, c.order);
  }
}

TEST_F(PrepFilesTest, RefinementGroupsNeedTwoSpotsWhateverNseqMin) {
  TempDir dir;
  write_int_file(int_name(1), 1,
                 {{{1, 0, 0}, 0, 1.0, 500, 500, 60, 400, 20}, {{2, 0, 0}, 0, 1.1, 600, 500, 60, 300, 20}});
  write_int_file(int_name(2), 1,
                 {{{1, 0, 0}, 0, 1.3, 800, 700, 60, 500, 20}, {{0, 5, 0}, 0, 1.3, 900, 700, 60, 500, 20}});
  G.opt.NSEQ_MIN = 1;
  int ndata = 0;
  PREP_REFINE_DATA(ndata, RUN_MODE_SUITE);
  // The log is examined because the store no longer shows the grouping at this point: weak-group
  // pruning follows, and when just one group is left, that group is the weakest and goes too.
  EXPECT_TRUE(log_has("      2 reflections rejected as having no equivalent or repeat\n\n"
                      "HKLs sorted into    1 groups of equivalents with at least 2 members\n"));
}

TEST_F(PrepFilesTest, OverlappedTwinsLeaveOnlyTheRefinementData) {
  TempDir dir;
  const std::vector<IntSpot> spots = {
      {{1, 0, 0}, 1, 1.0, 500, 500, 60, 400, 20}, {{1, 0, 0}, 12, 1.1, 500, 500, 60, 400, 20},
      {{2, 0, 0}, 2, 1.0, 500, 500, 60, 900, 20}, {{2, 0, 0}, 12, 1.2, 500, 500, 60, 900, 20},
      {{3, 0, 0}, 12, 1.0, 500, 500, 60, 100, 20}, {{3, 0, 0}, 12, 1.4, 500, 500, 60, 100, 20},
      {{4, 0, 0}, 1, 1.0, 500, 500, 60, 50, 20}};
  write_int_file(int_name(1), 2, spots);
  write_int_file(int_name(2), 2, spots);
  // With a fraction of 0 just the weakest group is pruned, so the outcome depends on the twin
  // filter and one predictable cut.
  G.opt.SEQ_FRAC = 0.0;

  int ndata = 0;
  PREP_REFINE_DATA(ndata, RUN_MODE_SUITE);
  EXPECT_EQ(log_text().rfind("\n====== Read data files and prepare refinement data ======\n\n", 0), 0u);
  EXPECT_TRUE(log_has("      8 overlapping twins removed\n"));
  // Left for the grouping: (1,0,0) x2, (2,0,0) x2, (4,0,0) x2; the weakest, (4,0,0), is pruned.
  EXPECT_EQ(ndata, 4);
  ASSERT_EQ(G.NSEQ, 2);
  for (int i = 1; i <= ndata; ++i) EXPECT_NE(G.ITWIN[i], 12);
  EXPECT_EQ(G.HKL[G.SEQ_FIRST[1]], (Hkl{1, 0, 0}));
  EXPECT_EQ(G.HKL[G.SEQ_FIRST[2]], (Hkl{2, 0, 0}));

  // The correction data are read again from the files, so the 4 spots left by the refinement step
  // do not limit them. All 2 * 7 = 14 spots return, including (3,0,0), which consists of
  // overlapped twins only and had vanished from the refinement data.
  PREP_CORRECT_DATA(ndata, RUN_MODE_SUITE);
  EXPECT_EQ(ndata, 14);
  EXPECT_EQ(G.NSEQ, 4);  // (1,0,0), (2,0,0), (3,0,0) with 4 spots each, (4,0,0) with 2
  int overlapped = 0;
  for (int i = 1; i <= ndata; ++i) overlapped += G.ITWIN[i] == 12;
  EXPECT_EQ(overlapped, 8);
}

// The correction data come out in the order of their own heap sort whether or not the refinement
// data sorted the same spots before: spots of equal keys (hkl and wavelength) are told apart by
// their counts.  Overlapped twins make the refinement sort fewer spots; a file changed between the
// readings gives other keys.
TEST_F(PrepFilesTest, CorrectionDataHaveTheOrderOfTheirOwnSort) {
  TempDir dir;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> index(1, 3), wav_step(0, 1), twin(0, 3);
  const auto spots_of = [&](int mode, int first_counts) {
    std::vector<IntSpot> spots;
    for (int i = 0; i < 60; ++i) {
      const int itwin = mode == 2 && twin(random) == 0 ? 12 : 1;
      spots.push_back({{index(random), index(random), 0}, itwin, 1.0 + 0.1 * wav_step(random), 500, 500, 60,
                       first_counts + i, 20});
    }
    return spots;
  };
  const auto correction_order = [] {
    std::vector<std::pair<Hkl, double>> order;
    for (int i = 1; i <= spots_in_sequences(); ++i) order.emplace_back(G.HKL[i], G.COUNTS[i]);
    return order;
  };
  const struct {
    int mode;
    bool file_changes;
  } cases[] = {{1, false}, {2, false}, {1, true}};
  for (const auto& c : cases) {
    const std::vector<IntSpot> first = spots_of(c.mode, 100), second = spots_of(c.mode, 200);
    const std::vector<IntSpot> changed = spots_of(c.mode, 300);
    int ndata = 0;
    write_int_file(int_name(1), c.mode, first);
    write_int_file(int_name(2), c.mode, c.file_changes ? changed : second);
    G.EQUIV_SORT_ORDER = {};
    PREP_CORRECT_DATA(ndata, RUN_MODE_SUITE);
    const auto alone = correction_order();
    write_int_file(int_name(2), c.mode, second);
    PREP_REFINE_DATA(ndata, RUN_MODE_SUITE);
    write_int_file(int_name(2), c.mode, c.file_changes ? changed : second);
    PREP_CORRECT_DATA(ndata, RUN_MODE_SUITE);
    EXPECT_EQ(correction_order(), alone) << "mode " << c.mode << (c.file_changes ? ", file changed" : "");
    EXPECT_TRUE(G.EQUIV_SORT_ORDER.order.empty());
  }
}

// With a debug list the traced spot is listed after reading, after every filter, after the sort
// and after the sequences, and once in the sequence listing.
TEST_F(PrepFilesTest, DebugListingsFollowEveryStep) {
  TempDir dir;
  write_int_file(int_name(1), 1,
                 {{{1, 0, 0}, 0, 1.0, 500, 500, 60, 400, 20}, {{2, 0, 0}, 0, 1.1, 600, 500, 60, 300, 20}});
  write_int_file(int_name(2), 1,
                 {{{1, 0, 0}, 0, 1.3, 800, 700, 60, 500, 20}, {{2, 0, 0}, 0, 1.0, 600, 500, 60, 900, 20}});
  // The debug line names the second file followed by the indices, so only the (2,0,0) spot of that
  // file is traced, not the one in the first file.
  write_file("velno_debug.dat", MAKE_FILE_NAME(G.FILE_NUMBER[2], " ") + " 2 0 0\n");
  // The spectrum is flat and all esds are equal, so a strength is the sum of the counts over the
  // sum of the g values. For (2,0,0) this is 1200 / (5.86 + 4) = 122, and for (1,0,0) it is 900 /
  // (4 + 11.42) = 58.
  G.opt.SEQ_FRAC = 0.0;  // the traced (2,0,0) is the stronger group and stays
  const auto count = [this](const std::string& text) {
    int n = 0;
    for (std::size_t at = log_text().find(text); at != std::string::npos; at = log_text().find(text, at + 1)) ++n;
    return n;
  };
  // The refinement count fits one listing after reading, four after the filters, one after the
  // sort and one after grouping. The correction data skip the twin and two-order filters, hence
  // two fewer. Both preparations have the same signature, so one loop serves them through a
  // function pointer.
  const struct {
    void (*prepare)(int&, int);
    int data_listings;
  } cases[] = {{PREP_REFINE_DATA, 7}, {PREP_CORRECT_DATA, 5}};
  for (const auto& c : cases) {
    log_.str("");
    int ndata = 0;
    c.prepare(ndata, RUN_MODE_SUITE);
    EXPECT_EQ(count(") in global array"), c.data_listings);
    EXPECT_EQ(count(") ISEQ,COUNTS_SEQ="), 1);
  }
}

}  // namespace
}  // namespace velno
