// velno_profile: one whole Velno run in the current directory, measured from inside.
//
//   velno_profile [--plain] RESULTS_FILE
//
// First times the two reading passes of the intensity files alone (READ_DATA_FILES twice on a
// store set up as the driver sets it up: the first pass grows the store, the second refills it, as
// in a run), then runs the whole program as `velno` does, reading the console from standard
// input, with the refinement's derivatives from the model's structure or, with --plain, by
// forward differences with the dense QR. Writes to RESULTS_FILE one "key value..." line per
// figure: the wall time and peak memory of the whole run, the reading passes, and per refinement
// its time, evaluations, QR fallbacks, outcome, and the refined parameters with their esds.
// The exit status is that of the run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "src/driver.hpp"
#include "src/model/lsq.hpp"
#include "src/input/options.hpp"
#include "src/input/read_files.hpp"
#include "src/core/parallel.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Seconds of two READ_DATA_FILES passes on a store set up as the driver sets it up.
double reading_passes_seconds() {
  velno::reset_store();
  velno::SET_DEFAULT_OPTIONS();
  velno::READ_PARAM_FILES(velno::RUN_MODE_SUITE);
  int ndata = 0;
  const Clock::time_point start = Clock::now();
  for (int pass = 1; pass <= 2; ++pass) {
    velno::READ_DATA_FILES(ndata, velno::G.opt.WAV_LO, velno::G.opt.CELL_MULT, velno::RUN_MODE_SUITE);
  }
  return seconds_since(start);
}

// One line per stage: the cost of every refinement the stage made (also of those whose results it
// dropped), the outcome and parameters of the one it kept.
void write_refinements(std::ostream& out) {
  int stage = 0;
  for (const velno::LsqRunRecord& kept : velno::kept_lsq_run_records()) {
    ++stage;
    double seconds = 0.0;
    int model_evaluations = 0, jacobian_evaluations = 0, qr_fallbacks = 0;
    for (const velno::LsqRunRecord& r : velno::lsq_run_records()) {
      if (r.stage != kept.stage) continue;
      seconds += r.seconds;
      model_evaluations += r.model_evaluations;
      jacobian_evaluations += r.jacobian_evaluations;
      qr_fallbacks += r.qr_fallbacks;
    }
    out << "refinement " << stage << ' ' << seconds << ' ' << kept.npars << ' ' << kept.nobs << ' ' << kept.iterations
        << ' ' << model_evaluations << ' ' << jacobian_evaluations << ' ' << qr_fallbacks << ' ' << kept.outcome << '\n';
    out << "parameters " << stage;
    for (std::size_t i = 0; i < kept.parameters.size(); ++i) out << ' ' << kept.parameters[i] << ' ' << kept.esds[i];
    out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  velno::use_one_blas_thread();
  const bool plain = argc == 3 && std::string(argv[1]) == "--plain";
  if (argc != 2 && !plain) {
    std::cerr << "Usage: velno_profile [--plain] RESULTS_FILE\n";
    return 2;
  }
  std::ofstream out(argv[argc - 1]);
  out.precision(17);

  std::ostringstream discard;
  velno::set_screen_stream(&discard);
  double reading = 0.0;
  try {
    reading = reading_passes_seconds();
  } catch (const velno::RunStop& stop) {
    std::cerr << ' ' << stop.what() << '\n';
    return 1;
  }
  velno::set_screen_stream(nullptr);

  velno::set_lsq_derivatives(plain ? velno::LsqDerivatives::kForwardDifference : velno::LsqDerivatives::kStructured);
  velno::clear_lsq_run_records();
  char program[] = "velno";
  char* run_argv[] = {program, nullptr};
  const Clock::time_point start = Clock::now();
  const int status = velno::run_velno(1, run_argv);
  out << "run_seconds " << seconds_since(start) << '\n';
  out << "peak_megabytes " << peak_megabytes() << '\n';
  out << "reading_seconds " << reading << '\n';
  out << "status " << status << '\n';
  write_refinements(out);
  return status;
}
