// Velno: normalisation of neutron Laue single-crystal intensities.
#include "src/driver.hpp"

int main(int argc, char** argv) { return velno::run_velno(argc, argv); }
