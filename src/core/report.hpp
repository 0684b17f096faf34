// Screen and log sinks, stage headings, console input, the run stop and safe output files.
//
// Reads / writes: nothing of the store; it keeps its own state: the sinks, the log, the output
// folder, the run's pending output files and the run record (warnings and files written, cleared
// by reset_store).  Needs: nothing; in a run the driver begins the run's files (begin_run_files)
// and holds the log (hold_log_file) before any stage writes, and commit_run_files ends the run.
#pragma once

#include <fstream>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velno {

// ---- Sinks.  The screen is standard output unless a test hands in its own stream; the log is
// ---- "velno.lis" once the driver opens it (before that, and in tests, any stream or none).

std::ostream& screen();
std::ostream& log();
void set_screen_stream(std::ostream* stream);  // nullptr = standard output
void set_log_stream(std::ostream* stream);     // nullptr = discard
// Opens (creates or overwrites) the log file in the output folder; the stream is flushed line by
// line.  While the run's files are open (begin_run_files) the log is written under a temporary
// name and put in place with the run's other files.
void open_log_file(const std::string& name);
// Keeps the log in memory until commit_log_file(), so that a run that never finds its input
// leaves the log of an earlier run as it was.
void hold_log_file(const std::string& name);
// Writes the held log to its file and goes on there (created or overwritten); nothing to do when
// no log is held.
void commit_log_file();
// Closes the log.  A log still held is written only when no file of its name exists; a log written
// under a temporary name replaces the earlier one (the story of a stopped run).
void close_log_file();

// The terminal on which progress lines are rewritten in place: standard output when the screen is
// standard output and a terminal (also while a report is held, so that a long refinement shows its
// progress as it goes), otherwise null.
std::ostream* progress_terminal();

// A progress line of the output stage ("Writing NAME"): on a terminal rewritten in place and
// cleared by the next screen line, otherwise a line of its own marked by a leading '+'.
void show_writing_progress(std::string_view name);

// A screen line: one leading blank before the text, or an empty line when text is empty.
void screen_line(std::string_view text);
// A screen line written exactly as given.
void screen_raw(std::string_view text);
// A log line, starting in column 1.
void log_line(std::string_view text);
// A free-format log line: one blank before the text.
void log_ff(std::string_view text);
// The same text on the screen (with its blank) and in the log (without).
void both_line(std::string_view text);
// A log stage heading: an empty line, then the title between runs of six "=".
void log_heading(std::string_view title);

// Holds back every screen and log line (and the warnings among them) from its construction until
// end(): the report of a computation that is shown only when its result is kept.  Lines held when
// a stop passes through are shown, so a stopped run keeps its whole story.
class HeldReport {
 public:
  HeldReport();
  ~HeldReport();
  HeldReport(const HeldReport&) = delete;
  HeldReport& operator=(const HeldReport&) = delete;
  // Ends the holding: the sinks write where they wrote before; the held lines are kept.
  void end();
  // Shows the held lines (ending the holding first), as if they were written now.
  void show();

 private:
  std::ostringstream screen_text_;
  std::ostringstream log_text_;
  std::ostream* outer_screen_;
  std::ostream* outer_log_;
  std::vector<std::string> outer_warnings_;
  std::vector<std::string> warnings_;
  int uncaught_at_start_;
  bool holding_ = true;
};

// ---- What the run has said and written, for the closing list of files, the HTML report and the
// ---- run summary.  Cleared with the store.

// Every line of the screen or the log that carries "WARNING:", leading blanks removed, in order;
// a line written to both sinks in a row is recorded once.
const std::vector<std::string>& run_warnings();
// Every output file completed, in the order written, each name once.
const std::vector<std::string>& files_written();
// The last "ERROR:" line of the log (leading blanks removed): the explanation of a stop, which
// often names the file, line or value that its shorter stop message leaves out.
const std::string& last_log_error();
// Records a file written without AtomicFile (AtomicFile::commit records its own).
void record_file_written(const std::string& name);
void clear_run_record();

// The present time in UTC in a strftime format (the run date of the report and the summary).
std::string utc_time_text(const char* format);

// ---- Console input.  End of input counts as RETURN (an empty answer).

void set_console_input(std::istream* stream);  // nullptr = standard input
// Writes the prompt (one blank, then the text) without ending the line.
void screen_prompt(std::string_view text);
// Reads one answer line; false at the end of input (the line is then empty).
bool console_read_line(std::string& line);

// ---- The run stop.  Only main catches RunStop.

class RunStop : public std::runtime_error {
 public:
  explicit RunStop(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void stop_run(const std::string& message);

// ---- Interruption.  Ctrl-C, a hang-up or a termination signal removes the temporary files of the
// ---- run (so the earlier run's files stay as they were) and ends the process by the signal.  Once
// ---- the run has begun an output file, the log of the earlier run is kept with this run's log
// ---- appended, ending with the files it did not replace; before that the earlier log stays as it was.
void install_interrupt_cleanup();

// ---- The files of one run, put in place as one set.  Between begin_run_files() and
// ---- commit_run_files() an AtomicFile commit completes its file under its temporary name, and the
// ---- log too is written under one; commit_run_files() renames them all (the log last), so that an
// ---- interrupted or stopped run leaves the earlier run's files as they were.  Outside a run (tests,
// ---- the simulator) a commit puts its file in place at once.

// The folder that every output file and the log go to ("" = the working directory); input files
// are read where they are.
void set_output_folder(const std::string& folder);
// The path of an output file named `name` in the output folder.
std::string output_path(const std::string& name);
void begin_run_files();
// Puts every completed file of the run and the log in place, removes the files the run replaces
// with nothing, and closes the log.
void commit_run_files();
// Removes the temporary files of the run's outputs; returns the names of those it did not put in
// place.  The log stays open, for the caller to say so.
std::vector<std::string> abandon_run_files();
// An output file of an earlier run that this run replaces with nothing, removed with the commit.
void remove_with_run_files(const std::string& name);

// ---- Files of the working directory.

bool file_exists(const std::string& name);
// Removes the file if it exists; a missing file is no error.
void delete_file(const std::string& name);

// Where an AtomicFile goes: with the run's outputs (into the output folder, put in place with the
// run's other files), or a file of the working directory put in place at once (velno.opt, which
// the menu and --options read back from there).
enum class FilePlacement { run_output, working_directory_now };

// An output file written under a temporary name in the same directory and renamed over the
// target by commit() (or with the run's other files), so a failed run never leaves a truncated
// file in place of a good one.  A file that is not committed is removed when the object goes.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target, FilePlacement placement = FilePlacement::run_output);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  std::ostream& stream() { return out_; }
  void commit();

 private:
  std::string name_;  // as given, for the run record
  std::string target_;
  std::string temporary_;
  std::ofstream out_;
  bool with_run_files_ = false;
  bool committed_ = false;
  int slot_ = -1;  // its entry among the temporaries an interruption removes
};

}  // namespace velno
