/*
 * Gives tests a controlled surrounding: a reset store with captured streams, a temporary working
 * directory, and child processes whose output is collected as text. The store, the stream pointers
 * and the working directory belong to the whole process, so the fixtures set them up on entry and
 * put them back or detach them on exit.
 */
#include "tests/support/test_support.hpp"

#include <fstream>
#include <random>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/input/options.hpp"
#include "src/refine/prep_data.hpp"
#include "src/input/read_files.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/model/wav_non_param.hpp"

namespace velno::test {

void StoreTest::SetUp() {
  reset_store();
  set_screen_stream(&screen_);
  set_log_stream(&log_);
  set_console_input(&console_);
}

// Detaches the streams while they still exist, as they are members of the fixture and end with it.
void StoreTest::TearDown() {
  set_screen_stream(nullptr);
  set_log_stream(nullptr);
  set_console_input(nullptr);
}

void StoreTest::set_console(const std::string& text) {
  // An earlier read to the end leaves the end-of-file flag set, and str() does not reset it.
  console_.clear();
  console_.str(text);
}

void expect_in_order(const std::string& text, const std::vector<std::string>& fragments) {
  std::size_t at = 0;
  for (const std::string& fragment : fragments) {
    const std::size_t found = text.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << fragment << "\n" << text;
    // The search resumes one character after the start of the match, so fragments may overlap:
    // "abab" satisfies {"aba", "bab"} but not {"aba", "aba"}.
    at = found + 1;
  }
}

int prepare_suite_refinement_data() {
  return prepare_suite_refinement_data([](Options&) {});
}

// The adjusted options are in place before the spectrum is read and the data are prepared.
int prepare_suite_refinement_data(const std::function<void(Options&)>& adjust) {
  reset_store();
  SET_DEFAULT_OPTIONS();
  READ_PARAM_FILES(RUN_MODE_SUITE);
  adjust(G.opt);
  READ_WAV_FILE();
  CLEAR_WAV_NONPARAM();
  int ndata = 0;
  PREP_REFINE_DATA(ndata, RUN_MODE_SUITE);
  return ndata;
}

TempDir::TempDir() {
  std::random_device device;
  std::string templ = (std::filesystem::temp_directory_path() / "velno_test_XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, so templ holds the real name
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

// Goes back to the previous directory before deleting this one; the error_code overloads report
// failures without throwing from the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The redirections are opened after the cd, so the directory must be an absolute path. The single
// quotes keep spaces and $ literal, which requires that no path or argument contains a single
// quote.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& directory, const std::string& input) {
  const std::filesystem::path scratch = directory / ".process_io";
  std::filesystem::create_directories(scratch);
  write_file(scratch / "in", input);
  std::string command = "cd '" + directory.string() + "' && '" + program + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " <'" + (scratch / "in").string() + "' >'" + (scratch / "out").string() + "' 2>'" +
             (scratch / "err").string() + "'";
  const int status = std::system(command.c_str());
  ProcessResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(scratch / "out");
  result.err = read_file(scratch / "err");
  std::filesystem::remove_all(scratch);
  return result;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Text already in out counts towards times, so a caller that keeps the buffer must ask for the
// running total. Each wait lasts at most a second, so the deadline is checked even when the child
// stays silent.
bool read_output_until(int fd, std::string& out, const std::string& text, std::size_t times,
                       std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (occurrences(out, text) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velno::test
