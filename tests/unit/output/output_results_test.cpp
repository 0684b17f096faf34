#include "src/output/output_results.hpp"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/input/read_files.hpp"
#include "src/output/merge_shells.hpp"
#include "src/output/output_pipeline.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_file;
using test::read_lines;
using test::StoreTest;
using test::TempDir;
using test::write_file;

// The multiplier is raised by tens until the smallest esd reaches 0.3, then lowered by tens while
// the largest intensity is 100000 or more. For esd 0.02 and intensity 900 it goes 1, 10, 100, as
// 0.02 * 100 = 2 is enough, and 900 * 100 = 90000 needs no lowering.
TEST(BestScale, PowerOfTenKeepsFieldsReadable) {
  const struct {
    double esd, intensity, expected;
  } cases[] = {
      {0.25, 50000, 1},     // raised to 10 for the esd, lowered again for the intensity
      {0.02, 900, 100},     // 0.02 * 10 is still below 0.3
      {0.0001, 10, 1000},   // the raise stops at 1000
      {50, 5e9, 0.001},     // at most three divisions
      {1e9, -1e9, 1},       // no data
      {0.3, 99999, 1},      // both limits just held
      {5, 100000, 0.1},
  };
  // Repeated steps of ten may leave a rounding error in a value such as 0.001, so the comparison
  // allows a few units in the last place.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(best_scale(c.esd, c.intensity), c.expected) << c.esd << " " << c.intensity;
}

// An underscore is added only where the name does not already end in one; a directory part and
// inner underscores stay as given.
TEST_F(StoreTest, BaseNameEndsInOneUnderscore) {
  const struct {
    const char *base, *expected;
  } cases[] = {{"abc", "abc_"}, {"abc_", "abc_"}, {"data/Si", "data/Si_"}, {"Si_x_", "Si_x_"}};
  for (const auto& c : cases) {
    STORE_BASE_NAME(c.base);
    EXPECT_EQ(output_base_name(), c.expected) << c.base;
  }
}

// A store in which every spot factor is known by hand: flat spectrum and spline, the efficiency
// at the detector centre, no absorption or extinction, so the factor of a spot at 1 Angstrom and
// two-theta 90 degrees is its Lorentz factor 1/sin^2(45) = 2 times its file scale.
class OutputStoreTest : public StoreTest {
 protected:
  // The parent's set-up and the model come first, so that the settings below are not overwritten.
  // With this merging rule (h,k,l) and (-h,-k,-l) are equivalent. File numbers 7 and 8 differ from
  // the indices 1 and 2, so output that mixes up the two shows.
  void SetUp() override {
    StoreTest::SetUp();
    test::set_lorentz_only_model();
    G.opt.ITYPE = 12;
    G.opt.IFRIEDEL = 1;
    G.NFILES = 2;
    G.FILE_NUMBER[1] = 7;
    G.FILE_NUMBER[2] = 8;
    G.FILE_SCALE[1] = 1.0;
    G.FILE_SCALE[2] = 2.0;
  }

  // Appends one spot at the next index; the store's arrays count from 1. The file is given by its
  // index, which selects the scale, not by its number. A negative esd marks a spot as excluded.
  // The spot belongs to no sequence until end_sequence is called.
  void add_spot(const Hkl& hkl, int ifile, double iobs, double isig, double wav = 1.0) {
    const int j = ++ndata_;
    G.HKL[j] = hkl;
    G.IFILE[j] = ifile;
    G.WAV[j] = wav;
    G.TTH[j] = 90.0;
    G.XY[j] = {100.0, G.NUMY / 2.0};
    G.IOBS[j] = iobs;
    G.ISIG[j] = isig;
    G.ICALC[j] = iobs;
  }
  // Closes all spots added since the previous call into one sequence, so at least one must have
  // been added. The merged intensity is taken as given and not computed from the spots, which is
  // why tests may pass round numbers. The spot factors are prepared again for the whole store, so
  // file scales and wavelengths must be set before this call.
  void end_sequence(double counts_seq) {
    ++G.NSEQ;
    G.SEQ_FIRST[G.NSEQ] = G.NSEQ == 1 ? 1 : G.SEQ_LAST[G.NSEQ - 1] + 1;
    G.SEQ_LAST[G.NSEQ] = ndata_;
    G.COUNTS_SEQ[G.NSEQ] = counts_seq;
    PREPARE_FIXED_SPOT_FACTORS(ndata_);
  }
  int ndata_ = 0;
};

TEST_F(OutputStoreTest, MergedFileLines) {
  TempDir dir;
  // Factors 2 and 2: esd = 1/sqrt(4/9 + 4/16) = 1.2.
  add_spot({-1, -2, -3}, 1, 205, 3);
  // The equivalents (-1,-2,-3) and (1,2,3) share one output line under (1,2,3). With the scale 10,
  // the merged intensity 100 and esd 1.2 become 1000.0 and 12.0.
  add_spot({1, 2, 3}, 1, 195, 4);
  end_sequence(100.0);
  add_spot({0, 0, 4}, 1, 50, -5);  // left out: the sequence has no valid spot
  end_sequence(25.0);
  add_spot({2, 0, 0}, 2, -3, 2);  // factor 4: esd 0.5, negative intensity still written
  end_sequence(-3.0);
  OUTPUT_MERGED_INTS("t_mrg.hkl", 10.0);
  EXPECT_EQ(read_lines("t_mrg.hkl"), (std::vector<std::string>{"   1   2   3  1000.0    12.0",
                                                                  "   2   0   0   -30.0     5.0"}));
  EXPECT_EQ(screen_text(), "      2 merged intensities written to t_mrg.hkl\n");
  EXPECT_EQ(log_text(),
            "\nOutput fully corrected merged intensities (SHELX HKL 4 format)\n"
            "     2 intensities written to t_mrg.hkl\n"
            "  Intensities multiplied by 10.00\n");
}

// The log gives the multiplier six characters: 10.00 fits with a leading blank, but 1000.00 needs
// seven and is replaced by six asterisks. Only the log is affected; the file still holds 0.1 *
// 1000 = 100.0 and the esd 0.0002 / 2 * 1000 = 0.1.
TEST_F(OutputStoreTest, MultiplierTooWideForItsFieldShowsAsterisks) {
  TempDir dir;
  add_spot({1, 0, 0}, 1, 0.2, 0.0002);
  end_sequence(0.1);
  OUTPUT_MERGED_INTS("t_mrg.hkl", 1000.0);
  EXPECT_EQ(read_lines("t_mrg.hkl"), std::vector<std::string>{"   1   0   0   100.0     0.1"});
  EXPECT_NE(log_text().find("\n  Intensities multiplied by******\n"), std::string::npos) << log_text();
}

// Each valid spot gets its own line with its own indices, unlike the merged file, and is divided
// by its own factor: 205 / 2 = 102.5 and 3 / 2 = 1.5. The merged intensity 100 does not appear.
TEST_F(OutputStoreTest, UnmergedFileLines) {
  TempDir dir;
  add_spot({-1, -2, -3}, 1, 205, 3);
  add_spot({1, 2, 3}, 2, 195, 4, 1.234);
  add_spot({1, 2, 3}, 1, 190, -4);  // left out
  end_sequence(100.0);
  OUTPUT_UNMERGED_INTS("t_wav.hkl", 1.0);
  // Spot 2: file scale 2 and wavelength 1.234 (Lorentz 1.234^4 / 0.5).
  const double f2 = std::pow(1.234, 4) / 0.5 * 2.0;
  char expected2[80];
  // The factor f2 is about 9.275, giving 21.0 and 0.4. The column before the wavelength stays 1
  // although this spot comes from the second file.
  std::snprintf(expected2, sizeof expected2, "   1   2   3%8.1f%8.1f   1   1.234", 195 / f2, 4 / f2);
  const std::vector<std::string> without_extinction{"  -1  -2  -3   102.5     1.5   1   1.000", expected2};
  EXPECT_EQ(read_lines("t_wav.hkl"), without_extinction);
  EXPECT_EQ(screen_text(), "      2 unmerged intensities written to t_wav.hkl\n");
  EXPECT_EQ(log_text(),
            "\nOutput unmerged intensities with wavelength (SHELX HKL 5 format)\n"
            "     2 intensities written to t_wav.hkl\n"
            "  (intensities are not extinction corrected)\n"
            "  Intensities multiplied by  1.00\n");
  // The unmerged intensities carry no extinction correction, however strong.
  G.opt.LEXTI_CORR = true;
  G.EXTI_PARAM = 5000.0;
  OUTPUT_UNMERGED_INTS("x_wav.hkl", 1.0);
  EXPECT_EQ(read_lines("x_wav.hkl"), without_extinction);
}

// Modulated data: sequences 1 and 2 are main reflections (ITWIN 1), 3 and 4 satellites (ITWIN 2
// and 3); the main files hold only the first two, the satellite files the last two with m.
TEST_F(OutputStoreTest, SatellitesGoToTheirOwnFilesWithAFourthIndex) {
  TempDir dir;
  G.IDATA_MODE = DATA_MODE_MODULATED;
  add_spot({-1, -2, -3}, 1, 205, 3);
  add_spot({1, 2, 3}, 1, 195, 4);
  end_sequence(100.0);
  add_spot({2, 0, 0}, 2, 40, 2);
  end_sequence(10.0);
  add_spot({1, 2, 3}, 1, 30, 2);
  add_spot({1, 2, 3}, 2, 60, 4);
  end_sequence(15.0);
  add_spot({-1, -2, -3}, 1, 8, 1);
  end_sequence(4.0);
  // add_spot leaves ITWIN alone, so it is set here by spot index: spots 1 to 3 form sequences 1
  // and 2, spots 4 and 5 form sequence 3, and spot 6 is sequence 4.
  for (int j = 1; j <= 3; ++j) G.ITWIN[j] = 1;
  for (int j = 4; j <= 5; ++j) G.ITWIN[j] = 2;
  G.ITWIN[6] = 3;
  OUTPUT_MERGED_INTS("t_mrg.hkl", 1.0);
  OUTPUT_UNMERGED_INTS("t_wav.hkl", 1.0);
  // The main files have already reported to both streams; emptying them leaves only the satellite
  // messages for the comparisons below.
  screen_.str("");
  log_.str("");
  OUTPUT_SATELLITE_INTS("t_sat_mrg.hkl", "t_sat_wav.hkl", 1.0);
  EXPECT_EQ(read_lines("t_mrg.hkl"), (std::vector<std::string>{"   1   2   3   100.0     1.2",
                                                                  "   2   0   0    10.0     0.5"}));
  EXPECT_EQ(read_lines("t_wav.hkl"), (std::vector<std::string>{"  -1  -2  -3   102.5     1.5   1   1.000",
                                                                  "   1   2   3    97.5     2.0   1   1.000",
                                                                  "   2   0   0    10.0     0.5   1   1.000"}));
  // Sequence 3: factors 2 and 4 with esds 2 and 4 give the esd 1/sqrt(1 + 1) = 0.7; sequence 4 is
  // written with its own hkl, (-1,-2,-3), although the merging rule would map it to (1,2,3).
  EXPECT_EQ(read_lines("t_sat_mrg.hkl"), (std::vector<std::string>{"   1   2   3   2    15.0     0.7",
                                                                      "  -1  -2  -3   3     4.0     0.5"}));
  // Spots 4 and 5 agree after correction, 30 / 2 = 60 / 4 = 15, with esds 2 / 2 = 4 / 4 = 1. The
  // satellite number follows the indices as a fourth integer.
  EXPECT_EQ(read_lines("t_sat_wav.hkl"), (std::vector<std::string>{"   1   2   3   2    15.0     1.0   1   1.000",
                                                                      "   1   2   3   2    15.0     1.0   1   1.000",
                                                                      "  -1  -2  -3   3     4.0     0.5   1   1.000"}));
  EXPECT_EQ(screen_text(),
            "      2 merged satellite intensities written to t_sat_mrg.hkl\n"
            "      3 unmerged satellite intensities written to t_sat_wav.hkl\n");
  EXPECT_EQ(log_text(),
            "\nOutput merged satellite intensities (h, k, l, m with m the satellite number)\n"
            "     2 intensities written to t_sat_mrg.hkl\n"
            "  Intensities multiplied by  1.00\n"
            "\nOutput unmerged satellite intensities with wavelength (h, k, l, m)\n"
            "     3 intensities written to t_sat_wav.hkl\n"
            "  (intensities are not extinction corrected)\n"
            "  Intensities multiplied by  1.00\n");
}

TEST_F(OutputStoreTest, VerboseListingShowsLeftOutSpots) {
  TempDir dir;
  add_spot({1, 2, 3}, 2, 205.5, 3);
  // Negative esds keep their sign in this listing. The half at -4.5 tells the rounding rules
  // apart: away from zero gives -5, while rounding to even would give -4.
  add_spot({1, 2, 3}, 1, 190, -4.5);
  end_sequence(100.0);
  OUTPUT_VERBOSE_INTS("velno_all.int");
  const auto lines = read_lines("velno_all.int");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "   H   K   L  Counts & esd    Wav    TTH    X      Y   File  Factor  Loren  Scale  Wav   Eff   Ext   Abs");
  EXPECT_EQ(lines[1], "");
  // Factor = scale 2 * Lorentz 2; rounding is halves away from zero.
  EXPECT_EQ(lines[2], "   1   2   3    206      3   1.000  90.00  100.0 1000.0   8    4.000    2.0 2.000 1.000 1.000 1.000 1.000");
  EXPECT_EQ(lines[3], "   1   2   3    190     -5   1.000  90.00  100.0 1000.0   7    2.000    2.0 1.000 1.000 1.000 1.000 1.000");
  EXPECT_EQ(log_text(), "Extended intensity information written to velno_all.int\n");
}

TEST_F(OutputStoreTest, VerboseListingShowsTheExtinctionFactor) {
  TempDir dir;
  // Extinction model 3: Q = 2 * 1e-6 * 1000 * 100 * 1^2 = 0.2 at the merged intensity 100, so the
  // factor is 1/sqrt(1.2) = 0.913 and the whole factor Lorentz 2 * 0.913 = 1.826.
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 3;
  G.EXTI_PARAM = 1000.0;
  // The count 180 differs from the merged intensity on purpose: used in its place, it would give Q
  // = 0.36 and a factor of 0.857 instead of 0.913.
  add_spot({1, 2, 3}, 1, 180, 3);
  end_sequence(100.0);
  OUTPUT_VERBOSE_INTS("velno_all.int");
  const auto lines = read_lines("velno_all.int");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "   1   2   3    180      3   1.000  90.00  100.0 1000.0   7    1.826    2.0 1.000 1.000 1.000 0.913 1.000");
}

TEST_F(OutputStoreTest, BestScalesFromSpotsAndSequences) {
  double raw = 0, corrected = 0;
  // An empty store must give 1 for both, like the no-data row of the BestScale test; the starting
  // zeros show that the call really assigns them.
  CALC_BEST_SCALES(raw, corrected);
  EXPECT_EQ(raw, 1.0);
  EXPECT_EQ(corrected, 1.0);

  add_spot({1, 0, 0}, 1, 1800, 0.04);  // factor 2: sequence esd 0.02
  end_sequence(900.0);
  // Were its intensity 5e6 counted, the corrected multiplier would be lowered three times, from
  // 100 to 0.1.
  add_spot({2, 0, 0}, 1, 1e7, -1);  // no valid spot: takes part in neither multiplier
  end_sequence(5e6);
  add_spot({3, 0, 0}, 1, -50, 0.01);  // negative merged intensity: not in the corrected multiplier
  end_sequence(-25.0);
  CALC_BEST_SCALES(raw, corrected);
  EXPECT_EQ(raw, 10.0);         // esd 0.01 gives 1000, intensity 1800 lowers it twice
  EXPECT_EQ(corrected, 100.0);  // esd 0.02 gives 100, 900 * 100 stays below 100000
}

TEST_F(OutputStoreTest, HugeIntensitiesTakeAMultiplierThatFitsEveryWrittenValue) {
  TempDir dir;
  // Factor 2: the merged intensity 4e9 and the unmerged ones 8e9/2 = 4e9 need 1e-4 to be written as
  // 400000.0; the negative merge -3e7 needs -3000.0; the rule alone stops at 0.001.
  add_spot({1, 0, 0}, 1, 8e9, 2e5);
  add_spot({-1, 0, 0}, 1, 8e9, 2e5);
  end_sequence(4e9);
  add_spot({2, 0, 0}, 1, -6e7, 2e5);
  end_sequence(-3e7);
  double raw = 0.0, corrected = 0.0;
  CALC_BEST_SCALES(raw, corrected);
  EXPECT_DOUBLE_EQ(corrected, 1e-4);
  OUTPUT_MERGED_INTS("t_mrg.hkl", corrected);
  OUTPUT_UNMERGED_INTS("t_wav.hkl", corrected);
  EXPECT_EQ(read_lines("t_mrg.hkl"), (std::vector<std::string>{"   1   0   0400000.0     7.1",
                                                                  "   2   0   0 -3000.0    10.0"}));
  EXPECT_EQ(read_lines("t_wav.hkl"), (std::vector<std::string>{"   1   0   0400000.0    10.0   1   1.000",
                                                                  "  -1   0   0400000.0    10.0   1   1.000",
                                                                  "   2   0   0 -3000.0    10.0   1   1.000"}));
  EXPECT_NE(log_text().find("  Intensities multiplied by 1.00E-04\n"), std::string::npos);
}

TEST_F(OutputStoreTest, NegativeValuesNeedTheirSignColumn) {
  // A negative merge takes no part in the rule, which gives 1; -2e6 needs 0.01 to be written as
  // -20000.0, where 0.1 would give the nine columns of -200000.0.
  add_spot({2, 0, 0}, 1, -4e6, 100);
  end_sequence(-2e6);
  double raw = 0.0, corrected = 0.0;
  CALC_BEST_SCALES(raw, corrected);
  EXPECT_DOUBLE_EQ(corrected, 0.01);
}

// The calibration grid 1.0, 1.5, 2.0 with a flat nominal spectrum of 1 and a correction table
// that doubles the spectrum at 2.0.
class WavFileTest : public OutputStoreTest {
 protected:
  // The parent's set-up runs first so that these values replace its flat spectrum. Both tables use
  // the same three wavelengths, so each corrected value is taken at a table point: 1, 1 and 1 * 2
  // = 2.
  void SetUp() override {
    OutputStoreTest::SetUp();
    G.NWAV_CALIB = 3;
    G.WAV_CALIB_START = 1.0;
    G.WAV_CALIB_STEP = 0.5;
    for (int i = 1; i <= 3; ++i) G.WAV_CALIB[i] = 1.0;
    G.opt.IWAV_OPT = 2;
    G.NWAVS = 3;
    G.WAVS_START = 1.0;
    G.WAVS_STEP = 0.5;
    G.WAVS_CORR[1] = 1.0;
    G.WAVS_CORR[2] = 1.0;
    G.WAVS_CORR[3] = 2.0;
  }
  TempDir dir_;
};

TEST_F(WavFileTest, WritesRefinedSpectrumAndShifts) {
  write_file("velno_wav.dat",
             "===VELNO WAVELENGTH CALIBRATION FILE===\nInstrument x\nComment y\n"
             "1.0 1.0 2.0\n1.5 1.0 1.0\n2.0 1.0 1.0\n");
  OUTPUT_WAV_DATA("velno_wav.new");
  EXPECT_EQ(read_lines("velno_wav.new"),
            (std::vector<std::string>{"===VELNO WAVELENGTH CALIBRATION FILE===",
                                      "Instrument: TAMBO     Calibration date: unknown   ",
                                      "Comments: Generated by VELNO using spline & non-param method",
                                      " 1.000 1.000000 2.000000", " 1.500 1.000000 1.000000",
                                      " 2.000 2.000000 1.000000"}));
  // Means of wav weighted by spectrum/wav^2: new (1, 1, 2) gives (1 + 2/3 + 1) / (1 + 4/9 + 1/2),
  // current (1, 1, 1) gives (1 + 2/3 + 1/2) / (1 + 4/9 + 1/4), nominal (2, 1, 1) gives
  // (2 + 2/3 + 1/2) / (2 + 4/9 + 1/4): shifts +7.3% and +16.7%, multiplier 1/1.0725 = 0.932.
  EXPECT_EQ(log_text(),
            "\nWriting new wavelength correction file to velno_wav.new\n"
            "\nWav. distribution shifted by  +7.3% (this refinement)\n"
            "Wav. distribution shifted by +16.7% (compared to original)\n"
            "Possible cell length multiplier =  0.932\n");
}

TEST_F(WavFileTest, TwoColumnFileRepeatsSpectrumAsNominal) {
  G.opt.IWAV_OPT = 1;
  G.NWAVS = 0;
  G.WAV_CALIB[1] = 0.0;  // nominal spectrum floor 1e-6: written at the 0.0001 floor
  write_file("velno_wav.dat",
             "===VELNO WAVELENGTH CALIBRATION FILE===\nInstrument x\nComment y\n1.0 0.0\n1.5 1.0\n2.0 1.0\n");
  OUTPUT_WAV_DATA("velno_wav.new");
  const auto lines = read_lines("velno_wav.new");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "Comments: Generated by VELNO using quad-spline method");
  // The 0.0001 floor applies to the refined column only; the nominal column repeats the 0.0 read
  // from the two-column file.
  EXPECT_EQ(lines[3], " 1.000 0.000100 0.000000");
  EXPECT_EQ(lines[4], " 1.500 1.000000 1.000000");
  EXPECT_NE(log_text().find("WARNING: Nominal wavelength distribution data is missing\n"), std::string::npos);
  EXPECT_NE(log_text().find("Wav. distribution shifted by  +0.0% (this refinement)"), std::string::npos);
}

// Without a refined spectrum the call deletes a file left by an earlier run and logs nothing, so
// no outdated correction remains.
TEST_F(WavFileTest, OldFileRemovedWhenSpectrumNotRefined) {
  G.opt.LWAV_CORR = false;
  write_file("velno_wav.new", "old\n");
  OUTPUT_WAV_DATA("velno_wav.new");
  EXPECT_FALSE(file_exists("velno_wav.new"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(OutputStoreTest, FinalStageWritesEveryFileInOrder) {
  TempDir dir;
  STORE_BASE_NAME("abc_");
  G.opt.IVERBOSE = 1;
  write_file("velno_wav.dat", "===VELNO WAVELENGTH CALIBRATION FILE===\nInstrument x\nComment y\n0.5 1.0 1.0\n2.5 1.0 1.0\n");
  add_spot({1, 2, 3}, 1, 205, 3);
  add_spot({1, 2, 3}, 2, 395, 4);
  end_sequence(100.0);
  OUTPUT_FINAL_RESULTS();
  for (const char* name : {"abc_mrg.hkl", "abc_wav.hkl", "velno_wav.new", "velno_mrg.lis", "velno_all.int",
                           "velno_eff.lis", "velno_jana.out", "velno.cif", "abc_mrg.mtz", "abc_wav.mtz", "abc_sf.cif",
                           "velno_summary.json"})
    EXPECT_TRUE(file_exists(name)) << name;
  // The report lines of each file, in the order of the stage.
  std::vector<std::string> reports;
  std::istringstream log(log_text());
  for (std::string line; std::getline(log, line);) {
    // Keeps headings and completion messages and drops details such as multipliers and shifts,
    // whose values are tested elsewhere. A find at position 0 means the line starts with the text.
    if (line.rfind("Output ", 0) == 0 || line.find(" written to ") != std::string::npos ||
        line.rfind("Writing ", 0) == 0 || line.ends_with("files created"))
      reports.push_back(line);
  }
  // Comparing whole vectors fixes the order and also catches a repeated or extra report. Each .hkl
  // file gives two lines, while the MTZ pair and the velno.cif pair share one line each.
  EXPECT_EQ(reports, (std::vector<std::string>{"Output fully corrected merged intensities (SHELX HKL 4 format)",
                                               "     1 intensities written to abc_mrg.hkl",
                                               "Output unmerged intensities with wavelength (SHELX HKL 5 format)",
                                               "     2 intensities written to abc_wav.hkl",
                                               "Writing new wavelength correction file to velno_wav.new",
                                               "Details of intensity merge written to velno_mrg.lis",
                                               "Extended intensity information written to velno_all.int",
                                               "Efficiency corrections written to velno_eff.lis",
                                               "velno.cif & velno_jana.out files created",
                                               "Merged and unmerged MTZ files (space group P 1) written to "
                                               "abc_mrg.mtz and abc_wav.mtz",
                                               "mmCIF reflection file written to abc_sf.cif",
                                               "Run summary written to velno_summary.json"}));
}

// The MTZ history gives the whole wavelength range at any width, and each batch header its own.
TEST_F(OutputStoreTest, MtzHistoryGivesAWideBandWhole) {
  TempDir dir;
  G.opt.WAV_LO = 0.8;
  G.opt.WAV_HI = 13.0;
  add_spot({1, 2, 3}, 1, 205, 3, 0.85);
  add_spot({1, 2, 3}, 2, 395, 4, 12.5);
  end_sequence(100.0);
  OUTPUT_PIPELINE_FILES("abc_", 1.0, shell_tables_of_store());
  const std::string mtz = read_file("abc_wav.mtz");
  for (const char* text : {"Laue data: wavelengths 0.850 to 12.500 A", "within 0.800 to 13.000 A",
                           "Laue image 7, wavelengths 0.850 to 0.850 A", "Laue image 8, wavelengths 12.500 to 12.500 A"})
    EXPECT_NE(mtz.find(text), std::string::npos) << text;
  EXPECT_EQ(mtz.find("***"), std::string::npos);
}

// The only spot is excluded by its negative esd, so its sequence is left out despite the merged
// intensity 50. The stage must still run to its end, create both intensity files empty and report
// zero counts.
TEST_F(OutputStoreTest, FinalStageWithNoValidSpot) {
  TempDir dir;
  STORE_BASE_NAME("abc");
  G.opt.LWAV_CORR = false;
  add_spot({1, 0, 0}, 1, 100, -3);
  end_sequence(50.0);
  OUTPUT_FINAL_RESULTS();
  EXPECT_EQ(read_lines("abc_mrg.hkl").size(), 0u);
  EXPECT_EQ(read_lines("abc_wav.hkl").size(), 0u);
  EXPECT_TRUE(file_exists("abc_mrg.hkl"));
  EXPECT_TRUE(file_exists("abc_wav.hkl"));
  EXPECT_NE(screen_text().find("     0 merged intensities written to abc_mrg.hkl"), std::string::npos);
  EXPECT_NE(screen_text().find("     0 unmerged intensities written to abc_wav.hkl"), std::string::npos);
  EXPECT_EQ(log_text().rfind("\n====== Output of final results ======\n", 0), 0u);
  // With no valid spot to judge by, the multiplier falls back to 1.
  EXPECT_NE(log_text().find("Intensities multiplied by  1.00"), std::string::npos);
  EXPECT_NE(log_text().find("\nvelno.cif & velno_jana.out files created\n"), std::string::npos);
}

}  // namespace
}  // namespace velno
