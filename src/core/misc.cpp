/*
 * Solves small dense linear systems through LAPACK, evaluates Legendre polynomials and uniform
 * splines, tests cell angles, asks yes/no questions and maps instrument names to codes. Both
 * solvers work on a packed copy of the matrix, because LAPACK overwrites what it is given. The
 * quadratic spline and its support function derive the interval from the same shifted coordinate,
 * so they must be changed together. Nothing here keeps state between calls; arguments that break a
 * checked precondition end in stop_run.
 */
#include "src/core/misc.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "src/core/lapack.hpp"
#include "src/core/report.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// Packs the leading n*n block without the padding rows, so the LAPACK calls can pass n as leading
// dimension. With n = 2 and lda = 3, element (1,1) moves from index 4 to index 3.
std::vector<double> copy_square(std::span<const double> a, int n, int lda) {
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (int col = 0; col < n; ++col) {
    for (int row = 0; row < n; ++row) {
      m[static_cast<std::size_t>(col) * n + row] = a[static_cast<std::size_t>(col) * lda + row];
    }
  }
  return m;
}

// Indexed directly by instrument code; slot 0 is a filler, so loops over the codes start at 1.
constexpr std::array<const char*, 5> kHostNames = {"", "TAMBO", "QUENTAR", "VELDRIM", "ORSAMIN"};

}  // namespace

// DGESV replaces the matrix copy by its LU factors and rhs by the solution. x is written only
// after success, so it may share storage with b.
void MAT_SOLVE(std::span<double> x, std::span<const double> a, std::span<const double> b, int n, int lda) {
  std::vector<double> m = copy_square(a, n, lda);
  std::vector<double> rhs(b.begin(), b.begin() + n);
  std::vector<int> pivots(static_cast<std::size_t>(n));
  const int one = 1;
  int info = 0;
  dgesv_(&n, &one, m.data(), &n, pivots.data(), rhs.data(), &n, &info);
  if (info != 0) stop_run("BUG: DGESV failed");
  std::copy(rhs.begin(), rhs.end(), x.begin());
}

// DSYEV reads only the upper triangle and returns the eigenvectors as columns in place of the
// matrix. Unlike in MAT_SOLVE, x must not overlap b, since x is zeroed before b is read.
void MAT_SOLVE_EIGEN(std::span<double> x, std::span<const double> a, std::span<const double> b, int n, int lda) {
  std::vector<double> vectors = copy_square(a, n, lda);
  std::vector<double> values(static_cast<std::size_t>(n));
  // Meets DSYEV's minimum of 3n - 1 for every n >= 1; n = 3 gives 15 against 8.
  const int lwork = n * (n + 2);
  std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
  int info = 0;
  dsyev_("V", "U", &n, vectors.data(), &n, values.data(), work.data(), &lwork, &info);
  if (info != 0) stop_run("DSYEV failed");
  // x = sum_i v_i (v_i . b) / lambda_i
  for (int row = 0; row < n; ++row) x[static_cast<std::size_t>(row)] = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* v = vectors.data() + static_cast<std::size_t>(i) * n;
    double projection = 0.0;
    for (int row = 0; row < n; ++row) projection += v[row] * b[static_cast<std::size_t>(row)];
    const double weight = projection / values[static_cast<std::size_t>(i)];
    for (int row = 0; row < n; ++row) x[static_cast<std::size_t>(row)] += v[row] * weight;
  }
}

double cell_volume_factor(double alpha, double beta, double gamma) {
  const auto cos_degrees = [](double angle) { return std::cos(angle * std::numbers::pi / 180.0); };
  const double ca = cos_degrees(alpha), cb = cos_degrees(beta), cg = cos_degrees(gamma);
  return 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
}

// Three angles of 120 degrees give 1 - 0.75 - 0.25 = 0 up to rounding; the threshold keeps such a
// flat cell from passing on a tiny positive remainder. A NaN angle also yields false.
bool angles_close_a_cell(double alpha, double beta, double gamma) {
  return cell_volume_factor(alpha, beta, gamma) > 1e-12;
}

// Horner form in x^2, with odd orders multiplied by x at the end. Each polynomial is 1 at x = 1, a
// quick check on the coefficients.
double POLY_ORTHO(double x, int iorder) {
  const double x2 = x * x;
  switch (iorder) {
    case 0: return 1.0;
    case 1: return x;
    case 2: return (3.0 * x2 - 1.0) / 2.0;
    case 3: return (5.0 * x2 - 3.0) * x / 2.0;
    case 4: return ((35.0 * x2 - 30.0) * x2 + 3.0) / 8.0;
    case 5: return ((63.0 * x2 - 70.0) * x2 + 15.0) * x / 8.0;
    case 6: return (((231.0 * x2 - 315.0) * x2 + 105.0) * x2 - 5.0) / 16.0;
    case 7: return (((429.0 * x2 - 693.0) * x2 + 315.0) * x2 - 35.0) * x / 16.0;
    case 8: return ((((6435.0 * x2 - 12012.0) * x2 + 6930.0) * x2 - 1260.0) * x2 + 35.0) / 128.0;
    case 9: return ((((12155.0 * x2 - 25740.0) * x2 + 18018.0) * x2 - 4620.0) * x2 + 315.0) * x / 128.0;
    case 10:
      return (((((46189.0 * x2 - 109395.0) * x2 + 90090.0) * x2 - 30030.0) * x2 + 3465.0) * x2 - 63.0) / 256.0;
    default: stop_run("BUG(poly_ortho): IORDER outside range of 0 - 10");
  }
}

double CALC_LIN_SPLINE(double x, double dx, std::span<const double> y) {
  const int ny = static_cast<int>(y.size());
  const double position = x / dx;
  // Has to precede the conversion to int, which is undefined for NaN; the range tests below would
  // let NaN through.
  if (std::isnan(position)) return position;
  if (position <= -1.0) return y[0];
  if (position >= ny - 1) return y[static_cast<std::size_t>(ny - 1)];
  // Positions between -1 and 0 truncate to segment 0 with negative t, so the first segment is
  // extended: x = -0.5 dx gives 1.5 y[0] - 0.5 y[1].
  const int i = static_cast<int>(position);  // truncated toward zero
  if (i > ny - 2) return y[static_cast<std::size_t>(ny - 1)];  // a one-point table
  const double t = (x - i * dx) / dx;
  return (1.0 - t) * y[static_cast<std::size_t>(i)] + t * y[static_cast<std::size_t>(i + 1)];
}

double CALC_QUAD_SPLINE(double x, double dx, std::span<const double> y) {
  const int ny = static_cast<int>(y.size());
  if (ny < 3) stop_run("BUG(calc_quad_spline): NY < 3");
  // The shift by one half centres interval i on i * dx. For x = 2 dx, u = 2.5 gives i = 2 and t =
  // 0.5, hence (y[1] + 6 y[2] + y[3]) / 8 in an interior interval: the curve is generally not
  // equal to the control value there.
  const double u = x / dx + 0.5;
  if (std::isnan(u)) return u;
  if (u < 0.0) return y[0];
  if (u >= ny) return y[static_cast<std::size_t>(ny - 1)];
  const int i = static_cast<int>(std::floor(u));
  const double t = u - i;
  // The interior formula with y[0] repeated before the table: slope zero at t = 0, and (y[0] +
  // y[1]) / 2 at t = 1, where the next interval starts. The last interval mirrors this.
  if (i == 0) return y[0] + 0.5 * (y[1] - y[0]) * t * t;
  if (i == ny - 1) {
    const double s = 1.0 - t;
    return y[static_cast<std::size_t>(ny - 1)] + 0.5 * (y[static_cast<std::size_t>(ny - 2)] - y[static_cast<std::size_t>(ny - 1)]) * s * s;
  }
  if (i >= 1 && i <= ny - 2) {
    const double a = y[static_cast<std::size_t>(i - 1)];
    const double b = y[static_cast<std::size_t>(i)];
    const double c = y[static_cast<std::size_t>(i + 1)];
    return (a + b) / 2.0 + (b - a) * t + ((a + c) / 2.0 - b) * t * t;
  }
  stop_run("BUG(calc_quad_spline): Impossible IX");
}

// For ny = 10, x = 0 gives {0, 1} and x = 2 dx gives {1, 3}.
SplineSupport quad_spline_support(double x, double dx, int ny) {
  const double u = x / dx + 0.5;
  if (!(u >= 0.0 && u < ny)) return {0, ny - 1};  // beyond the ends (or not a number): all of them
  const int i = static_cast<int>(std::floor(u));
  return {std::max(0, i - 1), std::min(ny - 1, i + 1)};
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string UP2LOW_CASE(std::string_view in) {
  std::string out(in);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The caller must set answer to the default beforehand, since two of the exits leave it untouched.
void ASK_YES_NO(int& answer, std::string_view question) {
  for (;;) {
    screen_prompt(trim_right(question) + " [y/n] ");
    std::string reply;
    if (!console_read_line(reply)) return;
    const std::string word = UP2LOW_CASE(trim(reply));
    if (word.empty()) return;
    if (word == "y" || word == "yes") {
      answer = 1;
      return;
    }
    if (word == "n" || word == "no") {
      answer = 0;
      return;
    }
    screen_line("Please answer y or n (RETURN keeps the default)");
  }
}

// Letter case and leading blanks count in the comparison. An unmatched name is logged with the
// list of valid ones before the run stops.
int GET_IHOST(std::string_view name) {
  const std::string wanted = trim_right(name);
  for (int code = 1; code <= 4; ++code) {
    if (wanted == kHostNames[static_cast<std::size_t>(code)]) return code;
  }
  std::string valid;
  for (int code = 1; code <= 4; ++code) valid += (code > 1 ? ", " : "") + std::string(kHostNames[static_cast<std::size_t>(code)]);
  log_ff("ERROR: Unknown instrument type \"" + wanted + "\" (valid names: " + valid + ")");
  stop_run("ERROR: Unknown instrument type");
}

std::string GET_HOST_NAME(int ihost, std::size_t length) {
  if (ihost < 1 || ihost > 4) stop_run("BUG(get_host_name): Invalid IHOST");
  std::string name = pad_right(kHostNames[static_cast<std::size_t>(ihost)], length);
  // Cuts names longer than length: code 1 with length 3 gives "TAM".
  name.resize(length);
  return name;
}

}  // namespace velno
