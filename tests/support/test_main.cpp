// The main of every test program: OpenBLAS on one thread, as in velno's main, then the tests.
#include <gtest/gtest.h>

#include "src/core/parallel.hpp"

int main(int argc, char** argv) {
  velno::use_one_blas_thread();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
