// Crystal geometry of the simulator: cell, centring, lattice points, orientations, intensities.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/core/store.hpp"

namespace velno::sim {

using Vec3 = std::array<double, 3>;
// Row-major 3x3 matrix.
using Mat3 = std::array<std::array<double, 3>, 3>;

Vec3 mul(const Mat3& m, const Vec3& v);
Mat3 mul(const Mat3& a, const Mat3& b);
Mat3 inverse(const Mat3& m);
Mat3 transpose(const Mat3& m);
double dot(const Vec3& a, const Vec3& b);

// Reciprocal basis B (columns a*, b*, c* in a Cartesian crystal frame, 1/Angstrom) of a cell
// a, b, c, alpha, beta, gamma (Angstrom, degrees).
Mat3 reciprocal_basis(const std::array<double, 6>& cell);
// Rotation by `degrees` about a (not necessarily unit) axis.
Mat3 axis_rotation(const Vec3& axis, double degrees);
// Rotation about the vertical (y) laboratory axis.
Mat3 vertical_rotation(double degrees);
// A rotation drawn uniformly from the seeded generator.
Mat3 random_rotation(std::mt19937_64& rng);

// True when the centring (P, A, B, C, I, F, R) lets hkl diffract.
bool centring_allows(char centring, const Hkl& hkl);
// Empty when cell, centring and class fit together, else the complaint.
std::string check_crystal(int itype, char centring, const std::array<double, 6>& cell);
// A cell that fits the class.
std::array<double, 6> default_cell(int itype);

// Deterministic hash of a seed and up to four integers (splitmix64 steps).
std::uint64_t mix_hash(std::uint64_t seed, long long a, long long b = 0, long long c = 0, long long d = 0);
// A uniform value in (0, 1) from a hash.
double hash_uniform(std::uint64_t h);

// Relative true intensity of a reflection with the given representative: a Wilson-type
// exponential draw times a resolution fall-off, the same for every equivalent.
double wilson_intensity(std::uint64_t seed, const Hkl& representative, int order, double d);

// A reciprocal lattice point allowed by the centring with d above the limit.
struct LatticePoint {
  Hkl hkl{};
  Vec3 cart{};  // B * hkl
  double d = 0.0;
  int gcd = 1;  // greatest common divisor of |h|, |k|, |l|
};

// Every allowed point with dmin < d (000 excluded); stops with an ArgError when an index would
// leave -999..999.
std::vector<LatticePoint> enumerate_points(const Mat3& b, const std::array<double, 6>& cell, double dmin,
                                           char centring);

}  // namespace velno::sim
