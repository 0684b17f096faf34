// Image headers of interactive data sets that other writers or tools changed: a header without a
// usable image height counts as an invalid one, and a first strip offset beyond byte 1000 is
// only logged, at the first image and in the CIF step alike.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "tests/support/libtiff_writer.hpp"
#include "tests/support/reflection_file.hpp"
#include "tests/support/sim_truth.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/truth_compare.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using test::run_process;
using test::StoreTest;
using test::TempDir;

constexpr int IMAGES = 12;
constexpr const char* DEFAULTS_WARNING = "WARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels";

Bytes file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t get_le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

void put_le(Bytes& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<unsigned char>(v >> (8 * i));
}

// Position of the 12-byte directory entry of a tag in a little-endian TIFF file.
std::size_t entry_position(const Bytes& b, std::uint16_t tag) {
  const std::size_t directory = get_le(b, 4, 4);
  const std::uint32_t entries = get_le(b, directory, 2);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = directory + 2 + 12 * i;
    if (get_le(b, at, 2) == tag) return at;
  }
  ADD_FAILURE() << "no entry of tag " << tag;
  return directory + 2;
}

// An entry as a tool would rewrite it: tag, type, count and the 4-byte value field.
struct NewEntry {
  std::uint16_t tag, type;
  std::uint32_t count, field;
};

void replace_entry(const fs::path& file, std::uint16_t tag, const NewEntry& e) {
  Bytes b = file_bytes(file);
  const std::size_t at = entry_position(b, tag);
  put_le(b, at, e.tag, 2);
  put_le(b, at + 2, e.type, 2);
  put_le(b, at + 4, e.count, 4);
  put_le(b, at + 8, e.field, 4);
  write_bytes(file, b);
}

// Moves the first strip of an image to a later offset, as a writer that puts a long description
// before the pixels does.
void set_first_strip_offset(const fs::path& file, std::uint32_t offset) {
  Bytes b = file_bytes(file);
  const std::size_t at = entry_position(b, 273);
  const int size = get_le(b, at + 2, 2) == 3 ? 2 : 4;
  const bool in_field = get_le(b, at + 4, 4) * static_cast<std::uint32_t>(size) <= 4;
  put_le(b, in_field ? at + 8 : get_le(b, at + 8, 4), offset, size);
  write_bytes(file, b);
}

// ---- The first image read in-process.

TEST_F(StoreTest, FirstImageWithoutAUsableHeightKeepsTheDefaults) {
  TempDir dir;
  STORE_BASE_NAME("Si_");
  G.LPLAIN_NUMBERS = true;
  test::LibtiffImage image;
  image.width = 300;
  image.height = 150;
  image.fields = {test::tiff_text(306, "2015:11:25 14:03:07"), test::tiff_text(316, "QUENTAR")};
  const struct {
    const char* what;
    NewEntry height;
  } cases[] = {
      {"height 0", {257, 4, 1, 0}},
      {"height -5 from a text", {257, 2, 3, '-' | '5' << 8}},
      {"no height entry", {65000, 4, 1, 150}},
  };
  for (const auto& c : cases) {
    log_.str("");
    test::write_with_libtiff("Si_7.tif", image);
    replace_entry("Si_7.tif", 257, c.height);
    G.IHOST = 3;
    G.NUMX = G.NUMY = 1;
    G.EXPT_DATE = "01/01/2000";
    GET_IMAGE_INFO(7);
    EXPECT_EQ(G.IHOST, 1) << c.what;
    EXPECT_EQ(G.NUMX, 4000) << c.what;
    EXPECT_EQ(G.NUMY, 2000) << c.what;
    EXPECT_EQ(G.EXPT_DATE, "") << c.what;  // unknown
    EXPECT_FALSE(G.INSTRUMENT_KNOWN) << c.what;
    EXPECT_EQ(log_text(), std::string("\nSi_7.tif appears invalid, cannot determine all experiment information\n") +
                              DEFAULTS_WARNING + "\n")
        << c.what;
  }
  // A height of one pixel is a usable one.
  test::write_with_libtiff("Si_7.tif", image);
  replace_entry("Si_7.tif", 257, {257, 3, 1, 1});
  log_.str("");
  GET_IMAGE_INFO(7);
  EXPECT_EQ(G.IHOST, 2);
  EXPECT_EQ(G.NUMX, 300);
  EXPECT_EQ(G.NUMY, 1);
  EXPECT_EQ(log_text(), "");
}

// ---- Whole interactive runs.

class ImageHeaderRun : public StoreTest {
 protected:
  ImageHeaderRun() { ::setenv("OPENBLAS_NUM_THREADS", "1", 0); }

  // An interactive data set of IMAGES images with the simulator's options in "velno.opt".
  fs::path simulate(const std::string& name, const std::vector<std::string>& extra) {
    const fs::path dir = work_.path() / name;
    std::vector<std::string> args = {"--dir",   dir.string(), "--seed",      "11",  "--images",     std::to_string(IMAGES),
                                     "--spots", "600",        "--harmonics", "off", "--interactive"};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ProcessResult sim = run_process(test::simulate_binary(), args, work_.path());
    EXPECT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    return dir;
  }

  // Runs velno on the set, loading the saved options from menu item 14.
  static test::ProcessResult run_velno(const fs::path& dir) {
    return run_process(test::velno_binary(), {"sim_001", "sim_0" + std::to_string(IMAGES)}, dir, "14\n");
  }

  TempDir work_;
};

// Weighted R between the merged intensities and the true ones under one overall scale.
double weighted_r_against_truth(const fs::path& dir) {
  const std::map<Hkl, double> true_intensity =
      test::true_intensities_by_reflection(test::read_truth(dir / "velno_truth.txt"));
  const std::vector<test::MergedReflection> merged = test::read_merged_file(dir / "sim_mrg.hkl");
  EXPECT_GT(merged.size(), 300U);
  const double k = test::scale_to_truth(merged, true_intensity);
  double sum_dd = 0, sum_mm = 0;
  for (const test::MergedReflection& r : merged) {
    const double d = r.intensity - k * true_intensity.at(r.hkl), w = 1.0 / (r.esd * r.esd);
    sum_dd += w * d * d;
    sum_mm += w * r.intensity * r.intensity;
  }
  return std::sqrt(sum_dd / sum_mm);
}

// The detector of the simulator is 2000 pixels high, the default height: a run whose first image
// has lost its height refines (with the efficiency) and recovers the true intensities (without
// it) on the defaults.
TEST_F(ImageHeaderRun, FirstImageWithoutHeightRunsOnTheDefaults) {
  const struct {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      {"efficiency_refined", {"--eff", "0.04,-0.03"}},
      {"efficiency_off", {"--eff", "none", "--opt", "LEFF_CORR=F"}},
  };
  for (const auto& c : cases) {
    const fs::path dir = simulate(c.what, c.options);
    replace_entry(dir / "sim_001.tif", 257, {257, 4, 1, 0});
    const test::ProcessResult run = run_velno(dir);
    ASSERT_EQ(run.exit_status, 0) << c.what << "\n" << run.out << run.err;
    test::expect_in_order(test::read_file(dir / "velno.lis"),
                          {"\nsim_001.tif appears invalid, cannot determine all experiment information\n",
                           std::string(DEFAULTS_WARNING) + "\n", "\nData from an unknown instrument, measured on an unknown date\n"});
    EXPECT_LT(weighted_r_against_truth(dir), 0.01) << c.what;
  }
}

// The exposure description of the CIF file from the true image scales: each image is exposed for
// 1800 s times its scale.
std::string true_exposure_details(const test::SimTruth& truth) {
  double shortest = 1e30, longest = 0.0;
  for (int i = 1; i <= IMAGES; ++i) {
    shortest = std::min(shortest, 1800.0 * truth.param("FILE_SCALE", i));
    longest = std::max(longest, 1800.0 * truth.param("FILE_SCALE", i));
  }
  const long low = std::lround(shortest / 60.0), high = std::lround(longest / 60.0);
  char text[80];
  if (low == high) {
    std::snprintf(text, sizeof text, "'%d images, exposure time%4ld minutes'", IMAGES, low);
  } else {
    std::snprintf(text, sizeof text, "'%d images, exposure time%4ld to%4ld minutes'", IMAGES, low, high);
  }
  return text;
}

TEST_F(ImageHeaderRun, LateFirstStripOffsetsAreLoggedAndTheRunEndsWithItsCif) {
  const fs::path dir = simulate("late", {});
  set_first_strip_offset(dir / "sim_001.tif", 1200);
  set_first_strip_offset(dir / "sim_005.tif", 4096);
  const test::ProcessResult run = run_velno(dir);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::string log = test::read_file(dir / "velno.lis");
  test::expect_in_order(log, {" First strip offset of sim_001.tif is 1200\n",
                              "\nData from VELDRIM instrument, measured on 14/03/2026\n",
                              " First strip offset of sim_005.tif is 4096\n"});
  EXPECT_EQ(log.find("WARNING: Assuming"), std::string::npos);
  ASSERT_TRUE(fs::exists(dir / "velno.cif"));
  const test::SimTruth truth = test::read_truth(dir / "velno_truth.txt");
  EXPECT_NE(test::read_file(dir / "velno.cif").find(true_exposure_details(truth)), std::string::npos);
}

}  // namespace
}  // namespace velno
