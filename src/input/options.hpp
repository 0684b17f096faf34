// Processing options: defaults, the options file "velno.opt", the console editor and the log.
//
// Reads: G.opt, an options file, the console.  Writes: G.opt (the menu's model dialogs also the
// starting uR, the cell dialog the merging rule), velno.opt on request, and RUN_OPTIONS.  Needs:
// SET_DEFAULT_OPTIONS first; every reader and the menu check the values they take through
// option_rules(), and CHECK_OPTION_LIMITS checks the record once the options are final.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/core/store.hpp"

namespace velno {

inline constexpr const char* OPTIONS_FILE_NAME = "velno.opt";

// G.opt back to the defaults of the Options record, the merging rule (ITYPE, IFRIEDEL, ITYPE_ORIG)
// kept, and the starting EFF_COEF and EXTI_PARAM: the first stage, before any reader of options.
void SET_DEFAULT_OPTIONS();
// The settings of synchrotron X-ray Laue data (the --xray flag): no wavelength/angle error term
// (the band's wavelengths are known far better than a neutron instrument's), no fixed image-plate
// efficiency (EFF_THICK 0), and the polarisation factor on.
void SET_XRAY_OPTIONS();
// The values of the --polarisation flag, "P" or "P,X0,Y0" with 0 <= P <= 1; false on anything else.
bool parse_polarisation(const std::string& text, std::vector<double>& values);
// The value of the --efficiency-x flag, a whole number 0..MAX_EFF_COEF; false on anything else.
bool parse_efficiency_order(const std::string& text, int& order);
// Switches the polarisation factor on with the flag's fraction and, when given, beam centre.
void apply_polarisation(const std::vector<double>& values, Options& o);
// The options log's line on the efficiency polynomial along X; empty when there is none.
std::string efficiency_x_text();
// The options log's line on the polarisation factor; empty when it is off.
std::string polarisation_text();
void CREATE_OPTIONS_FILE();
// Reads "velno.opt"; the error messages name the file and the line where reading stopped.
void READ_OPTIONS_FILE();
void READ_OPTIONS_FILE_V2();
// The same readers for an options file of any name (the --options flag).
void read_options_file(const std::string& name);
void read_options_file_v2(const std::string& name);
// Stops the run when an option of the record in effect holds a value it cannot take.
// Reads G.opt; called once the options are final (after the flags and the menu).
void CHECK_OPTION_LIMITS();
// The harmonic correction method (IHARM_OPT) of a name, "fit" or "deconvolve" (the command line's
// --harmonic-method); nothing for any other name.
std::optional<int> harmonic_method_named(std::string_view name);

// ---- Every field of the options record by name: the one list that the run summary writes.

struct OptionField {
  const char* name;
  std::variant<bool Options::*, int Options::*, double Options::*> member;
};
inline constexpr auto OPTION_FIELDS = std::to_array<OptionField>({
    {"LFILE_CORR", &Options::LFILE_CORR}, {"LWAV_CORR", &Options::LWAV_CORR},
    {"LEFF_CORR", &Options::LEFF_CORR}, {"LEXTI_CORR", &Options::LEXTI_CORR},
    {"LHARM_CORR", &Options::LHARM_CORR}, {"LABS_CORR", &Options::LABS_CORR},
    {"ITYPE", &Options::ITYPE}, {"IFRIEDEL", &Options::IFRIEDEL}, {"ITYPE_ORIG", &Options::ITYPE_ORIG},
    {"IWAV_OPT", &Options::IWAV_OPT}, {"NWAV", &Options::NWAV}, {"WAV_GAMMA", &Options::WAV_GAMMA},
    {"IEFF_OPT", &Options::IEFF_OPT}, {"IEXTI_OPT", &Options::IEXTI_OPT}, {"IABS_OPT", &Options::IABS_OPT},
    {"UR0", &Options::UR0}, {"UR_LIN", &Options::UR_LIN}, {"NSEQ_MIN", &Options::NSEQ_MIN},
    {"SEQ_FRAC", &Options::SEQ_FRAC}, {"X_LO", &Options::X_LO}, {"X_HI", &Options::X_HI},
    {"Y_LO", &Options::Y_LO}, {"Y_HI", &Options::Y_HI}, {"WAV_LO", &Options::WAV_LO},
    {"WAV_HI", &Options::WAV_HI}, {"CELL_MULT", &Options::CELL_MULT}, {"ALL_SIG_MULT", &Options::ALL_SIG_MULT},
    {"ALL_REL_ERR", &Options::ALL_REL_ERR}, {"EFF_WIDTH", &Options::EFF_WIDTH},
    {"EFF_THICK", &Options::EFF_THICK}, {"WAV_ERR1", &Options::WAV_ERR1}, {"WAV_ERR2", &Options::WAV_ERR2},
    {"EXTI_ERR", &Options::EXTI_ERR}, {"NWAV_NONPAR", &Options::NWAV_NONPAR},
    {"EXTI_CORR_MAX", &Options::EXTI_CORR_MAX}, {"HARM_CUTOFF_MULT", &Options::HARM_CUTOFF_MULT},
    {"WEAK_SIG_MULT", &Options::WEAK_SIG_MULT}, {"IVERBOSE", &Options::IVERBOSE},
    {"IHARM_OPT", &Options::IHARM_OPT}, {"DMIN", &Options::DMIN},
    {"LPOLAR_CORR", &Options::LPOLAR_CORR}, {"POLAR_FRAC", &Options::POLAR_FRAC},
    {"POLAR_X0", &Options::POLAR_X0}, {"POLAR_Y0", &Options::POLAR_Y0}, {"IEFF_X_OPT", &Options::IEFF_X_OPT},
});

namespace detail {
// Converts to any field type, so that counting how many of it brace-initialise a record counts
// the record's fields.
struct AnyOptionValue {
  template <class T>
  constexpr operator T() const { return T{}; }
};
template <class Record, class... Values>
constexpr std::size_t field_count() {
  if constexpr (requires { Record{Values{}..., AnyOptionValue{}}; }) {
    return field_count<Record, Values..., AnyOptionValue>();
  } else {
    return sizeof...(Values);
  }
}
}  // namespace detail
static_assert(OPTION_FIELDS.size() == detail::field_count<Options>(),
              "every field of Options needs its entry in OPTION_FIELDS");

// Keeps the options as the run takes them (G.RUN_OPTIONS), before the refinements write their
// values (uR) into the record: what the run summary reports as the options.
// Called once the options are final, before PRELIM_REFINE.
void KEEP_RUN_OPTIONS();

// ---- Valid option values: one table that the suite input file, the options file and the menu
// all go through.

// Numbers of the models of the wavelength spectrum (IWAV_OPT), the extinction (IEXTI_OPT) and
// the absorption (IABS_OPT), each counted from 1.
inline constexpr int NUM_WAV_MODELS = 2;
inline constexpr int NUM_EXTI_MODELS = 6;
inline constexpr int NUM_ABS_MODELS = 3;
// Range of the smoothing weight of the non-parametric wavelength correction.
inline constexpr double MIN_WAV_GAMMA = 1.0;
inline constexpr double MAX_WAV_GAMMA = 99900.0;

// An option value the record cannot take.
struct OptionFault {
  std::string value;    // the option, its value and the valid ones
  std::string summary;  // the stop message
};
// The first option of the record whose value is not valid; nothing when all are.
std::optional<OptionFault> find_option_fault(const Options& o);
// The same among the options in which o differs from before: the values a reader has just taken
// into a record that held valid ones.
std::optional<OptionFault> find_option_fault(const Options& o, const Options& before);
// Whether the table of valid values holds a rule for an option in which o differs from before:
// the menu says which of the values entered it checks.
bool option_has_rule(const Options& o, const Options& before);
// The message line of an input value that cannot be taken: "ERROR: ", the value and its place
// (such as "in line 16 of the Orvex input file"; none when empty).
std::string invalid_value_line(const std::string& value, const std::string& place);
// Stops the run on an input value it cannot take: the screen and the log get its message line,
// the stop message is the summary (without "ERROR: ").
[[noreturn]] void stop_invalid_value(const std::string& value, const std::string& place, const std::string& summary);
// Stops the run, as stop_invalid_value, on a fault; nothing without one.
void stop_on_option_fault(const std::optional<OptionFault>& fault, const std::string& place);

// ---- The console editor (options_menu.cpp).

// Main options menu: shows the options, runs the dialogs, saves and loads "velno.opt"; returns on
// RETURN, at the end of input or on a reply that is not a number.
// Reads and writes G.opt only; comes after the readers and the flags, whose values it shows.
void EDIT_OPTIONS();
// Writes the options in effect to the log.
// Reads G.opt only.
void LOG_OPTIONS();
// Lines of the options log that the CIF repeats (without indent); each stops the run on a model
// number it does not know.
std::string wavelength_model_text();
// Empty when the efficiency is refined with a polynomial of order 0.
std::string efficiency_model_text();
std::string extinction_model_text();
std::vector<std::string> absorption_model_lines();
// The harmonic correction and, for the deconvolution, its method.
std::string harmonic_correction_text();
// Harmonic method dialog, asked when the harmonic correction is switched on.
void ASK_HARM_METHOD();
// Wavelength model dialog: the model, the spline points and the smoothing weight.
void ASK_WAV_MODEL(bool& LWAV_CORR, int& IWAV_OPT, int& NWAV, double& WAV_GAMMA);
// Efficiency model dialog: the polynomial order along Y (0 switches the refinement off).
void ASK_EFF_MODEL();
// Extinction model dialog.
void ASK_EXTI_MODEL();
// Absorption model dialog; sets the starting uR terms of the chosen model.
void ASK_ABSORB_MODEL();
// Internal-parameter dialog: limits, error constants and verbosity, entered in free format.
void ASK_PARAM_OPTS();

}  // namespace velno
