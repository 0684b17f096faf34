// The console editor of the processing options and the options block of the log.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/input/options.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// ---- Console replies.

enum class Reply { empty, value, unreadable };

// The first free-format value of one console line.  End of input counts as an empty reply.
template <class T>
Reply read_reply(T& value) {
  std::string line;
  console_read_line(line);
  const std::vector<std::string> tokens = split_free_tokens(line);
  // A line without tokens and a line whose first token is an empty string are treated alike, so
  // callers see one kind of empty reply.
  if (tokens.empty() || tokens.front().empty()) return Reply::empty;
  bool ok = false;
  // The branch is chosen at compile time, so the parser for the other type is not instantiated.
  // Replies that are not int must also be finite, which keeps an infinity or a NaN out of the
  // options.
  if constexpr (std::is_same_v<T, int>) {
    ok = parse_int_token(tokens.front(), value);
  } else {
    ok = parse_real_token(tokens.front(), value) && std::isfinite(value);
  }
  // After an unreadable reply the contents of value mean nothing. Callers must test the returned
  // Reply before they use it.
  return ok ? Reply::value : Reply::unreadable;
}

// A reply to a value prompt: an empty reply keeps the current value, one that cannot be read
// gives the fallback.
template <class T>
T read_value_or(T current, T fallback) {
  // The reply is parsed into a separate variable, so a failed parse cannot disturb the current
  // value that an empty reply has to give back.
  T value{};
  switch (read_reply(value)) {
    case Reply::empty: return current;
    case Reply::value: return value;
    case Reply::unreadable: return fallback;
  }
  return current;
}

// Prompts for a model number; false (nothing chosen) unless the reply is a number in first..last.
bool read_model_choice(std::string_view prompt, int first, int last, int& choice) {
  screen_prompt(prompt);
  int value = 0;
  // Empty, unreadable and out-of-range replies all end here with choice untouched. The result is a
  // bool and not a special number because 0 is a valid choice in the efficiency dialog.
  if (read_reply(value) != Reply::value || value < first || value > last) return false;
  choice = value;
  return true;
}

void write_title(std::string_view title) {
  screen_line("");
  screen_line(title);
}

// ---- Model names shared by the menu, the dialogs and the log (index = option value).

constexpr std::array<const char*, NUM_EXTI_MODELS + 1> kExtinctionModels = {
    "", "Zach. Type 1 / SHELX", "Zach. Type 2", "Zach. Type 1 (+ B&C)", "B&C Type 1,G", "B&C Type 1,L", "B&C Type 2"};
// Entry 0 is a placeholder so that the option value indexes the table directly. The names are in
// lower case for the log, and the menu capitalises them.
constexpr std::array<const char*, NUM_ABS_MODELS + 1> kAbsorptionModels = {"", "non-hydrogenous", "hydrogenous", "general case"};

// Starting values of UR0 and UR_LIN for each absorption model.
struct AbsorptionStart {
  double ur0, ur_lin;
};
// Indexed like the model names, with entry 0 unused. For model 2 the linear term follows from the
// formula that the log prints: 0.1 * (1 + 0.93 * wavelength) has the slope 0.1 * 0.93 = 0.093.
constexpr std::array<AbsorptionStart, NUM_ABS_MODELS + 1> kAbsorptionStarts = {{{0.0, 0.0}, {0.0, 0.1}, {0.1, 0.093}, {0.1, 0.1}}};

// Tells whether an option value names an entry of the table. The limit comes from the table's own
// size, so it follows when a model is added: four absorption entries accept 1 to 3, and entry 0 is
// refused because it is the placeholder.
template <std::size_t N>
bool is_model(const std::array<const char*, N>& /*names*/, int option) {
  return option >= 1 && option < static_cast<int>(N);
}

// The name of a model; an option value outside the known models is shown as such, since the
// suite input file and the options file take values without a range test.
template <std::size_t N>
std::string model_name(const std::array<const char*, N>& names, int option) {
  if (!is_model(names, option)) return "Unknown model " + std::to_string(option);
  return names[static_cast<std::size_t>(option)];
}

// Raises a first letter in a to z and leaves other text as it is, so "general case" becomes
// "General case" while "Unknown model 9" and an empty string pass unchanged.
std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The efficiency polynomial of order 1 and above; the menu names order 3 "Cubic", the log does not.
std::string efficiency_model_name(int order, bool name_cubic) {
  if (order == 1) return "Linear in Y";
  if (order == 2) return "Quadratic in Y";
  if (order == 3 && name_cubic) return "Cubic in Y";
  return "Polynomial(" + fmt_i(order, 2) + ") in Y";
}

std::string spline_points(int nwav) { return fmt_i(nwav, 2) + " point spline"; }

// ---- The main menu.

// The six switchable corrections, in menu order.
struct FlagLine {
  const char* lead;
  // The member pointer lets one table serve both the display of a switch and its change in
  // run_menu_choice.
  bool Options::*flag;
  const char* on_text;
};
// The position in this table is the menu number less one, and run_menu_choice indexes it that way.
// The numbers inside the texts are plain characters, so reordering the rows means editing them
// too.
constexpr std::array<FlagLine, 6> kFlagLines = {{
    {"  1  Image scale factors: ", &Options::LFILE_CORR, "Refined"},
    {"  2  Wavelength spectra : ", &Options::LWAV_CORR, "Refined"},
    {"  3  Efficiency         : ", &Options::LEFF_CORR, "Refined"},
    {"  4  Extinction         : ", &Options::LEXTI_CORR, "Refined"},
    {"  5  Harmonics (wav/2)  : ", &Options::LHARM_CORR, "Corrected"},
    {"  6  Sample absorption  : ", &Options::LABS_CORR, "Refined"},
}};

// A switch's state on the menu; the deconvolution of the harmonics is named beside it.
std::string flag_state(const FlagLine& line, const Options& o) {
  if (!(o.*line.flag)) return "Off";
  if (line.flag == &Options::LHARM_CORR && o.IHARM_OPT == HARM_METHOD_DECONVOLVE) {
    return std::string(line.on_text) + " (deconvolved)";
  }
  return line.on_text;
}

// An unknown model number is shown here and not treated as an error, so the user can still correct
// it from the menu. wavelength_model_text stops the run for the same value.
std::string menu_wavelength_model(const Options& o) {
  if (!o.LWAV_CORR) return "Off";
  if (o.IWAV_OPT == 1) return spline_points(o.NWAV);
  if (o.IWAV_OPT == 2) {
    return spline_points(o.NWAV) + " + non-parametric (gamma" + fmt_i(round_half_away(o.WAV_GAMMA), 6) + ")";
  }
  return "Unknown model " + std::to_string(o.IWAV_OPT);
}

// Order 0 is the constant model and has nothing to fit, so it shows as "Off" even while the
// efficiency switch itself is on.
std::string menu_efficiency_model(const Options& o) {
  if (!o.LEFF_CORR || o.IEFF_OPT < 1) return "Off";
  return efficiency_model_name(o.IEFF_OPT, true);
}

std::string menu_extinction_model(const Options& o) {
  return o.LEXTI_CORR ? model_name(kExtinctionModels, o.IEXTI_OPT) : "Off";
}

std::string menu_absorption_model(const Options& o) {
  return o.LABS_CORR ? capitalised(model_name(kAbsorptionModels, o.IABS_OPT)) : "Off";
}

void write_main_menu() {
  const Options& o = G.opt;
  write_title("Intensity correction factors:");
  // flag_state returns a std::string, which is what makes the + with the plain character pointer
  // in lead a concatenation.
  for (const FlagLine& line : kFlagLines) screen_line(line.lead + flag_state(line, o));
  screen_line("Models used for data processing:");
  screen_line("  7  HKL merging rules  : " + trim_right(GET_CELL_TYPE()));
  screen_line("  8  Wavelength model   : " + menu_wavelength_model(o));
  screen_line("  9  Efficiency model   : " + menu_efficiency_model(o));
  screen_line(" 10  Extinction model   : " + menu_extinction_model(o));
  screen_line(" 11  Absorption model   : " + menu_absorption_model(o));
  screen_line("Miscellaneous:");
  screen_line(" 12  Edit internal parameters");
  screen_line(" 13  Save options to \"velno.opt\"");
  screen_line(" 14  Read options from \"velno.opt\"");
}

void save_options_file() {
  CREATE_OPTIONS_FILE();
  screen_line(std::string("Options saved to \"") + OPTIONS_FILE_NAME + "\"");
}

// A missing file changes nothing: the menu goes on with the options as they are.
void load_options_file() {
  if (!file_exists(OPTIONS_FILE_NAME)) {
    screen_line(std::string("No options file \"") + OPTIONS_FILE_NAME + "\" found: the options are unchanged");
    return;
  }
  READ_OPTIONS_FILE();
  screen_line(std::string("Options read from \"") + OPTIONS_FILE_NAME + "\"");
}

// Carries out one menu choice on the live options. The first six numbers flip a switch through
// kFlagLines, and the others open a dialog or handle the options file. Any other number does
// nothing, and the caller then shows the menu again.
void run_menu_choice(int choice) {
  Options& o = G.opt;
  if (choice >= 1 && choice <= static_cast<int>(kFlagLines.size())) {
    // This must be a reference, since the next line has to flip the switch in the options
    // themselves and the address comparison below depends on it.
    bool& flag = o.*kFlagLines[static_cast<std::size_t>(choice - 1)].flag;
    flag = !flag;
    // The method is asked for when the harmonics correction goes from off to on, not when it is
    // switched off. An empty reply there keeps the earlier method, and the correction stays on.
    if (flag && &flag == &o.LHARM_CORR) ASK_HARM_METHOD();
    return;
  }
  switch (choice) {
    case 7: ASK_CELL_TYPE(); break;
    case 8: ASK_WAV_MODEL(o.LWAV_CORR, o.IWAV_OPT, o.NWAV, o.WAV_GAMMA); break;
    case 9: ASK_EFF_MODEL(); break;
    case 10: ASK_EXTI_MODEL(); break;
    case 11: ASK_ABSORB_MODEL(); break;
    case 12: ASK_PARAM_OPTS(); break;
    case 13: save_options_file(); break;
    case 14: load_options_file(); break;
    default: break;
  }
}

// ---- The internal parameters, shown by the dialog (numbered) and by the log.

struct ParamField {
  // The alternative held tells whether the option is an int or a double, and with that how it is
  // printed and read. The decimals matter for the double fields alone.
  std::variant<int Options::*, double Options::*> member;
  int width = 0;
  int decimals = 0;
  int log_width = 0;  // a different format in the log, when not 0
  int log_decimals = 0;
};

// One numbered line of the dialog. The names are printed as they stand and are also split at their
// commas by report_checked_values, so they must match the fields in number and order, without
// blanks after the commas.
struct ParamLine {
  const char* names;
  std::vector<ParamField> fields;
};

// The table is built on the first call and shared afterwards. A line's position plus one is the
// number the user types, so adding or moving a line also affects the range written in the prompt
// of ASK_PARAM_OPTS.
const std::vector<ParamLine>& param_lines() {
  static const std::vector<ParamLine> lines = {
      {"NSEQ_MIN,SEQ_FRAC", {{&Options::NSEQ_MIN, 3}, {&Options::SEQ_FRAC, 6, 2}}},
      {"X_LO,X_HI,Y_LO,Y_HI",
       {{&Options::X_LO, 7, 1}, {&Options::X_HI, 7, 1}, {&Options::Y_LO, 7, 1}, {&Options::Y_HI, 7, 1}}},
      {"WAV_LO,WAV_HI", {{&Options::WAV_LO, 6, 3}, {&Options::WAV_HI, 6, 2}}},
      {"CELL_MULT", {{&Options::CELL_MULT, 6, 3}}},
      {"ALL_SIG_MULT,ALL_REL_ERR", {{&Options::ALL_SIG_MULT, 5, 2}, {&Options::ALL_REL_ERR, 6, 3}}},
      {"EFF_WIDTH,EFF_THICK", {{&Options::EFF_WIDTH, 7, 1}, {&Options::EFF_THICK, 7, 1, 6, 3}}},
      {"WAV_ERR1,WAV_ERR2,EXTI_ERR", {{&Options::WAV_ERR1, 5, 2}, {&Options::WAV_ERR2, 5, 2}, {&Options::EXTI_ERR, 5, 2}}},
      {"NWAV_NONPAR,EXTI_CORR_MAX", {{&Options::NWAV_NONPAR, 5}, {&Options::EXTI_CORR_MAX, 5, 2}}},
      {"HARM_CUTOFF_MULT,WEAK_SIG_MULT", {{&Options::HARM_CUTOFF_MULT, 8, 3}, {&Options::WEAK_SIG_MULT, 5, 2}}},
      {"IVERBOSE", {{&Options::IVERBOSE, 5}}},
  };
  return lines;
}

// Builds "names=values" for both the dialog and the log. The two differ where a field has its own
// log format: EFF_THICK is given width 7 with 1 decimal in the dialog, but width 6 with 3 decimals
// in the log.
std::string param_values_text(const ParamLine& line, const Options& o, bool for_log) {
  std::string text = std::string(line.names) + "=";
  for (const ParamField& f : line.fields) {
    const bool own_log_format = for_log && f.log_width != 0;
    const int width = own_log_format ? f.log_width : f.width;
    const int decimals = own_log_format ? f.log_decimals : f.decimals;
    if (const auto* m = std::get_if<int Options::*>(&f.member)) {
      text += fmt_i(o.**m, width);
    } else {
      text += fmt_f(o.*std::get<double Options::*>(f.member), width, decimals);
    }
  }
  return text;
}

// Reads the values of one parameter line in free format from one console reply.  Values the
// reply does not give keep their current values; a reply with a value that cannot be read, or
// that the options cannot take (told on the screen), changes nothing.  True when the reply held
// values and they were taken.
bool read_param_values(const ParamLine& line, int number) {
  std::string reply;
  console_read_line(reply);
  if (trim(reply).empty()) return false;
  // The reply is read into a copy, because the reader may already have stored some values when it
  // meets a bad one or when the check finds a fault. Returning early then leaves the live options
  // whole.
  Options edited = G.opt;
  std::vector<FreeTarget> targets;
  for (const ParamField& f : line.fields) {
    // The targets point into the copy, in field order, so the copy must outlive the read. The
    // visit passes an int or a double address as the field requires.
    std::visit([&](auto member) { targets.emplace_back(&(edited.*member)); }, f.member);
  }
  std::istringstream in(reply);
  FreeFormatReader reader(in);
  // Just a bad value is refused here. A reply that runs out of values goes on, so "5" on the first
  // line sets NSEQ_MIN and keeps SEQ_FRAC.
  if (reader.read(targets) == ReadStatus::bad_value) return false;
  // The whole edited set is compared with the options in force, before anything is stored. The
  // message names the parameter line by the number the user typed.
  if (const std::optional<OptionFault> fault = find_option_fault(edited, G.opt)) {
    screen_line(invalid_value_line(fault->value, "entered at internal parameter " + std::to_string(number)));
    return false;
  }
  G.opt = edited;
  return true;
}

// Whether the table of valid values checks the option of a field: a change of it meets a rule.
bool field_is_checked(const ParamField& field) {
  // Adds 1 to the field in a copy, so no other option can differ from the live set and the answer
  // concerns this field alone. The live options are not changed by the probe.
  Options changed = G.opt;
  std::visit([&](auto member) { changed.*member += 1; }, field.member);
  return option_has_rule(changed, G.opt);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Says which of the values just entered on a parameter line were checked (only that the run can
// use them) and which are taken as they are.
void report_checked_values(const ParamLine& line) {
  std::vector<std::string> checked, unchecked;
  std::stringstream names(line.names);
  std::string name;
  for (const ParamField& field : line.fields) {
    // Takes one name per field, which keeps the names in step with the fields. The name is read
    // before the test so that it is consumed whichever list receives it.
    std::getline(names, name, ',');
    (field_is_checked(field) ? checked : unchecked).push_back(name);
  }
  if (!checked.empty()) screen_line("Entered " + joined(checked) + " checked only for values the run can use");
  if (!unchecked.empty()) screen_line("WARNING: Entered " + joined(unchecked) + " not checked for validity");
}

void write_param_dialog() {
  write_title("Internal parameters:");
  const std::vector<ParamLine>& lines = param_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    screen_raw(fmt_i(static_cast<long long>(i + 1), 3) + "  " + param_values_text(lines[i], G.opt, false));
  }
}

// ---- The options log.

// The lines of the absorption model after the two that the CIF repeats: the uR formula.
void log_absorption_formula(const Options& o) {
  // Model 1 uses UR_LIN alone, model 2 UR0 with a fixed 0.93, and model 3 both. With the starting
  // values and a wavelength of 1.5, uR is 0.15, 0.2395 and 0.25 in turn.
  const std::string ur0 = fmt_f(o.UR0, 6, 2);
  const std::string ur_lin = fmt_f(o.UR_LIN, 6, 2);
  if (o.IABS_OPT == 1) log_line("     uR =" + ur_lin + " * wavelength(A)");
  if (o.IABS_OPT == 2) log_line("     uR =" + ur0 + " * ( 1 + 0.93 * wavelength(A) )");
  if (o.IABS_OPT == 3) log_line("     uR =" + ur0 + " +" + ur_lin + " * wavelength(A)");
}

}  // namespace

void EDIT_OPTIONS() {
  while (true) {
    write_main_menu();
    screen_prompt("Input 1 - 14 to change options [RETURN = skip]: ");
    int choice = 0;
    // An empty reply, an unreadable one and 0 all leave the menu. A readable number outside the
    // list does not: it falls through run_menu_choice and the menu is written again.
    if (read_reply(choice) != Reply::value || choice == 0) {
      screen_line("");
      return;
    }
    run_menu_choice(choice);
  }
}

// Works on the caller's variables and not on the global options. Nothing is stored until a valid
// model is given; after that the remaining prompts cannot cancel the dialog, because each reply
// yields a usable value, and the correction is switched on at the end.
void ASK_WAV_MODEL(bool& LWAV_CORR, int& IWAV_OPT, int& NWAV, double& WAV_GAMMA) {
  write_title("Wavelength distribution correction model");
  screen_line(" 1  quadratic spline");
  screen_line(" 2  quadratic spline + non-parametric correction");
  int model = 0;
  if (!read_model_choice("Input 1 - 2 to change model type: ", 1, NUM_WAV_MODELS, model)) return;
  IWAV_OPT = model;
  screen_prompt("   Number of points in spline [3-20]: ");
  // An empty reply keeps the current number and an unreadable one gives 8. The clamp comes last
  // and so covers the kept value as well: a reply of 2 becomes 3, and a large one becomes
  // MAX_NWAV.
  NWAV = std::clamp(read_value_or(NWAV, 8), 3, MAX_NWAV);
  // Model 1 does not ask for gamma and leaves the stored value alone, so it is still there if the
  // user returns to model 2.
  if (model == 2) {
    screen_prompt("   Gamma value for smoothing [~100-1000]: ");
    WAV_GAMMA = std::clamp(read_value_or(WAV_GAMMA, 300.0), MIN_WAV_GAMMA, MAX_WAV_GAMMA);
  }
  LWAV_CORR = true;
}

// Sets the method alone. The correction's own switch belongs to the menu choice that opens this
// dialog, so refusing a method here does not switch it off.
void ASK_HARM_METHOD() {
  write_title("Harmonic (wav/2) correction method");
  screen_line(" 1  fit of the harmonic's ratio to an assumed intensity at d/2");
  screen_line(" 2  deconvolution of two-order spots with the measured 2h intensity");
  int method = 0;
  if (!read_model_choice("Input 1 - 2 to change method: ", HARM_METHOD_FIT, HARM_METHOD_DECONVOLVE, method)) return;
  G.opt.IHARM_OPT = method;
}

void ASK_EFF_MODEL() {
  write_title("Model for fitting Y efficiency variation");
  screen_line(" 0  Constant");
  screen_line(" 1  Linear");
  screen_line(">1  Polynomial of order 2 - 10");
  int order = 0;
  if (!read_model_choice("Input 0 - 10 to change model type: ", 0, MAX_EFF_COEF, order)) return;
  G.opt.IEFF_OPT = order;
  // The order also decides the switch: 0 turns the efficiency correction off and 1 or more turns
  // it on. The other model dialogs can only turn theirs on.
  G.opt.LEFF_CORR = order >= 1;
}

void ASK_EXTI_MODEL() {
  write_title("Select model to use for isotropic extinction:");
  // Starts at 1 to pass over the placeholder, so the number shown is the option value stored.
  for (std::size_t i = 1; i < kExtinctionModels.size(); ++i) {
    screen_line(" " + std::to_string(i) + "  " + kExtinctionModels[i]);
  }
  int model = 0;
  if (!read_model_choice("Input 1 - 6 to change sample type: ", 1, NUM_EXTI_MODELS, model)) return;
  G.opt.IEXTI_OPT = model;
  G.opt.LEXTI_CORR = true;
}

void ASK_ABSORB_MODEL() {
  write_title("Isotropic absorption model (near-spherical sample)");
  screen_line("Select dominant atom type used for absorption calculations:");
  for (std::size_t i = 1; i < kAbsorptionModels.size(); ++i) {
    screen_line(" " + std::to_string(i) + "  " + kAbsorptionModels[i]);
  }
  int model = 0;
  if (!read_model_choice("Input 1 - 3 to change sample type: ", 1, NUM_ABS_MODELS, model)) return;
  Options& o = G.opt;
  o.IABS_OPT = model;
  // Both coefficients are reset whenever a model is chosen, even the one already in use, so values
  // read earlier from a file are replaced. model is within 1 to NUM_ABS_MODELS here, which keeps
  // the index inside the table.
  o.UR0 = kAbsorptionStarts[static_cast<std::size_t>(model)].ur0;
  o.UR_LIN = kAbsorptionStarts[static_cast<std::size_t>(model)].ur_lin;
  o.LABS_CORR = true;
}

void ASK_PARAM_OPTS() {
  const std::vector<ParamLine>& lines = param_lines();
  while (true) {
    write_param_dialog();
    screen_prompt("Input 1 - 10 to change options [RETURN = skip]: ");
    int choice = 0;
    // This is the way out of the loop. After any number other than 0, valid or not, the dialog is
    // written again with the current values.
    if (read_reply(choice) != Reply::value || choice == 0) return;
    screen_prompt("Input parameter values: ");
    if (choice < 1 || choice > static_cast<int>(lines.size())) {
      screen_raw("");
      screen_line(" Invalid option");
      continue;
    }
    const ParamLine& line = lines[static_cast<std::size_t>(choice - 1)];
    // The report follows accepted values only. It has to come after the read, because
    // field_is_checked probes the options now in force.
    if (read_param_values(line, choice)) report_checked_values(line);
  }
}

std::string wavelength_model_text() {
  const Options& o = G.opt;
  if (!o.LWAV_CORR) return "Wavelength spectra model: not refined";
  const std::string lead = "Wavelength spectra model: " + fmt_i(o.NWAV, 3) + " point spline";
  if (o.IWAV_OPT == 1) return lead;
  if (o.IWAV_OPT == 2) return lead + " + non-param, gamma =" + fmt_f(o.WAV_GAMMA, 6, 1);
  // No return follows, so this relies on stop_run not coming back.
  stop_run("BUG(log_options): Invalid IWAV_OPT");
}

std::string efficiency_model_text() {
  const Options& o = G.opt;
  if (!o.LEFF_CORR) return "Efficiency model: not refined";
  // Empty text means that there is no line to write for the constant model, and LOG_OPTIONS tests
  // for it.
  if (o.IEFF_OPT < 1) return "";
  return "Efficiency model: " + efficiency_model_name(o.IEFF_OPT, false);
}

std::string extinction_model_text() {
  const Options& o = G.opt;
  if (!o.LEXTI_CORR) return "Extinction correction: off";
  // Tested before model_name is called, since that would otherwise put its "Unknown model" text,
  // meant for the menu, into the log.
  if (!is_model(kExtinctionModels, o.IEXTI_OPT)) stop_run("BUG(log_options): Invalid IEXTI_OPT");
  return "Extinction correction: " + model_name(kExtinctionModels, o.IEXTI_OPT);
}

// Gives one line when the correction is off and two when it is on. The uR formula is kept apart in
// log_absorption_formula, so callers of this function do not receive it.
std::vector<std::string> absorption_model_lines() {
  const Options& o = G.opt;
  if (!o.LABS_CORR) return {"Absorption correction: off"};
  if (!is_model(kAbsorptionModels, o.IABS_OPT)) stop_run("BUG(log_options): Invalid IABS_OPT");
  return {"Absorption correction: Isotropic model (near-spherical sample)",
          std::string("  Absorption model: ") + model_name(kAbsorptionModels, o.IABS_OPT)};
}

std::string harmonic_correction_text() {
  const Options& o = G.opt;
  if (!o.LHARM_CORR) return "Harmonics (wav/2) correction: off";
  if (o.IHARM_OPT == HARM_METHOD_DECONVOLVE) return "Harmonics (wav/2) correction: on, deconvolved with measured 2h";
  return "Harmonics (wav/2) correction: on";
}

void LOG_OPTIONS() {
  const Options& o = G.opt;
  log_heading("Data processing options");
  log_line("");
  log_line("HKL merging rules: " + trim_right(GET_CELL_TYPE()));
  log_line("");
  log_line(o.LFILE_CORR ? "Image scale factors: refined" : "Image scale factors: fixed to 1");
  log_line(wavelength_model_text());
  const std::string efficiency = efficiency_model_text();
  if (!efficiency.empty()) log_line(efficiency);
  // EXTI_CORR_MAX is a fraction, so 0.25 is logged as 25.0%. The text is added to the extinction
  // line, and is empty when that correction is off.
  const std::string expected = o.LEXTI_CORR ? "  Expected largest correction = " + fmt_f(100.0 * o.EXTI_CORR_MAX, 5, 1) + "%" : "";
  log_line(extinction_model_text() + expected);
  log_line(harmonic_correction_text());
  for (const std::string& line : absorption_model_lines()) log_line(line);
  // Must follow the loop above directly, as it continues the absorption block.
  // absorption_model_lines has by then stopped the run for an unknown model, so one of the three
  // formulas applies.
  if (o.LABS_CORR) log_absorption_formula(o);
  if (o.LPOLAR_CORR) log_line(polarisation_text());
  if (!efficiency_x_text().empty()) log_line(efficiency_x_text());
  log_line("");
  log_line("Internal Parameters:");
  for (const ParamLine& line : param_lines()) log_line("  " + param_values_text(line, o, true));
  if (o.IVERBOSE != 0) {
    log_line("");
    log_line("Running in VERBOSE mode");
    log_line("");
  }
}

}  // namespace velno
