// Numerical and console utilities, and the instrument codes.
//
// Reads / writes: nothing of the store; the functions work on their arguments (ASK_YES_NO on the
// console, the parallel loop on the threads of core/parallel).  Needs: nothing.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "src/core/parallel.hpp"

namespace velno {

// Matrices are column-major with leading dimension lda; x, b hold n values.  Inputs are copied.
void MAT_SOLVE(std::span<double> x, std::span<const double> a, std::span<const double> b, int n, int lda);
// x = A^-1 b from the eigen-decomposition of the symmetric A; every eigenvalue is used as it is.
void MAT_SOLVE_EIGEN(std::span<double> x, std::span<const double> a, std::span<const double> b, int n, int lda);

// (V / abc)^2 of a cell with the angles alpha, beta, gamma in degrees: 1 - cos^2 alpha - cos^2
// beta - cos^2 gamma + 2 cos alpha cos beta cos gamma, positive only for angles that close a cell.
double cell_volume_factor(double alpha, double beta, double gamma);
// Whether the angles close a cell: a factor within the rounding of the cosines of 0 is a flat one.
bool angles_close_a_cell(double alpha, double beta, double gamma);

// Legendre polynomial of order 0..10 at x.
double POLY_ORTHO(double x, int iorder);

// Linear interpolation in the values y taken at 0, dx, 2dx, ...; constant beyond the last point and
// before the first segment's start by more than one step.
double CALC_LIN_SPLINE(double x, double dx, std::span<const double> y);
// Uniform quadratic B-spline with control values y, flat at both ends.
double CALC_QUAD_SPLINE(double x, double dx, std::span<const double> y);
// The control values of CALC_QUAD_SPLINE that can act at x, as 0-based indices first..last into
// its ny values: every other value has no part in the spline at x.
struct SplineSupport {
  int first = 0;
  int last = 0;
};
SplineSupport quad_spline_support(double x, double dx, int ny);

// Calls f(i) for i = first..last on parallel threads, `chunk` indices at a time.  Each f(i) may
// change only what belongs to i, so that the results are those of one thread.  An exception stops
// the loop at the end of the chunks begun, and the one of the lowest index is raised again after
// it, as on one thread.
template <class Work>
void for_each_index_in_parallel(int first, int last, int chunk, Work&& f) {
  if (last < first) return;
  const long long size = std::max(chunk, 1);
  const long long count = static_cast<long long>(last) - first + 1;
  auto run_chunk = [&](int c) {
    const long long begin = first + c * size;
    const long long end = std::min<long long>(last, begin + size - 1);
    for (long long i = begin; i <= end; ++i) f(static_cast<int>(i));
  };
  run_chunks_in_parallel(static_cast<int>((count + size - 1) / size), ChunkWork(run_chunk));
}

// Heap sort of items[1..n] (items[0] unused) by func(a, b) on two items, which is positive when
// a belongs before b, negative when after and zero when they rank equal.  Not stable: items that
// rank equal end in an order fixed by this algorithm alone, so sorting items that carry their
// sort key gives the same order as sorting tags that look the key up.
template <class Item, class Func>
void heap_sort_items(Item* items, int n, Func&& func) {
  if (n < 2) return;
  auto sift_down = [&](int f, int c) {
    const Item s = items[f];
    while (true) {
      int j = 2 * f;
      if (j > c) break;
      if (j < c && func(items[j + 1], items[j]) <= 0) ++j;
      if (func(items[j], s) > 0) break;
      items[f] = items[j];
      f = j;
    }
    items[f] = s;
  };
  for (int f = n / 2; f >= 2; --f) sift_down(f, n);
  for (int c = n; c >= 2; --c) {
    sift_down(1, c);
    const Item top = items[1];
    items[1] = items[c];
    items[c] = top;
  }
}

// Heap sort of the tags 1..n (tags[1..n]; tags[0] unused) by func(a, b), as heap_sort_items.
template <class Func>
void TAG_SORT(Func&& func, int* tags, int n) {
  for (int i = 1; i <= n; ++i) tags[i] = i;
  heap_sort_items(tags, n, func);
}

// The text with the letters A-Z lowered.
std::string UP2LOW_CASE(std::string_view in);

// Asks a yes/no question on the console: y or yes sets 1, n or no sets 0 (any case), an empty
// reply or the end of input keeps answer, and any other reply asks again.
void ASK_YES_NO(int& answer, std::string_view question);

// Instrument code 1..4 of an instrument name (exact, trailing blanks ignored).
int GET_IHOST(std::string_view name);
// The instrument name of a code, blank-padded or cut to `length` characters.
std::string GET_HOST_NAME(int ihost, std::size_t length);

}  // namespace velno
