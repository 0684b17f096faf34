// Velno: normalisation of neutron Laue single-crystal intensities.
#include "src/driver.hpp"
#include "src/core/parallel.hpp"
#include "src/core/report.hpp"

int main(int argc, char** argv) {
  velno::use_one_blas_thread();
  velno::install_interrupt_cleanup();
  return velno::run_velno(argc, argv);
}
