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

#include <unistd.h>

namespace velno {

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

struct Sinks {
  std::ostream* screen = nullptr;
  std::ostream* unheld_screen = nullptr;  // the screen as set, whatever a held report does
  std::ostream* log = nullptr;
  std::unique_ptr<std::ofstream> log_file;
  std::unique_ptr<std::ostringstream> held_log;
  std::string held_log_name;
  std::istream* console = nullptr;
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
  const auto first = text.find_first_not_of(' ');
  const std::string line(text.substr(first));
  auto& warnings = run_record().warnings;
  if (warnings.empty() || warnings.back() != line) warnings.push_back(line);
}

Sinks& sinks() {
  static Sinks s;
  return s;
}

// Temporary names of the output files being written, readable from a signal handler: a slot is
// filled before it is marked in use and released before its text changes.
struct TemporarySlot {
  volatile std::sig_atomic_t in_use = 0;
  char path[4096] = {};
};
std::array<TemporarySlot, 32> temporary_slots;

int register_temporary(const std::string& path) {
  for (std::size_t i = 0; i < temporary_slots.size(); ++i) {
    TemporarySlot& slot = temporary_slots[i];
    if (slot.in_use || path.size() >= sizeof slot.path) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.in_use = 1;
    return static_cast<int>(i);
  }
  return -1;  // more open outputs than slots: that file is cleaned up only by a normal end
}

void release_temporary(int slot) {
  if (slot >= 0) temporary_slots[static_cast<std::size_t>(slot)].in_use = 0;
}

extern "C" void remove_temporaries_and_end(int signal_number) {
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.in_use) ::unlink(slot.path);
  }
  constexpr char message[] = "\n ERROR: Run interrupted; the output files being written were removed\n";
  const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void install_interrupt_cleanup() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, remove_temporaries_and_end);
}

std::ostream& screen() { return sinks().screen ? *sinks().screen : std::cout; }

std::ostream& log() { return sinks().log ? *sinks().log : sinks().null_stream; }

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
  auto file = std::make_unique<std::ofstream>(name, std::ios::out | std::ios::trunc);
  if (!*file) stop_run("ERROR: Unable to create the log file " + name);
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
  sinks().log = nullptr;
  open_log_file(sinks().held_log_name);
  log() << held->str();
  log().flush();
}

void close_log_file() {
  if (sinks().held_log && !file_exists(sinks().held_log_name)) commit_log_file();
  sinks().held_log.reset();
  if (sinks().log_file) sinks().log_file->close();
  sinks().log_file.reset();
  sinks().log = nullptr;
}

HeldReport::HeldReport()
    : outer_screen_(sinks().screen),
      outer_log_(sinks().log),
      outer_warnings_(std::move(run_record().warnings)),
      uncaught_at_start_(std::uncaught_exceptions()) {
  run_record().warnings.clear();
  sinks().screen = &screen_text_;
  sinks().log = &log_text_;
}

HeldReport::~HeldReport() {
  if (std::uncaught_exceptions() > uncaught_at_start_) {
    show();
  } else {
    end();
  }
}

void HeldReport::end() {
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
  for (const std::string& line : warnings_) record_warning(line);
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
  char text[64];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

void screen_line(std::string_view text) {
  record_warning(text);
  if (text.empty()) {
    screen() << '\n';
  } else {
    screen() << ' ' << text << '\n';
  }
  screen().flush();
}

void screen_raw(std::string_view text) {
  record_warning(text);
  screen() << text << '\n';
  screen().flush();
}

void log_line(std::string_view text) {
  record_warning(text);
  const auto first = text.find_first_not_of(' ');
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
  screen() << ' ' << text;
  screen().flush();
}

bool console_read_line(std::string& line) {
  std::istream& in = sinks().console ? *sinks().console : std::cin;
  if (!std::getline(in, line)) {
    line.clear();
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void stop_run(const std::string& message) {
  log().flush();
  throw RunStop(message);
}

bool file_exists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(name, ec);
}

void delete_file(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(name, ec);
}

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  const std::filesystem::path path(target_);
  temporary_ = (path.parent_path() / ("." + path.filename().string() + ".tmp" +
                                      std::to_string(static_cast<long>(::getpid()))))
                   .string();
  slot_ = register_temporary(temporary_);
  out_.open(temporary_, std::ios::out | std::ios::trunc);
  if (!out_) {
    release_temporary(slot_);
    stop_run("ERROR: Unable to create file " + target_);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) {
    out_.close();
    std::remove(temporary_.c_str());
  }
  release_temporary(slot_);
}

void AtomicFile::commit() {
  out_.flush();
  const bool written = static_cast<bool>(out_);
  out_.close();
  if (!written || out_.fail()) stop_run("ERROR: Unable to write file " + target_);
  std::error_code ec;
  std::filesystem::rename(temporary_, target_, ec);
  if (ec) stop_run("ERROR: Unable to write file " + target_ + ": " + ec.message());
  committed_ = true;
  release_temporary(slot_);
  slot_ = -1;
  record_file_written(target_);
}

}  // namespace velno
