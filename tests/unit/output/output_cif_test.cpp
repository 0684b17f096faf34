// The JANA information file, the CIF sections and the exposure summary from the image headers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "src/model/calc_counts.hpp"
#include "src/output/output_results.hpp"
#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "tests/support/spot_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::read_file;
using test::read_lines;
using test::StoreTest;
using test::TempDir;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- JANA file.

TEST_F(StoreTest, JanaFileNamesLatticeCellAndReflectionFiles) {
  TempDir dir;
  G.ICENTRE = 5;
  G.opt.ITYPE = 3;
  G.CELL = {0, 5.43, 5.43, 7.2, 90, 90, 120};
  G.opt.CELL_MULT = 1.01;
  OUTPUT_JANA_FILE(1, "abc_");
  EXPECT_EQ(read_lines("velno_jana.out"),
            (std::vector<std::string>{"VELNO TO JANA INFORMATION FILE, OPTION: 1", "I tetra",
                                      "   5.484   5.484   7.272   90.00   90.00  120.00", "abc_mrg.hkl",
                                      "abc_wav.hkl"}));
  G.IDATA_MODE = DATA_MODE_MODULATED;
  OUTPUT_JANA_FILE(1, "abc_");
  EXPECT_EQ(read_lines("velno_jana.out"),
            (std::vector<std::string>{"VELNO TO JANA INFORMATION FILE, OPTION: 1", "I tetra",
                                      "   5.484   5.484   7.272   90.00   90.00  120.00", "abc_mrg.hkl",
                                      "abc_wav.hkl", "abc_sat_mrg.hkl", "abc_sat_wav.hkl"}));
  EXPECT_STOP(OUTPUT_JANA_FILE(2, "xyz_"), "BUG(output_jana_file): Invalid IOPTION");
  EXPECT_EQ(read_lines("velno_jana.out")[3], "abc_mrg.hkl");  // the old file stays
}

// ---- CIF file.

// Two-theta at which a spot of 1 Angstrom has d = 2 Angstrom (sin theta = 1/4).
const double TTH_D2 = 2.0 * std::asin(0.25) * 180.0 / std::numbers::pi;

// A cubic cell of 1000 A^3 and four sequences of one spot each, all at two-theta TTH_D2, so the
// Lorentz factor is 16 wav^4 and a spot of wavelength w has d = 2 w.
class CifTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test::set_lorentz_only_model();
    test::set_image_files(2, 7);
    STORE_BASE_NAME("sim_");
    G.LPLAIN_NUMBERS = true;
    G.opt.ITYPE = 1;
    G.opt.IFRIEDEL = 1;
    G.ICENTRE = 1;
    G.IHOST = 3;
    G.CELL = {0, 10, 10, 10, 90, 90, 90};
    add({1, 2, 3}, 1.0, 10.0, +10, 4);    // d 2.0, calculated 160
    add({-3, 0, 5}, 1.5, 2.0, -10, 4);    // d 3.0, calculated 162
    add({2, -4, 0}, 1.2, 0.1, 0, 4);      // weak: merged esd 4 / 33.2 is more than half of 0.1
    add({0, 7, -1}, 1.1, 5.0, 0, -1);     // left out: counts in the limits only
  }
  // One spot with its own sequence; the observed counts are the calculated ones plus `excess`.
  void add(const Hkl& hkl, double wav, double counts_seq, double excess, double isig) {
    builder_.add_spot({.hkl = hkl, .wav = wav, .tth = TTH_D2});
    const int j = builder_.spot_count();
    const double icalc = counts_seq * 16.0 * std::pow(wav, 4);
    G.IOBS[j] = icalc + excess;
    G.ISIG[j] = isig;
    G.ICALC[j] = icalc;
    G.COUNTS_SEQ[builder_.open_sequence()] = counts_seq;
    builder_.close_sequence();
    PREPARE_FIXED_SPOT_FACTORS(j);
  }
  std::vector<std::string> cif_lines() {
    OUTPUT_CIF_FILE();
    return read_lines("velno.cif");
  }
  test::SpotStoreBuilder builder_;
  TempDir dir_;
};

TEST_F(CifTest, CrystalInstrumentAndExperimentItems) {
  const auto lines = cif_lines();
  const std::vector<std::string> head{"data_1", "", "_audit_block_code       Orvex",
                                      "_audit_creation_method\t'Orvex software'", "",
                                      "#" + std::string(79, '='), "# CRYSTAL", ""};
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), head);
  for (const char* line : {
           "_symmetry_cell_setting        cubic",
           "_space_group.centring_type    P",
           "_cell_length_a                10.00",
           "_cell_angle_gamma              90.0",
           "_cell_volume                  1000.0",
           "_diffrn_measurement_device_type  'VELDRIM'",
           "_diffrn_measurement_details  '  2 images with unknown exposure times'",
           "_diffrn_reflns_limit_h_min              -3",
           "_diffrn_reflns_limit_h_max               2",
           "_diffrn_reflns_limit_k_min              -4",
           "_diffrn_reflns_limit_k_max               7",
           "_diffrn_reflns_limit_l_min              -1",
           "_diffrn_reflns_limit_l_max               5",
           "_diffrn_radiation_wavelength          1.00",
           "_diffrn_reflns_theta_full            14.38",
           "_diffrn_reflns_theta_max             14.48",
           "_diffrn_reflns_resolution_max         0.50",
           // 3 measured over 52 possible: the classes of m-3 with h^2 + k^2 + l^2 <= 34, down to
           // the cell d-spacing of -3 0 5 as the shell table counts them, one for each set of sizes
           // {|h|, |k|, |l|}, two when the three differ (hk0 and kh0 are not equivalent): 100 110
           // 111 200 210x2 211 220 221 222 300 310x2 311 320x2 321x2 322 330 331 332 400 410x2 411
           // 420x2 421x2 422 430x2 500 431x2 510x2 333 511 432x2 520x2 521x2 440 433x2 441 530x2.
           "_diffrn_measured_fraction_theta_full 0.058",
           "_diffrn_measured_fraction_theta_max  0.058",
           // Sums over the three valid spots: |d| 20, esd 12, counts 170 + 152 + 3.318.
           "_diffrn_reflns_av_R_equivalents      0.0615",
           "_diffrn_reflns_av_unetI/netI         0.0369",
           "_diffrn_reflns_number                    3",
           "_reflns_number_total                     3",
           "_reflns_number_gt                        2",
           "_exptl_absorpt_correction_type       'none'",
       })
    EXPECT_TRUE(has_line(lines, line)) << line;
  EXPECT_NE(log_text().find("\nUnable to read sim_7.tif, the CIF file will contain dummy information\n"),
            std::string::npos);
  for (const char* title : {"# CRYSTAL", "# INSTRUMENT", "# EXPERIMENT", "# ORVEX SPECIFIC", "# SOFTWARE", "# REFERENCES"})
    EXPECT_TRUE(has_line(lines, title)) << title;
  EXPECT_EQ(lines.back(), ";");
}

TEST_F(CifTest, CompletenessByClassFriedelAndCentring) {
  // 3 measured reflections over the possible ones down to the smallest cell d-spacing of the
  // measured ones, that of -3 0 5: 10 / sqrt(34) in the cubic cell, 1.644 in the hexagonal one
  // (counted apart by cctbx).
  const struct {
    int itype, ifriedel, icentre;
    double gamma;
    const char* fraction;
  } cases[] = {
      {1, 1, 1, 90, " 0.058"},   // m-3, P: 52
      {2, 1, 5, 90, " 0.048"},   // 4/m along a, I: 62
      {12, 0, 6, 90, " 0.017"},  // triclinic, F: 180
      {5, 0, 4, 90, " 0.029"},   // 222, C: 105
      {7, 1, 7, 120, " 0.064"},  // -3 on hexagonal axes, R: 47
  };
  for (const auto& c : cases) {
    G.opt.ITYPE = c.itype;
    G.opt.IFRIEDEL = c.ifriedel;
    G.ICENTRE = c.icentre;
    G.CELL[6] = c.gamma;
    const auto lines = cif_lines();
    EXPECT_TRUE(has_line(lines, std::string("_diffrn_measured_fraction_theta_max ") + c.fraction)) << c.itype;
  }
  const auto lines = read_lines("velno.cif");
  EXPECT_TRUE(has_line(lines, "_space_group.centring_type    R"));
  EXPECT_TRUE(has_line(lines, "_symmetry_cell_setting        trigonal"));
}

// The reader multiplies every wavelength by CELL_MULT, so the spots see the cell with its lengths
// multiplied: with 2 they lie at d = 4 w in a cubic cell of 20 A, whose cell d-spacings are twice
// those of the cell of 10 A, so it allows as many reflections down to the smallest of the measured
// ones (52, of which 3 are measured).  Counted in the stored cell down to twice 10 / sqrt(34) there
// would be 8: 100 110 111 200 210x2 211 220.
TEST_F(CifTest, CellMultiplierScalesTheCellAndTheWavelengthsAlike) {
  G.opt.CELL_MULT = 2.0;
  for (int j = 1; j <= builder_.spot_count(); ++j) G.WAV[j] *= G.opt.CELL_MULT;
  PREPARE_FIXED_SPOT_FACTORS(builder_.spot_count());
  const auto lines = cif_lines();
  for (const char* line : {
           "_cell_length_a                20.00",
           "_cell_length_c                20.00",
           "_cell_angle_gamma              90.0",
           "_cell_volume                  8000.0",
           "_diffrn_radiation_wavelength          2.00",
           "_diffrn_reflns_resolution_max         0.25",
           "_diffrn_measured_fraction_theta_max  0.058",
       })
    EXPECT_TRUE(has_line(lines, line)) << line;
}

// A value that cannot be computed is CIF's unknown value, in the place of the number.
TEST_F(CifTest, ItemsThatCannotBeComputedAreUnknown) {
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> lines;
  } cases[] = {
      {"no valid spot: no sums; none of the 34 possible reflections measured",
       [] { for (int j = 1; j <= 4; ++j) G.ISIG[j] = -1.0; },
       {"_diffrn_reflns_av_R_equivalents           ?", "_diffrn_reflns_av_unetI/netI              ?",
        "_diffrn_reflns_number                    0", "_diffrn_measured_fraction_theta_max  0.000"}},
      {"a flat cell allows no reflection to count",
       [] { G.CELL[6] = 180.0; },
       {"_diffrn_measured_fraction_theta_full     ?", "_diffrn_measured_fraction_theta_max      ?",
        "_diffrn_reflns_av_R_equivalents      0.0615"}},
  };
  const auto isig = G.ISIG;
  const auto cell = G.CELL;
  for (const auto& c : cases) {
    c.change();
    const auto lines = cif_lines();
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(lines, line)) << c.what << ": " << line;
    G.ISIG = isig;
    G.CELL = cell;
  }
}

TEST_F(CifTest, ProcessingDetailsFollowTheOptions) {
  auto& o = G.opt;
  const auto base = cif_lines();
  for (const char* line : {"_reflns_special_details", "ORVEX SPECIFIC INFORMATION:",
                           "  HKL generation: wav = 1.000 to 1.500, d-space > 2.000",
                           "  Image scale factors: refined", "  Wavelength spectra model:   3 point spline",
                           "  Efficiency model: not refined", "  Extinction correction: off",
                           "  Harmonics (wav/2) correction: off", "  Absorption correction: off",
                           "  Friedel pairs are merged", "  Merge statistics using final weights:",
                           "  Summary of refineable correction factors:"})
    EXPECT_TRUE(has_line(base, line)) << line;
  EXPECT_FALSE(std::any_of(base.begin(), base.end(), [](const std::string& l) { return l.find("harmonic correction =") != std::string::npos; }));

  o.LFILE_CORR = false;
  o.IWAV_OPT = 2;
  o.WAV_GAMMA = 300.0;
  o.LEFF_CORR = true;
  o.IEFF_OPT = 4;
  o.LEXTI_CORR = true;
  o.IEXTI_OPT = 5;
  o.LHARM_CORR = true;
  G.HARM_CORR_MAX = 12.34;
  G.HARM_NCORR = 17;
  o.LABS_CORR = true;
  o.IABS_OPT = 2;
  o.IFRIEDEL = 0;
  const auto changed = cif_lines();
  for (const char* line : {"  Image scale factors: fixed to 1",
                           "  Wavelength spectra model:   3 point spline + non-param, gamma = 300.0",
                           "  Efficiency model: Polynomial( 4) in Y", "  Extinction correction: B&C Type 1,L",
                           "  Harmonics (wav/2) correction: on",
                           "  Absorption correction: Isotropic model (near-spherical sample)",
                           "    Absorption model: hydrogenous", "  Friedel pairs not merged",
                           "  Max. harmonic correction = 12.3 esds,     17 hkls corrected by > 1 esd",
                           "_exptl_absorpt_correction_type\t\t\t\t'empirical'", "_exptl_absorpt_process_details"})
    EXPECT_TRUE(has_line(changed, line)) << line;

  o.IHARM_OPT = HARM_METHOD_DECONVOLVE;
  EXPECT_TRUE(has_line(cif_lines(), "  Harmonics (wav/2) correction: on, deconvolved with measured 2h"));

  G.HARM_CORR_MAX = 5000.0;
  o.IEFF_OPT = 0;  // an efficiency option of 0 has no efficiency line
  const auto capped = cif_lines();
  EXPECT_TRUE(has_line(capped, "  Max. harmonic correction =999.9 esds,     17 hkls corrected by > 1 esd"));
  EXPECT_FALSE(std::any_of(capped.begin(), capped.end(), [](const std::string& l) { return l.find("Efficiency model") != std::string::npos; }));
}

TEST_F(CifTest, InvalidModelOptionsStopTheRun) {
  const int nseq = G.NSEQ;
  G.NSEQ = 0;  // no spot evaluates the spectrum, which refuses the option on its own
  G.opt.IWAV_OPT = 3;
  EXPECT_STOP(OUTPUT_CIF_FILE(), "BUG(log_options): Invalid IWAV_OPT");
  G.opt.IWAV_OPT = 1;
  G.NSEQ = nseq;
  G.opt.LABS_CORR = true;
  G.opt.IABS_OPT = 4;
  EXPECT_STOP(OUTPUT_CIF_FILE(), "BUG(log_options): Invalid IABS_OPT");
  EXPECT_FALSE(file_exists("velno.cif"));  // no half-written file
  G.opt.LABS_CORR = false;
  G.ICENTRE = 9;
  EXPECT_STOP(OUTPUT_CIF_FILE(), "ERROR: Invalid lattice centring code  9");
}

// ---- Exposure summary.

// The smallest little-endian TIFF header that carries an exposure time (private tag 1003, DOUBLE).
void write_tiff_header(const std::string& name, double exposure_seconds, bool big_endian = false) {
  std::vector<unsigned char> bytes{'I', 'I', 42, 0, 8, 0, 0, 0,  // byte order, 42, directory at 8
                                   1, 0,                          // one entry
                                   0xEB, 0x03, 12, 0, 1, 0, 0, 0, 26, 0, 0, 0,  // 1003, DOUBLE, 1, at 26
                                   0, 0, 0, 0};                   // no next directory
  const auto bits = std::bit_cast<std::uint64_t>(exposure_seconds);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  if (big_endian) bytes[0] = bytes[1] = 'M';
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(CifTest, ExposureSummaryFromEveryImageHeader) {
  test::set_image_files(12, 1);
  for (int i = 1; i <= 12; ++i) write_tiff_header("sim_" + std::to_string(i) + ".tif", 1800.0);
  EXPECT_EQ(GET_EXPERI_SUMMARY(), "12 images, exposure time  30 minutes");
  EXPECT_TRUE(has_line(cif_lines(), "_diffrn_measurement_details  '12 images, exposure time  30 minutes'"));

  write_tiff_header("sim_5.tif", 1200.0);
  write_tiff_header("sim_9.tif", 1829.0);  // 30.48 minutes round to 30
  EXPECT_EQ(GET_EXPERI_SUMMARY(), "12 images, exposure time  20 to  30 minutes");
  EXPECT_EQ(log_text(), "");

  write_tiff_header("sim_3.tif", 1800.0, true);
  EXPECT_EQ(GET_EXPERI_SUMMARY(), " 12 images with unknown exposure times");
  EXPECT_EQ(log_text(), "\nsim_3.tif appears invalid, the CIF file will contain dummy information\n");

  std::filesystem::remove("sim_1.tif");
  EXPECT_EQ(GET_EXPERI_SUMMARY(), " 12 images with unknown exposure times");
  EXPECT_NE(log_text().find("\nUnable to read sim_1.tif, the CIF file will contain dummy information\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velno
