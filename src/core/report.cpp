/*
 * Sends screen and log text through replaceable sinks and keeps the output files of a run under
 * temporary names until they can go into place as one set. Pending files live in a fixed table of
 * slots that the signal handler reads too; AtomicFile::commit stages a slot, and commit_run_files
 * renames the staged files and then the log. A run calls begin_run_files first, then hold_log_file
 * or open_log_file, then creates its files, and ends with commit_run_files, or with
 * abandon_run_files and close_log_file. Sinks, slots and the run record are shared without a lock,
 * so calls have to come from one thread at a time.
 */
#include "src/core/report.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace velno {

namespace {

class NullBuffer : public std::streambuf {
 protected:
  // No buffer area is set, so characters written arrive here; any result but end-of-file counts as
  // success and keeps the stream in a good state.
  int overflow(int c) override { return traits_type::not_eof(c); }
};

struct Sinks {
  std::ostream* screen = nullptr;
  std::ostream* unheld_screen = nullptr;  // the screen as set, whatever a held report does
  // Not owning: it may point into log_file or held_log below, so code that resets either one has
  // to set this pointer anew. Null means null_stream.
  std::ostream* log = nullptr;
  std::unique_ptr<std::ofstream> log_file;
  std::unique_ptr<std::ostringstream> held_log;
  std::string held_log_name;
  bool progress_shown = false;  // a progress line stands on the terminal
  std::istream* console = nullptr;
  // Declared before null_stream, which holds its address, so that it is constructed first and
  // destroyed last.
  NullBuffer null_buffer;
  std::ostream null_stream{&null_buffer};
};

struct RunRecord {
  std::vector<std::string> warnings;
  std::vector<std::string> files;
  std::string last_log_error;
};

RunRecord& run_record() {
  static RunRecord r;
  return r;
}

void record_warning(std::string_view text) {
  if (text.find("WARNING:") == std::string_view::npos) return;
  // Cannot be npos, because the text is known to contain "WARNING:".
  const auto first = text.find_first_not_of(' ');
  const std::string line(text.substr(first));
  auto& warnings = run_record().warnings;
  // Only the latest entry is compared: the lines A, A, B, A are recorded as A, B, A.
  if (warnings.empty() || warnings.back() != line) warnings.push_back(line);
}

Sinks& sinks() {
  static Sinks s;
  return s;
}

// The temporary files of the run, readable from a signal handler: a slot is filled before it is
// marked in use and released before its text changes.
struct TemporarySlot {
  volatile std::sig_atomic_t in_use = 0;
  volatile std::sig_atomic_t staged = 0;  // complete, waiting to be put in place with the run's files
  int staged_as = 0;                      // the place of the file among the staged ones
  char path[2048] = {};                   // the temporary name; empty for a file the run removes
  char target[2048] = {};                 // the file it replaces
};
// A fixed array, because the signal handler walks it and must not meet a container in the middle
// of a reallocation.
std::array<TemporarySlot, 64> temporary_slots;
TemporarySlot log_slot;  // the log of the run under its temporary name
// Set by begin_run_files and cleared by close_log_file; while it is 0, commits rename at once and
// the log opens under its own name.
volatile std::sig_atomic_t run_files_open = 0;
// Tells the signal handler whether the interrupted log is worth appending to the earlier one.
volatile std::sig_atomic_t outputs_begun = 0;  // the run has begun an output file
volatile std::sig_atomic_t committing = 0;     // the run's files are being put in place
// The signal that arrived while committing was set, or 0 for none.
volatile std::sig_atomic_t pending_signal = 0;
std::vector<std::string> staged_names;  // the run record's names of the staged files
int files_staged = 0;

void stage(TemporarySlot& slot) {
  // The counter is not reset between runs; only the relative order of the numbers matters.
  slot.staged_as = ++files_staged;
  slot.staged = 1;
}

std::string& output_folder() {
  static std::string folder;
  return folder;
}

// Refuses names that do not fit with their terminator: 2047 characters fit, 2048 do not. in_use is
// set last, so the handler does not act on a half-copied name.
bool fill_slot(TemporarySlot& slot, const std::string& path, const std::string& target) {
  if (path.size() >= sizeof slot.path || target.size() >= sizeof slot.target) return false;
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  std::memcpy(slot.target, target.c_str(), target.size() + 1);
  slot.staged = 0;
  slot.in_use = 1;
  return true;
}

// Returns the index of the first free slot it could fill, or -1; a name too long for fill_slot
// also ends in -1.
int register_temporary(const std::string& path, const std::string& target) {
  for (std::size_t i = 0; i < temporary_slots.size(); ++i) {
    if (!temporary_slots[i].in_use && fill_slot(temporary_slots[i], path, target)) return static_cast<int>(i);
  }
  return -1;  // more open outputs than slots: that file is cleaned up only by a normal end
}

void release_temporary(int slot) {
  if (slot >= 0) temporary_slots[static_cast<std::size_t>(slot)].in_use = 0;
}

// A temporary name beside the target, unique to the process and the file.
std::string temporary_name(const std::string& target) {
  static int files_begun = 0;
  const std::filesystem::path path(target);
  const std::string suffix = std::to_string(static_cast<long>(::getpid())) + "." + std::to_string(++files_begun);
  // For the target out/a.txt, process 123 and the first file this gives out/.a.txt.tmp123.1.
  // Staying in the target's folder keeps the later rename within one file system.
  return (path.parent_path() / ("." + path.filename().string() + ".tmp" + suffix)).string();
}

// A staged file that a newer one of the same target replaces is dropped.
void drop_staged_target(const std::string& target) {
  for (TemporarySlot& slot : temporary_slots) {
    // A file being committed is not staged yet when this runs, so its own slot is passed over.
    if (!slot.in_use || !slot.staged || target != slot.target) continue;
    // An empty path marks a planned removal, which has no temporary file to delete.
    if (slot.path[0] != '\0') ::unlink(slot.path);
    slot.in_use = 0;
  }
}

// ---- Writing from the signal handler: system calls only.

void write_text(int fd, const char* text) {
  const ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
}

// Collects the digits last first and then reverses them: 15 is stored as '5', '1' and written as
// "15". The do loop gives 0 its one digit.
void write_number(int fd, int value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 11);
  char text[12];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  write_text(fd, text);
}

void copy_file_contents(int from, int to) {
  char block[8192];
  for (ssize_t n = ::read(from, block, sizeof block); n > 0; n = ::read(from, block, sizeof block)) {
    const ssize_t ignored = ::write(to, block, static_cast<std::size_t>(n));
    (void)ignored;
  }
}

// Appends the interrupted run's log to the earlier log, ending with the files the run did not
// replace.
void append_interrupted_log(int signal_number) {
  // Appending keeps the earlier log's text; the file is created when there was none.
  const int log = ::open(log_slot.target, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (log < 0) return;
  // Read back through its name, since the handler cannot use the stream; log_line flushes each
  // line, so those lines are already in the file.
  const int run_log = ::open(log_slot.path, O_RDONLY);
  if (run_log >= 0) {
    copy_file_contents(run_log, log);
    ::close(run_log);
  }
  write_text(log, "\n====== VELNO interrupted ======\nRun interrupted by signal ");
  write_number(log, signal_number);
  write_text(log, ": it replaced no file of the earlier run, whose files stay as they were.\n"
                  "Files this run did not replace:\n");
  // Lists staged and unfinished files alike, and also planned removals, whose target is filled
  // although their path is empty.
  for (const TemporarySlot& slot : temporary_slots) {
    if (!slot.in_use) continue;
    write_text(log, "  ");
    write_text(log, slot.target);
    write_text(log, "\n");
  }
  ::close(log);
}

extern "C" void remove_temporaries_and_end(int signal_number) {
  // Ending here would leave some targets new and others old, so the signal is only noted and
  // commit_run_files raises it again afterwards.
  if (committing) {
    pending_signal = signal_number;  // the run's files are going into place: end once they are
    return;
  }
  // The slots stay marked in use after their files are unlinked, because append_interrupted_log
  // still needs their targets.
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.in_use && slot.path[0] != '\0') ::unlink(slot.path);
  }
  if (log_slot.in_use) {
    if (outputs_begun) append_interrupted_log(signal_number);
    ::unlink(log_slot.path);
  }
  write_text(STDERR_FILENO, "\n ERROR: Run interrupted; the files of the earlier run stay as they were\n");
  // With the default action restored first, the raised signal ends the process instead of entering
  // this handler again.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void install_interrupt_cleanup() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, remove_temporaries_and_end);
}

std::ostream& screen() { return sinks().screen ? *sinks().screen : std::cout; }

std::ostream& log() { return sinks().log ? *sinks().log : sinks().null_stream; }

// Sets both pointers; a HeldReport changes only the first, which is how progress_terminal still
// sees the real screen during a hold.
void set_screen_stream(std::ostream* stream) { sinks().screen = sinks().unheld_screen = stream; }

std::ostream* progress_terminal() {
  return sinks().unheld_screen == nullptr && ::isatty(STDOUT_FILENO) == 1 ? &std::cout : nullptr;
}

void set_log_stream(std::ostream* stream) {
  sinks().log_file.reset();
  sinks().held_log.reset();
  sinks().log = stream;
}

void open_log_file(const std::string& name) {
  const std::string target = output_path(name);
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) stop_run("ERROR: Unable to create the output folder " + folder.string() + ": " + ec.message());
  // Outside a run, or when the names do not fit the slot, the log is written straight to its
  // target.
  const bool with_run_files = run_files_open && fill_slot(log_slot, temporary_name(target), target);
  auto file = std::make_unique<std::ofstream>(with_run_files ? std::string(log_slot.path) : target,
                                              std::ios::out | std::ios::trunc);
  if (!*file) {
    // Released before the stop, or close_log_file would later try to rename a file that was not
    // created.
    log_slot.in_use = 0;
    stop_run("ERROR: Unable to create the log file " + target);
  }
  // The raw pointer stays valid after the move below, which hands over ownership but leaves the
  // stream where it is.
  sinks().log = file.get();
  sinks().log_file = std::move(file);
  record_file_written(name);
}

void hold_log_file(const std::string& name) {
  sinks().log_file.reset();
  sinks().held_log = std::make_unique<std::ostringstream>();
  sinks().held_log_name = name;
  sinks().log = sinks().held_log.get();
}

void commit_log_file() {
  if (!sinks().held_log) return;
  const std::unique_ptr<std::ostringstream> held = std::move(sinks().held_log);
  // Cleared before opening: the held stream now belongs to this function, and a stop inside
  // open_log_file flushes log(), which must not reach a destroyed stream.
  sinks().log = nullptr;
  open_log_file(sinks().held_log_name);
  log() << held->str();
  log().flush();
}

void close_log_file() {
  if (sinks().held_log && !file_exists(output_path(sinks().held_log_name))) commit_log_file();
  sinks().held_log.reset();
  // Closed before the rename, so that buffered text is in the file when it takes the target's
  // name.
  if (sinks().log_file) sinks().log_file->close();
  sinks().log_file.reset();
  sinks().log = nullptr;
  if (log_slot.in_use) {
    std::error_code ec;
    std::filesystem::rename(log_slot.path, log_slot.target, ec);
    log_slot.in_use = 0;
    if (ec) std::cerr << " ERROR: Unable to put the log " << log_slot.target << " in place: " << ec.message() << '\n';
  }
  // Ends the run's set even when no log was open: an AtomicFile created from here on is renamed by
  // its own commit.
  run_files_open = 0;
}

void set_output_folder(const std::string& folder) { output_folder() = folder; }

std::string output_path(const std::string& name) {
  // Joins with the path rules: folder "out" and name "a.txt" give out/a.txt, while an absolute
  // name replaces the folder.
  return output_folder().empty() ? name : (std::filesystem::path(output_folder()) / name).string();
}

void begin_run_files() {
  // Forgets the slots without deleting their temporary files, so call this before any AtomicFile
  // of the run exists.
  for (TemporarySlot& slot : temporary_slots) slot.in_use = 0;
  log_slot.in_use = 0;
  staged_names.clear();
  outputs_begun = 0;
  pending_signal = 0;
  run_files_open = 1;
}

namespace {

// Puts a staged file in place (or removes the target of a file the run replaces with nothing);
// the error text, empty on success.
std::string put_in_place(const TemporarySlot& slot) {
  std::error_code ec;
  if (slot.path[0] == '\0') {
    // A target that is already gone sets no error, so it counts as success.
    std::filesystem::remove(slot.target, ec);
  } else {
    std::filesystem::rename(slot.path, slot.target, ec);
  }
  return ec ? std::string(slot.target) + ": " + ec.message() : std::string();
}

}  // namespace

void commit_run_files() {
  committing = 1;
  std::string failure;
  for (TemporarySlot& slot : temporary_slots) {
    if (!slot.in_use || !slot.staged) continue;
    const std::string problem = put_in_place(slot);
    // Keeps the first problem for the message and goes on, so one failed rename does not hold back
    // the other files.
    if (failure.empty()) failure = problem;
    slot.in_use = 0;
  }
  staged_names.clear();
  close_log_file();
  // Cleared before pending_signal is read: an earlier signal is found below, and a later one is
  // handled directly. In the opposite order a signal between the two steps would be lost.
  committing = 0;
  if (pending_signal != 0) {
    std::signal(pending_signal, SIG_DFL);
    std::raise(pending_signal);
  }
  // Raised last, when the slots are released and the log is closed and in place.
  if (!failure.empty()) stop_run("ERROR: Unable to put in place " + failure);
}

std::vector<std::string> abandon_run_files() {
  std::vector<std::pair<int, std::string>> abandoned;
  for (TemporarySlot& slot : temporary_slots) {
    // Unfinished files are left alone; the destructor of their AtomicFile removes them.
    if (!slot.in_use || !slot.staged) continue;
    if (slot.path[0] != '\0') ::unlink(slot.path);
    abandoned.emplace_back(slot.staged_as, slot.target);
    slot.in_use = 0;
  }
  // Slots are reused, so their order is not the order of completion: a file staged third may sit
  // in slot 0, ahead of the first in slot 1. Sorting by number restores it.
  std::sort(abandoned.begin(), abandoned.end());
  std::vector<std::string> not_replaced;
  for (auto& [order, target] : abandoned) not_replaced.push_back(std::move(target));
  // The record lists the files put in place.
  std::erase_if(run_record().files, [](const std::string& name) {
    // staged_names holds names as given, the same form as the record, whereas the slots hold full
    // output paths.
    return std::find(staged_names.begin(), staged_names.end(), name) != staged_names.end();
  });
  staged_names.clear();
  return not_replaced;
}

void remove_with_run_files(const std::string& name) {
  const std::string target = output_path(name);
  if (!run_files_open) return delete_file(target);
  // A version completed earlier in this run must not be put in place after all.
  drop_staged_target(target);
  if (!file_exists(target)) return;
  const int slot = register_temporary("", target);
  // Without a free slot the removal cannot wait for the commit, so it happens now.
  if (slot < 0) return delete_file(target);
  stage(temporary_slots[static_cast<std::size_t>(slot)]);
}

// Remembers the sinks in force, which may belong to another HeldReport; nested reports must
// therefore end in reverse order of construction. Files written and the last error line are not
// held back, only text and warnings.
HeldReport::HeldReport()
    : outer_screen_(sinks().screen),
      outer_log_(sinks().log),
      outer_warnings_(std::move(run_record().warnings)),
      uncaught_at_start_(std::uncaught_exceptions()) {
  // A moved-from vector has no promised content, so it is emptied before it collects the held
  // warnings.
  run_record().warnings.clear();
  sinks().screen = &screen_text_;
  sinks().log = &log_text_;
}

HeldReport::~HeldReport() {
  // A higher count than at construction means an exception is unwinding this scope. Comparing
  // counts also works for a report built during another unwinding: 1 at the start and 1 now is a
  // normal end.
  if (std::uncaught_exceptions() > uncaught_at_start_) {
    show();
  } else {
    end();
  }
}

void HeldReport::end() {
  // A second call would replace the kept warnings with the outer ones, and show() may well follow
  // an explicit end().
  if (!holding_) return;
  holding_ = false;
  sinks().screen = outer_screen_;
  sinks().log = outer_log_;
  warnings_ = std::move(run_record().warnings);
  run_record().warnings = std::move(outer_warnings_);
}

void HeldReport::show() {
  end();
  screen() << screen_text_.str();
  screen().flush();
  log() << log_text_.str();
  log().flush();
  // Recorded again one by one, so that a warning equal to the last outer one is not doubled.
  for (const std::string& line : warnings_) record_warning(line);
  // Emptied so that a second show() prints nothing twice.
  screen_text_.str("");
  log_text_.str("");
  warnings_.clear();
}

const std::vector<std::string>& run_warnings() { return run_record().warnings; }

const std::vector<std::string>& files_written() { return run_record().files; }

void record_file_written(const std::string& name) {
  auto& files = run_record().files;
  if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
}

const std::string& last_log_error() { return run_record().last_log_error; }

void clear_run_record() { run_record() = RunRecord{}; }

std::string utc_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The formatted text has to fit in 63 characters and the terminator.
  char text[64];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

namespace {

void clear_progress_line() {
  if (!sinks().progress_shown) return;
  sinks().progress_shown = false;
  // Returns to column 1 and erases to the end of the line, on std::cout directly because progress
  // lines bypass a held screen.
  std::cout << "\r\033[K" << std::flush;
}

}  // namespace

void show_writing_progress(std::string_view name) {
  if (std::ostream* terminal = progress_terminal()) {
    *terminal << "\r Writing " << name << "\033[K" << std::flush;
    sinks().progress_shown = true;
  } else {
    screen() << "+Writing " << name << '\n' << std::flush;
  }
}

void screen_line(std::string_view text) {
  // Must come before the text, which would otherwise continue on the progress line.
  clear_progress_line();
  record_warning(text);
  if (text.empty()) {
    screen() << '\n';
  } else {
    screen() << ' ' << text << '\n';
  }
  screen().flush();
}

void screen_raw(std::string_view text) {
  clear_progress_line();
  record_warning(text);
  screen() << text << '\n';
  screen().flush();
}

void log_line(std::string_view text) {
  record_warning(text);
  const auto first = text.find_first_not_of(' ');
  // An empty or blank line gives npos, and substr would throw on it, so that is tested first. "
  // ERROR: x" is kept as "ERROR: x"; a line with other words before "ERROR:" is not.
  if (first != std::string_view::npos && text.substr(first).starts_with("ERROR:")) {
    run_record().last_log_error = std::string(text.substr(first));
  }
  log() << text << '\n';
  log().flush();
}

void log_ff(std::string_view text) { log_line(" " + std::string(text)); }

void both_line(std::string_view text) {
  screen_line(text);
  log_line(text);
}

void log_heading(std::string_view title) {
  log_line("");
  log_line("====== " + std::string(title) + " ======");
}

void set_console_input(std::istream* stream) { sinks().console = stream; }

void screen_prompt(std::string_view text) {
  clear_progress_line();
  screen() << ' ' << text;
  screen().flush();
}

bool console_read_line(std::string& line) {
  std::istream& in = sinks().console ? *sinks().console : std::cin;
  // A last line without a line end still counts as read; only a read that yields nothing returns
  // false.
  if (!std::getline(in, line)) {
    line.clear();
    return false;
  }
  // Drops the carriage return of input with CR LF line ends: "yes\r" becomes "yes".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void stop_run(const std::string& message) {
  log().flush();
  // The unwinding does the cleanup: a HeldReport shows its lines and an uncommitted AtomicFile
  // removes its temporary file.
  throw RunStop(message);
}

bool file_exists(const std::string& name) {
  std::error_code ec;
  // A directory, a missing name or a failed query all give false.
  return std::filesystem::is_regular_file(name, ec);
}

void delete_file(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(name, ec);
}

AtomicFile::AtomicFile(std::string target, FilePlacement placement)
    : name_(std::move(target)), with_run_files_(placement == FilePlacement::run_output && run_files_open) {
  target_ = placement == FilePlacement::run_output ? output_path(name_) : name_;
  temporary_ = temporary_name(target_);
  // Registered before the file is created, so an interruption right after the opening already
  // finds the name.
  slot_ = register_temporary(temporary_, target_);
  if (with_run_files_) outputs_begun = 1;
  out_.open(temporary_, std::ios::out | std::ios::trunc);
  if (!out_) {
    // Needed here because the destructor does not run when the constructor throws.
    release_temporary(slot_);
    stop_run("ERROR: Unable to create file " + target_);
  }
}

AtomicFile::~AtomicFile() {
  // After a commit the temporary name is either renamed or owned by the run's set and must not be
  // removed.
  if (committed_) return;
  out_.close();
  std::remove(temporary_.c_str());
  release_temporary(slot_);
}

void AtomicFile::commit() {
  out_.flush();
  const bool written = static_cast<bool>(out_);
  out_.close();
  // Checks the state after the flush and again after the close, as either can fail on a full disk.
  // committed_ is still false, so the destructor removes the file.
  if (!written || out_.fail()) stop_run("ERROR: Unable to write file " + target_);
  if (with_run_files_ && slot_ >= 0) {
    // What would make the rename fail at the end stops the run now, before the set goes into place.
    std::error_code ec;
    if (std::filesystem::is_directory(target_, ec)) {
      stop_run("ERROR: Unable to write file " + target_ + ": " +
               std::make_error_code(std::errc::is_a_directory).message());
    }
    // Has to precede stage(): once staged, this file would match its own target and be deleted.
    drop_staged_target(target_);
    stage(temporary_slots[static_cast<std::size_t>(slot_)]);  // put in place with the run's files
    staged_names.push_back(name_);
  } else {
    std::error_code ec;
    // Also taken during a run when no slot was free, so such a file replaces its target before the
    // rest of the set.
    std::filesystem::rename(temporary_, target_, ec);
    if (ec) stop_run("ERROR: Unable to write file " + target_ + ": " + ec.message());
    release_temporary(slot_);
  }
  committed_ = true;
  slot_ = -1;
  record_file_written(name_);
}

}  // namespace velno
