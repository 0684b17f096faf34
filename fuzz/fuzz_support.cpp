#include "fuzz/fuzz_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "src/core/store.hpp"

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

// The per-spot arrays (capacity 300000 each) keep their storage from one input to the next:
// every reader fills them from spot 1 and reads none of them beyond the spots it filled, and
// reserving or copying them anew would cost far more than the reading itself.
void swap_spot_arrays(Store& a, Store& b) {
  a.HKL.swap(b.HKL);
  a.XY.swap(b.XY);
  for (auto member : {&Store::ITWIN, &Store::IMULT, &Store::IFILE}) (a.*member).swap(b.*member);
  for (auto member : {&Store::WAV, &Store::COUNTS, &Store::DCOUNTS, &Store::TTH, &Store::ICALC, &Store::IOBS,
                      &Store::ISIG, &Store::ISIG_INIT, &Store::DCALC, &Store::SPOT_LORENTZ,
                      &Store::SPOT_EFFIC_FIXED, &Store::SPOT_WAV_ROUGH, &Store::SPOT_COS_TTH,
                      &Store::SPOT_SIN_TTH}) {
    (a.*member).swap(b.*member);
  }
}

constexpr double kFuzzMemoryCeiling = 1024.0 * 1024.0 * 1024.0;

// The store in its start state, without the per-spot arrays.
const Store& clean_store() {
  static const Store clean = [] {
    reset_store();
    // The fuzzer stops a run past 2 GB of memory: the store gets the ceiling of such a machine,
    // so that an input asking for more meets the program's memory stop instead.
    G.MEMORY_CEILING = kFuzzMemoryCeiling;
    Store start = G;
    Store without_spots;
    swap_spot_arrays(start, without_spots);
    return start;
  }();
  return clean;
}

// Puts the store back to its start state, keeping the per-spot arrays of the last input.
void restore_clean_store() {
  const Store& clean = clean_store();
  Store spots;
  swap_spot_arrays(spots, G);
  G = clean;
  swap_spot_arrays(spots, G);
}

}  // namespace

void prepare_input(const std::string& file_name, const std::uint8_t* data, std::size_t size) {
  enter_private_directory();
  for (const auto& entry : std::filesystem::directory_iterator(private_directory)) {
    std::filesystem::remove_all(entry.path());
  }
  restore_clean_store();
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
