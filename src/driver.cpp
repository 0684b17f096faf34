/*
 * Takes the program from its command line to its exit status. The words are parsed first into the
 * shared store G, and help, version and refusals return before a file of the run is opened. After
 * that the run mode is settled and the stages follow one fixed sequence, each working on what
 * earlier ones left in the store, with the data count and the wavelength fit's degrees of freedom
 * handed along as arguments. Options build up in layers: defaults, parameter files, flags, then
 * the menu. A stage that cannot go on throws RunStop, which unwinds to the entry function and ends
 * in one stop report, while a run that gets through commits its files as its last step.
 */
#include "src/driver.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "src/model/calc_counts.hpp"
#include "src/correct/correct_data.hpp"
#include "src/output/html_report.hpp"
#include "src/correct/isig_adjust.hpp"
#include "src/model/lsq.hpp"
#include "src/output/merge_shells.hpp"
#include "src/input/mtz_input.hpp"
#include "src/input/options.hpp"
#include "src/output/output_absences.hpp"
#include "src/output/output_pipeline.hpp"
#include "src/correct/outliers.hpp"
#include "src/output/output_results.hpp"
#include "src/output/reflection_formats.hpp"
#include "src/refine/prep_data.hpp"
#include "src/input/read_files.hpp"
#include "src/refine/refine_data.hpp"
#include "src/core/parallel.hpp"
#include "src/core/report.hpp"
#include "src/output/stats.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "src/model/wav_non_param.hpp"

namespace velno {

namespace {

// True when the suite's flag file holds the logical value F.
bool suite_asks_to_keep_files() {
  // Without a flag file the answer is false, so deleting is the default.
  std::ifstream flag(SUITE_DELETE_FLAG_FILE);
  if (!flag) return false;
  FreeFormatReader reader(flag);
  bool delete_files = true;
  // Both parts are needed: a file that cannot be read as a logical value counts as no request, and
  // only a value read successfully as false keeps the input file.
  return reader.read_values(delete_files) == ReadStatus::ok && !delete_files;
}

// The log's note of a stopped run: the files of an earlier run that it did not replace.
void report_files_not_replaced(const std::vector<std::string>& names) {
  if (names.empty()) return;
  both_line("");
  both_line("The run stopped: the files of the earlier run stay as they were; not replaced:");
  for (const std::string& name : names) both_line("  " + name);
}

// Deletes the suite input file, as the end of a suite-mode run does unless the suite's flag file
// holds F, and says so: the next start without it finds no input.
void delete_suite_input_file() {
  // The wish to keep the file is looked up first; a file that is already gone ends the function
  // without a message, so the log does not report a deletion that did not happen.
  if (suite_asks_to_keep_files() || !file_exists(SUITE_INPUT_FILE)) return;
  delete_file(SUITE_INPUT_FILE);
  both_line("");
  both_line(std::string("Deleted the suite input file ") + SUITE_INPUT_FILE +
            ", as every suite-mode run does at its end;");
  both_line(std::string("  a file ") + SUITE_DELETE_FLAG_FILE + " holding F keeps it for another run");
}

// Shows the stop message (if any: some stops have told their story already) on the screen, after
// the log's explanation when that says more, and ends the log with it too; closes the log and
// returns the exit status of a stop.  When the stopped run wrote more than its log, the list of
// those files comes first.
int report_stop(const std::string& message) {
  // The earlier run's files are dealt with first, because abandon_run_files returns the names that
  // this note prints. It all goes through both_line, so it has to come before the log is closed
  // below.
  report_files_not_replaced(abandon_run_files());
  if (files_written().size() > 1) list_files_written();
  // Standard output is buffered apart from standard error; the flush puts the progress text on the
  // screen ahead of the stop message.
  std::cout.flush();
  if (!message.empty()) {
    const std::string explanation = last_log_error();
    // GET_RUN_MODE shows why there are two texts: it logs a long line naming the folder searched
    // and then stops with a short message. When both are the same text, it appears once on the
    // screen and is not added to the log again.
    if (!explanation.empty() && explanation != message) std::cerr << ' ' << explanation << '\n';
    std::cerr << ' ' << message << std::endl;
    if (explanation != message) log_line(message);
  }
  close_log_file();
  return 1;
}

// ---- Command line.

// The value of a flag that takes one: "--flag VALUE" or "--flag=VALUE".
bool take_flag_value(const std::vector<std::string>& args, std::size_t& i, std::string_view flag,
                     std::string& value) {
  // The caller must have matched the word with is_flag, since the "=" form is cut without a check.
  // For "--dmin=0.8" the flag has 6 characters, so the value starts at position 7 and is "0.8";
  // "--dmin=" yields an empty value and still returns true, which leaves the refusal to the
  // caller's own test.
  const std::string& word = args[i];
  if (word == flag) {
    if (i + 1 >= args.size()) return false;
    // Moving i on to the value keeps the loop of parse_command_line from reading it again as a
    // flag or a file name. The next word is taken whatever it looks like, so a value may begin
    // with a minus sign.
    value = args[++i];
    return true;
  }
  value = word.substr(flag.size() + 1);
  return true;
}

bool is_flag(const std::string& word, std::string_view flag) {
  // The test for "=" right after the name keeps flags with a common beginning apart:
  // "--free-set-from=a.mtz" starts with "--free-set", but its character 10 is "-", so it does not
  // match the shorter flag. The size test comes first so that this character exists.
  return word == flag || (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=');
}

// Comma-separated positive cutoffs in esds; false on anything else.
bool parse_cutoffs(const std::string& text, std::vector<double>& cutoffs) {
  // Starting from an empty list means that a repeated flag replaces the earlier cutoffs instead of
  // adding to them.
  cutoffs.clear();
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    double cutoff = 0.0;
    // Written as a negated comparison so that NaN, which fails every ordering test, is refused
    // along with zero and negative numbers; infinity needs the separate test.
    if (!parse_real_token(item, cutoff) || !(cutoff > 0.0) || !std::isfinite(cutoff)) return false;
    cutoffs.push_back(cutoff);
  }
  // getline yields no empty item after a final comma, so "10,5," would pass as 10 and 5 without
  // the look at the last character. A nonempty cutoff list implies a nonempty text, which makes
  // back() valid here.
  return !cutoffs.empty() && text.back() != ',';
}

CommandLine refuse(const std::string& complaint) { return {CommandAction::refuse, complaint}; }

// "NXxNY" in pixels, both positive.
bool parse_image_size(const std::string& text, int& numx, int& numy) {
  // The split is at the first lower-case x: "4000x2000" has it at position 4 and gives 4000 and
  // 2000. The sizes are written as they are parsed, so on a false return they may already be
  // changed; the caller then refuses the command line.
  const std::size_t x = text.find('x');
  return x != std::string::npos && parse_int_token(text.substr(0, x), numx) &&
         parse_int_token(text.substr(x + 1), numy) && numx > 0 && numy > 0;
}

// "ROLE=NAME" with a role of the MTZ reader's table.
bool parse_mtz_column(const std::string& text, std::pair<std::string, std::string>& column) {
  // Splitting at the first "=" lets the column name contain further ones. In
  // "--mtz-column=intensity=I" take_flag_value has already removed the flag and its own sign, so
  // this sees "intensity=I" and makes the pair intensity and I. An empty column name is refused.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq + 1 >= text.size()) return false;
  column = {text.substr(0, eq), text.substr(eq + 1)};
  const std::vector<std::string>& roles = mtz_column_roles();
  return std::find(roles.begin(), roles.end(), column.first) != roles.end();
}

// The flags of MTZ mode; nothing when the word is none of them, a refusal when its value is bad.
std::optional<CommandLine> take_mtz_flag(const std::vector<std::string>& args, std::size_t& i) {
  // There are three outcomes for parse_command_line: nullopt lets it try the next group of flags,
  // a refusal is passed on to the user, and a default CommandLine means that the word, and any
  // value after it, has been used up.
  MtzInputFlags& mtz = G.FLAGS.mtz;
  const std::string& word = args[i];
  std::string value;
  if (word == "--mtz") {
    // Takes every following word up to the next one that begins with "-" or the end of the line,
    // so plain names placed directly after the MTZ files are read as MTZ files too. The word
    // reference still points to the flag itself while i moves on.
    while (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      if (!file_exists(args[i + 1])) return refuse("ERROR: Unable to find MTZ file \"" + args[i + 1] + "\"");
      mtz.files.push_back(args[++i]);
    }
    if (mtz.files.empty()) return refuse("ERROR: --mtz needs the names of one or more unmerged MTZ files");
  } else if (is_flag(word, "--mtz-column")) {
    std::pair<std::string, std::string> column;
    if (!take_flag_value(args, i, "--mtz-column", value) || !parse_mtz_column(value, column)) {
      // The roles in the message come from the same table that parse_mtz_column checks against, so
      // a role added there shows up here without an edit.
      std::string roles;
      for (const std::string& role : mtz_column_roles()) roles += " " + role;
      return refuse("ERROR: --mtz-column needs ROLE=NAME with a role of" + roles + " (got \"" + value + "\")");
    }
    // Columns accumulate, one pair for each use of the flag, unlike the flags that hold a single
    // value.
    mtz.columns.push_back(column);
  } else if (is_flag(word, "--esd-offset")) {
    if (!take_flag_value(args, i, "--esd-offset", value) || !parse_real_token(value, mtz.esd_offset) ||
        !(mtz.esd_offset >= 0.0) || !std::isfinite(mtz.esd_offset)) {
      return refuse("ERROR: --esd-offset needs a number of counts of at least 0 (got \"" + value + "\")");
    }
  } else if (is_flag(word, "--two-theta")) {
    if (!take_flag_value(args, i, "--two-theta", value) || (value != "cell" && value != "file")) {
      return refuse("ERROR: --two-theta needs cell or file (got \"" + value + "\")");
    }
    // The test above has left only two possible values, so anything that is not "cell" is "file";
    // a third choice would have to be added in both places.
    mtz.two_theta_from_cell = value == "cell";
  } else if (is_flag(word, "--image-size")) {
    if (!take_flag_value(args, i, "--image-size", value) || !parse_image_size(value, mtz.numx, mtz.numy)) {
      return refuse("ERROR: --image-size needs the pixels as NXxNY, such as --image-size 4000x2000 (got \"" + value +
                    "\")");
    }
  } else if (is_flag(word, "--mtz-data-mode")) {
    if (!take_flag_value(args, i, "--mtz-data-mode", value) || (value != "twinned" && value != "modulated")) {
      return refuse("ERROR: --mtz-data-mode needs twinned or modulated (got \"" + value + "\")");
    }
    mtz.data_mode = value == "twinned" ? DATA_MODE_TWINNED : DATA_MODE_MODULATED;
  } else {
    return std::nullopt;
  }
  return CommandLine{};
}

// "DD/MM/YYYY", the form of the measurement date everywhere in the outputs.
bool is_day_month_year(const std::string& text) {
  // Tests the form alone. The length is checked first because the fixed positions below are
  // indexed directly: slashes at 2 and 5, digits at the eight others, as in 23/06/2021.
  if (text.size() != 10 || text[2] != '/' || text[5] != '/') return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "S" or "S1,S2": one exposure time, or the shortest and longest, in seconds above 0.
bool parse_exposure_times(const std::string& text, double& shortest, double& longest) {
  std::vector<double> times;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    double t = 0.0;
    if (!parse_real_token(item, t) || !(t > 0.0) || !std::isfinite(t)) return false;
    times.push_back(t);
  }
  // The order of the tests matters: an empty text gives no times and is refused before back() is
  // called on it. The comma test catches a trailing comma, which getline passes over.
  if (times.empty() || times.size() > 2 || text.back() == ',') return false;
  // The two times may be given in either order: "90,60" gives 60 as the shortest and 90 as the
  // longest, and a single "0.1" sets both to 0.1.
  shortest = *std::min_element(times.begin(), times.end());
  longest = *std::max_element(times.begin(), times.end());
  return true;
}

// The flags of MTZ mode that describe the experiment, which an MTZ file does not carry; nothing
// when the word is none of them, a refusal when its value is bad.
std::optional<CommandLine> take_experiment_flag(const std::vector<std::string>& args, std::size_t& i) {
  // Follows the same protocol as take_mtz_flag, so that parse_command_line can treat both groups
  // alike.
  MtzInputFlags& mtz = G.FLAGS.mtz;
  const std::string& word = args[i];
  std::string value;
  if (is_flag(word, "--instrument")) {
    // A value of blanks alone counts as missing, and what is stored is the trimmed text, so the
    // outputs get no stray spaces around the name.
    if (!take_flag_value(args, i, "--instrument", value) || trim(value).empty()) {
      return refuse("ERROR: --instrument needs the instrument's name, such as --instrument \"beamline 14\"");
    }
    mtz.instrument = trim(value);
  } else if (is_flag(word, "--source")) {
    if (!take_flag_value(args, i, "--source", value) || trim(value).empty()) {
      return refuse("ERROR: --source needs the radiation source, such as --source synchrotron");
    }
    mtz.source = trim(value);
  } else if (is_flag(word, "--date")) {
    if (!take_flag_value(args, i, "--date", value) || !is_day_month_year(value)) {
      return refuse("ERROR: --date needs the measurement date as DD/MM/YYYY, such as --date 23/06/2021 (got \"" +
                    value + "\")");
    }
    mtz.date = value;
  } else if (is_flag(word, "--exposure-time")) {
    if (!take_flag_value(args, i, "--exposure-time", value) ||
        !parse_exposure_times(value, mtz.exposure_shortest, mtz.exposure_longest)) {
      return refuse("ERROR: --exposure-time needs seconds above 0, one time or the shortest and longest,"
                    " such as --exposure-time 0.1 or 60,90 (got \"" + value + "\")");
    }
  } else {
    return std::nullopt;
  }
  return CommandLine{};
}

// A twin column and a data mode go together.
std::optional<CommandLine> check_mtz_flags() {
  const MtzInputFlags& mtz = G.FLAGS.mtz;
  // Compares two yes-or-no answers: a twin column was named, and a mode other than the normal one
  // was chosen. Equal answers pass, both or neither; one without the other is refused. This can be
  // judged only after the whole command line is read, because the two flags may come in any order.
  const bool twin_column = std::any_of(mtz.columns.begin(), mtz.columns.end(),
                                       [](const auto& c) { return c.first == MTZ_ROLE_TWIN; });
  if (twin_column != (mtz.data_mode != DATA_MODE_NORMAL)) {
    return refuse("ERROR: --mtz-column twin=NAME and --mtz-data-mode twinned|modulated go together");
  }
  return std::nullopt;
}

// A thread count of --threads: a whole number from 0 (one per core) to kMaxThreads.
bool parse_thread_count(const std::string& text, int& threads) {
  return parse_int_token(text, threads) && threads >= 0 && threads <= kMaxThreads;
}

// The threads of the run: those of --threads, else those of OMP_NUM_THREADS, else one per core.
void use_the_threads_asked_for() {
  // getenv gives a null pointer when the variable is not set, and it is passed on as it is: the
  // choice between flag, environment and core count is made in chosen_thread_count.
  set_parallel_threads(chosen_thread_count(G.FLAGS.threads, std::getenv("OMP_NUM_THREADS")));
}

// A free-set fraction above 0 and at most one half.
bool parse_free_set_fraction(const std::string& text, double& fraction) {
  // The upper bound is included: 0.5 is accepted. NaN fails both comparisons and infinity fails
  // the second, so no separate test for finite numbers is needed.
  return parse_real_token(text, fraction) && fraction > 0.0 && fraction <= 0.5;
}

// "LO,HI": a wavelength band in Angstrom, 0 < LO < HI.
bool parse_wavelength_band(const std::string& text, std::vector<double>& band) {
  band.clear();
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    double v = 0.0;
    if (!parse_real_token(item, v) || !std::isfinite(v)) return false;
    band.push_back(v);
  }
  // The size test comes first, so back() is reached only with a nonempty text. The limits are not
  // put in order, unlike the exposure times: "1.03,1.18" is a band, while "1.18,1.03" is refused.
  return band.size() == 2 && text.back() != ',' && band[0] > 0.0 && band[0] < band[1];
}

// A resolution limit: a finite d-spacing above 0.
bool parse_resolution_limit(const std::string& text, double& dmin) {
  return parse_real_token(text, dmin) && dmin > 0.0 && std::isfinite(dmin);
}

// An output folder: a name that is a folder or nothing yet (it is made when the run finds its input).
bool output_folder_usable(const std::string& name) {
  // The forms with an error code are used because the command line is parsed before the try block
  // of run_velno, where an exception from the file system would not become a stop report. A name
  // that does not exist yet is accepted.
  std::error_code ec;
  return !name.empty() && (!std::filesystem::exists(name, ec) || std::filesystem::is_directory(name, ec));
}

// Interactive stages ask nothing in a batch run: the console reads from an empty stream, where
// every question takes its default.
void make_console_silent() {
  // Static because set_console_input is given its address and the questions come long after this
  // function has returned; a local stream would be gone by then.
  static std::istringstream no_input;
  set_console_input(&no_input);
}

// A saved options file is read only on request: says that it is there and how to read it.
void mention_saved_options_file() {
  // No hint when an options file was already named on the command line, or when there is no saved
  // one.
  if (!G.FLAGS.options_file.empty() || !file_exists(OPTIONS_FILE_NAME)) return;
  // The menu item is offered only when the menu will be shown; with --no-menu or --batch the flag
  // is the only way left.
  const std::string how = G.FLAGS.skip_menu ? "start with --options velno.opt" : "menu item 14 or --options velno.opt";
  screen_line(std::string("Found \"") + OPTIONS_FILE_NAME + "\" with saved options; to use them, " + how);
}

// The options the flags set before the menu: the X-ray settings, an options file, then the
// harmonic method, the resolution limit, the wavelength band, the polarisation and the
// efficiency along X.
void apply_option_flags() {
  // The order decides who wins: what an options file sets replaces the X-ray settings, and the
  // single flags below replace both. With --dmin 0.8 and an options file that sets DMIN to 1.0,
  // the run starts the menu with 0.8.
  if (G.FLAGS.xray) SET_XRAY_OPTIONS();
  if (!G.FLAGS.options_file.empty()) {
    read_options_file(G.FLAGS.options_file);
    screen_line("Options read from \"" + G.FLAGS.options_file + "\"");
  }
  // Here and below a value that no flag could have set stands for "not given", 0 or an empty list,
  // and leaves the option as it is. This works because the parsers refuse such values, for
  // instance a resolution limit of 0.
  if (G.FLAGS.harmonic_method != 0) G.opt.IHARM_OPT = G.FLAGS.harmonic_method;
  if (G.FLAGS.dmin > 0.0) G.opt.DMIN = G.FLAGS.dmin;
  if (!G.FLAGS.band.empty()) {
    G.opt.WAV_LO = G.FLAGS.band[0];
    G.opt.WAV_HI = G.FLAGS.band[1];
  }
  if (!G.FLAGS.polarisation.empty()) apply_polarisation(G.FLAGS.polarisation, G.opt);
  // Tested with >= 0 because order 0 is a valid request; only a negative number means that the
  // flag was absent.
  if (G.FLAGS.efficiency_x_order >= 0) G.opt.IEFF_X_OPT = G.FLAGS.efficiency_x_order;
}

}  // namespace

// A single pass from left to right that stores flags in G.FLAGS and plain names in G.COMMAND_ARGS.
// The first word that settles the outcome ends it: a help flag returns at once, whatever follows
// it, while a bad flag before it is refused first. Checks that involve two flags wait until after
// the loop.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  RunFlags& flags = G.FLAGS;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string value;
    if (word == "-h" || word == "--help") return {CommandAction::help, ""};
    if (word == "--version") return {CommandAction::version, ""};
    // The optional tells whether the word belonged to the group, and its content whether the value
    // was acceptable. Both helpers take i by reference and move it past the values they use.
    if (const std::optional<CommandLine> mtz = take_mtz_flag(args, i)) {
      if (mtz->action == CommandAction::refuse) return *mtz;
    } else if (const std::optional<CommandLine> experiment = take_experiment_flag(args, i)) {
      if (experiment->action == CommandAction::refuse) return *experiment;
    } else if (word == "--no-menu") {
      flags.skip_menu = true;
    } else if (word == "--merge-all-overlaps") {
      flags.merge_all_overlaps = true;
    } else if (word == "--xray") {
      flags.xray = true;
    } else if (is_flag(word, "--polarisation")) {
      if (!take_flag_value(args, i, "--polarisation", value) || !parse_polarisation(value, flags.polarisation)) {
        return refuse("ERROR: --polarisation needs a fraction from 0 to 1 and optionally the beam centre in pixels,"
                      " such as --polarisation 0.95,1024,1024 (got \"" + value + "\")");
      }
    } else if (is_flag(word, "--efficiency-x")) {
      const bool given = take_flag_value(args, i, "--efficiency-x", value);
      if (!given || !parse_efficiency_order(value, flags.efficiency_x_order)) {
        return refuse("ERROR: --efficiency-x needs a polynomial order from 0 to 10 (got \"" + value + "\")");
      }
    } else if (word == "--batch") {
      flags.batch = true;
      // A batch run implies --no-menu, so EDIT_OPTIONS is not called at all; the other questions
      // are answered by the empty console that run_velno installs.
      flags.skip_menu = true;
    } else if (is_flag(word, "--options")) {
      if (!take_flag_value(args, i, "--options", value) || value.empty()) {
        return refuse("ERROR: --options needs the name of an options file");
      }
      // Looking for the file now refuses a mistyped name before the run opens its log or starts a
      // stage.
      if (!file_exists(value)) return refuse("ERROR: Unable to find options file \"" + value + "\"");
      flags.options_file = value;
    } else if (is_flag(word, "--outliers")) {
      if (!take_flag_value(args, i, "--outliers", value) || !parse_cutoffs(value, flags.outlier_cutoffs)) {
        return refuse("ERROR: --outliers needs cutoffs in esds above 0, such as --outliers 10,5 (got \"" + value +
                      "\")");
      }
      flags.cutoffs_given = true;
    } else if (is_flag(word, "--harmonic-method")) {
      const bool given = take_flag_value(args, i, "--harmonic-method", value);
      // The lookup also runs when the value is missing, then on an empty text; the test of the
      // given flag below refuses that case whatever the lookup returns.
      const std::optional<int> method = harmonic_method_named(value);
      if (!given || !method) {
        return refuse("ERROR: --harmonic-method needs fit or deconvolve (got \"" + value + "\")");
      }
      flags.harmonic_method = *method;
    } else if (is_flag(word, "--free-set")) {
      if (!take_flag_value(args, i, "--free-set", value) || !parse_free_set_fraction(value, flags.free_set_fraction)) {
        return refuse("ERROR: --free-set needs a fraction above 0 and at most 0.5, such as --free-set 0.05 (got \"" +
                      value + "\")");
      }
    } else if (is_flag(word, "--free-set-from")) {
      if (!take_flag_value(args, i, "--free-set-from", value) || value.empty()) {
        return refuse("ERROR: --free-set-from needs the name of an MTZ file with a FreeR_flag column");
      }
      if (!file_exists(value)) return refuse("ERROR: Unable to find free-set reference file \"" + value + "\"");
      // An empty text means that the reference file can be used; otherwise the text completes the
      // sentence of the refusal.
      const std::string problem = free_set_reference_problem(value);
      if (!problem.empty()) return refuse("ERROR: Free-set reference file \"" + value + "\" " + problem);
      flags.free_set_reference = value;
    } else if (is_flag(word, "--space-group")) {
      // Trimmed only for the test of a blank name; the value is stored as it was typed.
      if (!take_flag_value(args, i, "--space-group", value) || trim_right(value).empty()) {
        return refuse("ERROR: --space-group needs a space group name, such as --space-group \"P 21 21 21\"");
      }
      flags.space_group = value;
    } else if (is_flag(word, "--dmin")) {
      if (!take_flag_value(args, i, "--dmin", value) || !parse_resolution_limit(value, flags.dmin)) {
        return refuse("ERROR: --dmin needs a d-spacing in Angstrom above 0, such as --dmin 0.8 (got \"" + value +
                      "\")");
      }
    } else if (is_flag(word, "--band")) {
      if (!take_flag_value(args, i, "--band", value) || !parse_wavelength_band(value, flags.band)) {
        return refuse("ERROR: --band needs the wavelength band LO,HI in Angstrom, such as --band 1.03,1.18 (got \"" +
                      value + "\")");
      }
    } else if (is_flag(word, "--output-dir")) {
      if (!take_flag_value(args, i, "--output-dir", value) || !output_folder_usable(value)) {
        return refuse("ERROR: --output-dir needs a folder name that is not a file (got \"" + value + "\")");
      }
      flags.output_folder = value;
    } else if (is_flag(word, "--threads")) {
      if (!take_flag_value(args, i, "--threads", value) || !parse_thread_count(value, flags.threads)) {
        return refuse("ERROR: --threads needs a whole number of threads from 0 (one per core) to " +
                      std::to_string(kMaxThreads) + ", such as --threads 4 (got \"" + value + "\")");
      }
    } else if (word.size() > 1 && word.front() == '-') {
      // Must stay behind all known flags, as it catches whatever else begins with "-". Flags
      // without a value are compared as whole words, so "--batch=1" ends up here. A lone "-" is
      // exempt through the size test and counts as a name.
      return refuse("ERROR: Unknown flag " + word);
    } else {
      G.COMMAND_ARGS.push_back(word);
    }
  }
  // Checked after the loop so that the order of the two flags does not matter.
  if (flags.free_set_fraction > 0.0 && !flags.free_set_reference.empty()) {
    return refuse("ERROR: --free-set and --free-set-from exclude each other");
  }
  if (const std::optional<CommandLine> mtz = check_mtz_flags()) return *mtz;
  return {};
}

// Neighbouring string literals join into one text, which goes to standard output for --help and to
// standard error after a refusal. It is kept by hand: a flag added to the parser has to be added
// here as well.
std::string usage_text() {
  return "Usage: velno [FLAGS]              suite mode: \"___orvex_velno.in\" in the working directory\n"
         "       velno [FLAGS] FIRST LAST   interactive mode: the first and last data files, e.g.\n"
         "                                  velno Si_7 Si_24 (an extension .int, .ldm, .tif or .geasc\n"
         "                                  is dropped)\n"
         "       velno [FLAGS] --mtz FILE [FILE ...]\n"
         "                                  MTZ mode: unmerged Laue MTZ files with a wavelength per row,\n"
         "                                  one file with a BATCH per image or one file per image\n"
         "\n"
         "Flags (before, between or after the names):\n"
         "  -h, --help             this text\n"
         "      --version          name, version and build date\n"
         "      --options FILE     read the options file FILE before the menu\n"
         "      --no-menu          take the options as they stand, without the menu\n"
         "      --outliers C[,C]   run the outlier cycles at these cutoffs (esds), no prompt, and\n"
         "                         exclude what they find\n"
         "      --batch            read nothing from the console: no menu, outlier cycles only\n"
         "                         from --outliers; a batch run writes the same files as the run\n"
         "                         answered on standard input\n"
         "      --harmonic-method fit|deconvolve\n"
         "                         the method of the harmonic (wav/2) correction for this run\n"
         "      --merge-all-overlaps\n"
         "                         twinned data: merge every overlapped spot with its reflection,\n"
         "                         not only those that agree with its other spots\n"
         "      --free-set FRACTION\n"
         "                         a FreeR_flag column in BASE_mrg.mtz, flag 0 on this fraction\n"
         "                         (0.05 is usual) of the reflections, the same on every rerun\n"
         "      --free-set-from FILE.mtz\n"
         "                         the FreeR_flag column of FILE.mtz, so that a project keeps its\n"
         "                         free set\n"
         "      --mtz-column ROLE=NAME\n"
         "                         MTZ mode: the column of a role (intensity, sigma, wavelength,\n"
         "                         batch, isym, x, y, mult, minharm, maxharm, tth, twin) by name\n"
         "      --esd-offset N     MTZ mode: counts added to every esd (default 0; 1 as for .int)\n"
         "      --two-theta cell|file\n"
         "                         MTZ mode: two-theta from the cell and the wavelength, or from the\n"
         "                         TTH column (the default where the file has one)\n"
         "      --image-size NXxNY MTZ mode: the image size in pixels (default: the batch headers'\n"
         "                         detector limits, else the largest positions)\n"
         "      --mtz-data-mode twinned|modulated\n"
         "                         MTZ mode: the data mode of the twin column (--mtz-column twin=NAME)\n"
         "      --instrument NAME, --source TEXT,\n"
         "      --date DD/MM/YYYY, --exposure-time S[,S]\n"
         "                         MTZ mode: the instrument, radiation source, measurement date and\n"
         "                         exposure times in seconds for the outputs (without them: unknown)\n"
         "      --space-group NAME the crystal's space group for the MTZ and mmCIF files, such as\n"
         "                         \"P 21 21 21\"; it must fit the merging rule and the centring\n"
         "                         (without it: the merging rule's point group)\n"
         "      --dmin D           resolution limit: spots of d-spacing below D (Angstrom) are left\n"
         "                         out of the refinement and the output\n"
         "      --band LO,HI       the wavelength band WAV_LO, WAV_HI in Angstrom for this run\n"
         "      --output-dir DIR   write every file (the log included) to the folder DIR, made when\n"
         "                         missing; the input files are read where they are\n"
         "      --xray             synchrotron X-ray data: no wavelength/angle error term, no fixed\n"
         "                         image-plate efficiency, the polarisation factor on\n"
         "      --efficiency-x N   refine the detector efficiency along X too, a polynomial of order N\n"
         "                         (flat detectors)\n"
         "      --polarisation P[,X0,Y0]\n"
         "                         the polarisation factor with the fraction P of the beam polarised\n"
         "                         along detector X, about the beam centre X0,Y0 in pixels (without\n"
         "                         it: the image centre)\n"
         "      --threads N        the number of threads (0: one per core; without the flag\n"
         "                         OMP_NUM_THREADS, else one per core); the files are the same\n"
         "                         on any number\n"
         "\n"
         "Files read (working directory): ___orvex_velno.in and the .int files (suite mode);\n"
         "  the .geasc files, the first .ldm cell file and .tif image (interactive mode);\n"
         "  the MTZ files named (MTZ mode; BASE is the first file's name, ending in _);\n"
         "  velno_wav.dat (without it: the spectrum from the data), velno.opt (menu item 14),\n"
         "  velno_rej.dat, velno_debug.dat\n"
         "Files written: velno.lis (log), BASE_mrg.hkl, BASE_wav.hkl, velno_wav.new, velno.cif,\n"
         "  velno_jana.out, BASE_mrg.mtz, BASE_wav.mtz, BASE_sf.cif, velno_summary.json,\n"
         "  velno_report.html; BASE_sat_mrg.hkl, BASE_sat_wav.hkl (modulated data);\n"
         "  velno_bad.lis and velno_sus.lis (outliers);\n"
         "  velno.opt (menu item 13); velno_mrg.lis, velno_eff.lis, velno_all.int, velno_har.lis\n"
         "  (verbose); every run ends with the list of the files it wrote\n";
}

// Shared by --version and the banner, so that the screen, the log and the version flag give the
// same wording.
std::string version_and_build_date() {
  return std::string("version ") + VELNO_VERSION + " (build: " + build_date() + ")";
}

std::string version_text() { return "velno " + version_and_build_date() + "\n"; }

void list_files_written() {
  both_line("");
  both_line("Files written by this run:");
  // Used at the normal end and by report_stop. Both call it before the log is closed or committed,
  // since the list itself goes to the log.
  for (const std::string& name : files_written()) both_line("  " + name);
}

void WRITE_BANNERS() {
  const std::string title = "VELNO  Laue normalization software for neutrons, " + version_and_build_date();
  screen_line(title);
  screen_line("");
  // The log has to be set up before the first log_line below; the title above goes to the screen
  // only and is repeated for the log.
  hold_log_file(LOG_FILE_NAME);
  const std::string rule(74, '=');
  log_line(rule);
  log_line("  " + title);
  log_line(std::string(15, ' ') + "Method and software by " + VELNO_CREDIT_AUTHOR + " (" +
           VELNO_CREDIT_INSTITUTION + ")");
  log_line(std::string(11, ' ') + "Please cite: " + VELNO_CITATION);
  log_line(rule);
}

int GET_RUN_MODE() {
  log_line("");
  log_line("Determining Velno run mode:");
  // The order of the tests is the order of precedence: --mtz files, then the suite input file,
  // then names on the command line. So "velno Si_7 Si_24" in a folder that holds the suite input
  // file runs in suite mode.
  if (!G.FLAGS.mtz.files.empty()) {
    log_ff(" MTZ mode (--mtz files given)");
    return RUN_MODE_MTZ;
  }
  if (file_exists(SUITE_INPUT_FILE)) {
    log_ff(" Orvex mode (Orvex input file found)");
    commit_log_file();
    return RUN_MODE_SUITE;
  }
  if (!G.COMMAND_ARGS.empty()) {
    log_ff(" Interactive mode (command line arguments found)");
    return RUN_MODE_INTERACTIVE;
  }
  std::error_code ec;
  // With an error code a working directory that cannot be determined does not throw; the message
  // then speaks of "the working directory" instead of naming it.
  const std::string here = std::filesystem::current_path(ec).string();
  log_line(std::string("ERROR: Found no suite input file ") + SUITE_INPUT_FILE + " in " +
           (ec ? "the working directory" : here) +
           ", and no first and last data file names were given (velno FIRST LAST)");
  // The function has no return after this: stop_run leaves it by ending the run.
  stop_run("ERROR: No parameter files or command line arguments");
}

void RUN_STAGES(int run_mode) {
  // Both values start at zero and pass through the stages: NDATA first goes to PREP_REFINE_DATA
  // and then to the refinement and correction stages, dof_wav first to FIT_WAV_NONPARAM and then
  // to the later refinements. Moving a stage ahead of these calls would hand it the zeros.
  int NDATA = 0;
  double dof_wav = 0.0;
  G.RUN_MODE = run_mode;
  // Defaults come first so that everything after them, the parameter files, the flags and the
  // menu, can replace them.
  SET_DEFAULT_OPTIONS();
  READ_PARAM_FILES(run_mode);
  READ_WAV_FILE();
  CLEAR_WAV_NONPARAM();
  mention_saved_options_file();
  // Applied after the parameter files, so the flags win over those, and before the menu, so that
  // the user edits the values they set.
  apply_option_flags();
  if (!G.FLAGS.skip_menu) EDIT_OPTIONS();
  // Logged once the files, the flags and the menu have all had their turn, so the log shows the
  // options chosen and not an earlier state.
  LOG_OPTIONS();
  CHECK_SPACE_GROUP_CHOICE();
  CHECK_OPTION_LIMITS();
  KEEP_RUN_OPTIONS();
  warn_calibration_range();
  PREP_REFINE_DATA(NDATA, run_mode);
  PRELIM_REFINE(NDATA);
  FULL_REFINE(NDATA);
  FIT_WAV_NONPARAM(dof_wav);
  FINAL_REFINE(NDATA, dof_wav);
  REFINE_WITH_OTHER_ORDERS(NDATA, run_mode, dof_wav);
  PREP_CORRECT_DATA(NDATA, run_mode);
  CORRECT_DATA(NDATA);
  // This and the next two tables come before PROCESS_OUTLIERS, so they describe the data with its
  // outliers still in.
  OUTPUT_HKL_REDUNDANCY();
  OUTPUT_INTENSITY_STATS();
  OUTPUT_DSPACE_STATS();
  MLE_VARS_ANALYSIS(NDATA);
  // Leaves the store merged without the spots it excludes; the shell tables, the absence search
  // and the final results must follow it to describe the same set of data.
  PROCESS_OUTLIERS();
  output_merge_shells();
  OUTPUT_SYSTEM_ABSENCES();
  OUTPUT_FINAL_RESULTS();
  show_writing_progress(HTML_REPORT_FILE);
  write_html_report();
}

void FINISH_FILES(int run_mode) {
  // Only a suite run owns this input file, and the deletion happens only here, after all stages: a
  // run that stops goes through report_stop and leaves the file for another try.
  if (run_mode == RUN_MODE_SUITE) delete_suite_input_file();
  list_files_written();
  screen_line("");
  screen_line("See \"velno.lis\" for more details");
  log_line("");
  log_line("====== VELNO finished ======");
  // Comes last because the list of files and the closing lines above are still being written to
  // the log, which is one of the files of the run.
  commit_run_files();
}

int run_velno(int argc, char** argv) {
  // Must come before the parsing, which writes its results straight into the store; a reset
  // afterwards would lose the flags.
  reset_store();
  // Skips the program's name when there is one: with argc 3 the words are argv[1] and argv[2], and
  // with argc 0 the range is empty instead of starting past its end.
  const CommandLine command = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (command.action) {
    case CommandAction::help: std::cout << usage_text(); return 0;
    case CommandAction::version: std::cout << version_text(); return 0;
    case CommandAction::refuse: std::cerr << ' ' << command.complaint << "\n\n" << usage_text(); return 1;
    case CommandAction::run: break;
  }
  use_the_threads_asked_for();
  if (G.FLAGS.batch) make_console_silent();
  // The folder is set before the run's files are begun and before WRITE_BANNERS names the log, so
  // that the log goes there too.
  set_output_folder(G.FLAGS.output_folder);
  begin_run_files();
  try {
    WRITE_BANNERS();
    const int run_mode = GET_RUN_MODE();
    RUN_STAGES(run_mode);
    FINISH_FILES(run_mode);
  } catch (const RunStop& stop) {
    // Stages can stop from any depth by throwing; what() carries the message for the screen and
    // may be empty, in which case report_stop prints none.
    return report_stop(stop.what());
  } catch (const std::bad_alloc&) {
    // Running out of memory gets the same orderly end as a stop, with the note on files not
    // replaced, the closed log and exit status 1.
    return report_stop("ERROR: Not enough memory");
  }
  return 0;
}

}  // namespace velno
