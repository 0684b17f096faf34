// Velno: normalisation of neutron Laue single-crystal intensities.
#include "src/driver.hpp"
#include "src/core/report.hpp"

// OpenBLAS's own thread control, present only when Velno is linked against OpenBLAS.
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));

int main(int argc, char** argv) {
  // The matrices of a run are small: extra BLAS threads would only spin.
  if (openblas_set_num_threads) openblas_set_num_threads(1);
  velno::install_interrupt_cleanup();
  return velno::run_velno(argc, argv);
}
