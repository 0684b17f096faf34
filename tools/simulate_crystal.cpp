/*
 * Provides the crystal geometry and the true intensities for the simulator. check_crystal comes
 * first, since reciprocal_basis relies on angles that form a cell; the resulting matrix then goes,
 * with the same cell, to enumerate_points, which lists the reflections above the resolution limit.
 * Orientations draw from the caller's random generator, whereas wilson_intensity hashes the seed
 * and indices, so an intensity does not depend on the order in which reflections are visited.
 * Nothing is remembered between calls.
 */
#include "tools/simulate_crystal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "tools/simulate_config.hpp"

namespace velno::sim {

namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
// Resolution fall-off of the true intensities, exp(-WILSON_B / (2 d^2)).
constexpr double kWilsonB = 1.5;
constexpr double kCellTolerance = 1e-6;

// The tolerance grows with the first argument but never falls below 1e-6; an angle near 90 may
// differ by about 0.00009 degrees.
bool same(double a, double b) { return std::fabs(a - b) <= kCellTolerance * std::max(1.0, std::fabs(a)); }

// Metric conditions of each class on a, b, c, alpha, beta, gamma.
std::string metric_complaint(int itype, const std::array<double, 6>& c) {
  const bool right_angles = same(c[3], 90.0) && same(c[4], 90.0) && same(c[5], 90.0);
  switch (itype) {
    case 1:
      return same(c[0], c[1]) && same(c[1], c[2]) && right_angles ? ""
                                                                  : "a cubic cell needs a = b = c and 90 degree angles";
    case 2: return same(c[1], c[2]) && right_angles ? "" : "a tetragonal(a axis) cell needs b = c and 90 degree angles";
    case 3: return same(c[0], c[2]) && right_angles ? "" : "a tetragonal(b axis) cell needs a = c and 90 degree angles";
    case 4: return same(c[0], c[1]) && right_angles ? "" : "a tetragonal(c axis) cell needs a = b and 90 degree angles";
    case 5: return right_angles ? "" : "an orthorhombic cell needs 90 degree angles";
    case 6:
    case 7:
      return same(c[0], c[1]) && same(c[3], 90.0) && same(c[4], 90.0) && same(c[5], 120.0)
                 ? ""
                 : "a hexagonal or trigonal(hex) cell needs a = b, alpha = beta = 90 and gamma = 120";
    case 8:
      return same(c[0], c[1]) && same(c[1], c[2]) && same(c[3], c[4]) && same(c[4], c[5])
                 ? ""
                 : "a rhombohedral cell needs a = b = c and alpha = beta = gamma";
    case 9: return same(c[4], 90.0) && same(c[5], 90.0) ? "" : "a monoclinic(a axis) cell needs beta = gamma = 90";
    case 10: return same(c[3], 90.0) && same(c[5], 90.0) ? "" : "a monoclinic(b axis) cell needs alpha = gamma = 90";
    case 11: return same(c[3], 90.0) && same(c[4], 90.0) ? "" : "a monoclinic(c axis) cell needs alpha = beta = 90";
    // Class 12 puts no condition on the cell, and numbers outside the listed classes also end
    // here.
    default: return "";
  }
}

// Centrings whose absence rule the rotations of the class leave unchanged.
std::string centrings_of_class(int itype) {
  switch (itype) {
    case 1: return "PIF";
    case 2: return "PAIF";
    case 3: return "PBIF";
    case 4: return "PCIF";
    // R is not offered: a half turn about c takes 1,0,1, where -h+k+l = 0, to -1,0,1, where it is
    // 2, so a present reflection would become an absent one.
    case 6: return "P";
    case 7: return "PR";
    case 8: return "P";
    case 12: return "PABCIFR";
    default: return "PABCIF";
  }
}

// In C++ the remainder takes the sign of a; the second step brings it into 0..m-1. For a = -4 and
// m = 3 it goes from -1 to 2.
int floor_mod(int a, int m) { return ((a % m) + m) % m; }

}  // namespace

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    }
  }
  return c;
}

Mat3 transpose(const Mat3& m) {
  Mat3 t{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) t[i][j] = m[j][i];
  }
  return t;
}

// Divides the adjugate by the determinant. The matrix must not be singular, as the determinant is
// not tested for 0.
Mat3 inverse(const Mat3& m) {
  Mat3 adj{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The cyclic indices already contain the cofactor signs, so no alternating factor appears.
      // For i = 0, j = 1 the entry is m[2][1]*m[0][2] - m[2][2]*m[0][1].
      const int r1 = (j + 1) % 3, r2 = (j + 2) % 3, c1 = (i + 1) % 3, c2 = (i + 2) % 3;
      adj[i][j] = m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1];
    }
  }
  const double det = m[0][0] * adj[0][0] + m[0][1] * adj[1][0] + m[0][2] * adj[2][0];
  for (auto& row : adj) {
    for (double& x : row) x /= det;
  }
  return adj;
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The columns are a*, b* and c* in Cartesian axes, with a* along x and b* in the xy plane. There
// is no factor of 2 pi, so the matrix times hkl has length 1/d. With three right angles it reduces
// to 1/a, 1/b, 1/c on the diagonal.
Mat3 reciprocal_basis(const std::array<double, 6>& cell) {
  const double a = cell[0], b = cell[1], c = cell[2];
  const double ca = std::cos(cell[3] * kRadPerDeg), cb = std::cos(cell[4] * kRadPerDeg),
               cg = std::cos(cell[5] * kRadPerDeg);
  const double sa = std::sin(cell[3] * kRadPerDeg), sb = std::sin(cell[4] * kRadPerDeg),
               sg = std::sin(cell[5] * kRadPerDeg);
  const double volume = a * b * c * std::sqrt(1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg);
  const double as = b * c * sa / volume, bs = a * c * sb / volume, cs = a * b * sg / volume;
  const double cos_beta_s = (ca * cg - cb) / (sa * sg);
  const double cos_gamma_s = (ca * cb - cg) / (sa * sb);
  const double sin_beta_s = std::sqrt(1.0 - cos_beta_s * cos_beta_s);
  const double sin_gamma_s = std::sqrt(1.0 - cos_gamma_s * cos_gamma_s);
  return {
      {{as, bs * cos_gamma_s, cs * cos_beta_s}, {0.0, bs * sin_gamma_s, -cs * sin_beta_s * ca}, {0.0, 0.0, 1.0 / c}}};
}

// Right-handed rotation: 90 degrees about z turns x into y. The axis may have any length except 0,
// since it is normalised here.
Mat3 axis_rotation(const Vec3& axis, double degrees) {
  const double n = std::sqrt(dot(axis, axis));
  const double x = axis[0] / n, y = axis[1] / n, z = axis[2] / n;
  const double c = std::cos(degrees * kRadPerDeg), s = std::sin(degrees * kRadPerDeg), t = 1.0 - c;
  return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
           {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
           {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

Mat3 vertical_rotation(double degrees) { return axis_rotation({0.0, 1.0, 0.0}, degrees); }

Mat3 random_rotation(std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  double q[4];
  double norm = 0.0;
  // Four normal deviates scaled to unit length give a quaternion with no preferred direction,
  // hence uniformly distributed orientations. A nearly zero length is drawn again because the
  // components are divided by it.
  do {
    norm = 0.0;
    for (double& x : q) {
      x = normal(rng);
      norm += x * x;
    }
  } while (norm < 1e-12);
  norm = std::sqrt(norm);
  const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

bool centring_allows(char centring, const Hkl& hkl) {
  const int h = hkl[0], k = hkl[1], l = hkl[2];
  switch (centring) {
    case 'A': return floor_mod(k + l, 2) == 0;
    case 'B': return floor_mod(h + l, 2) == 0;
    case 'C': return floor_mod(h + k, 2) == 0;
    case 'I': return floor_mod(h + k + l, 2) == 0;
    // Two conditions suffice, since h+k and k+l both even make h+l even too.
    case 'F': return floor_mod(h + k, 2) == 0 && floor_mod(k + l, 2) == 0;
    case 'R': return floor_mod(-h + k + l, 3) == 0;
    default: return true;
  }
}

// Returns an empty text when everything fits, otherwise the first complaint. Lengths and angles
// are tested before the metric of the class.
std::string check_crystal(int itype, char centring, const std::array<double, 6>& cell) {
  for (int i = 0; i < 3; ++i) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(cell[i] > 0.0)) return "cell lengths must be positive";
    if (!(cell[i + 3] > 0.0 && cell[i + 3] < 180.0)) return "cell angles must lie between 0 and 180 degrees";
  }
  const double ca = std::cos(cell[3] * kRadPerDeg), cb = std::cos(cell[4] * kRadPerDeg),
               cg = std::cos(cell[5] * kRadPerDeg);
  // This is the square of the volume for unit edges. Three angles of 120 degrees give 1 - 0.75 -
  // 0.25 = 0, a flat cell, for which reciprocal_basis would divide by zero.
  if (1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg <= 1e-9) return "the cell angles do not form a cell";
  const std::string metric = metric_complaint(itype, cell);
  if (!metric.empty()) return metric;
  if (centrings_of_class(itype).find(centring) == std::string::npos) {
    return std::string("centring ") + centring + " does not fit class " + std::to_string(itype) +
           " (allowed: " + centrings_of_class(itype) + ")";
  }
  return "";
}

// Each cell has to satisfy metric_complaint for its class. Class 5 is served by the default
// branch.
std::array<double, 6> default_cell(int itype) {
  switch (itype) {
    case 1: return {9.1, 9.1, 9.1, 90, 90, 90};
    case 2: return {8.0, 11.3, 11.3, 90, 90, 90};
    case 3: return {11.3, 8.0, 11.3, 90, 90, 90};
    case 4: return {11.3, 11.3, 8.0, 90, 90, 90};
    case 6:
    case 7: return {9.6, 9.6, 7.4, 90, 90, 120};
    case 8: return {8.7, 8.7, 8.7, 76, 76, 76};
    case 9: return {8.3, 10.2, 12.5, 97.5, 90, 90};
    case 10: return {10.2, 8.3, 12.5, 90, 104.5, 90};
    case 11: return {10.2, 12.5, 8.3, 90, 90, 101.5};
    case 12: return {8.1, 9.3, 10.4, 84, 97, 101};
    default: return {10.2, 12.5, 8.3, 90, 90, 90};
  }
}

std::uint64_t mix_hash(std::uint64_t seed, long long a, long long b, long long c, long long d) {
  auto step = [](std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  std::uint64_t h = step(seed);
  // Each number is mixed into the result of the one before, so the order of the arguments matters.
  // Negative indices wrap to unsigned in a defined way.
  for (long long v : {a, b, c, d}) h = step(h ^ static_cast<std::uint64_t>(v));
  return h;
}

// Keeps the upper 53 bits, the precision of a double, and divides by 2^53. The added 0.5 keeps the
// result above 0, which the logarithm in wilson_intensity needs.
double hash_uniform(std::uint64_t h) { return (static_cast<double>(h >> 11) + 0.5) / 9007199254740992.0; }

// -log(u) is exponentially distributed with mean 1. Equivalent reflections share an intensity only
// if the caller passes the same representative and order. For u = 0.5 and d = 1 the result is
// 0.693 * exp(-0.75), about 0.327.
double wilson_intensity(std::uint64_t seed, const Hkl& representative, int order, double d) {
  const double u = hash_uniform(
      mix_hash(seed ^ 0x1a2b3c4d5e6f7081ULL, representative[0], representative[1], representative[2], order));
  return -std::log(u) * std::exp(-kWilsonB / (2.0 * d * d));
}

std::vector<LatticePoint> enumerate_points(const Mat3& b, const std::array<double, 6>& cell, double dmin,
                                           char centring) {
  // An index cannot exceed the cell edge divided by d, in oblique cells too: 10.2 / 0.8 = 12.75
  // gives h from -12 to 12.
  const int hmax = static_cast<int>(std::floor(cell[0] / dmin));
  const int kmax = static_cast<int>(std::floor(cell[1] / dmin));
  const int lmax = static_cast<int>(std::floor(cell[2] / dmin));
  if (std::max({hmax, kmax, lmax}) > MAX_HKL_INDEX) {
    throw ArgError("--dmin is too small for the cell: Miller indices would exceed 999");
  }
  std::vector<LatticePoint> points;
  const double limit = 1.0 / (dmin * dmin);
  for (int h = -hmax; h <= hmax; ++h) {
    for (int k = -kmax; k <= kmax; ++k) {
      for (int l = -lmax; l <= lmax; ++l) {
        // The origin has zero length, so its d-spacing would be a division by zero.
        if (h == 0 && k == 0 && l == 0) continue;
        const Hkl hkl{h, k, l};
        if (!centring_allows(centring, hkl)) continue;
        const Vec3 cart = mul(b, Vec3{double(h), double(k), double(l)});
        const double q2 = dot(cart, cart);
        // Compares 1/d^2, so points with d equal to dmin are left out along with smaller ones.
        if (q2 >= limit) continue;
        // The last member is the common divisor of the indices: 3 for 3,6,9 and 4 for 0,0,4.
        // Dividing by it gives the first point on the same reciprocal lattice row.
        points.push_back({hkl, cart, 1.0 / std::sqrt(q2), std::gcd(std::gcd(std::abs(h), std::abs(k)), std::abs(l))});
      }
    }
  }
  return points;
}

}  // namespace velno::sim
