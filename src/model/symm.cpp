#include "src/model/symm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "src/core/misc.hpp"
#include "src/core/report.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// Integer helpers that stay inside the +-999 range checked on entry.
constexpr int iabs(int v) { return v < 0 ? -v : v; }
constexpr int imax(int a, int b) { return a > b ? a : b; }

bool index_in_range(int v) { return v >= -MAX_HKL_INDEX && v <= MAX_HKL_INDEX; }

// Rotates (h, k, l) cyclically until the first index is the strictly largest in size, or shares
// the largest size with the second.  Two rotations always suffice.
Hkl rotate_largest_first(Hkl v, const char* impossible_message) {
  for (int check = 1; check <= 3; ++check) {
    const int a = iabs(v[0]), b = iabs(v[1]), c = iabs(v[2]);
    if (a > imax(b, c) || (a == b && b >= c)) return v;
    if (check == 3) break;
    v = {v[1], v[2], v[0]};
  }
  stop_run(impossible_message);
}

// Positions of the two indices perpendicular to the axis a (0), b (1) or c (2), in index order.
constexpr std::size_t kPerpFirst[3] = {1, 0, 0};
constexpr std::size_t kPerpSecond[3] = {2, 2, 1};

// The 2-fold along c makes h >= 0, then the 2-fold along a makes k >= 0.
void turn_h_then_k_nonnegative(Hkl& v) {
  if (v[0] < 0) {
    v[0] = -v[0];
    v[1] = -v[1];
  }
  if (v[1] < 0) {
    v[1] = -v[1];
    v[2] = -v[2];
  }
}

Hkl equiv_cubic(Hkl v, bool friedel) {
  v = rotate_largest_first(v, "BUG(calc_equiv_hkl): Impossible P23");
  turn_h_then_k_nonnegative(v);
  if (v[1] == 0 || friedel) v[2] = iabs(v[2]);
  return v;
}

// Brings the pair (p, q) perpendicular to a 4-fold axis to p >= 0 and -p < q <= p.
void fold_tetragonal_pair(int& p, int& q) {
  if (iabs(p) < iabs(q)) {
    const int old_p = p;
    p = -q;
    q = old_p;
  }
  if (p < 0) {
    p = -p;
    q = -q;
  }
  if (q == -p) q = p;
}

Hkl equiv_tetragonal(Hkl v, std::size_t axis, bool friedel) {
  int& p = v[kPerpFirst[axis]];
  int& q = v[kPerpSecond[axis]];
  fold_tetragonal_pair(p, q);
  if (friedel) v[axis] = iabs(v[axis]);
  return v;
}

Hkl equiv_orthorhombic(Hkl v, bool friedel) {
  turn_h_then_k_nonnegative(v);
  if (v[0] == 0 || v[1] == 0 || friedel) v[2] = iabs(v[2]);
  return v;
}

// The cyclic choice of (h, k, i = -h-k) that puts the largest index in the i position, or a
// zero index in the K position: the representative under the 3-fold along c.
void choose_hexagonal_pair(int h, int k, int& out_h, int& out_k, const char* impossible_message) {
  const int i = -(h + k);
  if (h == 0) {
    out_h = i;
    out_k = 0;
  } else if (k == 0) {
    out_h = h;
    out_k = 0;
  } else if (i == 0) {
    out_h = k;
    out_k = 0;
  } else if (iabs(i) > imax(iabs(h), iabs(k))) {
    out_h = h;
    out_k = k;
  } else if (iabs(h) > imax(iabs(k), iabs(i))) {
    out_h = k;
    out_k = i;
  } else if (iabs(k) > imax(iabs(i), iabs(h))) {
    out_h = i;
    out_k = h;
  } else {
    stop_run(impossible_message);
  }
}

Hkl equiv_hexagonal(const Hkl& in, bool friedel) {
  Hkl v{0, 0, in[2]};
  choose_hexagonal_pair(in[0], in[1], v[0], v[1], "BUG(calc_equiv_hkl): Impossible P6");
  if (v[0] < 0) {
    v[0] = -v[0];
    v[1] = -v[1];
  }
  if (friedel) v[2] = iabs(v[2]);
  return v;
}

Hkl equiv_trigonal_hex(const Hkl& in, bool friedel) {
  Hkl v{0, 0, in[2]};
  choose_hexagonal_pair(in[0], in[1], v[0], v[1], "BUG(calc_equiv_hkl): Impossible P3");
  if (!friedel) return v;
  if (v[0] < 0) {
    v = {-v[0], -v[1], -v[2]};
  } else if (v[0] == 0) {
    v[2] = iabs(v[2]);
  }
  return v;
}

Hkl equiv_trigonal_rhom(Hkl v, bool friedel) {
  const int n = iabs(v[0]);
  if (iabs(v[1]) == n && iabs(v[2]) == n) {
    if (v[0] == v[1] && v[1] == v[2]) return friedel ? Hkl{n, n, n} : v;
    // |h|,|k|,|l| <= 999, so the product fits in 32 bits.
    if (v[0] * v[1] * v[2] >= 0 && !friedel) return {n, -n, -n};
    return {n, n, -n};
  }
  v = rotate_largest_first(v, "BUG(calc_equiv_hkl): Impossible R3");
  if (friedel && v[0] < 0) v = {-v[0], -v[1], -v[2]};
  return v;
}

// 2-fold along the axis: negates the other two indices so that the first of them is >= 0, and
// the second too when the first is 0.
Hkl equiv_monoclinic(Hkl v, std::size_t axis, bool friedel) {
  int& p = v[kPerpFirst[axis]];
  int& q = v[kPerpSecond[axis]];
  if (p < 0) {
    p = -p;
    q = -q;
  } else if (p == 0) {
    q = iabs(q);
  }
  if (friedel) v[axis] = iabs(v[axis]);
  return v;
}

Hkl equiv_triclinic(const Hkl& v, bool friedel) {
  if (!friedel) return v;
  if (v[0] < 0) return {-v[0], -v[1], -v[2]};
  if (v[0] > 0) return v;
  if (v[1] < 0) return {0, -v[1], -v[2]};
  if (v[1] > 0) return v;
  return {0, 0, iabs(v[2])};
}

constexpr const char* kClassNames[NUM_SYMMETRY_CLASSES + 1] = {
    "",
    "Cubic",
    "Tetragonal(a axis)",
    "Tetragonal(b axis)",
    "Tetragonal(c axis)",
    "Orthorhombic",
    "Hexagonal",
    "Trigonal(hex)",
    "Trigonal(rhom)",
    "Monoclinic(a axis)",
    "Monoclinic(b axis)",
    "Monoclinic(c axis)",
    "Triclinic",
};

}  // namespace

Hkl CALC_EQUIV_HKL(const Hkl& hkl) {
  if (!index_in_range(hkl[0]) || !index_in_range(hkl[1]) || !index_in_range(hkl[2])) {
    stop_run("BUG(calc_equiv_hkl): hkl outside -999 to +999");
  }
  const bool friedel = G.opt.IFRIEDEL == 1;
  switch (G.opt.ITYPE) {
    case 1: return equiv_cubic(hkl, friedel);
    case 2: return equiv_tetragonal(hkl, 0, friedel);
    case 3: return equiv_tetragonal(hkl, 1, friedel);
    case 4: return equiv_tetragonal(hkl, 2, friedel);
    case 5: return equiv_orthorhombic(hkl, friedel);
    case 6: return equiv_hexagonal(hkl, friedel);
    case 7: return equiv_trigonal_hex(hkl, friedel);
    case 8: return equiv_trigonal_rhom(hkl, friedel);
    case 9: return equiv_monoclinic(hkl, 0, friedel);
    case 10: return equiv_monoclinic(hkl, 1, friedel);
    case 11: return equiv_monoclinic(hkl, 2, friedel);
    case 12: return equiv_triclinic(hkl, friedel);
    default: stop_run("BUG(calc_equiv_hkl): ITYPE invalid");
  }
}

std::string GET_CELL_TYPE(int length) {
  const int itype = G.opt.ITYPE;
  if (itype < 1 || itype > NUM_SYMMETRY_CLASSES) {
    screen_line("ITYPE=" + std::to_string(itype));
    stop_run("BUG(get_cell_type): Invalid ITYPE");
  }
  std::string name = kClassNames[itype];
  if (G.opt.IFRIEDEL == 1) name += " + Friedels";
  const std::size_t size = static_cast<std::size_t>(length < 0 ? 0 : length);
  name = pad_right(name, size);
  name.resize(size);
  return name;
}

namespace {

// The class lines of the merging dialog for the cell's class; returns the largest choice.
int write_class_choices(int itype_orig) {
  const auto pair_of = [](const char* family) {
    screen_line(std::string(" 3  ") + family + " symmetry");
    screen_line(std::string(" 4  ") + family + " symmetry + Friedels");
  };
  switch (itype_orig) {
    case 1: pair_of("Cubic"); return 4;
    case 2:
    case 3:
    case 4: pair_of("Tetragonal"); return 4;
    case 5: pair_of("Orthorhombic"); return 4;
    case 6:
    case 7:
      pair_of("Trigonal");
      screen_line(" 5  Hexagonal symmetry");
      screen_line(" 6  Hexagonal symmetry + Friedels");
      return 6;
    case 8: pair_of("Rhombohedral"); return 4;
    case 9:
    case 10:
    case 11: pair_of("Monoclinic"); return 4;
    case 12: return 2;
    default: stop_run("BUG(ask_cell_type): Invalid ITYPE");
  }
}

// One free-format integer from the reply; false when the reply holds none.
bool parse_choice(const std::string& reply, int& choice) {
  const std::vector<std::string> tokens = split_free_tokens(reply);
  return !tokens.empty() && parse_int_token(tokens.front(), choice);
}

}  // namespace

void ASK_CELL_TYPE() {
  const int itype_orig = G.opt.ITYPE_ORIG;
  int choice = 0;
  int largest = 0;
  do {
    screen_line("");
    screen_line("Merge reflection using:");
    screen_line(" 1  Identical HKLs");
    screen_line(" 2  Identical HKLs + Friedels");
    largest = write_class_choices(itype_orig);
    screen_prompt("Selection option 1 - " + std::to_string(largest) + " : ");
    std::string reply;
    // Repeating the menu at the end of input would never end: the rule stays as it is.
    if (!console_read_line(reply)) {
      screen_line("");
      screen_line("End of input: the HKL merging rule is unchanged");
      return;
    }
    if (!parse_choice(reply, choice)) choice = 0;
  } while (choice < 1 || choice > largest);

  G.opt.IFRIEDEL = choice % 2 == 0 ? 1 : 0;
  const int group = (choice + 1) / 2;
  if (group == 1) {
    G.opt.ITYPE = 12;
  } else if (largest == 4) {
    G.opt.ITYPE = itype_orig;
  } else {
    G.opt.ITYPE = group == 2 ? 7 : 6;
  }
}

namespace {

// Relative amount by which a lattice point may fall short of a d-spacing limit and still reach
// it: measured limits carry the rounding of wav / (2 sin theta).
constexpr double kDRounding = 1e-9;

// The cell the spots see: its edge lengths, volume and reciprocal metric,
// Q = 1/d^2 = sum g_ij x_i x_j.
struct CellMetric {
  std::array<double, 3> length{};
  double volume = 0.0;
  std::array<std::array<double, 3>, 3> g{};
};

double cos_degrees(double angle) { return std::cos(angle * std::numbers::pi / 180.0); }

// The metric of CELL with its lengths times CELL_MULT (the reader scales every wavelength by
// CELL_MULT, so the measured d-spacings are those of this cell), or nothing when the six numbers
// describe no lattice.
std::optional<CellMetric> spot_cell_metric() {
  const double mult = G.opt.CELL_MULT;
  const double a = G.CELL[1] * mult, b = G.CELL[2] * mult, c = G.CELL[3] * mult;
  const double ca = cos_degrees(G.CELL[4]), cb = cos_degrees(G.CELL[5]), cg = cos_degrees(G.CELL[6]);
  const double root = cell_volume_factor(G.CELL[4], G.CELL[5], G.CELL[6]);
  const bool lattice = a > 0.0 && b > 0.0 && c > 0.0 && angles_close_a_cell(G.CELL[4], G.CELL[5], G.CELL[6]) &&
                       std::isfinite(a * b * c * root);
  if (!lattice) return std::nullopt;
  // The direct metric and its inverse by cofactors; its determinant is V^2.
  const std::array<std::array<double, 3>, 3> d{{{a * a, a * b * cg, a * c * cb},
                                                {a * b * cg, b * b, b * c * ca},
                                                {a * c * cb, b * c * ca, c * c}}};
  CellMetric m;
  m.length = {a, b, c};
  m.volume = a * b * c * std::sqrt(root);
  const double det = m.volume * m.volume;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      m.g[j][i] = (d[i1][j1] * d[i2][j2] - d[i1][j2] * d[i2][j1]) / det;
    }
  }
  return m;
}

double inverse_d_squared(const CellMetric& m, const Hkl& v) {
  const double h = v[0], k = v[1], l = v[2];
  return m.g[0][0] * h * h + m.g[1][1] * k * k + m.g[2][2] * l * l +
         2.0 * (m.g[0][1] * h * k + m.g[0][2] * h * l + m.g[1][2] * k * l);
}

// Whether the sphere of radius sqrt(qmax) holds few enough points, with indices of three digits,
// for the count to be made.
bool sphere_is_countable(const CellMetric& m, double qmax) {
  const double radius = std::sqrt(qmax);
  const double points = 4.0 / 3.0 * std::numbers::pi * m.volume * radius * radius * radius;
  if (!(points <= MAX_LATTICE_POINTS)) return false;
  for (const double length : m.length) {
    if (!(length * radius <= MAX_HKL_INDEX)) return false;
  }
  return true;
}

// An inclusive range of indices.
struct IndexRange {
  int lo = 0, hi = -1;
};

// The integers x with p x^2 + 2 q x + r <= 0 (p > 0), inside the three-digit index range; the
// range may hold a point just outside, as every point is tested exactly.
IndexRange quadratic_range(double p, double q, double r) {
  const double centre = -q / p, half = std::sqrt(std::max(0.0, q * q - p * r)) / p;
  const auto index = [](double x) { return static_cast<int>(std::clamp(x, -1.0 * MAX_HKL_INDEX, 1.0 * MAX_HKL_INDEX)); };
  return {index(std::floor(centre - half)), index(std::ceil(centre + half))};
}

// The k at this h for which some l reaches Q <= qmax: the (k, l) ellipse with l eliminated.
IndexRange k_range(const CellMetric& m, int h, double qmax) {
  const auto& g = m.g;
  const double p = g[1][1] - g[1][2] * g[1][2] / g[2][2];
  const double q = h * (g[0][1] - g[0][2] * g[1][2] / g[2][2]);
  const double r = h * h * (g[0][0] - g[0][2] * g[0][2] / g[2][2]) - qmax;
  return quadratic_range(p, q, r);
}

IndexRange l_range(const CellMetric& m, int h, int k, double qmax) {
  const auto& g = m.g;
  const double r = g[0][0] * h * h + g[1][1] * k * k + 2.0 * g[0][1] * h * k - qmax;
  return quadratic_range(g[2][2], g[0][2] * h + g[1][2] * k, r);
}

bool even(int n) { return n % 2 == 0; }

}  // namespace

bool centring_allows(int icentre, const Hkl& v) {
  switch (icentre) {
    case 1: return true;
    case 2: return even(v[1] + v[2]);
    case 3: return even(v[0] + v[2]);
    case 4: return even(v[0] + v[1]);
    case 5: return even(v[0] + v[1] + v[2]);
    case 6: return even(v[0] + v[1]) && even(v[1] + v[2]);  // all even or all odd
    default: return (-v[0] + v[1] + v[2]) % 3 == 0;
  }
}

std::vector<double> possible_unique_dspacings(double dmin) {
  const int icentre = G.ICENTRE;
  const std::optional<CellMetric> metric = spot_cell_metric();
  if (!(dmin > 0.0) || icentre < 1 || icentre > 7 || !metric) return {};
  const CellMetric& m = *metric;
  const double reach = dmin * (1.0 - kDRounding);
  const double qmax = 1.0 / (reach * reach);
  if (!sphere_is_countable(m, qmax)) {
    log_line("WARNING: Too many reciprocal lattice points to count the possible reflections;");
    log_line("         completeness not computed");
    return {};
  }
  std::vector<double> dspacings;
  const IndexRange hs = quadratic_range(1.0, 0.0, -qmax * m.length[0] * m.length[0]);
  for (int h = hs.lo; h <= hs.hi; ++h) {
    const IndexRange ks = k_range(m, h, qmax);
    for (int k = ks.lo; k <= ks.hi; ++k) {
      const IndexRange ls = l_range(m, h, k, qmax);
      for (int l = ls.lo; l <= ls.hi; ++l) {
        const Hkl v{h, k, l};
        const double q = inverse_d_squared(m, v);
        if (q > qmax || v == Hkl{0, 0, 0} || !centring_allows(icentre, v) || CALC_EQUIV_HKL(v) != v) continue;
        dspacings.push_back(1.0 / std::sqrt(q));
      }
    }
  }
  std::sort(dspacings.begin(), dspacings.end(), std::greater<>());
  return dspacings;
}

double cell_dspacing(const Hkl& hkl) {
  const std::optional<CellMetric> m = spot_cell_metric();
  return m ? 1.0 / std::sqrt(inverse_d_squared(*m, hkl)) : std::numeric_limits<double>::quiet_NaN();
}

double spot_dspacing(int spot) {
  return G.WAV[spot] / (2.0 * std::sin(0.5 * G.TTH[spot] * std::numbers::pi / 180.0));
}

bool reaches(double dspacing, double dmin) { return dspacing >= dmin * (1.0 - kDRounding); }

int count_reaching(const std::vector<double>& dspacings, double dmin) {
  const auto end =
      std::partition_point(dspacings.begin(), dspacings.end(), [dmin](double d) { return reaches(d, dmin); });
  return static_cast<int>(end - dspacings.begin());
}

}  // namespace velno
