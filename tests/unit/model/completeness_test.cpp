// The unique reflections a cell, its centring and the merging rule allow down to a d-spacing.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

void set_rule(int itype, int ifriedel, int icentre) {
  G.opt.ITYPE = itype;
  G.opt.IFRIEDEL = ifriedel;
  G.ICENTRE = icentre;
}

void expect_dspacings(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << what << " #" << i;
}

// d of hkl in an orthogonal cell.
double orthogonal_d(double a, double b, double c, int h, int k, int l) {
  return 1.0 / std::sqrt(h * h / (a * a) + k * k / (b * b) + l * l / (c * c));
}

TEST_F(StoreTest, CubicCellOfFiveAngstromToTwoAndAHalf) {
  G.CELL = {0, 5, 5, 5, 90, 90, 90};
  // h^2 + k^2 + l^2 <= 4: 100, 110, 111 and 200, one class each under m-3.  Under 23 alone
  // 111 and 11-1 are two classes (each with four members); I keeps h+k+l even, F all even or all odd.
  const double d100 = 5.0, d110 = 5.0 / std::sqrt(2.0), d111 = 5.0 / std::sqrt(3.0), d200 = 2.5;
  const struct {
    int ifriedel, icentre;
    std::vector<double> dspacings;
  } cases[] = {
      {1, 1, {d100, d110, d111, d200}},
      {0, 1, {d100, d110, d111, d111, d200}},
      {1, 5, {d110, d200}},
      {0, 5, {d110, d200}},
      {1, 6, {d111, d200}},
      {0, 6, {d111, d111, d200}},
  };
  for (const auto& c : cases) {
    set_rule(1, c.ifriedel, c.icentre);
    expect_dspacings(possible_unique_dspacings(2.5), c.dspacings,
                     "friedel " + std::to_string(c.ifriedel) + " centring " + std::to_string(c.icentre));
  }
}

// The reader multiplies every wavelength by CELL_MULT: the spots, and so the count, see the cell
// with its lengths multiplied.  Cell 5 A times 2 down to 5 A holds 100, 110, 111 and 200 of 10 A.
TEST_F(StoreTest, CellMultiplierScalesTheCellThatIsCounted) {
  G.CELL = {0, 5, 5, 5, 90, 90, 90};
  set_rule(1, 1, 1);
  const struct {
    double cell_mult, dmin;
    std::vector<double> dspacings;
  } cases[] = {
      {1.0, 2.5, {5.0, 5.0 / std::sqrt(2.0), 5.0 / std::sqrt(3.0), 2.5}},
      {1.0, 5.0, {5.0}},
      {2.0, 5.0, {10.0, 10.0 / std::sqrt(2.0), 10.0 / std::sqrt(3.0), 5.0}},
      {0.5, 1.25, {2.5, 2.5 / std::sqrt(2.0), 2.5 / std::sqrt(3.0), 1.25}},
  };
  for (const auto& c : cases) {
    G.opt.CELL_MULT = c.cell_mult;
    const std::string what = "cell_mult " + std::to_string(c.cell_mult) + " dmin " + std::to_string(c.dmin);
    expect_dspacings(possible_unique_dspacings(c.dmin), c.dspacings, what);
    EXPECT_NEAR(cell_dspacing({1, 1, 0}), 5.0 * c.cell_mult / std::sqrt(2.0), 1e-12) << what;
  }
}

TEST_F(StoreTest, OrthorhombicCellWithAndWithoutFriedelPairs) {
  G.CELL = {0, 4, 5, 6, 90, 90, 90};
  // h^2/16 + k^2/25 + l^2/36 <= 1/2.4^2 leaves, with h, k, l >= 0: 100 010 001 110 101 011 111
  // 002 020 012 and 102 (d exactly 2.4).  Under 222 alone only 111 has a second class (11-1);
  // C keeps h+k even.
  using Hkls = std::vector<Hkl>;
  const Hkls mmm{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
                 {1, 1, 1}, {0, 0, 2}, {0, 2, 0}, {0, 1, 2}, {1, 0, 2}};
  Hkls p222 = mmm;
  p222.push_back({1, 1, -1});
  const struct {
    int ifriedel, icentre;
    Hkls hkls;
  } cases[] = {
      {1, 1, mmm},
      {0, 1, p222},
      {1, 4, {{0, 0, 1}, {1, 1, 0}, {1, 1, 1}, {0, 0, 2}, {0, 2, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<double> expected;
    for (const Hkl& v : c.hkls) expected.push_back(orthogonal_d(4, 5, 6, v[0], v[1], v[2]));
    std::sort(expected.begin(), expected.end(), std::greater<>());
    set_rule(5, c.ifriedel, c.icentre);
    expect_dspacings(possible_unique_dspacings(2.4), expected,
                     "friedel " + std::to_string(c.ifriedel) + " centring " + std::to_string(c.icentre));
  }
}

// ---- Brute force with its own symmetry: Cartesian reciprocal vectors from the direct cell, and
// ---- one class per orbit under the listed operations, named by its smallest member.

using Mat = std::array<std::array<int, 3>, 3>;
using Vec = std::array<double, 3>;

Vec cross(const Vec& u, const Vec& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
double dot(const Vec& u, const Vec& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

// a*, b*, c* of the cell (a along x, b in the xy plane).
std::array<Vec, 3> reciprocal_vectors(const std::array<double, 7>& cell) {
  const double rad = std::numbers::pi / 180.0;
  const double ca = std::cos(cell[4] * rad), cb = std::cos(cell[5] * rad), cg = std::cos(cell[6] * rad);
  const double sg = std::sin(cell[6] * rad);
  const Vec a{cell[1], 0, 0}, b{cell[2] * cg, cell[2] * sg, 0};
  const double cx = cell[3] * cb, cy = cell[3] * (ca - cb * cg) / sg;
  const Vec c{cx, cy, std::sqrt(cell[3] * cell[3] - cx * cx - cy * cy)};
  const double volume = dot(a, cross(b, c));
  std::array<Vec, 3> r{cross(b, c), cross(c, a), cross(a, b)};
  for (Vec& v : r)
    for (double& x : v) x /= volume;
  return r;
}

Hkl apply(const Mat& m, const Hkl& v) {
  Hkl out{};
  for (std::size_t r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

constexpr Mat kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
constexpr Mat kInversion = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
constexpr Mat k2b = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
constexpr Mat k3c = {{{-1, -1, 0}, {1, 0, 0}, {0, 0, 1}}};   // (h, k) -> (-h-k, h) on hexagonal axes
constexpr Mat k3c2 = {{{0, 1, 0}, {-1, -1, 0}, {0, 0, 1}}};  // its square

std::vector<Mat> with_inversion(std::vector<Mat> ops) {
  const std::size_t n = ops.size();
  for (std::size_t i = 0; i < n; ++i) {
    Mat m = ops[i];
    for (auto& row : m)
      for (int& x : row) x = -x;
    ops.push_back(m);
  }
  return ops;
}

std::vector<double> brute_force_dspacings(const std::array<double, 7>& cell, const std::vector<Mat>& ops,
                                          const std::function<bool(const Hkl&)>& allowed, double dmin) {
  const std::array<Vec, 3> r = reciprocal_vectors(cell);
  const int n = static_cast<int>(std::max({cell[1], cell[2], cell[3]}) / dmin) + 2;
  std::map<Hkl, double> classes;
  for (int h = -n; h <= n; ++h) {
    for (int k = -n; k <= n; ++k) {
      for (int l = -n; l <= n; ++l) {
        const Hkl v{h, k, l};
        if (v == Hkl{0, 0, 0} || !allowed(v)) continue;
        Vec s{};
        for (std::size_t i = 0; i < 3; ++i) s[i] = h * r[0][i] + k * r[1][i] + l * r[2][i];
        const double d = 1.0 / std::sqrt(dot(s, s));
        if (d < dmin) continue;
        Hkl smallest = v;
        for (const Mat& m : ops) smallest = std::min(smallest, apply(m, v));
        classes[smallest] = d;
      }
    }
  }
  std::vector<double> dspacings;
  for (const auto& [hkl, d] : classes) dspacings.push_back(d);
  std::sort(dspacings.begin(), dspacings.end(), std::greater<>());
  return dspacings;
}

TEST_F(StoreTest, LowSymmetryCellsAgreeWithABruteForceCount) {
  const std::array<double, 7> monoclinic{0, 6.1, 7.3, 8.9, 90, 104.5, 90};
  const std::array<double, 7> triclinic{0, 5.2, 6.3, 7.4, 81, 97, 104};
  const std::array<double, 7> hexagonal{0, 6.0, 6.0, 15.0, 90, 90, 120};
  const auto any = [](const Hkl&) { return true; };
  const auto c_centred = [](const Hkl& v) { return (v[0] + v[1]) % 2 == 0; };
  const auto body_centred = [](const Hkl& v) { return (v[0] + v[1] + v[2]) % 2 == 0; };
  const auto obverse = [](const Hkl& v) { return (-v[0] + v[1] + v[2]) % 3 == 0; };
  const struct {
    const char* what;
    std::array<double, 7> cell;
    int itype, ifriedel, icentre;
    std::vector<Mat> ops;
    std::function<bool(const Hkl&)> allowed;
  } cases[] = {
      {"P 2", monoclinic, 10, 0, 1, {kIdentity, k2b}, any},
      {"P 2/m", monoclinic, 10, 1, 1, with_inversion({kIdentity, k2b}), any},
      {"C 2/m", monoclinic, 10, 1, 4, with_inversion({kIdentity, k2b}), c_centred},
      {"P 1", triclinic, 12, 0, 1, {kIdentity}, any},
      {"P -1", triclinic, 12, 1, 1, {kIdentity, kInversion}, any},
      {"I -1", triclinic, 12, 1, 5, {kIdentity, kInversion}, body_centred},
      {"R -3", hexagonal, 7, 1, 7, with_inversion({kIdentity, k3c, k3c2}), obverse},
  };
  for (const auto& c : cases) {
    G.CELL = c.cell;
    set_rule(c.itype, c.ifriedel, c.icentre);
    const std::vector<double> expected = brute_force_dspacings(c.cell, c.ops, c.allowed, 0.9);
    ASSERT_GT(expected.size(), 100u) << c.what;
    expect_dspacings(possible_unique_dspacings(0.9), expected, c.what);
  }
  // Without Friedel pairs every triclinic lattice point is a reflection of its own; with them
  // the points pair up.
  G.CELL = triclinic;
  set_rule(12, 0, 1);
  const std::size_t points = possible_unique_dspacings(1.1).size();
  set_rule(12, 1, 1);
  EXPECT_EQ(2 * possible_unique_dspacings(1.1).size(), points);
}

// The sphere of radius 1/dmin holds (4/3) pi V / dmin^3 lattice points; reflections on mirror
// planes and axes have fewer equivalents, so the unique count exceeds the sphere over the order of
// the rule by a fraction that shrinks in proportion to dmin / a.
TEST_F(StoreTest, LargeSpheresApproachTheSphereVolume) {
  const auto sphere_points = [](double volume, double dmin) {
    return 4.0 / 3.0 * std::numbers::pi * volume / (dmin * dmin * dmin);
  };
  G.CELL = {0, 5.2, 6.3, 7.4, 81, 97, 104};
  const std::array<Vec, 3> r = reciprocal_vectors(G.CELL);
  const double volume = 1.0 / dot(r[0], cross(r[1], r[2]));
  set_rule(12, 0, 1);
  EXPECT_NEAR(possible_unique_dspacings(0.3).size() / sphere_points(volume, 0.3), 1.0, 0.005);

  // Orthorhombic with Friedel pairs (order 8): +19 % at 0.8 A, under 5 % at 0.2 A.
  G.CELL = {0, 10.2, 12.5, 8.3, 90, 90, 90};
  set_rule(5, 1, 1);
  const double at_08 = possible_unique_dspacings(0.8006).size() / (sphere_points(10.2 * 12.5 * 8.3, 0.8006) / 8);
  const double at_02 = possible_unique_dspacings(0.2).size() / (sphere_points(10.2 * 12.5 * 8.3, 0.2) / 8);
  EXPECT_GT(at_08, 1.15);
  EXPECT_GT(at_02, 1.0);
  EXPECT_LT(at_02, 1.05);

  // A cubic cell of 100 A to 0.7 A (12 million lattice points), m-3 of order 24 with F centring.
  G.CELL = {0, 100, 100, 100, 90, 90, 90};
  set_rule(1, 1, 6);
  EXPECT_NEAR(possible_unique_dspacings(0.7).size() / (sphere_points(1e6, 0.7) / 4 / 24), 1.0, 0.03);
}

TEST_F(StoreTest, CountReachingAllowsForTheRoundingOfMeasuredLimits) {
  const std::vector<double> d{5.0, 4.0, 4.0, 2.5, 1.0};
  EXPECT_EQ(count_reaching(d, 6.0), 0);
  EXPECT_EQ(count_reaching(d, 4.0), 3);
  EXPECT_EQ(count_reaching(d, 4.0 * (1.0 + 1e-12)), 3);
  EXPECT_EQ(count_reaching(d, 3.9), 3);
  EXPECT_EQ(count_reaching(d, 0.5), 5);
  EXPECT_EQ(count_reaching({}, 1.0), 0);
  // A limit measured a rounding above the cell's d = 2.5 of 200 still counts it.
  G.CELL = {0, 5, 5, 5, 90, 90, 90};
  set_rule(1, 1, 1);
  EXPECT_EQ(possible_unique_dspacings(2.5 * (1.0 + 1e-12)).size(), 4u);
  EXPECT_EQ(possible_unique_dspacings(2.5 * (1.0 + 1e-6)).size(), 3u);
}

TEST_F(StoreTest, CellsThatDescribeNoLatticeAllowNothing) {
  set_rule(5, 1, 1);
  for (const std::array<double, 7>& cell : std::vector<std::array<double, 7>>{
           {0, 0, 5, 5, 90, 90, 90}, {0, 5, -5, 5, 90, 90, 90}, {0, 5, 5, 5, 90, 90, 180},
           {0, 5, 5, 5, 120, 120, 120}, {0, 5, 5, NAN, 90, 90, 90}, {0, 5, 5, INFINITY, 90, 90, 90}}) {
    G.CELL = cell;
    EXPECT_TRUE(possible_unique_dspacings(1.0).empty()) << cell[2] << ' ' << cell[6];
    EXPECT_TRUE(std::isnan(cell_dspacing({1, 0, 0}))) << cell[2] << ' ' << cell[6];
  }
  G.CELL = {0, 4, 5, 6, 90, 90, 90};
  EXPECT_NEAR(cell_dspacing({1, 0, 2}), 2.4, 1e-12);
}

// A count that cannot be made leaves the completeness unknown instead of stopping the run before
// its reflection files are written.
TEST_F(StoreTest, LimitsThatCannotBeCountedGiveNoCount) {
  set_rule(5, 1, 1);
  const struct {
    std::array<double, 7> cell;
    int icentre;
    double dmin;
    bool warned;
  } cases[] = {
      {{0, 5, 5, 5, 90, 90, 90}, 1, 0.0, false},
      {{0, 5, 5, 5, 90, 90, 90}, 1, NAN, false},
      {{0, 5, 5, 5, 90, 90, 90}, 8, 1.0, false},
      {{0, 300, 300, 300, 90, 90, 90}, 1, 0.5, true},  // 9e8 lattice points
      {{0, 1500, 3, 3, 90, 90, 90}, 1, 1.0, true},     // h up to 1500
  };
  for (const auto& c : cases) {
    log_.str("");
    G.CELL = c.cell;
    G.ICENTRE = c.icentre;
    EXPECT_TRUE(possible_unique_dspacings(c.dmin).empty()) << c.cell[1] << ' ' << c.icentre << ' ' << c.dmin;
    EXPECT_EQ(log_text().find("WARNING: Too many reciprocal lattice points") != std::string::npos, c.warned)
        << c.cell[1] << ' ' << c.dmin;
  }
}

}  // namespace
}  // namespace velno
