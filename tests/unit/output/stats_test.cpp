#include "src/output/stats.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/parallel.hpp"
#include "src/model/calc_counts.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

// One spot with its working values; by default Iobs = Iequiv = 100 with esd 10.
struct WorkSpot {
  double iobs = 100.0, isig = 10.0, icalc = 100.0;
  int file = 1;
  double wav = 1.0, tth = 90.0;
  Xy xy{1000.0, 1000.0};
};

// A store of hand-set working values.  Every correction is off, so the model factor of a spot
// is its Lorentz-type factor alone.
class StatsTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    G.opt.LWAV_CORR = G.opt.LEFF_CORR = G.opt.LABS_CORR = G.opt.LEXTI_CORR = false;
    test::set_image_files(1, 7);
    test::set_spectrum(0.0, 10.0, {1.0, 1.0});
  }

  void add_sequence(const std::vector<WorkSpot>& spots, double counts_seq = 100.0) {
    for (const WorkSpot& s : spots) {
      builder_.add_spot({.hkl = {builder_.open_sequence(), 0, 0}, .file = s.file, .counts = s.iobs, .esd = s.isig,
                         .wav = s.wav, .tth = s.tth});
      const int j = builder_.spot_count();
      G.XY[j] = s.xy;
      G.IOBS[j] = s.iobs;
      G.ISIG[j] = s.isig;
      G.ICALC[j] = s.icalc;
    }
    builder_.close_sequence();
    G.COUNTS_SEQ[G.NSEQ] = counts_seq;
    PREPARE_FIXED_SPOT_FACTORS(builder_.spot_count());
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The log lines from the one that equals `first` up to (not including) the next that equals `end`.
  std::vector<std::string> log_section(const std::string& first, const std::string& end) const {
    const std::vector<std::string> lines = lines_of(log_text());
    const auto from = std::find(lines.begin(), lines.end(), first);
    const auto to = std::find(from, lines.end(), end);
    return {from, to};
  }
  std::vector<std::string> table_headers() const {
    std::vector<std::string> headers;
    for (const std::string& line : lines_of(log_text())) {
      if (line.starts_with("Binned versus ")) headers.push_back(line);
    }
    return headers;
  }

  test::SpotStoreBuilder builder_;
};

std::string repeat(const std::string& field, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += field;
  return s;
}

// ---- Redundancy.

TEST(RedundancyBin, UpperBoundsPutIntegersUnderTheirLabels) {
  const std::vector<std::pair<double, int>> cases = {
      {1.0, 1}, {1.4, 1}, {1.45, 2}, {2.0, 2}, {2.4, 2}, {2.5, 3}, {3.5, 3}, {3.6, 4}, {7.0, 7}, {7.5, 7},
      {7.6, 8}, {10.0, 8}, {10.5, 8}, {11.0, 9}, {20.0, 9}, {20.5, 9}, {21.0, 10}, {500.0, 10}};
  for (const auto& [redundancy, bin] : cases) EXPECT_EQ(redundancy_bin(redundancy), bin) << redundancy;
}

TEST_F(StatsTest, RedundancyReport) {
  add_sequence(std::vector<WorkSpot>(20, {.isig = 2.5}));  // equal esds: weighted = unweighted = 20
  add_sequence(std::vector<WorkSpot>(21));                 // 21: >20
  add_sequence({{.isig = 1.0}, {.isig = 2.0}});             // weighted 25/17 = 1.47: bin 2
  add_sequence({{.isig = 1.0}, {.isig = 3.0}});             // weighted 100/82 = 1.22: bin 1
  add_sequence({{.isig = 0.0}, {.isig = -1.0}});            // no valid spot, still one of NSEQ = 5
  G.IDATA_MODE = DATA_MODE_MODULATED;
  OUTPUT_HKL_REDUNDANCY();
  // Means over 5 sequences: (20 + 21 + 2 + 2) / 5 = 9.0 and (20 + 21 + 1.4706 + 1.2195) / 5 = 8.74.
  EXPECT_EQ(screen_text(), "\n Data redundancy:   9.0 (unweighted)   8.7 (weighted)\n\n");
  EXPECT_EQ(log_text(),
            "\n====== Redundancy of data (equivalents and repeats) ======\n"
            "\n"
            "           1   2   3   4   5   6   7  8-10 11-20 >20\n"
            "Fraction   0  40   0   0   0   0   0    0   20   20 %  (unweighted)\n"
            "Fraction  20  20   0   0   0   0   0    0   20   20 %   (weighted)\n"
            "  mean values   9.0 (unweighted)   8.7 (weighted)\n"
            "\n"
            "WARNING: Redundancies are incorrect for modulated structures\n");
}

// The satellites' warning belongs to modulated data only.
TEST_F(StatsTest, RedundancyReportOfNormalAndTwinnedDataHasNoModulationWarning) {
  add_sequence({{.isig = 1.0}, {.isig = 1.0}});
  for (int mode : {DATA_MODE_NORMAL, DATA_MODE_TWINNED}) {
    log_.str("");
    G.IDATA_MODE = mode;
    OUTPUT_HKL_REDUNDANCY();
    EXPECT_TRUE(log_text().ends_with("  mean values   2.0 (unweighted)   2.0 (weighted)\n")) << log_text();
    EXPECT_EQ(log_text().find("WARNING"), std::string::npos);
  }
}

// ---- Bins.

// 24 spots in 12 pairs plus one single spot; the spots' values are a permutation of 0.5, 1.0,
// ..., 12.0, so sorted position p (1..24) falls in bin (p + 1) / 2.  The first spot of bin i has
// Iobs = 100 + 10 i, the second Iobs = 100, both Iequiv = 100 and esd 10: Ratio = 1 + 0.05 i,
// (esd) = sqrt(200) / 200, GOOF = sqrt(i^2 / (2 x 0.5)) = i.
TEST_F(StatsTest, EqualSizeBinsOfTwoSpots) {
  std::vector<double> values(26, 0.0);
  std::vector<WorkSpot> spots(24);
  for (int j = 1; j <= 24; ++j) {
    const int position = (7 * j) % 24 + 1;  // 7 and 24 are coprime
    const int bin = (position + 1) / 2;
    values[j] = 0.5 * position;
    if (position % 2 == 1) spots[j - 1].iobs = 100.0 + 10.0 * bin;
  }
  for (int k = 0; k < 12; ++k) add_sequence({spots[2 * k], spots[2 * k + 1]});
  add_sequence({{.iobs = 1e6}});  // a single spot amid the values: left out
  values[25] = 6.25;

  const BinnedStats stats = CALC_BINS_STATS(values, 12, BinMode::equal_size);
  ASSERT_TRUE(stats.ok);
  ASSERT_EQ(stats.bins.size(), 12u);
  for (int i = 1; i <= 12; ++i) {
    const BinStats& bin = stats.bins[i - 1];
    EXPECT_EQ(bin.nspots, 2) << i;
    EXPECT_DOUBLE_EQ(bin.lower_edge, i - 0.5) << i;
    EXPECT_NEAR(bin.ratio, 1.0 + 0.05 * i, 1e-12) << i;
    EXPECT_NEAR(bin.esd, std::sqrt(200.0) / 200.0, 1e-12) << i;
    EXPECT_NEAR(bin.goof, i, 1e-12) << i;
  }
  EXPECT_DOUBLE_EQ(stats.upper_edge, 12.0);
}

TEST_F(StatsTest, BinningFailuresAndSparseBins) {
  add_sequence({{}, {}, {}});
  add_sequence({{}});
  // Values that spread by less than 0.0001 give no statistics.
  EXPECT_FALSE(CALC_BINS_STATS({0.0, 5.0, 5.00005, 5.0, 5.00009}, 12, BinMode::equal_size).ok);
  EXPECT_TRUE(CALC_BINS_STATS({0.0, 5.0, 5.0002, 5.0, 5.0}, 12, BinMode::equal_size).ok);
  // Three spots in 12 bins: every spot lands in exactly one bin, the empty bins read 0.
  const BinnedStats sparse = CALC_BINS_STATS({0.0, 1.0, 2.0, 3.0, 9.0}, 12, BinMode::equal_size);
  ASSERT_TRUE(sparse.ok);
  int binned = 0;
  for (const BinStats& bin : sparse.bins) {
    binned += bin.nspots;
    if (bin.nspots == 0) {
      EXPECT_EQ(bin.ratio + bin.esd + bin.goof, 0.0);
    }
  }
  EXPECT_EQ(binned, 3);
  EXPECT_DOUBLE_EQ(sparse.upper_edge, 3.0);
  // Integer mode: values below 1 go to bin 1, values beyond the last bin to none.
  const BinnedStats integer = CALC_BINS_STATS({0.0, 0.2, 2.4, 7.0, 1.0}, 2, BinMode::integer);
  ASSERT_TRUE(integer.ok);
  EXPECT_EQ(integer.bins[0].nspots, 1);
  EXPECT_EQ(integer.bins[1].nspots, 1);
}

TEST(SortBinDataFunc, AscendingWithEqualValuesInSpotOrderAndNanLast) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  const std::vector<double> values = {0.0, 1.0, 2.0, 1.0, -0.0, 0.0, inf, nan, -inf, nan};
  const struct {
    int a, b, expected;
  } cases[] = {
      {1, 2, 1},  {2, 1, -1},  // ascending
      {1, 3, 1},  {3, 1, -1},  // equal values: the lower spot first
      {4, 5, 1},  {5, 4, -1},  // -0 equals +0
      {6, 7, 1},  {7, 6, -1},  // NaN after +infinity
      {8, 4, 1},  {4, 8, -1},  // -infinity first
      {7, 9, 1},  {9, 7, -1},  // NaNs among themselves in spot order
      {3, 3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SORT_BIN_DATA_FUNC(values, c.a, c.b), c.expected) << c.a << " " << c.b;
}

// Eight spots (Iobs 110, 120, ..., 180 against Iequiv 100) cut into bins along the binning values:
// equal values fall into the bins in spot order, -0 and +0 are equal, a NaN comes last.
TEST_F(StatsTest, EqualSizeBinsCutTiesInSpotOrder) {
  for (int k = 0; k < 4; ++k) add_sequence({{.iobs = 110.0 + 20.0 * k}, {.iobs = 120.0 + 20.0 * k}});
  const double nan = std::nan("");
  const struct {
    std::vector<double> values;
    int nbins;
    std::vector<double> ratios, lower_edges;
    double upper_edge;
  } cases[] = {
      // order: spot 5, spot 2, then spots 1, 3, 4, 6, 7 (all 5), spot 8; the 5s straddle the cut
      {{0, 5, 1, 5, 5, 0, 5, 5, 9}, 2, {(150 + 120 + 110 + 130) / 400.0, (140 + 160 + 170 + 180) / 400.0}, {0, 5}, 9},
      // zeros in spot order 1, 2, 3, 4; bins of 3, 2 and 3 spots
      {{0, 0.0, -0.0, 0.0, -0.0, 1, 1, 2, 2}, 3,
       {(110 + 120 + 130) / 300.0, (140 + 150) / 200.0, (160 + 170 + 180) / 300.0}, {0, 0, 1}, 2},
      // spot 1 is NaN, after spots 2..8
      {{0, nan, 1, 2, 3, 4, 5, 6, 7}, 2, {(120 + 130 + 140 + 150) / 400.0, (160 + 170 + 180 + 110) / 400.0}, {1, 5}, nan},
  };
  for (const auto& c : cases) {
    const BinnedStats stats = CALC_BINS_STATS(c.values, c.nbins, BinMode::equal_size);
    ASSERT_TRUE(stats.ok);
    ASSERT_EQ(stats.bins.size(), c.ratios.size());
    for (std::size_t b = 0; b < c.ratios.size(); ++b) {
      EXPECT_DOUBLE_EQ(stats.bins[b].ratio, c.ratios[b]) << c.nbins << " bins, bin " << b;
      EXPECT_EQ(stats.bins[b].lower_edge, c.lower_edges[b]) << c.nbins << " bins, bin " << b;
    }
    if (std::isnan(c.upper_edge)) {
      EXPECT_TRUE(std::isnan(stats.upper_edge));
    } else {
      EXPECT_EQ(stats.upper_edge, c.upper_edge);
    }
  }
}

// A store of many two-spot sequences (more than one block of the binning's parallel loops), filled
// directly, binned by values with many ties; the bins hold the spots that a comparison sort by
// SORT_BIN_DATA_FUNC puts at their positions, with the same bits on one thread and on several.
TEST_F(StatsTest, ManySpotsBinAsTheComparisonSortsThem) {
  constexpr int kSpots = 600000;
  reserve_spots(kSpots);
  reserve_sequences(kSpots / 2);
  G.NSEQ = kSpots / 2;
  std::mt19937 random(17);
  std::uniform_int_distribution<int> level(0, 40);
  std::vector<double> values(kSpots + 1, 0.0);
  for (int j = 1; j <= kSpots; ++j) {
    if (j % 2 == 1) {
      G.SEQ_FIRST[(j + 1) / 2] = j;
      G.SEQ_LAST[(j + 1) / 2] = j + 1;
    }
    G.IOBS[j] = 100.0 + j % 97;
    G.ICALC[j] = 100.0;
    G.ISIG[j] = j % 1000 == 0 ? -1.0 : 10.0;
    values[j] = level(random) == 0 ? -0.0 : 0.25 * level(random) - 3.0;
  }
  constexpr int kBins = 12;
  const int threads_before = parallel_threads();
  set_parallel_threads(1);
  const BinnedStats on_one_thread = CALC_BINS_STATS(values, kBins, BinMode::equal_size);
  set_parallel_threads(4);
  const BinnedStats stats = CALC_BINS_STATS(values, kBins, BinMode::equal_size);
  set_parallel_threads(threads_before);
  ASSERT_TRUE(stats.ok);
  // The same bits on one thread and on four: the blocks do not follow the threads.
  for (int b = 0; b < kBins; ++b) {
    EXPECT_EQ(stats.bins[b].nspots, on_one_thread.bins[b].nspots) << b;
    EXPECT_EQ(stats.bins[b].ratio, on_one_thread.bins[b].ratio) << b;
    EXPECT_EQ(stats.bins[b].esd, on_one_thread.bins[b].esd) << b;
    EXPECT_EQ(stats.bins[b].goof, on_one_thread.bins[b].goof) << b;
    EXPECT_EQ(stats.bins[b].lower_edge, on_one_thread.bins[b].lower_edge) << b;
  }

  std::vector<int> order;
  for (int j = 1; j <= kSpots; ++j) {
    if (G.ISIG[j] >= 0.0) order.push_back(j);
  }
  std::sort(order.begin(), order.end(), [&](int a, int b) { return SORT_BIN_DATA_FUNC(values, a, b) > 0; });
  const double k = static_cast<double>(order.size());
  std::size_t from = 0;
  for (int b = 0; b < kBins; ++b) {
    const auto to = static_cast<std::size_t>(std::lround((b + 1) * k / kBins));
    double obs = 0.0;
    for (std::size_t p = from; p < to; ++p) obs += G.IOBS[order[p]];
    EXPECT_EQ(stats.bins[b].nspots, static_cast<int>(to - from)) << b;
    EXPECT_NEAR(stats.bins[b].ratio, obs / (100.0 * static_cast<double>(to - from)), 1e-12) << b;
    EXPECT_EQ(stats.bins[b].lower_edge, values[order[from]]) << b;
    from = to;
  }
  EXPECT_EQ(stats.upper_edge, values[order.back()]);
}

TEST_F(StatsTest, OnlySingleSpotSequencesGiveNoEqualSizeBins) {
  add_sequence({{}});
  add_sequence({{}});
  EXPECT_FALSE(CALC_BINS_STATS({0.0, 1.0, 2.0}, 12, BinMode::equal_size).ok);
}

TEST_F(StatsTest, ExcludedSpotsTakeNoPart) {
  add_sequence({{.iobs = 120.0}, {.iobs = 1e6, .isig = -10.0}, {.iobs = 100.0}});
  const BinnedStats stats = CALC_BINS_STATS({0.0, 1.0, 1.5, 2.0}, 1, BinMode::equal_size);
  ASSERT_TRUE(stats.ok);
  EXPECT_EQ(stats.bins[0].nspots, 2);
  EXPECT_DOUBLE_EQ(stats.bins[0].ratio, 1.1);
}

// Values binned after others get the bins of a fresh sort, whatever was binned before them.
TEST_F(StatsTest, BinningAfterOtherValuesGivesTheBinsOfAFreshSort) {
  for (int k = 0; k < 4; ++k) add_sequence({{.iobs = 100.0 + 40.0 * k}, {.iobs = 100.0 - 40.0 * k}});
  const std::vector<std::vector<double>> cases = {
      {0.0, 2.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},  // ascending along the first order with ties
      {0.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 1.0},
      {0.0, 2.0, 2.0, 2.0, 2.0, 1.0, 1.0, 1.0, 1.0},
      {0.0, 9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0},  // the same order as the first: taken
  };
  const std::vector<double> first = {0.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const BinnedStats fresh = CALC_BINS_STATS(cases[c], 4, BinMode::equal_size);
    CALC_BINS_STATS(first, 4, BinMode::equal_size);
    const BinnedStats after = CALC_BINS_STATS(cases[c], 4, BinMode::equal_size);
    ASSERT_TRUE(fresh.ok && after.ok) << c;
    for (std::size_t b = 0; b < fresh.bins.size(); ++b) {
      EXPECT_EQ(after.bins[b].ratio, fresh.bins[b].ratio) << c << " bin " << b;
      EXPECT_EQ(after.bins[b].goof, fresh.bins[b].goof) << c << " bin " << b;
    }
  }
}

// ---- Table lines.

TEST(EdgeDivisor, ThresholdsOfTheLastEdge) {
  const std::vector<std::pair<double, int>> cases = {
      {50.0, 1}, {9999.0, 1}, {9999.5, 10}, {99999.0, 10}, {99999.5, 100}, {3e6, 100}};
  for (const auto& [edge, divisor] : cases) EXPECT_EQ(edge_divisor(edge), divisor) << edge;
}

BinnedStats stats_with_edges(double first, double step, double upper) {
  BinnedStats stats{.ok = true, .bins = {}, .upper_edge = upper};
  for (int i = 0; i < 12; ++i) stats.bins.push_back({.lower_edge = first + step * i, .ratio = 1.0, .esd = 0.1, .goof = 0.0});
  return stats;
}

TEST(RatioTableLines, EdgeFormatsAndDivisorSuffix) {
  struct Case {
    BinnedStats stats;
    std::string header, edges;
  };
  const std::vector<Case> cases = {
      {stats_with_edges(1000, 1000, 15000), "Binned versus q /  10",
       "   " + std::string("  100  200  300  400  500  600  700  800  900 1000 1100 1200") + " 1500"},
      {stats_with_edges(20000, 10000, 150000), "Binned versus q / 100",
       "   " + std::string("  200  300  400  500  600  700  800  900 1000 1100 1200 1300") + " 1500"},
      {stats_with_edges(0.5, 0.5, 6.25), "Binned versus q",
       "   " + std::string(" 0.50 1.00 1.50 2.00 2.50 3.00 3.50 4.00 4.50 5.00 5.50 6.00") + " 6.25"},
      {stats_with_edges(0.5, 0.5, 12.5), "Binned versus q",
       "   " + std::string(" 0.50 1.00 1.50 2.00 2.50 3.00 3.50 4.00 4.50 5.00 5.50 6.00") + " 12.5"},
      {stats_with_edges(5, 5, 140), "Binned versus q",
       "   " + std::string("  5.0 10.0 15.0 20.0 25.0 30.0 35.0 40.0 45.0 50.0 55.0 60.0") + "  140"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = ratio_table_lines("q", c.stats);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], c.header);
    EXPECT_EQ(lines[2], c.edges);
    EXPECT_EQ(lines[3], "Ratio " + repeat(" 1.00", 12));
    EXPECT_EQ(lines[4], " (esd)" + repeat(" 0.10", 12));
    EXPECT_EQ(lines[5], "GOOF  " + repeat(" 0.00", 12));
  }
}

TEST(RatioTableLines, ValuesAreLimitedToTheirField) {
  BinnedStats stats = stats_with_edges(1, 1, 13);
  stats.bins[0].ratio = 12.5;
  stats.bins[1].ratio = -20.0;
  stats.bins[2].goof = 9.994;
  const std::vector<std::string> lines = ratio_table_lines("q", stats);
  EXPECT_EQ(lines[3], "Ratio  9.99-9.99" + repeat(" 1.00", 10));
  EXPECT_EQ(lines[5], "GOOF  " + repeat(" 0.00", 2) + " 9.99" + repeat(" 0.00", 9));
}

// ---- The ratio report.

// 12 pairs with corrected intensities 10000, 11000, ..., 21000; in pair k one spot has
// Iobs = 100 + 10 k, the other 100, both Iequiv 100 and esd 10 (values as in EqualSizeBinsOfTwoSpots).
class IntensityReportTest : public StatsTest {
 protected:
  void add_pairs() {
    for (int k = 1; k <= 12; ++k) {
      const double wav = 0.9 + 0.05 * k, tth = 40.0 + 5.0 * k;
      add_sequence({{.iobs = 100.0 + 10.0 * k, .wav = wav, .tth = tth}, {.wav = wav + 0.01, .tth = tth + 1.0}},
                   10000.0 + 1000.0 * (k - 1));
    }
  }
};

TEST_F(IntensityReportTest, TablesOfTheQuantitiesThatVary) {
  add_pairs();
  const std::vector<double> icalc(G.ICALC.begin(), G.ICALC.begin() + 25);
  OUTPUT_INTENSITY_STATS();
  // X, Y and intensity/esd are the same for all spots; extinction and absorption are off.
  EXPECT_EQ(table_headers(), (std::vector<std::string>{
                                 "Binned versus wavelength", "Binned versus two-theta",
                                 "Binned versus (sin(theta)/wav)", "Binned versus corrected-intensity /  10",
                                 "Binned versus corrected-intensity esds", "Binned versus File Number"}));
  EXPECT_TRUE(log_text().starts_with(
      "\n====== Comparison of observed and equivalent intensities ======\n\nBinned versus wavelength\n"));
  EXPECT_EQ(log_section("Binned versus corrected-intensity /  10", ""),
            (std::vector<std::string>{
                "Binned versus corrected-intensity /  10",
                "    1000 1100 1200 1300 1400 1500 1600 1700 1800 1900 2000 2100 2100",
                "Ratio  1.05 1.10 1.15 1.20 1.25 1.30 1.35 1.40 1.45 1.50 1.55 1.60",
                " (esd) 0.07 0.07 0.07 0.07 0.07 0.07 0.07 0.07 0.07 0.07 0.07 0.07",
                "GOOF   1.00 2.00 3.00 4.00 5.00 6.00 7.00 8.00 9.00 9.99 9.99 9.99"}));
  const std::string footnotes =
      "\n"
      "  Ratio = Sum{ Iobs } / Sum{ Iequiv }\n"
      "  (esd) = sqrt[ Sum{ esd(Iobs)^2 } ] / Sum{ Iequiv }\n"
      "  GOOF  = sqrt[ Sum{ (Iobs-Iequiv)^2 / esd(Iobs)^2 } / N ]\n"
      "         where N is the degrees of freedom of the merge\n"
      "\n"
      "  Data is binned in groups of approximately equal size\n";
  EXPECT_TRUE(log_text().ends_with(footnotes)) << log_text();
  // The report leaves the model counts as it found them.
  EXPECT_EQ(std::vector<double>(G.ICALC.begin(), G.ICALC.begin() + 25), icalc);
}

TEST_F(IntensityReportTest, AbsorptionTableOnlyWithTheCorrection) {
  add_pairs();
  G.opt.LABS_CORR = true;
  OUTPUT_INTENSITY_STATS();
  const std::vector<std::string> headers = table_headers();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Binned versus absorption correction"), headers.end());
  EXPECT_EQ(std::find(headers.begin(), headers.end(), "Binned versus extinction correction"), headers.end());
}

// 30 files numbered 7..36, one spot each; the spot of file 13 has Iobs 150 (Ratio 1.50,
// GOOF = 5 / sqrt(0.5) = 7.07), all others agree exactly.
TEST_F(StatsTest, FileTableInBlocksOfTwelve) {
  test::set_image_files(30, 7);
  for (int f = 1; f <= 30; f += 2) {
    add_sequence({{.iobs = f == 13 ? 150.0 : 100.0, .file = f, .wav = 1.0 + 0.01 * f}, {.file = f + 1}});
  }
  OUTPUT_INTENSITY_STATS();
  const std::string agree_ratio = " 1.00", agree_esd = " 0.10", agree_goof = " 0.00";
  EXPECT_EQ(log_section("Binned versus File Number", "  Ratio = Sum{ Iobs } / Sum{ Iequiv }"),
            (std::vector<std::string>{
                "Binned versus File Number",
                "         7    8    9   10   11   12   13   14   15   16   17   18",
                "Ratio " + repeat(agree_ratio, 12), " (esd)" + repeat(agree_esd, 12), "GOOF  " + repeat(agree_goof, 12),
                "",
                "        19   20   21   22   23   24   25   26   27   28   29   30",
                "Ratio  1.50" + repeat(agree_ratio, 11), " (esd)" + repeat(agree_esd, 12),
                "GOOF   7.07" + repeat(agree_goof, 11),
                "",
                "        31   32   33   34   35   36",
                "Ratio " + repeat(agree_ratio, 6), " (esd)" + repeat(agree_esd, 6), "GOOF  " + repeat(agree_goof, 6),
                ""}));
}

TEST_F(StatsTest, OneFileGivesATableOfAsterisks) {
  add_sequence({{.wav = 1.0}, {.wav = 1.2}});
  OUTPUT_INTENSITY_STATS();
  EXPECT_EQ(log_section("Binned versus File Number", ""),
            (std::vector<std::string>{"Binned versus File Number", "         7", "Ratio *****", " (esd)*****",
                                      "GOOF  *****"}));
}

// Plate 1 (lower half) holds Iobs 110 and 100, plate 10 (upper half, plate 2 of its row) 80 and
// 100, all against Iequiv 100 with esd 10: Ratio 1.05 and 0.90, GOOF 1 and 2.
TEST_F(StatsTest, PlateTablesOfOrsamin) {
  G.IHOST = 4;
  add_sequence({{.iobs = 110.0, .wav = 1.0, .xy = {100.0, 100.0}}, {.iobs = 80.0, .wav = 1.1, .xy = {500.0, 700.0}}});
  add_sequence({{.wav = 1.2, .xy = {200.0, 300.0}}, {.wav = 1.3, .xy = {900.0, 1000.0}}});
  OUTPUT_INTENSITY_STATS();
  const std::string numbers = "         1    2    3    4    5    6    7    8";
  EXPECT_EQ(log_section("Binned versus Plate Number (lower half)", "  Ratio = Sum{ Iobs } / Sum{ Iequiv }"),
            (std::vector<std::string>{
                "Binned versus Plate Number (lower half)", numbers, "Ratio  1.05" + repeat(" 0.00", 7),
                " (esd) 0.07" + repeat(" 0.00", 7), "GOOF   1.00" + repeat(" 0.00", 7), "",
                "Binned versus Plate Number (upper half)", numbers, "Ratio  0.00 0.90" + repeat(" 0.00", 6),
                " (esd) 0.00 0.07" + repeat(" 0.00", 6), "GOOF   0.00 2.00" + repeat(" 0.00", 6), ""}));
  EXPECT_TRUE(log_text().ends_with("  Data is binned in groups of approximately equal size\n"
                                   "   excepting bins versus Plate Number\n"));
}

TEST_F(StatsTest, AllSpotsOnOnePlateGiveAsterisks) {
  G.IHOST = 4;
  add_sequence({{.wav = 1.0, .xy = {100.0, 100.0}}, {.wav = 1.1, .xy = {300.0, 500.0}}});
  OUTPUT_INTENSITY_STATS();
  const std::vector<std::string> upper = log_section("Binned versus Plate Number (upper half)", "");
  ASSERT_EQ(upper.size(), 5u);
  EXPECT_EQ(upper[2], "Ratio " + repeat("*****", 8));
  EXPECT_EQ(upper[4], "GOOF  " + repeat("*****", 8));
}

TEST_F(StatsTest, OtherInstrumentsHaveNoPlateTables) {
  G.IHOST = 3;
  add_sequence({{.wav = 1.0, .xy = {100.0, 100.0}}, {.wav = 1.1, .xy = {900.0, 1500.0}}});
  OUTPUT_INTENSITY_STATS();
  EXPECT_EQ(log_text().find("Plate Number"), std::string::npos);
}

// ---- d-spacing.

TEST(DspaceThresholds, GrowingCutoffsUpToTheLargestSpacing) {
  struct Case {
    double dmin, dmax;
    std::vector<double> thresholds;
  };
  const std::vector<Case> cases = {
      // 1.036 rounds to 1.04, which already reaches 1.03 - 0.001: a single column.
      {1.0, 1.03, {0.999}},
      {1.0, 1.2, {0.999, 1.04, 1.09, 1.15}},
      // dmax / dmin above 2.43: all eleven.
      {1.0, 3.0, {0.999, 1.04, 1.09, 1.15, 1.24, 1.34, 1.48, 1.64, 1.85, 2.11, 2.43}},
      {2.0, 10.0, {1.999, 2.07, 2.17, 2.30, 2.47, 2.69, 2.95, 3.29, 3.70, 4.21, 4.85}},
  };
  for (const Case& c : cases) {
    const std::vector<double> t = dspace_thresholds(c.dmin, c.dmax);
    ASSERT_EQ(t.size(), c.thresholds.size()) << c.dmax;
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], c.thresholds[i], 1e-9) << c.dmax << " " << i;
  }
}

// At two-theta 60 the d-spacing equals the wavelength.  Pairs at d = 1.0 (Iobs 110, 90 against
// 100, esd 10) and d = 1.5 (220, 180 against 200, esd 20) set the range; a single spot at
// d = 2.0 (50 against 50, esd 5) counts in the statistics only.
//   all:      A = 504, B = 4, C = 650, E = 60: R1 = 9.23, R2 = 8.91, GOOF = sqrt(4 / 2)
//   d >= 1.04: A = 302, B = 2, C = 450, E = 40: R1 = 8.89, R2 = 8.14, GOOF = sqrt(2 / 1)
TEST_F(StatsTest, DspaceTableOnTheScreen) {
  add_sequence({{.iobs = 110.0, .wav = 1.0, .tth = 60.0}, {.iobs = 90.0, .wav = 1.0, .tth = 60.0}});
  add_sequence({{.iobs = 220.0, .isig = 20.0, .icalc = 200.0, .wav = 1.5, .tth = 60.0},
                {.iobs = 180.0, .isig = 20.0, .icalc = 200.0, .wav = 1.5, .tth = 60.0}});
  add_sequence({{.iobs = 50.0, .isig = 5.0, .icalc = 50.0, .wav = 2.0, .tth = 60.0}});
  OUTPUT_DSPACE_STATS();
  EXPECT_EQ(screen_text(),
            " d-min   1.48  1.34  1.24  1.15  1.09  1.04  1.00\n"
            " R1(%)    8.9   8.9   8.9   8.9   8.9   8.9   9.2\n"
            " R2(%)    8.1   8.1   8.1   8.1   8.1   8.1   8.9\n"
            " GOOF     1.4   1.4   1.4   1.4   1.4   1.4   1.4\n"
            " Nuniq      2     2     2     2     2     2     3\n"
            "\n");
  EXPECT_EQ(log_text(), "");
}

TEST_F(StatsTest, DspaceStatisticsAreCapped) {
  add_sequence({{.iobs = 1.0, .isig = 0.01, .icalc = 100.0, .tth = 60.0}, {.iobs = 1.0, .isig = 0.01, .tth = 60.0}});
  const DspaceStats s = CALC_DSPACE_RFACTOR(0.5);
  EXPECT_EQ(s.R1, 99.9);
  EXPECT_EQ(s.R2, 99.9);
  EXPECT_EQ(s.GOOF, 9.9);
  EXPECT_EQ(s.Nuniq, 1);
}

}  // namespace
}  // namespace velno
