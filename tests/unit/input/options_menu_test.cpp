/*
 * Drives the options menu with scripted console answers and checks the options in G.opt, the text
 * on screen and the options block of the log. A script is a run of reply lines that the main menu
 * and its dialogs use up in turn; an empty line leaves the current level, and the end of the
 * script acts as the end of input. The fixture starts each test from the default options, and
 * successive scripts in one test build on each other unless the test sets the defaults again. The
 * later tests change G.opt directly and compare what LOG_OPTIONS writes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/input/options.hpp"
#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

// The menu of the default options for an orthorhombic cell, Friedel pairs merged.
constexpr const char* kDefaultMenu =
    "\n"
    " Intensity correction factors:\n"
    "   1  Image scale factors: Refined\n"
    "   2  Wavelength spectra : Refined\n"
    "   3  Efficiency         : Refined\n"
    "   4  Extinction         : Off\n"
    "   5  Harmonics (wav/2)  : Off\n"
    "   6  Sample absorption  : Off\n"
    " Models used for data processing:\n"
    "   7  HKL merging rules  : Orthorhombic + Friedels\n"
    "   8  Wavelength model   : 10 point spline + non-parametric (gamma   300)\n"
    "   9  Efficiency model   : Quadratic in Y\n"
    "  10  Extinction model   : Off\n"
    "  11  Absorption model   : Off\n"
    " Miscellaneous:\n"
    "  12  Edit internal parameters\n"
    "  13  Save options to \"velno.opt\"\n"
    "  14  Read options from \"velno.opt\"\n"
    " Input 1 - 14 to change options [RETURN = skip]: ";

// Fixture that holds the starting options and helpers for running a script and picking lines out
// of the resulting screen text.
class OptionsMenuTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SET_DEFAULT_OPTIONS();
    // Type 5 is what the menu shows as Orthorhombic. Tests that call SET_DEFAULT_OPTIONS again
    // still see that line, so the merging rule need not be set a second time.
    G.opt.ITYPE = G.opt.ITYPE_ORIG = 5;
    G.opt.IFRIEDEL = 1;
  }

  // Runs the menu on the scripted answers.
  void edit(const std::string& answers) {
    set_console(answers);
    // The checks that follow should see only the menus of this script. G.opt is not reset here, so
    // the script works on whatever the test left in it.
    screen_.str("");
    EDIT_OPTIONS();
  }

  // The screen line that starts with the given text (empty when there is none), from the last
  // menu shown.
  std::string last_line_starting(const std::string& lead) const {
    const std::string text = screen_text();
    // The newline in front ties the match to the start of a line, and searching from the end finds
    // the last menu. The returned text leaves out both that newline and the one that closes the
    // line.
    const std::size_t at = text.rfind("\n" + lead);
    if (at == std::string::npos) return "";
    const std::size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end - at - 1);
  }

  // Counts the menus by a heading that stands once in each. The search goes on one character after
  // each hit, so it moves forward and ends when no heading is left.
  int menus_shown() const {
    int count = 0;
    const std::string text = screen_text();
    for (std::size_t at = text.find("Intensity correction factors:"); at != std::string::npos;
         at = text.find("Intensity correction factors:", at + 1)) {
      ++count;
    }
    return count;
  }
};

// RETURN, the end of input, a word and a number below the range all leave the menu at once. The
// "1" after the last two must stay unread: taken as item 1 it would switch the image scale factors
// off and show a second menu.
TEST_F(OptionsMenuTest, ReturnAtFirstPromptShowsTheMenuOnceAndChangesNothing) {
  for (const char* answers : {"\n", "", "abc\n1\n", "0\n1\n"}) {
    SCOPED_TRACE(answers);
    SET_DEFAULT_OPTIONS();
    edit(answers);
    EXPECT_EQ(screen_text(), std::string(kDefaultMenu) + "\n");
    EXPECT_TRUE(G.opt.LFILE_CORR);
  }
}

// Items 4 and 6 are not used in the script: choosing a model under items 10 and 11 switches
// extinction and absorption on. Items 8 and 9 likewise switch on the spectrum and efficiency that
// items 2 and 3 had switched off. The image scale factors have no model dialog, so they are the
// one correction left off.
TEST_F(OptionsMenuTest, EveryOptionChangedOnceThroughItsDialog) {
  edit(
      "1\n2\n3\n5\n\n"      // switches: scale off, spectrum off, efficiency off, harmonics on (method kept)
      "7\n2\n"              // identical hkl + Friedels
      "8\n1\n12\n"          // 12-point spline, which switches the spectrum back on
      "9\n4\n"              // quartic efficiency, on again
      "10\n5\n"             // extinction B&C type 1 Lorentzian
      "11\n3\n"             // absorption, general case
      "12\n"
      "1\n3 0.5\n"
      "2\n10,20,30,40\n"
      "3\n0.9 1.6\n"
      "4\n1.25\n"
      "5\n2 0.01\n"
      "6\n700 2\n"
      "7\n0.2 0.3 0.4\n"
      "8\n500 0.25\n"
      "9\n1.5 2.5\n"
      "10\n1\n"
      "\n"                  // back to the main menu
      "\n");
  const Options& o = G.opt;
  EXPECT_FALSE(o.LFILE_CORR);
  EXPECT_TRUE(o.LWAV_CORR);
  EXPECT_TRUE(o.LEFF_CORR);
  EXPECT_TRUE(o.LEXTI_CORR);
  EXPECT_TRUE(o.LHARM_CORR);
  EXPECT_TRUE(o.LABS_CORR);
  // Reply 2 under item 7 gives merging rule 12, shown as Triclinic in the menu, and keeps the
  // Friedel pairs merged.
  EXPECT_EQ(o.ITYPE, 12);
  EXPECT_EQ(o.IFRIEDEL, 1);
  EXPECT_EQ(o.IWAV_OPT, 1);
  EXPECT_EQ(o.NWAV, 12);
  EXPECT_EQ(o.IEFF_OPT, 4);
  EXPECT_EQ(o.IEXTI_OPT, 5);
  EXPECT_EQ(o.IABS_OPT, 3);
  // UR0 and UR_LIN were not typed in; they are the starting values that come with the general
  // absorption case.
  EXPECT_DOUBLE_EQ(o.UR0, 0.1);
  EXPECT_DOUBLE_EQ(o.UR_LIN, 0.1);
  EXPECT_EQ(o.NSEQ_MIN, 3);
  EXPECT_DOUBLE_EQ(o.SEQ_FRAC, 0.5);
  EXPECT_DOUBLE_EQ(o.X_LO, 10);
  EXPECT_DOUBLE_EQ(o.X_HI, 20);
  EXPECT_DOUBLE_EQ(o.Y_LO, 30);
  EXPECT_DOUBLE_EQ(o.Y_HI, 40);
  EXPECT_DOUBLE_EQ(o.WAV_LO, 0.9);
  EXPECT_DOUBLE_EQ(o.WAV_HI, 1.6);
  EXPECT_DOUBLE_EQ(o.CELL_MULT, 1.25);
  EXPECT_DOUBLE_EQ(o.ALL_SIG_MULT, 2);
  EXPECT_DOUBLE_EQ(o.ALL_REL_ERR, 0.01);
  EXPECT_DOUBLE_EQ(o.EFF_WIDTH, 700);
  EXPECT_DOUBLE_EQ(o.EFF_THICK, 2);
  EXPECT_DOUBLE_EQ(o.WAV_ERR1, 0.2);
  EXPECT_DOUBLE_EQ(o.WAV_ERR2, 0.3);
  EXPECT_DOUBLE_EQ(o.EXTI_ERR, 0.4);
  EXPECT_EQ(o.NWAV_NONPAR, 500);
  EXPECT_DOUBLE_EQ(o.EXTI_CORR_MAX, 0.25);
  EXPECT_DOUBLE_EQ(o.HARM_CUTOFF_MULT, 1.5);
  EXPECT_DOUBLE_EQ(o.WEAK_SIG_MULT, 2.5);
  EXPECT_EQ(o.IVERBOSE, 1);

  EXPECT_EQ(last_line_starting("   1  Image"), "   1  Image scale factors: Off");
  EXPECT_EQ(last_line_starting("   5  Harm"), "   5  Harmonics (wav/2)  : Corrected");
  EXPECT_EQ(last_line_starting("   7  HKL"), "   7  HKL merging rules  : Triclinic + Friedels");
  EXPECT_EQ(last_line_starting("   8  Wav"), "   8  Wavelength model   : 12 point spline");
  EXPECT_EQ(last_line_starting("   9  Eff"), "   9  Efficiency model   : Polynomial( 4) in Y");
  EXPECT_EQ(last_line_starting("  10  Ext"), "  10  Extinction model   : B&C Type 1,L");
  EXPECT_EQ(last_line_starting("  11  Abs"), "  11  Absorption model   : General case");
  EXPECT_NE(screen_text().find(" WARNING: Entered ALL_SIG_MULT, ALL_REL_ERR not checked for validity\n"), std::string::npos);
}

// The method is asked for only when item 5 turns the correction on. RETURN and the invalid 3 both
// leave the fit that the defaults set. In the last case the second 5 turns the correction off
// without a question, so the empty line after it closes the menu; the deconvolution stays chosen
// although the menu shows Off.
TEST_F(OptionsMenuTest, HarmonicMethodAskedWhenTheCorrectionIsSwitchedOn) {
  const struct {
    const char* answers;
    bool on;
    int method;
    const char* menu_line;
  } cases[] = {
      {"5\n2\n\n", true, HARM_METHOD_DECONVOLVE, "   5  Harmonics (wav/2)  : Corrected (deconvolved)"},
      {"5\n1\n\n", true, HARM_METHOD_FIT, "   5  Harmonics (wav/2)  : Corrected"},
      {"5\n\n\n", true, HARM_METHOD_FIT, "   5  Harmonics (wav/2)  : Corrected"},
      {"5\n3\n\n", true, HARM_METHOD_FIT, "   5  Harmonics (wav/2)  : Corrected"},
      {"5\n2\n5\n\n", false, HARM_METHOD_DECONVOLVE, "   5  Harmonics (wav/2)  : Off"},  // off: not asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    SET_DEFAULT_OPTIONS();
    edit(c.answers);
    EXPECT_EQ(G.opt.LHARM_CORR, c.on);
    EXPECT_EQ(G.opt.IHARM_OPT, c.method);
    EXPECT_EQ(last_line_starting("   5  Harm"), c.menu_line);
  }
  // The screen holds only the last case here, whose first 5 brought up the question.
  EXPECT_NE(screen_text().find(" Harmonic (wav/2) correction method\n"
                               "  1  fit of the harmonic's ratio to an assumed intensity at d/2\n"
                               "  2  deconvolution of two-order spots with the measured 2h intensity\n"
                               " Input 1 - 2 to change method: "),
            std::string::npos);
}

TEST_F(OptionsMenuTest, HarmonicLineOfTheLogNamesTheDeconvolution) {
  const struct {
    bool on;
    int method;
    const char* line;
  } cases[] = {{false, HARM_METHOD_DECONVOLVE, "Harmonics (wav/2) correction: off"},
               {true, HARM_METHOD_FIT, "Harmonics (wav/2) correction: on"},
               {true, HARM_METHOD_DECONVOLVE, "Harmonics (wav/2) correction: on, deconvolved with measured 2h"}};
  for (const auto& c : cases) {
    G.opt.LHARM_CORR = c.on;
    G.opt.IHARM_OPT = c.method;
    // Each case is checked against its own block, not against one written before it.
    log_.str("");
    LOG_OPTIONS();
    // The start of the next log line is part of the searched text. Without it, "on" would also be
    // found at the start of "on, deconvolved with measured 2h".
    EXPECT_NE(log_text().find(std::string("\n") + c.line + "\nAbsorption"), std::string::npos) << c.line;
  }
}

// The menu is shown before each main reply, so two switches and the closing RETURN make three
// menus. The second script ends without a RETURN and still keeps its change.
TEST_F(OptionsMenuTest, SwitchingAFlagTwiceRestoresIt) {
  edit("1\n1\n\n");
  EXPECT_TRUE(G.opt.LFILE_CORR);
  EXPECT_EQ(menus_shown(), 3);
  edit("1\n");
  EXPECT_FALSE(G.opt.LFILE_CORR);
}

// A script for item 8 and the wavelength options expected after it. The replies come in the order
// model, number of points, gamma.
struct WavelengthCase {
  const char* answers;  // after "8" at the main menu
  bool lwav_corr;
  int iwav_opt, nwav;
  double wav_gamma;
};

// A number outside its range is moved to the nearest limit, while text that is no number gives a
// fixed fallback of 8 points and gamma 300. RETURN differs from both and keeps the current value.
// Accepting a model also switches the spectrum on, even when the input ends right after it.
TEST_F(OptionsMenuTest, WavelengthDialogRangesAndDefaults) {
  // Start: spectrum off, model 2, 10 points, gamma 500.
  const WavelengthCase cases[] = {
      {"2\n25\n50\n", true, 2, 20, 50},       // points held at 20
      {"2\n1\n0\n", true, 2, 3, 1},           // points held at 3, gamma at 1
      {"2\nabc\nxyz\n", true, 2, 8, 300},     // unreadable: 8 points, gamma 300
      {"2\n\n\n", true, 2, 10, 500},          // RETURN keeps both
      {"2\n12\n1e6\n", true, 2, 12, 99900},   // gamma held at 99900
      {"1\n5\n", true, 1, 5, 500},            // model 1 asks no gamma
      {"3\n", false, 2, 10, 500},             // outside 1 - 2: nothing changes
      {"x\n", false, 2, 10, 500},
      {"2\n", true, 2, 10, 500},              // end of input after the model
  };
  for (const WavelengthCase& c : cases) {
    SCOPED_TRACE(c.answers);
    SET_DEFAULT_OPTIONS();
    G.opt.LWAV_CORR = false;
    // 500 differs from the fallback of 300, so a kept gamma can be told from one that was
    // replaced.
    G.opt.WAV_GAMMA = 500;
    edit(std::string("8\n") + c.answers);
    EXPECT_EQ(G.opt.LWAV_CORR, c.lwav_corr);
    EXPECT_EQ(G.opt.IWAV_OPT, c.iwav_opt);
    EXPECT_EQ(G.opt.NWAV, c.nwav);
    EXPECT_DOUBLE_EQ(G.opt.WAV_GAMMA, c.wav_gamma);
    // A refused model leaves IWAV_OPT at 2 from the defaults, so the switch has to be looked at as
    // well to tell whether gamma was asked for.
    EXPECT_EQ(screen_text().find("Gamma value") != std::string::npos, c.iwav_opt == 2 && c.lwav_corr);
  }
  // Scripted replies are not echoed, so the question for the points follows the model prompt on
  // the same line.
  EXPECT_NE(screen_text().find("\n Wavelength distribution correction model\n"
                               "  1  quadratic spline\n"
                               "  2  quadratic spline + non-parametric correction\n"
                               " Input 1 - 2 to change model type:     Number of points in spline [3-20]: "),
            std::string::npos);
}

// The steps build on each other: order 0 switches the efficiency off, the ignored replies leave it
// so, and order 3 brings it back.
TEST_F(OptionsMenuTest, EfficiencyDialog) {
  edit("9\n0\n");
  EXPECT_FALSE(G.opt.LEFF_CORR);
  EXPECT_EQ(G.opt.IEFF_OPT, 0);
  EXPECT_EQ(last_line_starting("   9  Eff"), "   9  Efficiency model   : Off");
  EXPECT_NE(screen_text().find("\n Model for fitting Y efficiency variation\n"
                               "  0  Constant\n"
                               "  1  Linear\n"
                               " >1  Polynomial of order 2 - 10\n"
                               " Input 0 - 10 to change model type: "),
            std::string::npos);

  for (const char* ignored : {"9\n11\n", "9\n-1\n", "9\n\n", "9\n"}) {
    SCOPED_TRACE(ignored);
    edit(ignored);  // outside 0 - 10, or RETURN: no change (RETURN is not order 0)
    EXPECT_FALSE(G.opt.LEFF_CORR);
    EXPECT_EQ(G.opt.IEFF_OPT, 0);
  }

  edit("9\n3\n");
  EXPECT_TRUE(G.opt.LEFF_CORR);
  EXPECT_EQ(G.opt.IEFF_OPT, 3);
  EXPECT_EQ(last_line_starting("   9  Eff"), "   9  Efficiency model   : Cubic in Y");
  edit("9\n10\n");
  // The order is printed two characters wide, so 10 fills the space that shows in "Polynomial(
  // 4)".
  EXPECT_EQ(last_line_starting("   9  Eff"), "   9  Efficiency model   : Polynomial(10) in Y");
}

// The order chosen sets the refinement switch: 0 turns it off, 1 (linear) and above turn it on,
// whatever it was; a reply outside 0 - 10, RETURN or a non-number changes neither.
TEST_F(OptionsMenuTest, EfficiencyOrderSetsTheRefinementSwitch) {
  // The first two fields are the state before the reply and the expected ones the state after it.
  // The menu text goes by the switch before the order: with the switch off, a kept order of 1
  // still shows as Off.
  const struct {
    bool leff_corr;
    int ieff_opt;
    const char* answer;
    bool expected_leff_corr;
    int expected_ieff_opt;
    const char* menu;  // the description on menu line 9
  } cases[] = {
      {false, 2, "1", true, 1, "Linear in Y"},
      {false, 0, "1", true, 1, "Linear in Y"},
      {true, 1, "0", false, 0, "Off"},
      {false, 0, "2", true, 2, "Quadratic in Y"},
      {false, 1, "10", true, 10, "Polynomial(10) in Y"},
      {false, 0, "0", false, 0, "Off"},
      {true, 1, "11", true, 1, "Linear in Y"},
      {false, 1, "-1", false, 1, "Off"},
      {false, 1, "", false, 1, "Off"},
      {true, 3, "x", true, 3, "Cubic in Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leff_corr ? "on, " : "off, ") + std::to_string(c.ieff_opt) + ", answer " + c.answer);
    G.opt.LEFF_CORR = c.leff_corr;
    G.opt.IEFF_OPT = c.ieff_opt;
    // The script ends after the one reply, so the main menu is shown once more with the new state
    // before the end of input closes it.
    edit(std::string("9\n") + c.answer + "\n");
    EXPECT_EQ(G.opt.LEFF_CORR, c.expected_leff_corr);
    EXPECT_EQ(G.opt.IEFF_OPT, c.expected_ieff_opt);
    EXPECT_EQ(last_line_starting("   9  Eff"), std::string("   9  Efficiency model   : ") + c.menu);
  }
}

// Replies outside 1 - 6 leave extinction off and the model at 1. Unlike in the efficiency dialog,
// 0 is not a choice here: a model can only switch the correction on, and item 4 is the plain
// switch.
TEST_F(OptionsMenuTest, ExtinctionDialog) {
  for (const char* ignored : {"10\n7\n", "10\n0\n", "10\n\n"}) {
    SCOPED_TRACE(ignored);
    edit(ignored);
    EXPECT_FALSE(G.opt.LEXTI_CORR);
    EXPECT_EQ(G.opt.IEXTI_OPT, 1);
  }
  const char* const names[] = {"Zach. Type 1 / SHELX", "Zach. Type 2", "Zach. Type 1 (+ B&C)",
                               "B&C Type 1,G",         "B&C Type 1,L", "B&C Type 2"};
  // The correction stays on from one model to the next, so after the first pass only the model
  // number and its name change.
  for (int model = 1; model <= 6; ++model) {
    edit("10\n" + std::to_string(model) + "\n");
    EXPECT_TRUE(G.opt.LEXTI_CORR);
    EXPECT_EQ(G.opt.IEXTI_OPT, model);
    EXPECT_EQ(last_line_starting("  10  Ext"), std::string("  10  Extinction model   : ") + names[model - 1]);
    // The dialog lists each model with its number under the same name that the menu line shows.
    EXPECT_NE(screen_text().find("  " + std::to_string(model) + "  " + names[model - 1] + "\n"), std::string::npos);
  }
  EXPECT_NE(screen_text().find("\n Select model to use for isotropic extinction:\n"), std::string::npos);
  EXPECT_NE(screen_text().find(" Input 1 - 6 to change sample type: "), std::string::npos);
}

TEST_F(OptionsMenuTest, AbsorptionDialogSetsTheStartingValuesOfItsModel) {
  struct Case {
    int model;
    double ur0, ur_lin;
    const char* menu;
  };
  // The hydrogenous slope is 0.93 times UR0, so 0.1 gives 0.093. The non-hydrogenous model has no
  // constant part, hence a UR0 of 0.
  const Case cases[] = {{2, 0.1, 0.093, "Hydrogenous"}, {1, 0.0, 0.1, "Non-hydrogenous"}, {3, 0.1, 0.1, "General case"}};
  for (const Case& c : cases) {
    // No model starts from 5 or 7, so a value that the dialog failed to set would show up.
    G.opt.UR0 = 5.0;
    G.opt.UR_LIN = 7.0;
    edit("11\n" + std::to_string(c.model) + "\n");
    EXPECT_TRUE(G.opt.LABS_CORR);
    EXPECT_EQ(G.opt.IABS_OPT, c.model);
    EXPECT_DOUBLE_EQ(G.opt.UR0, c.ur0);
    EXPECT_DOUBLE_EQ(G.opt.UR_LIN, c.ur_lin);
    EXPECT_EQ(last_line_starting("  11  Abs"), std::string("  11  Absorption model   : ") + c.menu);
  }
  EXPECT_NE(screen_text().find("\n Isotropic absorption model (near-spherical sample)\n"
                               " Select dominant atom type used for absorption calculations:\n"
                               "  1  non-hydrogenous\n"
                               "  2  hydrogenous\n"
                               "  3  general case\n"
                               " Input 1 - 3 to change sample type: "),
            std::string::npos);

  // Model 4 does not exist: model 3 stays from the last case, and its starting values are not set
  // again over the 5.0.
  G.opt.UR0 = 5.0;
  edit("11\n4\n");
  EXPECT_EQ(G.opt.IABS_OPT, 3);
  EXPECT_DOUBLE_EQ(G.opt.UR0, 5.0);
}

TEST_F(OptionsMenuTest, InternalParameterDialog) {
  // The first empty line leaves the parameter dialog and the second the main menu.
  edit("12\n\n\n");
  EXPECT_NE(screen_text().find("\n Internal parameters:\n"
                               "  1  NSEQ_MIN,SEQ_FRAC=  2  0.75\n"
                               "  2  X_LO,X_HI,Y_LO,Y_HI=   53.0 3931.0   51.0 1906.0\n"
                               "  3  WAV_LO,WAV_HI= 0.850  1.70\n"
                               "  4  CELL_MULT= 1.000\n"
                               "  5  ALL_SIG_MULT,ALL_REL_ERR= 1.00 0.005\n"
                               "  6  EFF_WIDTH,EFF_THICK=  796.0    1.0\n"
                               "  7  WAV_ERR1,WAV_ERR2,EXTI_ERR= 0.10 0.10 0.20\n"
                               "  8  NWAV_NONPAR,EXTI_CORR_MAX=  700 0.10\n"
                               "  9  HARM_CUTOFF_MULT,WEAK_SIG_MULT=   1.000 1.00\n"
                               " 10  IVERBOSE=    0\n"
                               " Input 1 - 10 to change options [RETURN = skip]: "),
            std::string::npos);

  // A number outside 1 - 10 shows the prompt, then the notice, and the dialog again.
  edit("12\n11\n\n\n");
  EXPECT_NE(screen_text().find(" Input parameter values: \n  Invalid option\n\n Internal parameters:"),
            std::string::npos);

  // A value that cannot be read changes nothing of its line.
  edit("12\n1\n3 x\n\n\n");
  EXPECT_EQ(G.opt.NSEQ_MIN, 2);
  EXPECT_DOUBLE_EQ(G.opt.SEQ_FRAC, 0.75);
  // Nothing was taken from the line, so there is no notice about entered values either.
  EXPECT_EQ(screen_text().find("WARNING"), std::string::npos);

  // A short reply sets the values it gives; the others keep theirs.  The limits are checked only
  // for being in order.
  edit("12\n2\n-10\n\n\n");
  // -10 is below the X_HI of 3931 already in force, so the pair is in order and the negative limit
  // is accepted.
  EXPECT_DOUBLE_EQ(G.opt.X_LO, -10.0);
  EXPECT_DOUBLE_EQ(G.opt.X_HI, 3931.0);
  EXPECT_NE(screen_text().find(" Input parameter values:  Entered X_LO, X_HI, Y_LO, Y_HI checked only for values the run can use\n"),
            std::string::npos);

  // The end of input inside the dialog returns like RETURN.
  edit("12\n5\n");
  EXPECT_DOUBLE_EQ(G.opt.ALL_SIG_MULT, 1.0);
  // One menu comes before item 12 and one after the dialog returns.
  EXPECT_EQ(menus_shown(), 2);
}

// After the values of a line are taken, the dialog says which of them the table of valid values
// checks and warns of those it takes as they are.
TEST_F(OptionsMenuTest, InternalParameterDialogSaysWhichEnteredValuesAreChecked) {
  // Each script opens the dialog, picks one parameter line, gives its values and then leaves both
  // levels. The first case holds one value of each kind, so both notices must appear.
  const struct {
    const char* answers;
    const char* checked;  // the line naming the checked values, "" when none is
    const char* warning;  // the line naming the others, "" when none is
  } cases[] = {
      {"12\n1\n3 0.5\n\n\n", " Entered SEQ_FRAC checked only for values the run can use\n",
       " WARNING: Entered NSEQ_MIN not checked for validity\n"},
      {"12\n3\n0.9 1.6\n\n\n", " Entered WAV_LO, WAV_HI checked only for values the run can use\n", ""},
      {"12\n7\n0.2 0.3 0.4\n\n\n", "", " WARNING: Entered WAV_ERR1, WAV_ERR2, EXTI_ERR not checked for validity\n"},
      {"12\n8\n500 0.25\n\n\n", " Entered NWAV_NONPAR, EXTI_CORR_MAX checked only for values the run can use\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    SET_DEFAULT_OPTIONS();
    edit(c.answers);
    const std::string screen = screen_text();
    // The first character of an empty text is the terminating zero, so this compares whether the
    // notice is on screen with whether the case expects one.
    EXPECT_EQ(screen.find("checked only for") != std::string::npos, *c.checked != '\0') << screen;
    EXPECT_EQ(screen.find("WARNING") != std::string::npos, *c.warning != '\0') << screen;
    // Joining the two texts requires the warning to follow the checked line directly, and the
    // dialog to come back right after them. Where one of them is empty, the other has to stand
    // alone.
    test::expect_in_order(screen, {" Input parameter values:  ", std::string(c.checked) + c.warning + "\n Internal parameters:"});
  }
}

// A reply with a value the options cannot take is refused with the value and the parameter
// line, changes nothing, and the dialog is shown again.
TEST_F(OptionsMenuTest, InternalParameterValuesOutsideTheirRangeAreRefused) {
  // A short reply is checked together with the values it leaves alone. "53 3931 2000" gives no
  // Y_HI, so the new Y_LO of 2000 is compared with the 1906 already in force and the whole line is
  // refused.
  const struct {
    const char* answers;
    const char* error;
  } cases[] = {
      {"12\n1\n2 1.5\n\n\n", "ERROR: SEQ_FRAC = 1.5 is not at least 0 and below 1, entered at internal parameter 1"},
      {"12\n2\n53 3931 2000\n\n\n", "ERROR: Y_LO = 2000 is not below Y_HI = 1906, entered at internal parameter 2"},
      {"12\n3\n1.7 0.85\n\n\n", "ERROR: WAV_LO = 1.7 is not below WAV_HI = 0.85, entered at internal parameter 3"},
      {"12\n4\n0\n\n\n", "ERROR: CELL_MULT = 0 is not positive, entered at internal parameter 4"},
      {"12\n6\n796 -1\n\n\n", "ERROR: EFF_THICK = -1 is negative, entered at internal parameter 6"},
      {"12\n8\n5000\n\n\n",
       "ERROR: NWAV_NONPAR =  5000 is outside the range of 2 - 4980, entered at internal parameter 8"},
  };
  // This is a copy, so the dialogs cannot change the values that the cases are compared with.
  const Options defaults = G.opt;
  // The options are not reset between the cases, so a value that slipped through in one would
  // still be noticed in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    edit(c.answers);
    EXPECT_NE(screen_text().find(std::string(" Input parameter values:  ") + c.error + "\n\n Internal parameters:"),
              std::string::npos)
        << screen_text();
    EXPECT_EQ(screen_text().find("WARNING"), std::string::npos);
    EXPECT_EQ(G.opt.SEQ_FRAC, defaults.SEQ_FRAC);
    EXPECT_EQ(G.opt.Y_LO, defaults.Y_LO);
    EXPECT_EQ(G.opt.WAV_LO, defaults.WAV_LO);
    EXPECT_EQ(G.opt.WAV_HI, defaults.WAV_HI);
    EXPECT_EQ(G.opt.CELL_MULT, defaults.CELL_MULT);
    EXPECT_EQ(G.opt.EFF_THICK, defaults.EFF_THICK);
    EXPECT_EQ(G.opt.NWAV_NONPAR, defaults.NWAV_NONPAR);
  }

  // The values of a later reply within the ranges are taken.
  edit("12\n3\n1.7 0.85\n3\n0.9\n\n\n");
  // The refused reply had asked for a WAV_HI of 0.85. The limit is still 1.7, so nothing of that
  // line was kept, and 0.9 is then valid below it.
  EXPECT_DOUBLE_EQ(G.opt.WAV_LO, 0.9);
  EXPECT_DOUBLE_EQ(G.opt.WAV_HI, 1.7);
}

// The first script changes switches, models and internal parameters, and saves through item 13.
// The second sets nearly all of them to other values and reads the file back through item 14
// before it ends.
TEST_F(OptionsMenuTest, SaveThenLoadRestoresTheOptions) {
  test::TempDir dir;
  edit("1\n9\n5\n10\n3\n11\n2\n8\n1\n7\n12\n2\n60.5 3900 40 1950.25\n9\n2 0.75\n10\n1\n\n13\n\n");
  const std::string saved = test::read_file(dir.path() / "velno.opt");

  // Change everything again, then load.
  edit("1\n9\n1\n10\n6\n11\n3\n8\n2\n15\n800\n12\n2\n1 2 3 4\n9\n9 9\n10\n0\n\n14\n\n");
  const Options& o = G.opt;
  // The second script had switched the scale factors on again, so false can only come from the
  // file.
  EXPECT_FALSE(o.LFILE_CORR);
  EXPECT_EQ(o.IEFF_OPT, 5);
  EXPECT_EQ(o.IEXTI_OPT, 3);
  EXPECT_EQ(o.IABS_OPT, 2);
  EXPECT_NEAR(o.UR_LIN, 0.093, 1e-12);
  EXPECT_EQ(o.IWAV_OPT, 1);
  EXPECT_EQ(o.NWAV, 7);
  // Real numbers pass through the text of the file, so they are compared within a small tolerance
  // and not bit for bit.
  EXPECT_NEAR(o.X_LO, 60.5, 1e-12);
  EXPECT_NEAR(o.Y_HI, 1950.25, 1e-12);
  EXPECT_NEAR(o.HARM_CUTOFF_MULT, 2.0, 1e-12);
  EXPECT_NEAR(o.WEAK_SIG_MULT, 0.75, 1e-12);
  EXPECT_EQ(o.IVERBOSE, 1);

  // Saving the loaded record writes the same file.
  edit("13\n\n");
  // The same text after a load and a second save shows that reading loses nothing that the file
  // holds.
  EXPECT_EQ(test::read_file(dir.path() / "velno.opt"), saved);
}

// Item 14 without a file says so and the menu goes on with the changes made before it.
TEST_F(OptionsMenuTest, ReadingAMissingOptionsFileKeepsTheChangesMade) {
  // A new directory, so that no options file from another test is found.
  test::TempDir dir;
  set_console("1\n14\n\n");
  EDIT_OPTIONS();
  EXPECT_FALSE(G.opt.LFILE_CORR);
  test::expect_in_order(screen_text(), {"No options file \"velno.opt\" found: the options are unchanged\n",
                                        "  1  Image scale factors: Off"});
}

// Items 13 and 14 confirm what they did; the saved file restores the options changed after it.
TEST_F(OptionsMenuTest, SavingAndReadingConfirm) {
  test::TempDir dir;
  // Saves, switches the scale factors off, reads the file and leaves. The menu that shows Off must
  // therefore come between the two confirmations, and the one that shows Refined after the second.
  set_console("13\n1\n14\n\n");
  EDIT_OPTIONS();
  EXPECT_TRUE(G.opt.LFILE_CORR);
  test::expect_in_order(screen_text(), {"Options saved to \"velno.opt\"\n", "  1  Image scale factors: Off",
                                        "Options read from \"velno.opt\"\n", "  1  Image scale factors: Refined"});
}

// ---- The options log.

constexpr const char* kInternalParametersLog =
    "\nInternal Parameters:\n"
    "  NSEQ_MIN,SEQ_FRAC=  2  0.75\n"
    "  X_LO,X_HI,Y_LO,Y_HI=   53.0 3931.0   51.0 1906.0\n"
    "  WAV_LO,WAV_HI= 0.850  1.70\n"
    "  CELL_MULT= 1.000\n"
    "  ALL_SIG_MULT,ALL_REL_ERR= 1.00 0.005\n"
    "  EFF_WIDTH,EFF_THICK=  796.0 1.000\n"
    "  WAV_ERR1,WAV_ERR2,EXTI_ERR= 0.10 0.10 0.20\n"
    "  NWAV_NONPAR,EXTI_CORR_MAX=  700 0.10\n"
    "  HARM_CUTOFF_MULT,WEAK_SIG_MULT=   1.000 1.00\n"
    "  IVERBOSE=    0\n";

// The whole log is compared, so an added or missing line fails as well. The parameter block is not
// quite the text of the dialog: it has no item numbers, and EFF_THICK is written as 1.000 where
// the dialog shows 1.0.
TEST_F(OptionsMenuTest, LogBlockOfTheDefaults) {
  LOG_OPTIONS();
  EXPECT_EQ(log_text(), std::string("\n====== Data processing options ======\n\n"
                                    "HKL merging rules: Orthorhombic + Friedels\n\n"
                                    "Image scale factors: refined\n"
                                    "Wavelength spectra model:  10 point spline + non-param, gamma = 300.0\n"
                                    "Efficiency model: Quadratic in Y\n"
                                    "Extinction correction: off\n"
                                    "Harmonics (wav/2) correction: off\n"
                                    "Absorption correction: off\n") +
                            kInternalParametersLog);
}

TEST_F(OptionsMenuTest, LogBlockWithEveryCorrectionOn) {
  // This is a reference, so the settings below act on the record that LOG_OPTIONS reads.
  Options& o = G.opt;
  o.LFILE_CORR = false;
  o.IWAV_OPT = 1;
  o.NWAV = 7;
  // The log writes order 3 as "Polynomial( 3)", while the menu calls it Cubic, so the two wordings
  // cannot share one expected text.
  o.IEFF_OPT = 3;
  o.LEXTI_CORR = true;
  o.IEXTI_OPT = 4;
  // Given as a fraction and logged in percent: 0.155 becomes 15.5%.
  o.EXTI_CORR_MAX = 0.155;
  o.LHARM_CORR = true;
  o.LABS_CORR = true;
  o.IABS_OPT = 3;
  o.UR0 = 0.25;
  o.UR_LIN = 1.5;
  o.IVERBOSE = 2;
  LOG_OPTIONS();
  const std::string log = log_text();
  EXPECT_NE(log.find("Image scale factors: fixed to 1\n"
                     "Wavelength spectra model:   7 point spline\n"
                     "Efficiency model: Polynomial( 3) in Y\n"
                     "Extinction correction: B&C Type 1,G  Expected largest correction =  15.5%\n"
                     "Harmonics (wav/2) correction: on\n"
                     "Absorption correction: Isotropic model (near-spherical sample)\n"
                     "  Absorption model: general case\n"
                     "     uR =  0.25 +  1.50 * wavelength(A)\n"
                     "\nInternal Parameters:\n"),
            std::string::npos)
      << log;
  // The notice of verbose mode follows the parameter block. The log of the defaults, with IVERBOSE
  // at 0, ends without it.
  EXPECT_NE(log.find("  IVERBOSE=    2\n\nRunning in VERBOSE mode\n\n"), std::string::npos);
}

TEST_F(OptionsMenuTest, LogLinesOfEachModel) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing; each makes its
    // change on top of the defaults.
    void (*set)(Options&);
    const char* lines;
  };
  // Order 0 with the efficiency switch still on writes no efficiency line: the expected text runs
  // from the wavelength line straight to extinction. With the switch off there is a line, and it
  // says "not refined".
  const Case cases[] = {
      {[](Options& o) { o.LWAV_CORR = false; }, "Wavelength spectra model: not refined\n"},
      {[](Options& o) { o.LEFF_CORR = false; }, "Efficiency model: not refined\n"},
      {[](Options& o) { o.IEFF_OPT = 1; }, "Efficiency model: Linear in Y\n"},
      {[](Options& o) { o.IEFF_OPT = 0; }, "Wavelength spectra model:  10 point spline + non-param, gamma = 300.0\n"
                                           "Extinction correction: off\n"},
      {[](Options& o) {
         // The non-hydrogenous line needs only UR_LIN, the factor of the wavelength.
         o.LABS_CORR = true;
         o.IABS_OPT = 1;
         o.UR_LIN = 0.1;
       },
       "  Absorption model: non-hydrogenous\n     uR =  0.10 * wavelength(A)\n"},
      {[](Options& o) {
         // The hydrogenous line is built from UR0 alone, as 0.10 * ( 1 + 0.93 * wavelength ), so
         // UR_LIN is left as it is.
         o.LABS_CORR = true;
         o.IABS_OPT = 2;
         o.UR0 = 0.1;
       },
       "  Absorption model: hydrogenous\n     uR =  0.10 * ( 1 + 0.93 * wavelength(A) )\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each case changes only its own options, so those of the case before it must not remain.
    SET_DEFAULT_OPTIONS();
    c.set(G.opt);
    log_.str("");
    LOG_OPTIONS();
    EXPECT_NE(log_text().find(c.lines), std::string::npos) << log_text();
  }
}

// The spectrum is on in the defaults, so a wrong wavelength model is met at once. Absorption and
// extinction are off and have to be switched on before their model is looked at. The defaults are
// set again in between, so that each stop comes from the model being tested.
TEST_F(OptionsMenuTest, LogStopsOnAModelItDoesNotKnow) {
  G.opt.IWAV_OPT = 3;
  EXPECT_STOP(LOG_OPTIONS(), "BUG(log_options): Invalid IWAV_OPT");
  SET_DEFAULT_OPTIONS();
  G.opt.LABS_CORR = true;
  G.opt.IABS_OPT = 0;
  EXPECT_STOP(LOG_OPTIONS(), "BUG(log_options): Invalid IABS_OPT");
  SET_DEFAULT_OPTIONS();
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 7;
  EXPECT_STOP(LOG_OPTIONS(), "BUG(log_options): Invalid IEXTI_OPT");
}

// The menu shows a model it does not know by its number and goes on, where LOG_OPTIONS stops the
// run. The empty script is the end of input, which closes the menu after showing it once.
TEST_F(OptionsMenuTest, MenuShowsModelsOutsideTheKnownRange) {
  G.opt.IWAV_OPT = 4;
  G.opt.LEXTI_CORR = true;
  G.opt.IEXTI_OPT = 9;
  edit("");
  EXPECT_EQ(last_line_starting("   8  Wav"), "   8  Wavelength model   : Unknown model 4");
  EXPECT_EQ(last_line_starting("  10  Ext"), "  10  Extinction model   : Unknown model 9");
}

}  // namespace
}  // namespace velno
