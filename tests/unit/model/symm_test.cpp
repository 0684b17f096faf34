/*
 * Checks the merging of equivalent Miller indices against a second, table-driven description of
 * the same symmetry. The tables hold explicit rotation matrices per ITYPE, and orbit expands a
 * reflection into its equivalents so that the result of CALC_EQUIV_HKL can be looked up among
 * them. Hand-written cases then pin which equivalent is picked, and further tests cover the class
 * names, the stops on bad input and the dialog that picks the rule. The functions under test take
 * their settings from the global store G, so a test fills G.opt before it calls them.
 */
#include "src/model/symm.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "src/core/store.hpp"
#include "src/core/text_io.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

// A proper rotation acting on Miller indices: (h', k', l')^T = M (h, k, l)^T.
using Mat = std::array<std::array<int, 3>, 3>;

// Each output index is one row of m times the column v. With k3d, (1, 2, 3) becomes (2, 3, 1).
Hkl apply(const Mat& m, const Hkl& v) {
  Hkl out{};
  for (std::size_t r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

// The sums accumulate in place, so out has to start at zero. The product applies b first and then
// a: apply(multiply(a, b), v) equals apply(a, apply(b, v)).
Mat multiply(const Mat& a, const Mat& b) {
  Mat out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < 3; ++i) out[r][c] += a[r][i] * b[i][c];
    }
  }
  return out;
}

// Cofactor expansion along the first row. A proper rotation gives +1, while a mirror or the
// inversion gives -1. The inversion is kept out of the tables because orbit adds Friedel mates
// itself.
int determinant(const Mat& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

constexpr Mat kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The 2-folds along a, b, c.
constexpr Mat k2a = {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
constexpr Mat k2b = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
constexpr Mat k2c = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
// The 3-fold along [111]: (h, k, l) -> (k, l, h) and its square (h, k, l) -> (l, h, k).
constexpr Mat k3d = {{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}};
// Equals multiply(k3d, k3d): (1, 2, 3) goes to (2, 3, 1) and then to (3, 1, 2).
constexpr Mat k3d2 = {{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};

// Point group 23: the identity, the three 2-folds and the eight 3-folds along the body diagonals
// (each cyclic permutation combined with a 2-fold).
const std::vector<Mat> kGroup23 = {
    kIdentity,
    k2a,
    k2b,
    k2c,
    k3d,
    {{{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}}},   // (k, -l, -h)
    {{{0, -1, 0}, {0, 0, 1}, {-1, 0, 0}}},   // (-k, l, -h)
    {{{0, -1, 0}, {0, 0, -1}, {1, 0, 0}}},   // (-k, -l, h)
    k3d2,
    {{{0, 0, 1}, {-1, 0, 0}, {0, -1, 0}}},   // (l, -h, -k)
    {{{0, 0, -1}, {1, 0, 0}, {0, -1, 0}}},   // (-l, h, -k)
    {{{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}}},   // (-l, -h, k)
};

// 4-folds: along a (h, k, l) -> (h, -l, k); along b (h, k, l) -> (-l, k, h); along c
// (h, k, l) -> (-k, h, l); each with its square (the 2-fold) and its cube.
const std::vector<Mat> kGroup4a = {kIdentity, {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}}, k2a,
                                   {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}};
const std::vector<Mat> kGroup4b = {kIdentity, {{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}}, k2b,
                                   {{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}}};
const std::vector<Mat> kGroup4c = {kIdentity, {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}, k2c,
                                   {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}}};

const std::vector<Mat> kGroup222 = {kIdentity, k2a, k2b, k2c};

// Hexagonal axes, gamma = 120 degrees.  The 60-degree rotation about c takes a to a + b and b
// to -a, so it moves direct coordinates by R = [[1, -1], [1, 0]] and Miller indices by the
// inverse transpose, (h, k) -> (-k, h + k).  Its powers give the whole of 6; the even powers
// give 3, (h, k) -> (-h - k, h) and (h, k) -> (k, -h - k).
const Mat k6c = {{{0, -1, 0}, {1, 1, 0}, {0, 0, 1}}};
// Two steps of k6c: (h, k) goes to (-k, h + k) and then to (-h - k, h), so (1, 1) becomes (-2, 1).
const Mat k3c = {{{-1, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
const Mat k3c2 = {{{0, 1, 0}, {-1, -1, 0}, {0, 0, 1}}};
// Listed as successive powers of k6c, from 0 to 5. The third power is (h, k) -> (-h, -k), which is
// why k2c stands in the middle although it was written for orthogonal axes.
const std::vector<Mat> kGroup6 = {kIdentity,
                                  k6c,
                                  k3c,
                                  k2c,
                                  k3c2,
                                  {{{1, 1, 0}, {-1, 0, 0}, {0, 0, 1}}}};  // (h + k, -h)
const std::vector<Mat> kGroup3hex = {kIdentity, k3c, k3c2};

// On rhombohedral axes the 3-fold runs along [111], so the equivalents are just the cyclic
// permutations of the indices, with no sign changes.
const std::vector<Mat> kGroup3rhom = {kIdentity, k3d, k3d2};

const std::vector<Mat> kGroup1 = {kIdentity};

// Maps an ITYPE to its rotation table. The tables have static storage, so the returned reference
// stays valid for the whole run. Class 12 takes the default branch, and so would a number outside
// 1 to 12; callers that care about the range have to keep to it themselves.
const std::vector<Mat>& rotations_of_class(int itype) {
  static const std::vector<Mat> kGroup2a = {kIdentity, k2a};
  static const std::vector<Mat> kGroup2b = {kIdentity, k2b};
  static const std::vector<Mat> kGroup2c = {kIdentity, k2c};
  switch (itype) {
    case 1: return kGroup23;
    case 2: return kGroup4a;
    case 3: return kGroup4b;
    case 4: return kGroup4c;
    case 5: return kGroup222;
    case 6: return kGroup6;
    case 7: return kGroup3hex;
    case 8: return kGroup3rhom;
    case 9: return kGroup2a;
    case 10: return kGroup2b;
    case 11: return kGroup2c;
    default: return kGroup1;
  }
}

// Lists the images of v, each followed by its negative when friedel is set. Duplicates are kept:
// (0, 0, 0) in class 1 yields twelve equal entries, or 24 with friedel. That does not matter to a
// caller that only searches the list or walks through it, but its size is not the number of
// distinct equivalents.
std::vector<Hkl> orbit(const std::vector<Mat>& group, const Hkl& v, bool friedel) {
  std::vector<Hkl> members;
  for (const Mat& m : group) {
    const Hkl image = apply(m, v);
    members.push_back(image);
    if (friedel) members.push_back({-image[0], -image[1], -image[2]});
  }
  return members;
}

std::string show(const Hkl& v) {
  return "(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + ")";
}

// Guards the reference tables themselves, since a wrong matrix here would make the orbit test
// below meaningless. A finite set of invertible matrices that is closed under multiplication also
// contains the inverses, so closure is enough to show a group. For class 1 this tries 144
// products.
TEST(SymmetryGroups, TablesAreClosedGroupsOfProperRotations) {
  // Entry 0 is a filler so that the array can be indexed directly by ITYPE.
  const std::size_t expected_order[13] = {0, 12, 4, 4, 4, 4, 6, 3, 3, 2, 2, 2, 1};
  for (int itype = 1; itype <= 12; ++itype) {
    const std::vector<Mat>& group = rotations_of_class(itype);
    EXPECT_EQ(group.size(), expected_order[itype]) << itype;
    for (const Mat& a : group) {
      EXPECT_EQ(determinant(a), 1) << itype;
      for (const Mat& b : group) {
        EXPECT_NE(std::find(group.begin(), group.end(), multiply(a, b)), group.end()) << itype;
      }
    }
  }
}

class EveryClass : public StoreTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// Two properties together define a correct merge. The representative must belong to the orbit, so
// no unrelated index is invented, and each member must lead to that same representative. It
// follows that two reflections share a representative exactly when they are equivalent. Which
// member is picked is left open here and fixed by HandExamplesOfTheMergingRule.
TEST_P(EveryClass, RepresentativeIsInTheOrbitAndSharedByAllOfIt) {
  const auto [itype, ifriedel] = GetParam();
  G.opt.ITYPE = itype;
  G.opt.IFRIEDEL = ifriedel;
  const std::vector<Mat>& group = rotations_of_class(itype);
  // Gives 17 values per index, or 4913 reflections per parameter pair, including the zeros and
  // equal indices where ties occur. Hexagonal images can leave this cube, as (8, 8, l) -> (-16, 8,
  // l), but stay far inside the three-digit limit.
  constexpr int kRange = 8;
  for (int h = -kRange; h <= kRange; ++h) {
    for (int k = -kRange; k <= kRange; ++k) {
      for (int l = -kRange; l <= kRange; ++l) {
        const Hkl v{h, k, l};
        const std::vector<Hkl> members = orbit(group, v, ifriedel == 1);
        const Hkl rep = CALC_EQUIV_HKL(v);
        ASSERT_NE(std::find(members.begin(), members.end(), rep), members.end())
            << "class " << itype << " friedel " << ifriedel << ": " << show(v) << " -> " << show(rep);
        // An assertion that ends the test at the first mismatch keeps one broken rule from
        // printing thousands of failures.
        for (const Hkl& m : members) {
          ASSERT_EQ(CALC_EQUIV_HKL(m), rep)
              << "class " << itype << " friedel " << ifriedel << ": " << show(m) << " vs " << show(v);
        }
      }
    }
  }
}

// Range excludes its upper end, so this runs classes 1 to 12, each with and without Friedel
// merging: 24 instances.
INSTANTIATE_TEST_SUITE_P(AllClasses, EveryClass,
                         ::testing::Combine(::testing::Range(1, 13), ::testing::Values(0, 1)));

// Pins the choice of representative, which the orbit test cannot see. For class 1, (-2, 2, 1) goes
// to (2, 2, -1) through k2b. With Friedel merging, k2a gives (-2, -2, -1), whose negative (2, 2,
// 1) is preferred. The class 7 rows keep (1, 1, 3) and (-1, -1, 3) apart, whereas class 6 merges
// them through its 2-fold.
TEST_F(StoreTest, HandExamplesOfTheMergingRule) {
  const struct {
    int itype, ifriedel;
    Hkl in, out;
  } cases[] = {
      // Cubic.
      {1, 0, {1, 2, 3}, {3, 1, 2}},
      {1, 0, {-2, 2, 1}, {2, 2, -1}},
      {1, 0, {2, -2, 1}, {2, 2, -1}},
      {1, 1, {-2, 2, 1}, {2, 2, 1}},
      {1, 1, {2, -2, 1}, {2, 2, 1}},
      {1, 0, {1, -2, -2}, {2, 2, 1}},
      // Tetragonal(c axis).
      {4, 0, {1, 2, 5}, {2, -1, 5}},
      {4, 0, {-2, 1, 5}, {2, -1, 5}},
      {4, 0, {-1, -2, 5}, {2, -1, 5}},
      {4, 0, {2, -1, 5}, {2, -1, 5}},
      {4, 0, {1, -1, 5}, {1, 1, 5}},
      // Hexagonal.
      {6, 0, {1, 0, 3}, {1, 0, 3}},
      {6, 0, {0, 1, 3}, {1, 0, 3}},
      {6, 0, {-1, 1, 3}, {1, 0, 3}},
      {6, 0, {-1, 0, 3}, {1, 0, 3}},
      {6, 0, {0, -1, 3}, {1, 0, 3}},
      {6, 0, {1, -1, 3}, {1, 0, 3}},
      {6, 0, {1, 1, 3}, {1, 1, 3}},
      {6, 0, {-2, 1, 3}, {1, 1, 3}},
      {6, 0, {1, -2, 3}, {1, 1, 3}},
      {6, 0, {-1, -1, 3}, {1, 1, 3}},
      {6, 0, {2, -1, 3}, {1, 1, 3}},
      // Trigonal(hex) without Friedel.
      {7, 0, {1, 1, 3}, {1, 1, 3}},
      {7, 0, {-2, 1, 3}, {1, 1, 3}},
      {7, 0, {1, -2, 3}, {1, 1, 3}},
      {7, 0, {-1, -1, 3}, {-1, -1, 3}},
      {7, 0, {2, -1, 3}, {-1, -1, 3}},
      {7, 0, {-1, 2, 3}, {-1, -1, 3}},
      // Trigonal(rhom).
      {8, 0, {1, -1, -1}, {1, -1, -1}},
      {8, 0, {-1, 1, -1}, {1, -1, -1}},
      {8, 0, {-1, -1, 1}, {1, -1, -1}},
      {8, 0, {1, 1, -1}, {1, 1, -1}},
      {8, 0, {1, -1, 1}, {1, 1, -1}},
      {8, 0, {-1, 1, 1}, {1, 1, -1}},
      {8, 1, {1, -1, -1}, {1, 1, -1}},
      {8, 1, {-1, 1, -1}, {1, 1, -1}},
      {8, 1, {-1, -1, 1}, {1, 1, -1}},
      {8, 1, {1, 1, -1}, {1, 1, -1}},
      {8, 1, {1, -1, 1}, {1, 1, -1}},
      {8, 1, {-1, 1, 1}, {1, 1, -1}},
      {8, 0, {0, 0, 0}, {0, 0, 0}},
      {8, 1, {0, 0, 0}, {0, 0, 0}},
      {8, 0, {-2, -2, -2}, {-2, -2, -2}},
      {8, 1, {-2, -2, -2}, {2, 2, 2}},
      // Triclinic with Friedel.
      {12, 1, {0, 0, -3}, {0, 0, 3}},
      {12, 1, {0, -1, 2}, {0, 1, -2}},
      // Which member of the orbit represents it, for the remaining rules.
      {1, 0, {3, 0, -1}, {3, 0, 1}},
      {2, 0, {5, 1, 2}, {5, 2, -1}},
      {2, 1, {-5, 1, 2}, {5, 2, -1}},
      {3, 0, {1, 5, 2}, {2, 5, -1}},
      {3, 1, {1, -5, 2}, {2, 5, -1}},
      {4, 1, {1, 2, -5}, {2, -1, 5}},
      {5, 0, {-1, -2, -3}, {1, 2, -3}},
      {5, 0, {1, -2, 3}, {1, 2, -3}},
      {5, 0, {0, -2, 3}, {0, 2, 3}},
      {5, 1, {1, 2, -3}, {1, 2, 3}},
      {6, 1, {1, 1, -3}, {1, 1, 3}},
      {7, 1, {-1, -1, 3}, {1, 1, -3}},
      {7, 1, {0, 0, -3}, {0, 0, 3}},
      {8, 0, {1, 2, 3}, {3, 1, 2}},
      {8, 1, {-1, -2, -3}, {3, 1, 2}},
      {9, 0, {1, -2, 3}, {1, 2, -3}},
      {9, 0, {1, 0, -3}, {1, 0, 3}},
      {9, 1, {-1, 2, 3}, {1, 2, 3}},
      {10, 0, {-1, 2, 3}, {1, 2, -3}},
      {10, 0, {0, 2, -3}, {0, 2, 3}},
      {10, 1, {1, -2, 3}, {1, 2, 3}},
      {11, 0, {-1, 2, 3}, {1, -2, 3}},
      {11, 0, {0, -2, 3}, {0, 2, 3}},
      {11, 1, {1, 2, -3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    G.opt.ITYPE = c.itype;
    G.opt.IFRIEDEL = c.ifriedel;
    EXPECT_EQ(CALC_EQUIV_HKL(c.in), c.out) << "class " << c.itype << " friedel " << c.ifriedel << " " << show(c.in);
  }
}

// The limit is inclusive: 999 passes and 1000 stops, for either sign and in each of the three
// positions. Class 12 without Friedel merging has no equivalents but the reflection itself, so the
// accepted index must come back unchanged.
TEST_F(StoreTest, IndicesOutsideThreeDigitsStop) {
  G.opt.ITYPE = 12;
  G.opt.IFRIEDEL = 0;
  EXPECT_EQ(CALC_EQUIV_HKL({999, -999, 999}), (Hkl{999, -999, 999}));
  for (const Hkl& v : {Hkl{1000, 0, 0}, Hkl{0, -1000, 0}, Hkl{0, 0, 1000}, Hkl{-1000, 1, 1}}) {
    EXPECT_STOP(CALC_EQUIV_HKL(v), "BUG(calc_equiv_hkl): hkl outside -999 to +999");
  }
}

// The values just below and just above the valid range 1 to 12.
TEST_F(StoreTest, UnknownClassStops) {
  for (int itype : {0, 13}) {
    G.opt.ITYPE = itype;
    EXPECT_STOP(CALC_EQUIV_HKL({1, 2, 3}), "BUG(calc_equiv_hkl): ITYPE invalid");
  }
}

// The name comes back in a field of exactly the requested width, filled up with blanks or cut off.
// Width 10 therefore reduces "Tetragonal(c axis) + Friedels" to "Tetragonal". The row with
// IFRIEDEL 2 shows that a nonzero value alone does not add the suffix.
TEST_F(StoreTest, ClassNames) {
  const struct {
    int itype, ifriedel;
    const char* name;
  } cases[] = {
      {1, 0, "Cubic"},
      {2, 0, "Tetragonal(a axis)"},
      {3, 1, "Tetragonal(b axis) + Friedels"},
      {4, 1, "Tetragonal(c axis) + Friedels"},
      {5, 0, "Orthorhombic"},
      {6, 0, "Hexagonal"},
      {7, 1, "Trigonal(hex) + Friedels"},
      {8, 0, "Trigonal(rhom)"},
      {9, 0, "Monoclinic(a axis)"},
      {10, 2, "Monoclinic(b axis)"},
      {11, 1, "Monoclinic(c axis) + Friedels"},
      {12, 1, "Triclinic + Friedels"},
  };
  for (const auto& c : cases) {
    G.opt.ITYPE = c.itype;
    G.opt.IFRIEDEL = c.ifriedel;
    const std::string name = GET_CELL_TYPE(40);
    EXPECT_EQ(name.size(), 40u);
    EXPECT_EQ(trim_right(name), c.name);
  }
  G.opt.ITYPE = 4;
  G.opt.IFRIEDEL = 1;
  EXPECT_EQ(GET_CELL_TYPE(10), "Tetragonal");
}

TEST_F(StoreTest, ClassNameOfUnknownClassStops) {
  G.opt.ITYPE = 13;
  EXPECT_STOP(GET_CELL_TYPE(40), "BUG(get_cell_type): Invalid ITYPE");
  // The offending value is written to the screen before the stop, so it can be read next to the
  // message.
  EXPECT_EQ(screen_text(), " ITYPE=13\n");
}

// Answers 1 and 2 select class 12, and 3 and 4 the cell's own class; the even answer of a pair
// adds Friedel merging. A class 7 cell can also be merged as class 6 with answer 5. In " 4 9" only
// the first number counts. A class 12 cell refuses 3, so its last row needs the second line, 1.
TEST_F(StoreTest, MergingDialogChoices) {
  const struct {
    int itype_orig;
    const char* answers;
    int itype, ifriedel;
  } cases[] = {
      {7, "5\n", 6, 0},  {7, "4\n", 7, 1},    {7, "2\n", 12, 1},  {7, "3\n", 7, 0},
      {6, "6\n", 6, 1},  {6, "1\n", 12, 0},   {1, "4\n", 1, 1},   {3, "3\n", 3, 0},
      {5, "4\n", 5, 1},  {8, "3\n", 8, 0},    {10, "4\n", 10, 1}, {12, "2\n", 12, 1},
      {4, " 4 9\n", 4, 1}, {12, "3\n1\n", 12, 0},
  };
  for (const auto& c : cases) {
    reset_store();
    G.opt.ITYPE_ORIG = c.itype_orig;
    // 99 is no valid setting, so a field that the dialog failed to write would show up in the
    // checks.
    G.opt.ITYPE = 99;
    G.opt.IFRIEDEL = 99;
    set_console(c.answers);
    ASK_CELL_TYPE();
    EXPECT_EQ(G.opt.ITYPE, c.itype) << c.itype_orig << " " << c.answers;
    EXPECT_EQ(G.opt.IFRIEDEL, c.ifriedel) << c.itype_orig << " " << c.answers;
  }
}

TEST_F(StoreTest, MergingDialogScreenForHexagonalCell) {
  G.opt.ITYPE_ORIG = 7;
  set_console("5\n");
  ASK_CELL_TYPE();
  EXPECT_EQ(screen_text(),
            "\n"
            " Merge reflection using:\n"
            "  1  Identical HKLs\n"
            "  2  Identical HKLs + Friedels\n"
            "  3  Trigonal symmetry\n"
            "  4  Trigonal symmetry + Friedels\n"
            "  5  Hexagonal symmetry\n"
            "  6  Hexagonal symmetry + Friedels\n"
            " Selection option 1 - 6 : ");
}

// Five lines are fed and the menu must appear five times: 7 and 0 are out of range, "hex" is no
// number, the empty line is no answer, and 4 is finally accepted.
TEST_F(StoreTest, MergingDialogRepeatsOnBadAnswers) {
  G.opt.ITYPE_ORIG = 7;
  set_console("7\nhex\n0\n\n4\n");
  ASK_CELL_TYPE();
  EXPECT_EQ(G.opt.ITYPE, 7);
  EXPECT_EQ(G.opt.IFRIEDEL, 1);
  const std::string screen = screen_text();
  std::size_t menus = 0;
  // Each search starts one character past the previous hit; starting at the hit itself would find
  // it again for ever.
  for (std::size_t at = screen.find("Merge reflection using:"); at != std::string::npos;
       at = screen.find("Merge reflection using:", at + 1)) {
    ++menus;
  }
  EXPECT_EQ(menus, 5u);
}

// Repeating the question at the end of input would never end: the rule stays and the menu goes on.
TEST_F(StoreTest, MergingDialogKeepsTheRuleAtEndOfInput) {
  // Input may be missing from the start or run out after a refused answer. Only the end of the
  // screen text is compared, because the number of menus printed before it differs between these
  // cases.
  for (const char* console : {"", "9\n", "xyz\n"}) {
    G.opt.ITYPE_ORIG = 4;
    G.opt.ITYPE = 4;
    G.opt.IFRIEDEL = 0;
    set_console(console);
    ASK_CELL_TYPE();
    EXPECT_EQ(G.opt.ITYPE, 4) << console;
    EXPECT_EQ(G.opt.IFRIEDEL, 0) << console;
    EXPECT_TRUE(screen_text().ends_with("End of input: the HKL merging rule is unchanged\n")) << screen_text();
  }
}

TEST_F(StoreTest, MergingDialogWithUnknownCellClassStops) {
  // The bad class enters through ITYPE_ORIG, the class of the cell, although the message speaks of
  // ITYPE.
  G.opt.ITYPE_ORIG = 0;
  EXPECT_STOP(ASK_CELL_TYPE(), "BUG(ask_cell_type): Invalid ITYPE");
}

}  // namespace
}  // namespace velno
