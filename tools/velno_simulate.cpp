// velno_simulate: writes a simulated Laue data set with known truth for velno.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "src/core/parallel.hpp"
#include "src/core/report.hpp"
#include "tools/simulate_config.hpp"
#include "tools/simulate_outliers.hpp"
#include "tools/simulate_output.hpp"
#include "tools/simulate_spots.hpp"

namespace {

// Exit status is 0 after a complete run or a help request, 2 for an ArgError, and 1 for a RunStop
// or another std::exception.
constexpr int kExitStop = 1;
constexpr int kExitBadArguments = 2;

void print_summary(const velno::sim::DataSet& data) {
  using velno::sim::SpotStatus;
  // The enumerator's value is the index into status_counts, so the order of SpotStatus and the
  // size NUM_STATUSES must stay in step with that array.
  auto count = [&](SpotStatus s) { return data.status_counts[static_cast<std::size_t>(s)]; };
  std::printf(" %d images, %zu spot lines written to %s\n", data.config.images, data.spots.size(),
              data.config.dir.c_str());
  std::printf(
      " %d accepted, %d on the reject list, %d integration failures, %d multiplicity > 2,"
      " %d multiplicity 2 outside the wav/2 limit\n",
      count(SpotStatus::accepted), count(SpotStatus::rejected_list), count(SpotStatus::integration_failure),
      count(SpotStatus::mult_above_2), count(SpotStatus::mult2_outside));
  std::printf(" intensity scale %.6g, largest extinction correction %.4f\n", data.intensity_scale,
              data.max_exti_correction);
  if (data.config.mode == velno::DATA_MODE_TWINNED) {
    const velno::sim::OverlapCounts overlaps = velno::sim::count_overlaps(data);
    std::printf(" %d overlapped spot lines (ITWIN 12), %d of %d domain-2 partners equivalent to their spot\n",
                overlaps.spots, overlaps.equivalent_partners, overlaps.partners);
  }
}

}  // namespace

int main(int argc, char** argv) {
  velno::use_one_blas_thread();
  // Declared outside the try block because print_summary still needs it after the handlers.
  velno::sim::DataSet data;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // A false return means that only the help text is wanted, so the run ends with status 0 before
    // anything is simulated or written.
    if (!velno::sim::parse_command_line(args, data.config)) {
      std::cout << velno::sim::help_text();
      return 0;
    }
    // The order matters: the spots are diffracted from the settled truth, outliers shift counts
    // that must already exist, and the writers come last so that the files contain those shifts.
    velno::sim::set_up_truth(data);
    velno::sim::simulate_spots(data);
    velno::sim::plant_outliers(data);
    velno::sim::write_data_set(data);
  } catch (const velno::sim::ArgError& error) {
    // Handlers are tried from top to bottom, so the two specific types must stay ahead of
    // std::exception.
    std::cerr << "ERROR: " << error.what() << "\n";
    return kExitBadArguments;
  } catch (const velno::RunStop& stop) {
    std::cerr << stop.what() << "\n";
    return kExitStop;
  } catch (const std::exception& error) {
    std::cerr << "ERROR: " << error.what() << "\n";
    return kExitStop;
  }
  print_summary(data);
  return 0;
}
