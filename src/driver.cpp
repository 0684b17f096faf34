#include "src/driver.hpp"

#include <cmath>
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

constexpr const char* kBuild = "(build: 25/11/2015)";

// True when the suite's flag file holds the logical value F.
bool suite_asks_to_keep_files() {
  std::ifstream flag(SUITE_DELETE_FLAG_FILE);
  if (!flag) return false;
  FreeFormatReader reader(flag);
  bool delete_files = true;
  return reader.read_values(delete_files) == ReadStatus::ok && !delete_files;
}

// Shows the stop message (if any: some stops have told their story already) on the screen, after
// the log's explanation when that says more, and closes the log; the exit status of a stop.  When
// the stopped run wrote more than its log, the list of those files comes first.
int report_stop(const std::string& message) {
  if (files_written().size() > 1) list_files_written();
  std::cout.flush();
  if (!message.empty()) {
    const std::string& explanation = last_log_error();
    if (!explanation.empty() && explanation != message) std::cerr << ' ' << explanation << '\n';
    std::cerr << ' ' << message << std::endl;
  }
  close_log_file();
  return 1;
}

// ---- Command line.

// The value of a flag that takes one: "--flag VALUE" or "--flag=VALUE".
bool take_flag_value(const std::vector<std::string>& args, std::size_t& i, std::string_view flag,
                     std::string& value) {
  const std::string& word = args[i];
  if (word == flag) {
    if (i + 1 >= args.size()) return false;
    value = args[++i];
    return true;
  }
  value = word.substr(flag.size() + 1);
  return true;
}

bool is_flag(const std::string& word, std::string_view flag) {
  return word == flag || (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=');
}

// Comma-separated positive cutoffs in esds; false on anything else.
bool parse_cutoffs(const std::string& text, std::vector<double>& cutoffs) {
  cutoffs.clear();
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    double cutoff = 0.0;
    if (!parse_real_token(item, cutoff) || !(cutoff > 0.0) || !std::isfinite(cutoff)) return false;
    cutoffs.push_back(cutoff);
  }
  return !cutoffs.empty() && text.back() != ',';
}

CommandLine refuse(const std::string& complaint) { return {CommandAction::refuse, complaint}; }

// A thread count of --threads: a whole number from 0 (one per core) to kMaxThreads.
bool parse_thread_count(const std::string& text, int& threads) {
  return parse_int_token(text, threads) && threads >= 0 && threads <= kMaxThreads;
}

// The threads of the run: those of --threads, else those of OMP_NUM_THREADS, else one per core.
void use_the_threads_asked_for() {
  set_parallel_threads(chosen_thread_count(G.FLAGS.threads, std::getenv("OMP_NUM_THREADS")));
}

// A free-set fraction above 0 and at most one half.
bool parse_free_set_fraction(const std::string& text, double& fraction) {
  return parse_real_token(text, fraction) && fraction > 0.0 && fraction <= 0.5;
}

// Interactive stages ask nothing in a batch run: the console reads from an empty stream, where
// every question takes its default.
void make_console_silent() {
  static std::istringstream no_input;
  set_console_input(&no_input);
}

// The options the flags set before the menu: an options file, then the harmonic method.
void apply_option_flags() {
  if (!G.FLAGS.options_file.empty()) {
    read_options_file(G.FLAGS.options_file);
    screen_line("Options read from \"" + G.FLAGS.options_file + "\"");
  }
  if (G.FLAGS.harmonic_method != 0) G.opt.IHARM_OPT = G.FLAGS.harmonic_method;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  RunFlags& flags = G.FLAGS;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::string value;
    if (word == "-h" || word == "--help") return {CommandAction::help, ""};
    if (word == "--version") return {CommandAction::version, ""};
    if (word == "--no-menu") {
      flags.skip_menu = true;
    } else if (word == "--merge-all-overlaps") {
      flags.merge_all_overlaps = true;
    } else if (word == "--batch") {
      flags.batch = true;
      flags.skip_menu = true;
    } else if (is_flag(word, "--options")) {
      if (!take_flag_value(args, i, "--options", value) || value.empty()) {
        return refuse("ERROR: --options needs the name of an options file");
      }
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
      const std::string problem = free_set_reference_problem(value);
      if (!problem.empty()) return refuse("ERROR: Free-set reference file \"" + value + "\" " + problem);
      flags.free_set_reference = value;
    } else if (is_flag(word, "--space-group")) {
      if (!take_flag_value(args, i, "--space-group", value) || trim_right(value).empty()) {
        return refuse("ERROR: --space-group needs a space group name, such as --space-group \"P 21 21 21\"");
      }
      flags.space_group = value;
    } else if (is_flag(word, "--threads")) {
      if (!take_flag_value(args, i, "--threads", value) || !parse_thread_count(value, flags.threads)) {
        return refuse("ERROR: --threads needs a whole number of threads from 0 (one per core) to " +
                      std::to_string(kMaxThreads) + ", such as --threads 4 (got \"" + value + "\")");
      }
    } else if (word.size() > 1 && word.front() == '-') {
      return refuse("ERROR: Unknown flag " + word);
    } else {
      G.COMMAND_ARGS.push_back(word);
    }
  }
  if (flags.free_set_fraction > 0.0 && !flags.free_set_reference.empty()) {
    return refuse("ERROR: --free-set and --free-set-from exclude each other");
  }
  return {};
}

std::string usage_text() {
  return "Usage: velno [FLAGS]              suite mode: \"___orvex_velno.in\" in the working directory\n"
         "       velno [FLAGS] FIRST LAST   interactive mode: the first and last data files, e.g.\n"
         "                                  velno Si_7 Si_24 (an extension .int, .ldm, .tif or .geasc\n"
         "                                  is dropped)\n"
         "\n"
         "Flags:\n"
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
         "      --space-group NAME the crystal's space group for the MTZ and mmCIF files, such as\n"
         "                         \"P 21 21 21\"; it must fit the merging rule and the centring\n"
         "                         (without it: the merging rule's point group)\n"
         "      --threads N        the number of threads (0: one per core; without the flag\n"
         "                         OMP_NUM_THREADS, else one per core); the files are the same\n"
         "                         on any number\n"
         "\n"
         "Files read (working directory): ___orvex_velno.in and the .int files (suite mode);\n"
         "  the .geasc files, the first .ldm cell file and .tif image (interactive mode);\n"
         "  velno_wav.dat (required), velno.opt (menu item 14), velno_rej.dat, velno_debug.dat\n"
         "Files written: velno.lis (log), BASE_mrg.hkl, BASE_wav.hkl, velno_wav.new, velno.cif,\n"
         "  velno_jana.out, BASE_mrg.mtz, BASE_wav.mtz, BASE_sf.cif, velno_summary.json,\n"
         "  velno_report.html; BASE_sat_mrg.hkl, BASE_sat_wav.hkl (modulated data);\n"
         "  velno_bad.lis and velno_sus.lis (outliers);\n"
         "  velno.opt (menu item 13); velno_mrg.lis, velno_eff.lis, velno_all.int, velno_har.lis\n"
         "  (verbose); every run ends with the list of the files it wrote\n";
}

std::string version_text() { return std::string("velno ") + VELNO_VERSION + " (built " + __DATE__ + ")\n"; }

void list_files_written() {
  both_line("");
  both_line("Files written by this run:");
  for (const std::string& name : files_written()) both_line("  " + name);
}

void WRITE_BANNERS() {
  screen_line(std::string("VELNO  Laue normalization software for neutrons ") + kBuild);
  screen_line("");
  hold_log_file(LOG_FILE_NAME);
  const std::string rule(74, '=');
  log_line(rule);
  log_line(std::string("  VELNO  Laue normalization software for for neutrons ") + kBuild);
  log_line(std::string(15, ' ') + "Method and software by " + VELNO_CREDIT_AUTHOR + " (" +
           VELNO_CREDIT_INSTITUTION + ")");
  log_line(std::string(11, ' ') + "Please cite: " + VELNO_CITATION);
  log_line(rule);
}

int GET_RUN_MODE() {
  log_line("");
  log_line("Determining Velno run mode:");
  if (file_exists(SUITE_INPUT_FILE)) {
    log_ff(" Orvex mode (Orvex input file found)");
    commit_log_file();
    return RUN_MODE_SUITE;
  }
  if (!G.COMMAND_ARGS.empty()) {
    log_ff(" Interactive mode (command line arguments found)");
    return RUN_MODE_INTERACTIVE;
  }
  log_line("ERROR: No parameter files or command line arguments");
  stop_run("ERROR: No parameter files or command line arguments");
}

void RUN_STAGES(int run_mode) {
  int NDATA = 0;
  double dof_wav = 0.0;
  SET_DEFAULT_OPTIONS();
  READ_PARAM_FILES(run_mode);
  READ_WAV_FILE();
  CLEAR_WAV_NONPARAM();
  apply_option_flags();
  if (!G.FLAGS.skip_menu) EDIT_OPTIONS();
  LOG_OPTIONS();
  CHECK_SPACE_GROUP_CHOICE();
  CHECK_OPTION_LIMITS();
  warn_calibration_range();
  PREP_REFINE_DATA(NDATA, run_mode);
  PRELIM_REFINE(NDATA);
  FULL_REFINE(NDATA);
  FIT_WAV_NONPARAM(dof_wav);
  FINAL_REFINE(NDATA, dof_wav);
  PREP_CORRECT_DATA(NDATA, run_mode);
  CORRECT_DATA(NDATA);
  OUTPUT_HKL_REDUNDANCY();
  OUTPUT_INTENSITY_STATS();
  OUTPUT_DSPACE_STATS();
  MLE_VARS_ANALYSIS(NDATA);
  PROCESS_OUTLIERS();
  output_merge_shells();
  OUTPUT_SYSTEM_ABSENCES();
  OUTPUT_FINAL_RESULTS();
  write_html_report();
}

void FINISH_FILES(int run_mode) {
  list_files_written();
  screen_line("");
  screen_line("See \"velno.lis\" for more details");
  log_line("");
  log_line("====== VELNO finished ======");
  close_log_file();
  if (run_mode != RUN_MODE_SUITE) return;
  if (suite_asks_to_keep_files()) return;
  delete_file(SUITE_INPUT_FILE);
}

int run_velno(int argc, char** argv) {
  reset_store();
  clear_lsq_run_records();  // the run summary reports this run's refinements
  for (int i = 1; i < argc; ++i) G.COMMAND_ARGS.emplace_back(argv[i]);
  const CommandLine command = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (command.action) {
    case CommandAction::help: std::cout << usage_text(); return 0;
    case CommandAction::version: std::cout << version_text(); return 0;
    case CommandAction::refuse: std::cerr << ' ' << command.complaint << "\n\n" << usage_text(); return 1;
    case CommandAction::run: break;
  }
  use_the_threads_asked_for();
  if (G.FLAGS.batch) make_console_silent();
  try {
    WRITE_BANNERS();
    const int run_mode = GET_RUN_MODE();
    RUN_STAGES(run_mode);
    FINISH_FILES(run_mode);
  } catch (const RunStop& stop) {
    return report_stop(stop.what());
  } catch (const std::bad_alloc&) {
    return report_stop("ERROR: Not enough memory");
  }
  return 0;
}

}  // namespace velno
