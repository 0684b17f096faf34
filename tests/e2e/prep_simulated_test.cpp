// The refinement data preparation on simulated data sets, checked pass by pass against the truth
// the simulator writes beside the files.
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "src/input/options.hpp"
#include "src/refine/prep_data.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::SimSpot;
using test::SimTruth;

constexpr const char* kTruthFile = "velno_truth.txt";

using Spots = std::vector<const SimSpot*>;

template <class Keep>
Spots select(const Spots& spots, Keep keep) {
  Spots kept;
  for (const SimSpot* s : spots) {
    if (keep(*s)) kept.push_back(s);
  }
  return kept;
}

long long representative_key(const Hkl& r) { return 1000000LL * r[0] + 1000LL * r[1] + r[2]; }

// Nominal spectrum: linear interpolation in the calibration table as read, constant beyond its
// ends, never below 1e-6.
double nominal_spectrum(double wav) {
  const double u = (wav - G.WAV_CALIB_START) / G.WAV_CALIB_STEP;
  double value;
  if (u <= 0.0) {
    value = G.WAV_CALIB[1];
  } else if (u >= G.NWAV_CALIB - 1) {
    value = G.WAV_CALIB[G.NWAV_CALIB];
  } else {
    const int i = static_cast<int>(u);
    const double t = u - i;
    value = (1.0 - t) * G.WAV_CALIB[i + 1] + t * G.WAV_CALIB[i + 2];
  }
  return std::max(value, 1e-6);
}

// Inverse-esd weighted mean of the roughly normalised intensities of a group of truth spots.
double group_strength(const Spots& group) {
  double weighted = 0.0, weights = 0.0;
  for (const SimSpot* s : group) {
    const double wav = s->wav * G.opt.CELL_MULT;
    const double sin_theta = std::sin(0.5 * s->tth * std::numbers::pi / 180.0);
    const double g = nominal_spectrum(wav) * std::pow(wav, 4) / (sin_theta * sin_theta);
    const double sigma = (std::max(s->esd, 0.0) + 1.0) / g;
    weighted += (s->counts / g) / sigma;
    weights += 1.0 / sigma;
  }
  return weighted / weights;
}

class PrepSimulatedTest : public test::StoreTest {
 protected:
  // Simulates a data set and reads its file set, options and calibration as the driver does.
  void simulate(const std::vector<std::string>& args) {
    const test::ProcessResult result = test::run_process(test::simulate_binary(), args, dir_.path());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    truth_ = test::read_truth(dir_.path() / kTruthFile);
    for (const SimSpot& s : truth_.spots) {
      if (s.status == "accepted") accepted_.push_back(&s);
    }
    read_set_up();
  }

  void read_set_up() {
    reset_store();
    SET_DEFAULT_OPTIONS();
    READ_PARAM_FILES(RUN_MODE_SUITE);
    READ_WAV_FILE();
  }

  // The store holds exactly the expected spots, each with all eight fields of its truth line.
  void expect_store_is(int ndata, const Spots& expected, const std::string& pass) const {
    ASSERT_EQ(ndata, static_cast<int>(expected.size())) << pass;
    std::multimap<std::tuple<int, int, int, int, int>, const SimSpot*> by_key;
    for (const SimSpot* s : expected) {
      by_key.emplace(std::tuple{s->file_number, s->hkl[0], s->hkl[1], s->hkl[2], s->itwin}, s);
    }
    for (int i = 1; i <= ndata; ++i) {
      const int file_number = G.FILE_NUMBER[G.IFILE[i]];
      const auto [first, last] =
          by_key.equal_range(std::tuple{file_number, G.HKL[i][0], G.HKL[i][1], G.HKL[i][2], G.ITWIN[i]});
      auto match = last;
      for (auto it = first; it != last; ++it) {
        const SimSpot& s = *it->second;
        if (std::abs(G.WAV[i] - s.wav * G.opt.CELL_MULT) < 1e-9 && G.COUNTS[i] == s.counts &&
            G.DCOUNTS[i] == std::max(s.esd, 0.0) + 1.0 && std::abs(G.TTH[i] - s.tth) < 1e-9 &&
            std::abs(G.XY[i][0] - s.x) < 1e-9 && std::abs(G.XY[i][1] - s.y) < 1e-9) {
          match = it;
          break;
        }
      }
      ASSERT_NE(match, last) << pass << ": spot " << i << " matches no expected truth spot";
      by_key.erase(match);  // each truth spot once
    }
  }

  bool inside_wav(const SimSpot& s) const {
    const double wav = s.wav * G.opt.CELL_MULT;
    return G.opt.WAV_LO <= wav && wav <= G.opt.WAV_HI;
  }
  bool inside_xy(const SimSpot& s) const {
    return G.opt.X_LO < s.x && s.x < G.opt.X_HI && G.opt.Y_LO < s.y && s.y < G.opt.Y_HI;
  }
  static bool wanted_in_refinement(const SimSpot& s) {
    if (G.IDATA_MODE == DATA_MODE_NORMAL) return true;
    if (G.IDATA_MODE == DATA_MODE_TWINNED) return s.itwin != 12;
    return s.itwin == 1;
  }

  // The group of a spot: the representative of a main reflection with 0, or a modulation
  // satellite's own hkl with its number.
  static std::pair<int, Hkl> group_of(const Hkl& hkl, int itwin) {
    if (G.IDATA_MODE == DATA_MODE_MODULATED && itwin != 1) return {itwin, hkl};
    return {0, CALC_EQUIV_HKL(hkl)};
  }

  // Every sequence is a contiguous run of one group, the runs ascend by satellite number and then
  // representative key, and inside a run the spots go by h and k descending, l ascending, then
  // wavelength.
  static void expect_sorted_sequences(int ndata) {
    int next = 1;
    std::pair<int, long long> previous_key{0, 0};
    for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
      ASSERT_EQ(G.SEQ_FIRST[iseq], next);
      const int first = G.SEQ_FIRST[iseq];
      const auto group = group_of(G.HKL[first], G.ITWIN[first]);
      const std::pair<int, long long> key{group.first, representative_key(group.second)};
      if (iseq > 1) {
        EXPECT_GT(key, previous_key) << "sequence " << iseq;
      }
      previous_key = key;
      for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
        EXPECT_EQ(group_of(G.HKL[j], G.ITWIN[j]), group) << "spot " << j;
        if (j == G.SEQ_FIRST[iseq]) continue;
        const Hkl& a = G.HKL[j - 1];
        const Hkl& b = G.HKL[j];
        const auto own = [](const Hkl& h) { return std::tuple{-h[0], -h[1], h[2]}; };
        EXPECT_TRUE(own(a) < own(b) || (a == b && G.WAV[j - 1] <= G.WAV[j])) << "spot " << j;
      }
      next = G.SEQ_LAST[iseq] + 1;
    }
    EXPECT_EQ(next - 1, ndata);
  }

  // The store order of the sort alone: ascending representative key, then the order within.
  static void expect_sorted_spots(int ndata) {
    for (int j = 2; j <= ndata; ++j) {
      const long long ka = representative_key(CALC_EQUIV_HKL(G.HKL[j - 1]));
      const long long kb = representative_key(CALC_EQUIV_HKL(G.HKL[j]));
      ASSERT_LE(ka, kb) << "spot " << j;
      if (ka < kb) continue;
      const Hkl& a = G.HKL[j - 1];
      const Hkl& b = G.HKL[j];
      const auto own = [](const Hkl& h) { return std::tuple{-h[0], -h[1], h[2]}; };
      EXPECT_TRUE(own(a) < own(b) || (a == b && G.WAV[j - 1] <= G.WAV[j])) << "spot " << j;
    }
  }

  // The prepared store, pass by pass, each pass checked against the truth.
  void run_and_check_passes() {
    int ndata = 0;
    READ_DATA_FILES(ndata, G.opt.WAV_LO, G.opt.CELL_MULT, RUN_MODE_SUITE);
    expect_store_is(ndata, accepted_, "read");

    const Spots in_wav = select(accepted_, [this](const SimSpot& s) { return inside_wav(s); });
    log_.str("");
    PRUNE_WAV_HKLS(ndata);
    expect_store_is(ndata, in_wav, "wavelength filter");
    EXPECT_GT(accepted_.size(), in_wav.size()) << "the wavelength limits should remove spots";
    EXPECT_EQ(log_text(), fmt_i(static_cast<long long>(accepted_.size() - in_wav.size()), 7) + " rejected due to wavelength limits\n");

    const Spots in_xy = select(in_wav, [this](const SimSpot& s) { return inside_xy(s); });
    inside_limits_ = in_xy;
    log_.str("");
    PRUNE_XY_HKLS(ndata);
    expect_store_is(ndata, in_xy, "XY filter");
    EXPECT_GT(in_wav.size(), in_xy.size()) << "the XY limits should remove spots";
    EXPECT_EQ(log_text(), fmt_i(static_cast<long long>(in_wav.size() - in_xy.size()), 7) + " rejected due to XY limits\n");

    const Spots wanted = select(in_xy, wanted_in_refinement);
    log_.str("");
    PRUNE_TWIN_MODUL_HKLS(ndata);
    expect_store_is(ndata, wanted, "twin/modulation filter");
    const std::string removed = fmt_i(static_cast<long long>(in_xy.size() - wanted.size()), 7);
    if (G.IDATA_MODE == DATA_MODE_TWINNED) {
      EXPECT_GT(in_xy.size(), wanted.size()) << "overlapped twins expected";
      EXPECT_EQ(log_text(), removed + " overlapping twins removed\n");
    } else if (G.IDATA_MODE == DATA_MODE_MODULATED) {
      EXPECT_GT(in_xy.size(), wanted.size()) << "satellites expected";
      EXPECT_EQ(log_text(), removed + " modulation satellites removed\n");
    } else {
      EXPECT_EQ(log_text(), "");
    }

    SORT_HKLS(ndata);
    expect_store_is(ndata, wanted, "sort");
    expect_sorted_spots(ndata);

    // Groups by representative, as the test sees them.
    std::map<Hkl, Spots> groups;
    for (const SimSpot* s : wanted) groups[CALC_EQUIV_HKL(s->hkl)].push_back(s);
    const int nmin = std::max(G.opt.NSEQ_MIN, 2);
    Spots grouped;
    std::vector<std::pair<double, const Spots*>> strengths;
    for (const auto& [representative, members] : groups) {
      if (static_cast<int>(members.size()) < nmin) continue;
      grouped.insert(grouped.end(), members.begin(), members.end());
      strengths.emplace_back(group_strength(members), &members);
    }
    GET_HKL_SEQUENCES(ndata, nmin);
    expect_store_is(ndata, grouped, "sequences");
    EXPECT_EQ(G.NSEQ, static_cast<int>(strengths.size()));
    expect_sorted_sequences(ndata);

    // The weak-group cut: strengths sorted ascending, cut at position nint((n-1) f) + 1, keep
    // the groups strictly above it.
    std::vector<double> sorted;
    for (const auto& entry : strengths) sorted.push_back(entry.first);
    std::sort(sorted.begin(), sorted.end());
    const int n = static_cast<int>(sorted.size());
    ASSERT_GT(n, 10);
    const double position = std::floor((n - 1) * G.opt.SEQ_FRAC + 0.5) + 1;  // frac >= 0 here
    const double cut = sorted[static_cast<std::size_t>(position) - 1];
    Spots strong;
    int strong_groups = 0;
    for (const auto& [strength, members] : strengths) {
      if (strength <= cut) continue;
      ++strong_groups;
      strong.insert(strong.end(), members->begin(), members->end());
    }
    PRUNE_WEAK_SEQUENCES(ndata, G.opt.SEQ_FRAC);
    EXPECT_EQ(G.NSEQ, strong_groups);
    expect_store_is(ndata, strong, "weak-group cut");
    expect_sorted_sequences(ndata);
    stepwise_ndata_ = ndata;
  }

  // The eight fields of spots 1..ndata and the sequence table.
  struct Snapshot {
    std::vector<Hkl> hkl;
    std::vector<int> itwin, ifile, seq_first, seq_last;
    std::vector<double> wav, counts, dcounts, tth;
    std::vector<Xy> xy;
    bool operator==(const Snapshot&) const = default;
  };
  static Snapshot snapshot(int ndata) {
    const auto spots = [ndata](const auto& v) { return std::vector(v.begin() + 1, v.begin() + ndata + 1); };
    const auto seqs = [](const auto& v) { return std::vector(v.begin() + 1, v.begin() + G.NSEQ + 1); };
    return {spots(G.HKL),     spots(G.ITWIN),  spots(G.IFILE),   seqs(G.SEQ_FIRST), seqs(G.SEQ_LAST),
            spots(G.WAV),     spots(G.COUNTS), spots(G.DCOUNTS), spots(G.TTH),      spots(G.XY)};
  }

  // The whole preparation in one call gives the store that the passes gave.
  void expect_whole_preparation_agrees() {
    const Snapshot stepwise = snapshot(stepwise_ndata_);
    read_set_up();
    int ndata = -1;
    PREP_REFINE_DATA(ndata, RUN_MODE_SUITE);
    ASSERT_EQ(ndata, stepwise_ndata_);
    EXPECT_TRUE(snapshot(ndata) == stepwise);
  }

  // The correction data: every spot inside the limits, twins and satellites included, in groups
  // of at least NSEQ_MIN.
  void expect_correction_data() {
    std::map<std::pair<int, Hkl>, Spots> groups;
    for (const SimSpot* s : inside_limits_) groups[group_of(s->hkl, s->itwin)].push_back(s);
    Spots expected;
    int nseq = 0;
    for (const auto& [representative, members] : groups) {
      if (static_cast<int>(members.size()) < G.opt.NSEQ_MIN) continue;
      ++nseq;
      expected.insert(expected.end(), members.begin(), members.end());
    }
    int ndata = -1;
    PREP_CORRECT_DATA(ndata, RUN_MODE_SUITE);
    expect_store_is(ndata, expected, "correction data");
    EXPECT_EQ(G.NSEQ, nseq);
    expect_sorted_sequences(ndata);
  }

  test::TempDir dir_;
  SimTruth truth_;
  Spots accepted_;
  Spots inside_limits_;
  int stepwise_ndata_ = 0;
};

TEST_F(PrepSimulatedTest, NormalData) {
  simulate({"--seed", "3", "--images", "6", "--spots", "400", "--mode", "normal", "--opt", "WAV_HI=1.6",
            "--opt", "SEQ_FRAC=0.6"});
  run_and_check_passes();
  expect_whole_preparation_agrees();
}

TEST_F(PrepSimulatedTest, TwinnedData) {
  simulate({"--seed", "4", "--images", "5", "--spots", "400", "--mode", "twinned", "--opt", "WAV_HI=1.6"});
  ASSERT_EQ(G.opt.SEQ_FRAC, 0.75);
  run_and_check_passes();
  EXPECT_EQ(G.IDATA_MODE, DATA_MODE_TWINNED);
  expect_whole_preparation_agrees();
  expect_correction_data();
}

TEST_F(PrepSimulatedTest, ModulatedData) {
  simulate({"--seed", "5", "--images", "10", "--spots", "400", "--mode", "modulated", "--opt", "WAV_HI=1.6",
            "--opt", "NSEQ_MIN=3"});
  run_and_check_passes();
  EXPECT_EQ(G.IDATA_MODE, DATA_MODE_MODULATED);
  expect_whole_preparation_agrees();
  expect_correction_data();
}

}  // namespace
}  // namespace velno
