/*
 * Checks numerical, sorting and text helpers against values worked out by hand, a second way of
 * computing them, or a property the result must have. The tests on the StoreTest fixture are those
 * that expect a run to stop or read back its screen; the others look only at results. The sorts
 * count from 1, so their arrays carry an unused slot 0.
 */
#include "src/core/misc.hpp"

#include <vector>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

using test::StoreTest;

TEST(Splines, QuadraticSplineOnThreePoints) {
  // The expected values follow from weights 1/8, 3/4, 1/8 on neighbouring values with the end
  // value repeated: at x = 0, 0.875 * 1 + 0.125 * 2 = 1.125. From half a step outside the table
  // onwards the curve is constant.
  const std::vector<double> y = {1, 2, 3};
  const struct {
    double x, expected;
  } cases[] = {{-0.5, 1.0}, {-3.0, 1.0}, {0.0, 1.125}, {0.5, 1.5}, {1.0, 2.0}, {2.5, 3.0}, {7.0, 3.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(CALC_QUAD_SPLINE(c.x, 1.0, y), c.expected) << c.x;
}

TEST(Splines, QuadraticSplineIsSmoothAtKnots) {
  // Value and slope agree from both sides of every knot (x = (i - 0.5) dx).
  const std::vector<double> y = {1.0, 0.5, 2.0, 1.5, 3.0};
  // Each slope is taken from two points on its own side, so no difference straddles the knot. The
  // steepest slope is 1.5 / 0.2 = 7.5, so the values 2h apart differ by at most 1.5e-6, well
  // inside the tolerance.
  const double dx = 0.2, h = 1e-7;
  for (int i = 0; i <= 5; ++i) {
    const double knot = (i - 0.5) * dx;
    const double left = CALC_QUAD_SPLINE(knot - h, dx, y), right = CALC_QUAD_SPLINE(knot + h, dx, y);
    EXPECT_NEAR(left, right, 1e-5) << i;
    const double slope_left = (left - CALC_QUAD_SPLINE(knot - 2 * h, dx, y)) / h;
    const double slope_right = (CALC_QUAD_SPLINE(knot + 2 * h, dx, y) - right) / h;
    EXPECT_NEAR(slope_left, slope_right, 1e-4) << i;
  }
}

TEST(Splines, LinearSpline) {
  const std::vector<double> y = {1, 3};
  // At -0.5 the first segment is extended, 1 - 0.5 * 2 = 0; at -1 and below the first value holds.
  const struct {
    double x, expected;
  } cases[] = {{0.5, 2.0}, {-0.5, 0.0}, {-1.0, 1.0}, {-5.0, 1.0}, {1.0, 3.0}, {9.0, 3.0}, {0.0, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(CALC_LIN_SPLINE(c.x, 1.0, y), c.expected) << c.x;
}

TEST(Splines, LinearSplineOnOnePointTableIsConstant) {
  const std::vector<double> y = {4.0};
  for (double x : {-2.0, -1.0, -0.5, -1e-9, 0.0, 0.5, 3.0}) EXPECT_DOUBLE_EQ(CALC_LIN_SPLINE(x, 1.0, y), 4.0) << x;
}

// Outside its support no control value acts on the quadratic spline: a unit value there gives 0.
TEST(Splines, QuadSplineSupportHoldsEveryActingValue) {
  const int ny = 6;
  const double dx = 0.5;
  // The sweep passes both ends of the table (0 to 2.5), and its step of 1/16 is exact in binary,
  // so x does not drift.
  for (double x = -1.0; x <= 3.5; x += 0.0625) {
    const SplineSupport support = quad_spline_support(x, dx, ny);
    for (int k = 0; k < ny; ++k) {
      std::vector<double> unit(ny, 0.0);
      unit[static_cast<std::size_t>(k)] = 1.0;
      const double weight = CALC_QUAD_SPLINE(x, dx, unit);
      if (k < support.first || k > support.last) {
        EXPECT_EQ(weight, 0.0) << x << ' ' << k;
      }
    }
  }
}

TEST_F(StoreTest, SplineAndPolynomialLimitsStop) {
  const std::vector<double> two = {1, 2};
  // Two values are one short of the minimum; orders 11 and -1 are the nearest ones outside the
  // range.
  EXPECT_STOP(CALC_QUAD_SPLINE(0.0, 1.0, two), "BUG(calc_quad_spline): NY < 3");
  EXPECT_STOP(POLY_ORTHO(0.5, 11), "BUG(poly_ortho): IORDER outside range of 0 - 10");
  EXPECT_STOP(POLY_ORTHO(0.5, -1), "BUG(poly_ortho): IORDER outside range of 0 - 10");
}

// Legendre values from the three-term recurrence (n+1)P(n+1) = (2n+1)x P(n) - n P(n-1).
double legendre_by_recurrence(double x, int order) {
  double previous = 1.0, current = x;
  if (order == 0) return previous;
  for (int n = 1; n < order; ++n) {
    // For x = 0.5 and order 2 this gives (3 * 0.5 * 0.5 - 1) / 2 = -0.125; order 1 never enters
    // the loop.
    const double next = ((2 * n + 1) * x * current - n * previous) / (n + 1);
    previous = current;
    current = next;
  }
  return current;
}

TEST(Legendre, ClosedFormsMatchRecurrence) {
  for (int order = 0; order <= 10; ++order) {
    EXPECT_DOUBLE_EQ(POLY_ORTHO(1.0, order), 1.0) << order;
    for (double x : {-1.0, -0.7, -0.2, 0.0, 0.35, 0.9}) {
      EXPECT_NEAR(POLY_ORTHO(x, order), legendre_by_recurrence(x, order), 1e-13) << order << " " << x;
    }
  }
}

TEST(TagSort, OrdersByKey) {
  const std::vector<double> keys = {0, 3, 1, 2};  // keys[1..3]
  std::vector<int> tags(4);
  // A positive result puts a before b, so keys[b] - keys[a] sorts upwards. Tags 2, 3, 1 name the
  // keys 1, 2, 3, and tags[0] keeps its 0.
  TAG_SORT([&](int a, int b) { return keys[b] - keys[a]; }, tags.data(), 3);
  EXPECT_EQ(tags, (std::vector<int>{0, 2, 3, 1}));
}

TEST(TagSort, PermutationOfLargerSets) {
  const int n = 1000;
  std::vector<double> keys(n + 1);
  for (int i = 1; i <= n; ++i) keys[i] = (i * 7919) % 257;  // many ties
  std::vector<int> tags(n + 1);
  TAG_SORT([&](int a, int b) { return keys[b] - keys[a]; }, tags.data(), n);
  std::vector<int> seen(n + 1, 0);
  // Order alone would not show a tag lost or repeated among equal keys, so each is counted.
  for (int i = 1; i <= n; ++i) ++seen[tags[i]];
  for (int i = 1; i <= n; ++i) EXPECT_EQ(seen[i], 1);
  for (int i = 2; i <= n; ++i) EXPECT_LE(keys[tags[i - 1]], keys[tags[i]]);
  std::vector<int> trivial(2);
  // With one item there is nothing to compare, yet its tag must still be filled in.
  TAG_SORT([&](int, int) { return 0.0; }, trivial.data(), 1);
  EXPECT_EQ(trivial[1], 1);
}

// The reports sort values that carry their key; with many ties they must come out in the very
// order the tag sort gives, since that order decides the bins and the order of their sums.
TEST(TagSort, ItemsCarryingTheirKeySortLikeTags) {
  const int n = 1000;
  std::vector<double> keys(n + 1);
  // Only 13 different keys for 1000 items: each occurs 76 or 77 times, so nearly all of the order
  // is decided by how ties fall.
  for (int i = 1; i <= n; ++i) keys[i] = (i * 7919) % 13;
  std::vector<int> tags(n + 1);
  TAG_SORT([&](int a, int b) { return keys[b] - keys[a]; }, tags.data(), n);
  struct Item {
    double key;
    int tag;
  };
  std::vector<Item> items(n + 1);
  for (int i = 1; i <= n; ++i) items[i] = {keys[i], i};
  heap_sort_items(items.data(), n, [](const Item& a, const Item& b) { return b.key - a.key; });
  for (int i = 1; i <= n; ++i) ASSERT_EQ(items[i].tag, tags[i]) << i;
}

TEST(MatrixSolves, GeneralAndEigen) {
  // Column-major 3x3 in a leading dimension of 4.
  const std::vector<double> a = {4, 1, 2, 99, 1, 3, 0, 99, 2, 0, 5, 99};
  const std::vector<double> expected_x = {1, -2, 3};
  std::vector<double> b(3, 0.0);
  for (int row = 0; row < 3; ++row) {
    // The stride is the leading dimension 4, not the order 3, which skips the 99s; b becomes 8,
    // -5, 17. A solver that read the padding would miss expected_x.
    for (int col = 0; col < 3; ++col) b[row] += a[col * 4 + row] * expected_x[col];
  }
  std::vector<double> x(3);
  MAT_SOLVE(x, a, b, 3, 4);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected_x[i], 1e-12);
  MAT_SOLVE_EIGEN(x, a, b, 3, 4);  // a is symmetric
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], expected_x[i], 1e-12);
  const std::vector<double> diagonal = {2, 0, 0, 4};
  const std::vector<double> rhs = {2, 4};
  std::vector<double> y(2);
  MAT_SOLVE_EIGEN(y, diagonal, rhs, 2, 2);
  EXPECT_DOUBLE_EQ(y[0], 1.0);
  EXPECT_DOUBLE_EQ(y[1], 1.0);
  EXPECT_EQ(a[3], 99);  // inputs untouched
}

TEST_F(StoreTest, SingularGeneralSolveStops) {
  // The second column is twice the first, and elimination leaves an exact zero pivot (2 - 0.5 *
  // 4), which DGESV reports as a failure.
  const std::vector<double> a = {1, 2, 2, 4};
  const std::vector<double> b = {1, 1};
  std::vector<double> x(2);
  EXPECT_STOP(MAT_SOLVE(x, a, b, 2, 2), "BUG: DGESV failed");
}

TEST(Text, LowerCase) {
  EXPECT_EQ(UP2LOW_CASE("Si_007\\ABC-z"), "si_007\\abc-z");
}

TEST_F(StoreTest, YesNoAnswers) {
  const struct {
    const char* reply;
    int preset, expected;
    int questions;  // how often the question is asked
  } cases[] = {{"Yes\n", 0, 1, 1},         {"no\n", 1, 0, 1},      {"x\n", 1, 1, 2},     {"\n", 0, 0, 1},
               {"", 1, 1, 1},              {"N\n", 1, 0, 1},       {" y \n", 0, 1, 1},   {"maybe\nn\n", 1, 0, 2},
               {"nope\nyes\n", 0, 1, 2}, {"maybe\n\n", 1, 1, 2}, {"?\nx\nY\n", 0, 1, 3}};
  for (const auto& c : cases) {
    set_console(c.reply);
    // Cleared for each case, because the whole screen text is compared below.
    screen_.str("");
    int answer = c.preset;
    ASK_YES_NO(answer, "Exclude outliers?   ");
    EXPECT_EQ(answer, c.expected) << c.reply;
    std::string expected_screen;
    for (int i = 1; i <= c.questions; ++i) {
      expected_screen += " Exclude outliers? [y/n] ";
      // The hint stands between two questions, so three questions show two hints. When the input
      // ends after a bad reply, as for "x", the preset stays.
      if (i < c.questions) expected_screen += " Please answer y or n (RETURN keeps the default)\n";
    }
    EXPECT_EQ(screen_text(), expected_screen) << c.reply;
  }
}

TEST_F(StoreTest, InstrumentCodes) {
  EXPECT_EQ(GET_IHOST("TAMBO"), 1);
  EXPECT_EQ(GET_IHOST("QUENTAR"), 2);
  EXPECT_EQ(GET_IHOST("VELDRIM"), 3);
  // Trailing blanks do not matter in a lookup, but case does. The name returned has exactly the
  // length asked for: padded to 10, or cut to 4.
  EXPECT_EQ(GET_IHOST("ORSAMIN   "), 4);
  EXPECT_EQ(GET_HOST_NAME(1, 10), "TAMBO     ");
  EXPECT_EQ(GET_HOST_NAME(2, 4), "QUEN");
  EXPECT_STOP(GET_IHOST("orsamin"), "ERROR: Unknown instrument type");
  EXPECT_NE(log_text().find(" ERROR: Unknown instrument type"), std::string::npos);
  EXPECT_STOP(GET_HOST_NAME(0, 8), "BUG(get_host_name): Invalid IHOST");
}

}  // namespace
}  // namespace velno
