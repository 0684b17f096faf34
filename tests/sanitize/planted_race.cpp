// velno_planted_race: the positive control of the ThreadSanitizer check.  Every index of a parallel
// loop adds to one shared total without any synchronisation, a data race that a ThreadSanitizer
// build must report; the check fails when it does not.
#include <cstdio>

#include "src/core/misc.hpp"
#include "src/core/parallel.hpp"

int main() {
  velno::set_parallel_threads(4);
  long total = 0;
  velno::for_each_index_in_parallel(1, 100000, 1000, [&](int i) { total += i; });
  std::printf("total %ld\n", total);
  return 0;
}
