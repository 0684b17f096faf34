#include "src/correct/correct_data.hpp"

#include <cmath>
#include <sstream>
#include <string>

#include "src/model/calc_counts.hpp"
#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

// Two files with the given scales and a flat spectrum; every other correction is off.  Spots are
// at two-theta 90 degrees on the detector centre, so a spot's model factor is
// Lorentz(wav) * file scale with Lorentz = wav^4 / sin^2(45).
class CorrectStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base call sets up a fresh store, so it has to come before the settings below.
    StoreTest::SetUp();
    G.opt.LFILE_CORR = true;
    G.opt.LWAV_CORR = false;
    G.opt.LEFF_CORR = false;
    G.opt.LABS_CORR = false;
    G.opt.LEXTI_CORR = false;
    G.opt.LHARM_CORR = false;
    // Two curve points, at 0.5 and 0.5 + 2.0 = 2.5, both of value 1, enclose the wavelengths used
    // here (0.9 to 1.6).
    G.NWAV_CALIB = 2;
    G.WAV_CALIB_START = 0.5;
    G.WAV_CALIB_STEP = 2.0;
    G.WAV_CALIB[1] = G.WAV_CALIB[2] = 1.0;
    G.NFILES = 2;
    G.FILE_NUMBER[1] = 1;
    G.FILE_NUMBER[2] = 2;
    set_scales(0.8, 1.25);
  }
  // Call this before add_sequence, which bakes the current scales into the counts; a later change
  // would leave counts and scales inconsistent.
  void set_scales(double s1, double s2) {
    G.FILE_SCALE[1] = s1;
    G.FILE_SCALE[2] = s2;
  }
  // The divisor 0.5 is sin^2(45). At wav 1.0 the default scales give 2 * 0.8 = 1.6 for file 1 and
  // 2 * 1.25 = 2.5 for file 2, so an intensity of 500 becomes 800 and 1250 counts.
  static double model_factor(int ifile, double wav) { return std::pow(wav, 4) / 0.5 * G.FILE_SCALE[ifile]; }

  // One sequence of spots of the true intensity, one spot per file at each wavelength.
  void add_sequence(double intensity, std::initializer_list<double> wavs) {
    const int first = ndata_ + 1;
    for (const double wav : wavs) {
      for (int ifile = 1; ifile <= 2; ++ifile) {
        const int j = ++ndata_;
        // NSEQ is raised only after the loop, so NSEQ + 1 is this sequence's own number and gives
        // each sequence a distinct reflection.
        G.HKL[j] = {G.NSEQ + 1, 0, 0};
        G.IFILE[j] = ifile;
        G.WAV[j] = wav;
        G.TTH[j] = 90.0;
        G.XY[j] = {200.0, G.NUMY / 2.0};
        G.COUNTS[j] = intensity * model_factor(ifile, wav);
        // The added 1 keeps the esd above zero even for zero counts.
        G.DCOUNTS[j] = 1.0 + std::sqrt(G.COUNTS[j]);
        G.IOBS[j] = G.COUNTS[j];
        G.ISIG[j] = G.DCOUNTS[j];
      }
    }
    ++G.NSEQ;
    G.SEQ_FIRST[G.NSEQ] = first;
    G.SEQ_LAST[G.NSEQ] = ndata_;
    // The merged intensity is set directly, because the summary tests run no merge.
    G.COUNTS_SEQ[G.NSEQ] = intensity;
  }
  std::string summary(int indent) {
    std::ostringstream out;
    WRITE_CORRECT_SUMMARY(out, indent);
    return out.str();
  }
  // Index of the last spot stored, and so also the spot count passed to CORRECT_DATA.
  int ndata_ = 0;
};

const char* const ALL_OFF_TAIL = "   min=    0.0%  max=    0.0%  ave=    0.0%  st.dev.=    0.0%\n";

TEST_F(CorrectStoreTest, SummaryOfTwoFileScales) {
  add_sequence(500.0, {1.0, 1.3});
  // Multipliers 1/0.8 and 1/1.25 on equally many spots: mean 1.025, st.dev. 0.225.
  const std::string expected =
      std::string("  File scale factor    min=  -20.0%  max=   25.0%  ave=    2.5%  st.dev.=   22.5%\n") +
      "  Wavelength spectra" + ALL_OFF_TAIL + "  Refined efficiency" + ALL_OFF_TAIL +
      "  Sample absorption " + ALL_OFF_TAIL + "  Sample extinction " + ALL_OFF_TAIL;
  EXPECT_EQ(summary(2), expected);
}

TEST_F(CorrectStoreTest, SummaryOfManySequencesWeighsEverySpotOnce) {
  // 5000 sequences of two spots; those of sequences 4097 on are all in file 1.  File 1 then holds
  // 4096 + 2 * 904 = 5904 spots of multiplier 1.25 and file 2 4096 of 0.8: mean 1.06568,
  // st.dev. sqrt(1.184644 - 1.06568^2) = 0.2213.
  constexpr int kSequences = 5000, kAllInFileOne = 4097;
  reserve_spots(2 * kSequences);
  reserve_sequences(kSequences);
  for (int iseq = 1; iseq <= kSequences; ++iseq) add_sequence(500.0, {1.0});
  for (int j = G.SEQ_FIRST[kAllInFileOne]; j <= G.SEQ_LAST[kSequences]; ++j) G.IFILE[j] = 1;
  const std::string expected =
      std::string("  File scale factor    min=  -20.0%  max=   25.0%  ave=    6.6%  st.dev.=   22.1%\n") +
      "  Wavelength spectra" + ALL_OFF_TAIL + "  Refined efficiency" + ALL_OFF_TAIL +
      "  Sample absorption " + ALL_OFF_TAIL + "  Sample extinction " + ALL_OFF_TAIL;
  EXPECT_EQ(summary(2), expected);
}

TEST_F(CorrectStoreTest, SummaryWithEveryCorrectionOff) {
  // The scales stay at 0.8 and 1.25, yet the file line must read zero because the option is off.
  G.opt.LFILE_CORR = false;
  add_sequence(500.0, {1.0, 1.3});
  add_sequence(80.0, {0.9});
  const std::string expected = std::string("    File scale factor ") + ALL_OFF_TAIL + "    Wavelength spectra" +
                               ALL_OFF_TAIL + "    Refined efficiency" + ALL_OFF_TAIL + "    Sample absorption " +
                               ALL_OFF_TAIL + "    Sample extinction " + ALL_OFF_TAIL;
  EXPECT_EQ(summary(4), expected);
}

// Corrections of 10x and more print in full up to 1000x; beyond that the field is asterisks.
TEST_F(CorrectStoreTest, SummaryPrintsLargeCorrections) {
  const struct {
    double s1, s2;
    const char* line;
  } cases[] = {
      // Multipliers 20 and 0.5: mean 10.25, st.dev. 9.75.
      {0.05, 2.0, "File scale factor    min=  -50.0%  max= 1900.0%  ave=  925.0%  st.dev.=  975.0%"},
      // Multipliers 1000 and 1: mean 500.5, st.dev. 499.5.
      {0.001, 1.0, "File scale factor    min=    0.0%  max=99900.0%  ave=49950.0%  st.dev.=49950.0%"},
      // Multipliers 2000 and 1.
      {0.0005, 1.0, "File scale factor    min=    0.0%  max=*******%  ave=99950.0%  st.dev.=99950.0%"},
  };
  add_sequence(500.0, {1.0});
  for (const auto& c : cases) {
    set_scales(c.s1, c.s2);
    const std::string text = summary(0);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.line) << c.s1;
  }
}

TEST_F(CorrectStoreTest, SummaryIndentsOfScreenAndLog) {
  add_sequence(500.0, {1.0});
  const std::string body = summary(0);
  std::string screen_form, log_form;
  std::istringstream lines(body);
  // getline strips the newline, so it is put back after each indented line.
  for (std::string line; std::getline(lines, line);) {
    screen_form += "   " + line + "\n";
    log_form += "  " + line + "\n";
  }
  PRINT_CORRECT_SUMMARY();
  LOG_CORRECT_SUMMARY();
  EXPECT_EQ(screen_text(), screen_form);
  EXPECT_EQ(log_text(), log_form);
}

TEST_F(CorrectStoreTest, CorrectionRecoversTrueIntensities) {
  set_scales(0.7, 1.6);
  add_sequence(1234.0, {0.9, 1.1, 1.45});
  add_sequence(56.0, {1.0, 1.6});
  CORRECT_DATA(ndata_);
  EXPECT_NEAR(G.COUNTS_SEQ[1], 1234.0, 1e-6);
  EXPECT_NEAR(G.COUNTS_SEQ[2], 56.0, 1e-6);
  for (int j = 1; j <= ndata_; ++j) EXPECT_NEAR(G.ICALC[j], G.COUNTS[j], 1e-6 * G.COUNTS[j]) << j;

  const std::string log = log_text();
  test::expect_in_order(log, {"\n====== Apply refined corrections ======\n\n", "\nMerge statistics using initial weights\n",
                              "\nMerge statistics using final weights:\n",
                              "\nSummary of refineable correction factors:\n  File scale factor "});
  const std::string screen = screen_text();
  const std::size_t summary_at = screen.find("\n Summary of refineable correction factors:\n   File scale factor ");
  const std::size_t merge_at = screen.find("\n Merge statistics for corrected intensities:\n   R =");
  ASSERT_NE(summary_at, std::string::npos) << screen;
  ASSERT_NE(merge_at, std::string::npos) << screen;
  EXPECT_LT(summary_at, merge_at);
  EXPECT_EQ(screen.find("Harmonic"), std::string::npos);
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

// Extinction model 4 with EXTI_PARAM 1e6 at cos(2theta) = 0.8 and wav 1 keeps every spot below
// 1.6 f counts (f the factor without extinction): the second sequence's 100 f counts cannot be
// reached, so its merge, which the output takes, does not converge. The first sequence, too weak
// for extinction, converges.
TEST_F(CorrectStoreTest, UnconvergedMergeOfTheCorrectedIntensitiesIsReported) {
  add_sequence(1e-4, {1.0, 1.2});
  add_sequence(100.0, {1.0});
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 4;
  G.EXTI_PARAM = 1e6;
  const double tth = std::acos(0.8) * 180.0 / M_PI;
  for (int j = G.SEQ_FIRST[2]; j <= G.SEQ_LAST[2]; ++j) G.TTH[j] = tth;
  CORRECT_DATA(ndata_);
  const std::string warning = "\nWARNING: Sequence merges not converged:     1 of     2 in the corrected intensities\n\n";
  const std::string log = log_text();
  const std::size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos);
  EXPECT_LT(at, log.find("\nMerge statistics using final weights:\n"));
  EXPECT_NE(screen_text().find(" WARNING: Sequence merges not converged:"), std::string::npos);
}

TEST_F(CorrectStoreTest, HarmonicCorrectionRunsAfterTheSummary) {
  G.opt.LHARM_CORR = true;
  add_sequence(300.0, {1.0, 1.2});
  CORRECT_DATA(ndata_);
  const std::string log = log_text();
  const std::size_t summary_at = log.find("\nSummary of refineable correction factors:\n");
  const std::size_t harmonic_at = log.find("\n====== Correction for harmonic (wav/2) contribution ======\n");
  ASSERT_NE(harmonic_at, std::string::npos) << log;
  // A missing summary would fail here too, since npos is not below any position.
  EXPECT_LT(summary_at, harmonic_at);
  // One sequence cannot define the intensity scale of the harmonic model: the data stay as merged.
  EXPECT_NE(log.find("harmonic correction not possible", harmonic_at), std::string::npos);
  EXPECT_NEAR(G.COUNTS_SEQ[1], 300.0, 1e-6);
}

}  // namespace
}  // namespace velno
