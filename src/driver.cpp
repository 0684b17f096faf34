#include "src/driver.hpp"

#include <fstream>
#include <iostream>
#include <string>

#include "src/calc_counts.hpp"
#include "src/correct_data.hpp"
#include "src/html_report.hpp"
#include "src/isig_adjust.hpp"
#include "src/lsq.hpp"
#include "src/merge_shells.hpp"
#include "src/options.hpp"
#include "src/output_absences.hpp"
#include "src/outliers.hpp"
#include "src/output_results.hpp"
#include "src/prep_data.hpp"
#include "src/read_files.hpp"
#include "src/refine_data.hpp"
#include "src/report.hpp"
#include "src/stats.hpp"
#include "src/store.hpp"
#include "src/text_io.hpp"
#include "src/wav_non_param.hpp"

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

// Shows the stop message (if any: some stops have told their story already) on the screen and
// closes the log; the exit status of a stop.
int report_stop(const std::string& message) {
  std::cout.flush();
  if (!message.empty()) std::cerr << ' ' << message << std::endl;
  close_log_file();
  return 1;
}

}  // namespace

void WRITE_BANNERS() {
  screen_line(std::string("VELNO  Laue normalization software for neutrons ") + kBuild);
  screen_line("");
  open_log_file(LOG_FILE_NAME);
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
  EDIT_OPTIONS();
  LOG_OPTIONS();
  CHECK_OPTION_LIMITS();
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
