#include "fuzz/fuzz_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "src/store.hpp"

namespace velno::fuzz {

namespace {

std::filesystem::path private_directory;

void remove_private_directory() {
  std::error_code ec;
  std::filesystem::remove_all(private_directory, ec);
}

void enter_private_directory() {
  if (!private_directory.empty()) return;
  std::string templ = (std::filesystem::temp_directory_path() / "velno_fuzz_XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  private_directory = templ;
  std::filesystem::current_path(private_directory);
  std::atexit(remove_private_directory);
}

// Screen and log output of the readers goes nowhere; the console never answers.
std::ostringstream& discarded_screen() {
  static std::ostringstream screen;
  screen.str("");
  return screen;
}

std::istringstream& closed_console() {
  static std::istringstream console;
  console.clear();
  console.str("");
  return console;
}

// The store in its start state.  Copying it over the store reuses the reserved arrays, which is
// far cheaper per input than reserving them anew.
const Store& clean_store() {
  static const Store clean = [] {
    reset_store();
    return G;
  }();
  return clean;
}

}  // namespace

void prepare_input(const std::string& file_name, const std::uint8_t* data, std::size_t size) {
  enter_private_directory();
  for (const auto& entry : std::filesystem::directory_iterator(private_directory)) {
    std::filesystem::remove_all(entry.path());
  }
  G = clean_store();
  set_screen_stream(&discarded_screen());
  set_log_stream(nullptr);
  set_console_input(&closed_console());
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void use_one_image_data_set() {
  G.BASE_NAME = "f_";
  G.LEN_BASE = 2;
  G.LPLAIN_NUMBERS = true;
  G.NFILES = 1;
  G.FILE_NUMBER[1] = 1;
}

}  // namespace velno::fuzz
