// The outlier cycles of whole runs on simulated data sets with planted outliers: what the lists
// hold, what the answers do to the reflection files, and the round trip through the reject list.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::run_process;
using test::TempDir;
using test::write_file;

// The options menu comes first and is left with RETURN.
const std::string kLeaveMenu = "\n";

// A data set of 12 images with 10 outliers of 20 esds.  The error model adds nothing to the
// counting esds, so the esds velno judges the deviations by are those the outliers are planted
// in, and the ordinary spots stay within about 4 esds of their merged values.
const std::vector<std::string> kPlantedSet = {
    "--seed", "31", "--images", "12", "--spots", "400", "--outliers", "10", "--outlier-sigma", "20",
    "--opt", "ALL_REL_ERR=0", "--opt", "WAV_ERR1=0", "--opt", "WAV_ERR2=0"};
constexpr int kPlanted = 10;

void simulate(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.end(), {"--harmonics", "off"});
  const test::ProcessResult sim = run_process(test::simulate_binary(), args, dir);
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
}

test::ProcessResult run_velno(const fs::path& dir, const std::string& input) {
  test::ProcessResult run = run_process(test::velno_binary(), {}, dir, input);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  return run;
}

// A spot by image file name, h, k and l.
using SpotKey = std::tuple<std::string, int, int, int>;

struct ListEntry {
  SpotKey spot;
  double deviation = 0;
};

// The entry lines of a rejects file written by velno: name, h, k, l, then the comment whose
// last field is the deviation before " esds".
std::vector<ListEntry> list_entries(const fs::path& path) {
  std::vector<ListEntry> out;
  const std::vector<std::string> lines = read_lines(path);
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ListEntry e;
    int h = 0, k = 0, l = 0;
    const std::size_t equals = line.rfind('=');
    const bool ok = read_int_field(line, 41, 4, h) && read_int_field(line, 45, 4, k) && read_int_field(line, 49, 4, l) &&
                    equals != std::string::npos && read_fixed_field(line, static_cast<int>(equals) + 2, 5, 1, e.deviation);
    EXPECT_TRUE(ok) << path << ": " << line;
    e.spot = {trim(line.substr(0, 40)), h, k, l};
    out.push_back(e);
  }
  return out;
}

std::string image_name(int file_number) {
  const std::string digits = std::to_string(file_number);
  return "sim_" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

std::set<SpotKey> spots_of(const std::map<SpotKey, double>& deviations) {
  std::set<SpotKey> out;
  for (const auto& [spot, deviation] : deviations) out.insert(spot);
  return out;
}

std::map<SpotKey, double> planted(const test::SimTruth& truth) {
  std::map<SpotKey, double> out;
  for (const test::SimOutlier& o : truth.outliers) out[{image_name(o.file_number), o.hkl[0], o.hkl[1], o.hkl[2]}] = o.offset;
  return out;
}

// The lines of the unmerged reflection file by h, k, l and wavelength (columns 1-12 and 33-40).
std::multiset<std::string> unmerged_spots(const fs::path& dir) {
  std::multiset<std::string> out;
  for (const std::string& line : read_lines(dir / "sim_wav.hkl")) out.insert(line.substr(0, 12) + line.substr(32, 8));
  return out;
}

// The same key for a spot of the truth.
std::string unmerged_key(const test::SimTruth& truth, const SpotKey& spot) {
  for (const test::SimSpot& s : truth.spots) {
    if (image_name(s.file_number) == std::get<0>(spot) && s.hkl == Hkl{std::get<1>(spot), std::get<2>(spot), std::get<3>(spot)})
      return fmt_i(s.hkl[0], 4) + fmt_i(s.hkl[1], 4) + fmt_i(s.hkl[2], 4) + fmt_f(s.wav, 8, 3);
  }
  ADD_FAILURE() << "spot not in the truth: " << std::get<0>(spot);
  return "";
}

std::multiset<std::string> difference(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
  std::multiset<std::string> out = a;
  for (const std::string& key : b) {
    const auto it = out.find(key);
    if (it != out.end()) out.erase(it);
  }
  return out;
}

class OutlierRun : public test::StoreTest {
 protected:
  OutlierRun() { ::setenv("OPENBLAS_NUM_THREADS", "1", 0); }
  TempDir dir_;
};

TEST_F(OutlierRun, PlantedOutliersAreFoundAndTheAnswerDecidesTheirFate) {
  const fs::path skipped = dir_.path() / "skipped", kept = dir_.path() / "kept", excluded = dir_.path() / "excluded";
  for (const fs::path& dir : {skipped, kept, excluded}) simulate(dir, kPlantedSet);
  const test::SimTruth truth = test::read_truth(excluded / "velno_truth.txt");
  const std::map<SpotKey, double> truth_outliers = planted(truth);
  ASSERT_EQ(truth_outliers.size(), static_cast<std::size_t>(kPlanted));

  // RETURN at the first prompt: the survey only, no list, nothing in the log.
  const test::ProcessResult skip = run_velno(skipped, kLeaveMenu + "\n");
  EXPECT_NE(skip.out.find(" Intensity outliers found "), std::string::npos);
  EXPECT_FALSE(fs::exists(skipped / "velno_bad.lis"));
  EXPECT_FALSE(fs::exists(skipped / "velno_sus.lis"));
  EXPECT_EQ(read_file(skipped / "velno.lis").find("Analysis of intensity outliers"), std::string::npos);

  // One cycle at 6 esds finds exactly the planted spots, each with the sign it was planted with.
  const test::ProcessResult exclude = run_velno(excluded, kLeaveMenu + "6\n\n\n");
  const std::vector<ListEntry> bad = list_entries(excluded / "velno_bad.lis");
  std::map<SpotKey, double> found;
  for (const ListEntry& e : bad) found[e.spot] = e.deviation;
  ASSERT_EQ(found.size(), bad.size());
  EXPECT_EQ(spots_of(found), spots_of(truth_outliers));
  for (const auto& [spot, deviation] : found) {
    EXPECT_GE(std::abs(deviation), 6.0);
    EXPECT_GT(deviation * truth_outliers.at(spot), 0.0);
  }
  EXPECT_NE(exclude.out.find("    10 outliers have been removed"), std::string::npos) << exclude.out;
  EXPECT_NE(read_file(excluded / "velno.lis").find("Outliers have been removed from the data set"), std::string::npos);
  // The unmerged file lacks exactly the planted spots.
  std::multiset<std::string> expected_missing;
  for (const auto& [spot, offset] : truth_outliers) expected_missing.insert(unmerged_key(truth, spot));
  EXPECT_EQ(difference(unmerged_spots(skipped), unmerged_spots(excluded)), expected_missing);
  EXPECT_EQ(unmerged_spots(excluded).size() + kPlanted, unmerged_spots(skipped).size());

  // Answering n puts every rejected spot back: the reflection files are those of the skipped run.
  const test::ProcessResult keep = run_velno(kept, kLeaveMenu + "6\n\nn\n");
  EXPECT_NE(keep.out.find("    10 outliers will be included in final output"), std::string::npos) << keep.out;
  EXPECT_EQ(read_file(kept / "velno_bad.lis"), read_file(excluded / "velno_bad.lis"));
  for (const char* name : {"sim_mrg.hkl", "sim_wav.hkl"}) EXPECT_EQ(read_file(kept / name), read_file(skipped / name)) << name;
}

TEST_F(OutlierRun, TwoValidSpotsAreRejectedTogether) {
  // Six images see many reflections only twice.
  std::vector<std::string> args = kPlantedSet;
  args.insert(args.end(), {"--images", "6", "--spots", "300", "--outliers", "4"});
  simulate(dir_.path(), args);
  const test::SimTruth truth = test::read_truth(dir_.path() / "velno_truth.txt");
  G.opt.ITYPE = static_cast<int>(truth.param("ITYPE"));
  G.opt.IFRIEDEL = static_cast<int>(truth.param("IFRIEDEL"));
  // A low cutoff picks the worst spot of many sequences, among them sequences of two spots.
  const test::ProcessResult run = run_velno(dir_.path(), kLeaveMenu + "1.5\n\n\n");
  const auto group = [](const SpotKey& s) { return CALC_EQUIV_HKL({std::get<1>(s), std::get<2>(s), std::get<3>(s)}); };
  // The suspect list holds every spot of each suspect sequence, so it gives the sequence sizes.
  std::map<Hkl, int> size;
  for (const ListEntry& e : list_entries(dir_.path() / "velno_sus.lis")) ++size[group(e.spot)];
  std::map<Hkl, std::vector<double>> picked;
  const std::vector<ListEntry> bad = list_entries(dir_.path() / "velno_bad.lis");
  for (const ListEntry& e : bad) picked[group(e.spot)].push_back(e.deviation);
  EXPECT_NE(run.out.find(fmt_i(static_cast<long long>(bad.size()), 6) + " groups with a worst outlier above cutoff"),
            std::string::npos);

  int pairs = 0;
  for (const auto& [hkl, deviations] : picked) {
    ASSERT_TRUE(size.contains(hkl));
    if (size[hkl] == 2) {
      ++pairs;
      ASSERT_EQ(deviations.size(), 2u);
      EXPECT_EQ(deviations[0], -deviations[1]);
      EXPECT_GE(std::abs(deviations[0]), 1.5);
    } else {
      EXPECT_EQ(deviations.size(), 1u);
    }
  }
  EXPECT_GT(pairs, 0);
  EXPECT_GT(picked.size(), static_cast<std::size_t>(pairs));
}

TEST_F(OutlierRun, BadListLineInTheRejectListRefusesThatSpot) {
  const fs::path first = dir_.path() / "first", plain = dir_.path() / "plain", listed = dir_.path() / "listed";
  for (const fs::path& dir : {first, plain, listed}) simulate(dir, kPlantedSet);
  run_velno(first, kLeaveMenu + "6\n\n\n");
  const std::vector<std::string> bad = read_lines(first / "velno_bad.lis");
  ASSERT_GT(bad.size(), 3u);
  const std::string copied = bad[3];
  write_file(listed / "velno_rej.dat", bad[0] + "\n" + bad[1] + "\n" + bad[2] + "\n" + copied + "\n");

  run_velno(plain, kLeaveMenu);
  run_velno(listed, kLeaveMenu);
  EXPECT_NE(read_file(listed / "velno.lis").find("      1 rejected as entries in \"velno_rej.dat\""), std::string::npos);
  const test::SimTruth truth = test::read_truth(listed / "velno_truth.txt");
  const SpotKey spot = list_entries(first / "velno_bad.lis").front().spot;
  EXPECT_EQ(difference(unmerged_spots(plain), unmerged_spots(listed)), std::multiset<std::string>{unmerged_key(truth, spot)});
  EXPECT_EQ(unmerged_spots(listed).size() + 1, unmerged_spots(plain).size());
}

TEST_F(OutlierRun, CyclesUntilNoSequenceKeepsAValidSpot) {
  simulate(dir_.path(), {"--seed", "5", "--images", "8", "--spots", "150"});
  // Tiny cutoffs take the worst spot of every sequence, and both spots of a two-spot sequence,
  // until nothing valid is left.
  std::string answers = kLeaveMenu;
  for (int cycle = 0; cycle < 60; ++cycle) answers += "0.0001\n";
  const test::ProcessResult run = run_velno(dir_.path(), answers + "\n\n");
  const std::size_t suitable = run.out.find(" reflections suitable for correction");
  ASSERT_NE(suitable, std::string::npos) << run.out;
  const std::string ndata = trim(run.out.substr(suitable - 7, 7));
  EXPECT_NE(run.out.find(fmt_i(std::stoi(ndata), 6) + " outliers have been removed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("     0 groups with a worst outlier above cutoff"), std::string::npos);
  EXPECT_NE(run.out.find("     0 merged intensities written to sim_mrg.hkl"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("     0 unmerged intensities written to sim_wav.hkl"), std::string::npos) << run.out;
  for (const char* name : {"sim_mrg.hkl", "sim_wav.hkl"}) {
    EXPECT_TRUE(fs::exists(dir_.path() / name)) << name;
    EXPECT_EQ(read_file(dir_.path() / name), "") << name;
  }
}

}  // namespace
}  // namespace velno
