// Helpers shared by the tests: a clean store with captured screen and log, temporary working
// directories, and running the programs as processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/report.hpp"
#include "src/core/store.hpp"

namespace velno::test {

// A fresh store with the screen and the log captured and the console fed from `console`.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void set_console(const std::string& text);
  std::string screen_text() const { return screen_.str(); }
  std::string log_text() const { return log_.str(); }

  std::ostringstream screen_;
  std::ostringstream log_;
  std::istringstream console_;
};

// A fresh temporary directory that becomes the working directory for the object's lifetime.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);

// Debian's interpreter, which carries the gemmi and cctbx modules the tests check files with.
inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

struct ProcessResult {
  int exit_status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program with arguments in a directory, feeding `input` to its standard input.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& directory, const std::string& input = "");
// The number of places at which `part` starts in `text`.
std::size_t occurrences(const std::string& text, const std::string& part);
// Reads what a child process writes to fd onto `out` until `text` has appeared `times` times;
// false when the output ends first or `patience` has passed.
bool read_output_until(int fd, std::string& out, const std::string& text, std::size_t times,
                       std::chrono::seconds patience);
// Expects every fragment in the text, each after the one before.
void expect_in_order(const std::string& text, const std::vector<std::string>& fragments);

// The driver's stages up to the refinement data of a suite-mode data set in the working
// directory, on a fresh store; returns NDATA.
int prepare_suite_refinement_data();
// The same with the options changed by `adjust` after the files are read, as the command line
// changes them.
int prepare_suite_refinement_data(const std::function<void(Options&)>& adjust);
inline std::string velno_binary() { return VELNO_BINARY; }
inline std::string simulate_binary() { return VELNO_SIMULATE_BINARY; }

// Expects the call to stop the run with exactly this message.
#define EXPECT_STOP(statement, message)                                      \
  do {                                                                       \
    try {                                                                    \
      statement;                                                             \
      ADD_FAILURE() << "expected the run to stop with: " << (message);      \
    } catch (const ::velno::RunStop& stop) {                                 \
      EXPECT_EQ(std::string(stop.what()), std::string(message));            \
    }                                                                        \
  } while (0)

}  // namespace velno::test
