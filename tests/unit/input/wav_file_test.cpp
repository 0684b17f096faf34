#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/output/output_results.hpp"
#include "src/input/read_files.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/calc_counts.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;
using test::TempDir;
using test::write_file;

const std::string kHeader =
    "===VELNO WAVELENGTH CALIBRATION FILE===\nInstrument: TAMBO   \nComments: hand made   \n";

// Wavelengths keep five decimals, enough for the 0.0001 grid and for the offsets of the tolerance
// test.
std::string point(double wav, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%9.5f %10.6f\n", wav, value);
  return text;
}

// n points from 0.5 in steps of `step`, spectrum value i at point i.
std::string calibration(int n, double step) {
  std::string text = kHeader;
  for (int i = 1; i <= n; ++i) text += point(0.5 + (i - 1) * step, i);
  return text;
}

// Points are read in free form: a comma may separate the numbers, further columns are ignored and
// blank lines skipped, which leaves four points.
TEST_F(StoreTest, ReadsTheCalibrationTable) {
  TempDir dir;
  write_file("velno_wav.dat", kHeader + "0.5 2.0 9.9\n0.6, 3.0\n 0.7 4.0 7.0 extra\n\n0.8 5.0\n\n");
  READ_WAV_FILE();
  EXPECT_EQ(G.NWAV_CALIB, 4);
  EXPECT_DOUBLE_EQ(G.WAV_CALIB_START, 0.5);
  // The mean step over three intervals, (0.8 - 0.5) / 3.
  EXPECT_NEAR(G.WAV_CALIB_STEP, 0.1, 1e-15);
  const double values[] = {2.0, 3.0, 4.0, 5.0};
  // The table counts from 1.
  for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(G.WAV_CALIB[static_cast<std::size_t>(i)], values[i - 1]);
  EXPECT_EQ(log_text(),
            "\n"
            "Reading wavelength calibration file: velno_wav.dat\n"
            "  Instrument: TAMBO\n"
            "  Comments: hand made\n"
            "  Calibration data from 0.500 to 0.800 in steps of 0.100\n");
}

TEST_F(StoreTest, StepIsTheAverageOverAllPoints) {
  TempDir dir;
  // The first step is 0.1005, the mean step 0.1.
  write_file("velno_wav.dat", kHeader + point(1.0, 1) + point(1.1005, 1) + point(1.2, 1) + point(1.3, 1));
  READ_WAV_FILE();
  EXPECT_NEAR(G.WAV_CALIB_STEP, 0.1, 1e-12);
}

// For point 3 the limit is 0.002: a shift of 0.0018 passes and 0.0022 stops. For point 10 it is
// 0.009.
TEST_F(StoreTest, SpacingTolerance) {
  // Point i may lie up to 0.001*(i-1) off its position on the grid of the first step.
  const struct {
    int i;
    double fraction;
    bool accepted;
  } cases[] = {{3, 0.9, true}, {3, 1.1, false}, {3, -1.1, false}, {10, 0.95, true}, {10, -0.95, true}, {10, 1.05, false}};
  for (const auto& c : cases) {
    reset_store();
    TempDir dir;
    std::string text = kHeader;
    for (int i = 1; i <= 10; ++i) {
      // Only point i moves. Points 1 and 2 stay put in all cases, so the first step remains 0.01.
      const double offset = i == c.i ? c.fraction * 0.001 * (i - 1) : 0.0;
      text += point(0.5 + (i - 1) * 0.01 + offset, 1.0);
    }
    write_file("velno_wav.dat", text);
    if (c.accepted) {
      READ_WAV_FILE();
      EXPECT_EQ(G.NWAV_CALIB, 10) << c.i << " " << c.fraction;
    } else {
      EXPECT_STOP(READ_WAV_FILE(), "ERROR: Wavelength calibration file not regular spaced");
    }
  }
}

// A table of exactly MAX_WAV_CALIB points is accepted, and one more point stops the reading.
TEST_F(StoreTest, PointLimit) {
  TempDir dir;
  write_file("velno_wav.dat", calibration(MAX_WAV_CALIB, 0.0001));
  READ_WAV_FILE();
  EXPECT_EQ(G.NWAV_CALIB, MAX_WAV_CALIB);
  // Value i belongs to point i, so the last entry equals its own index.
  EXPECT_DOUBLE_EQ(G.WAV_CALIB[MAX_WAV_CALIB], MAX_WAV_CALIB);
  EXPECT_NEAR(G.WAV_CALIB_STEP, 0.0001, 1e-12);
  write_file("velno_wav.dat", calibration(MAX_WAV_CALIB + 1, 0.0001));
  EXPECT_STOP(READ_WAV_FILE(), "ERROR: Wavelength file > 10,000 points");
}

// A grid finer than the three decimals of "velno_wav.new" rounds its first two wavelengths to the
// same value; the file must still read back, with the grid it was written from.
TEST_F(StoreTest, RewrittenFineCalibrationReadsBack) {
  TempDir dir;
  std::string text = kHeader;
  for (int i = 1; i <= MAX_WAV_CALIB; ++i) text += point(0.5 + (i - 1) * 0.0001, 1.0);
  write_file("velno_wav.dat", text);
  test::set_lorentz_only_model();
  READ_WAV_FILE();
  OUTPUT_WAV_DATA("velno_wav.new");
  // The reader takes its input from this fixed name, so the rewritten table has to replace the
  // original.
  std::filesystem::copy_file("velno_wav.new", "velno_wav.dat", std::filesystem::copy_options::overwrite_existing);

  // Clears the first reading, so the values checked below can only come from the rewritten file.
  reset_store();
  READ_WAV_FILE();
  EXPECT_EQ(G.NWAV_CALIB, MAX_WAV_CALIB);
  EXPECT_DOUBLE_EQ(G.WAV_CALIB_START, 0.5);
  // The last wavelength 1.4999 is written as 1.500: the mean step moves by 1e-8.
  EXPECT_NEAR(G.WAV_CALIB_STEP, 0.0001, 2e-8);
  // The spectrum was 1.0 throughout and must return unchanged.
  EXPECT_DOUBLE_EQ(G.WAV_CALIB[MAX_WAV_CALIB], 1.0);
}

TEST_F(StoreTest, MissingFileAndWrongHeader) {
  TempDir dir;
  // Without the file the nominal spectrum is flat until the data give it.
  G.NWAV_CALIB = 5;
  READ_WAV_FILE();
  EXPECT_EQ(G.NWAV_CALIB, 0);
  EXPECT_EQ(CALC_WAV_ROUGH(1.3), 1.0);
  EXPECT_EQ(screen_text(),
            " WARNING: No wavelength calibration file velno_wav.dat: the nominal spectrum is derived from the data\n");

  const std::string bad_headers[] = {"===VELNO WAVELENGTH CALIBRATION FILE==\n", "", "VELNO\n"};
  for (const auto& header : bad_headers) {
    screen_.str("");
    write_file("velno_wav.dat", header + "a\nb\n0.5 1\n0.6 1\n");
    EXPECT_STOP(READ_WAV_FILE(), "ERROR: Invalid (or old version) wavelength calibration file velno_wav.dat");
    EXPECT_EQ(screen_text(), " Invalid header in wavelength calibration file velno_wav.dat\n");
  }
  // Only the first 39 characters are compared.
  write_file("velno_wav.dat", "===VELNO WAVELENGTH CALIBRATION FILE=== v2\na\nb\n0.5 1\n0.6 1\n");
  READ_WAV_FILE();
  EXPECT_EQ(G.NWAV_CALIB, 2);
}

TEST_F(StoreTest, TooFewOrUnreadablePoints) {
  const struct {
    std::string text;
    const char* stop;
  } cases[] = {
      {kHeader + "0.5 1.0\n", "ERROR: Fewer than two points in velno_wav.dat"},
      {kHeader, "ERROR: Fewer than two points in velno_wav.dat"},
      {"===VELNO WAVELENGTH CALIBRATION FILE===\nonly one comment\n", "ERROR: Fewer than two points in velno_wav.dat"},
      {kHeader + "0.5 1.0\n0.6 x\n0.7 1.0\n", "ERROR: Invalid point in line 5 of velno_wav.dat"},
      {kHeader + "0.5 1.0\n0.6 1.0\n0.7 1.0\n0.8 one\n", "ERROR: Invalid point in line 7 of velno_wav.dat"},
      {kHeader + "0.5 1.0\n0.5 1.0\n0.5 1.0\n", "ERROR: Wavelength calibration file not regular spaced"},
      {kHeader + "0.6 1.0\n0.5 1.0\n", "ERROR: Wavelength calibration file not regular spaced"},
      // Within the spacing tolerance the last point may fall back onto the first: no mean step.
      {kHeader + "0.5 1.0\n0.5005 1.0\n0.5 1.0\n", "ERROR: Wavelength calibration file not regular spaced"},
  };
  for (const auto& c : cases) {
    log_.str("");
    // Each case gets a fresh directory, so no calibration file of an earlier case is present.
    TempDir dir;
    write_file("velno_wav.dat", c.text);
    EXPECT_STOP(READ_WAV_FILE(), c.stop);
  }
}

}  // namespace
}  // namespace velno
