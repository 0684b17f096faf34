#include "src/core/text_io.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace velno {
namespace {

struct FieldCase {
  double value;
  int width;
  int decimals;
  const char* expected;
};

TEST(FixedOutput, FitsRoundsAndOverflows) {
  const FieldCase cases[] = {
      {2.675, 5, 2, " 2.67"},     // stored as 2.67499999...: below the tie
      {12.345, 6, 2, " 12.35"},   // stored as 12.34500000...01: above it
      {0.125, 5, 2, " 0.13"},     // an exact binary tie rounds away from zero
      {-0.125, 5, 2, "-0.13"},
      {2.5, 3, 0, " 3."},
      {-2.5, 3, 0, "-3."},
      {999.95, 6, 1, "1000.0"},   // just fits after carrying
      {999.95, 5, 1, "*****"},    // just does not
      {-99.9, 5, 1, "-99.9"},
      {-100.0, 5, 1, "*****"},
      {0.5, 4, 3, ".500"},        // the leading zero goes only when the field is too narrow
      {0.5, 5, 3, "0.500"},
      {-0.04, 5, 1, "  0.0"},     // rounds to zero: no minus sign
      {-0.0, 4, 1, " 0.0"},
      {1.0 / 0.0, 4, 1, "****"},
      {std::nan(""), 6, 2, "******"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(fmt_f(c.value, c.width, c.decimals), c.expected) << c.value;
  }
}

TEST(FixedOutput, ExplicitSign) {
  EXPECT_EQ(fmt_f_signed(1.25, 6, 1), "  +1.3");
  EXPECT_EQ(fmt_f_signed(-1.25, 6, 1), "  -1.3");
  EXPECT_EQ(fmt_f_signed(0.0, 6, 1), "  +0.0");
  EXPECT_EQ(fmt_f_signed(-0.01, 6, 1), "  +0.0");
  EXPECT_EQ(fmt_f_signed(999.9, 5, 1), "*****");
}

TEST(IntegerOutput, FitsAndOverflows) {
  EXPECT_EQ(fmt_i(42, 4), "  42");
  EXPECT_EQ(fmt_i(-999, 4), "-999");
  EXPECT_EQ(fmt_i(-1000, 4), "****");
  EXPECT_EQ(fmt_i(10000, 4), "****");
  EXPECT_EQ(fmt_i(0, 1), "0");
}

TEST(CountOutput, KeepsItsWidthAndWidensInsteadOfOverflowing) {
  EXPECT_EQ(fmt_count(42, 6), "    42");
  EXPECT_EQ(fmt_count(999999, 6), "999999");
  EXPECT_EQ(fmt_count(2000000, 6), "2000000");
  EXPECT_EQ(fmt_count(-60000, 5), "-60000");
  EXPECT_EQ(fmt_count(7, 0), "7");
}

TEST(ScientificOutput, MantissaAndExponent) {
  EXPECT_EQ(fmt_es(12345.0, 16, 2), "        1.23E+04");
  EXPECT_EQ(fmt_es(-0.000126, 10, 2), " -1.26E-04");
  EXPECT_EQ(fmt_es(0.375, 9, 2), " 3.75E-01");
  EXPECT_EQ(fmt_es(0.375, 9, 1), "  3.8E-01");         // exact binary tie: away from zero
  EXPECT_EQ(fmt_es(9.996, 9, 2), " 1.00E+01");        // rounding carries into the exponent
  EXPECT_EQ(fmt_es(0.0, 9, 2), " 0.00E+00");
  EXPECT_EQ(fmt_es(1.5e200, 9, 2), " 1.50+200");
  EXPECT_EQ(fmt_es(1.0e10, 7, 2), "*******");
}

TEST(RoundHalfAway, Halves) {
  EXPECT_EQ(round_half_away(2.5), 3);
  EXPECT_EQ(round_half_away(-2.5), -3);
  EXPECT_EQ(round_half_away(0.49999999999999994), 0);
  EXPECT_EQ(round_half_away(5.25), 5);
}

TEST(FixedColumnInput, BlanksImpliedDecimalsAndErrors) {
  int i = -1;
  EXPECT_TRUE(read_int_field("  1 2  ", 1, 7, i));
  EXPECT_EQ(i, 12);                                    // embedded blanks are ignored
  EXPECT_TRUE(read_int_field("      ", 1, 6, i));
  EXPECT_EQ(i, 0);                                     // an all-blank field is 0
  EXPECT_TRUE(read_int_field("12", 5, 4, i));
  EXPECT_EQ(i, 0);                                     // past the end of the line: blank
  EXPECT_TRUE(read_int_field("  -7", 1, 4, i));
  EXPECT_EQ(i, -7);
  EXPECT_FALSE(read_int_field(" 3.5", 1, 4, i));
  EXPECT_FALSE(read_int_field("  x1", 1, 4, i));

  double v = 0;
  EXPECT_TRUE(read_fixed_field("   1234", 1, 7, 3, v));
  EXPECT_DOUBLE_EQ(v, 1.234);                          // no point: three implied decimals
  EXPECT_TRUE(read_fixed_field("  12.5 ", 1, 7, 3, v));
  EXPECT_DOUBLE_EQ(v, 12.5);                           // a point is read as written
  EXPECT_TRUE(read_fixed_field(" -05", 1, 4, 1, v));
  EXPECT_DOUBLE_EQ(v, -0.5);
  EXPECT_TRUE(read_fixed_field("1.5E2", 1, 5, 2, v));
  EXPECT_DOUBLE_EQ(v, 150.0);
  EXPECT_FALSE(read_fixed_field("1.2.3", 1, 5, 2, v));
  EXPECT_FALSE(read_fixed_field("abc", 1, 3, 2, v));

  bool b = false;
  EXPECT_TRUE(read_logical_field("       T", 1, 8, b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(read_logical_field("  .false", 1, 8, b));
  EXPECT_FALSE(b);
  EXPECT_FALSE(read_logical_field("       X", 1, 8, b));
}

TEST(FreeFormatInput, RecordContinuedOverLines) {
  std::istringstream in("1, 2\n 3.5 T\n7 8 9\n");
  FreeFormatReader reader(in);
  int a = 0, b = 0;
  double c = 0;
  bool d = false;
  ASSERT_EQ(reader.read_values(a, b, c, d), ReadStatus::ok);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_DOUBLE_EQ(c, 3.5);
  EXPECT_TRUE(d);
  EXPECT_EQ(reader.lines_read(), 2);
  int e = 0;
  ASSERT_EQ(reader.read_values(e), ReadStatus::ok);    // the rest of line 3 is dropped
  EXPECT_EQ(e, 7);
  EXPECT_EQ(reader.read_values(e), ReadStatus::end_of_file);
}

TEST(FreeFormatInput, BadValuesAndNulls) {
  struct Case {
    const char* text;
    ReadStatus status;
  };
  const Case cases[] = {
      {"3.5\n", ReadStatus::bad_value},   // an integer target holding 3.5
      {"abc\n", ReadStatus::bad_value},
      {"", ReadStatus::end_of_file},
      {"   \n", ReadStatus::end_of_file},  // a blank line supplies nothing; then the file ends
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    FreeFormatReader reader(in);
    int value = 0;
    EXPECT_EQ(reader.read_values(value), c.status) << c.text;
  }
  std::istringstream in(",5\n");
  FreeFormatReader reader(in);
  int kept = 4, second = 0;
  ASSERT_EQ(reader.read_values(kept, second), ReadStatus::ok);
  EXPECT_EQ(kept, 4);  // a null value leaves its target unchanged
  EXPECT_EQ(second, 5);
}

TEST(FreeFormatInput, Logicals) {
  for (const char* text : {"T", ".T", "t", ".true.", "TRUE"}) {
    bool value = false;
    EXPECT_TRUE(parse_logical_token(text, value) && value) << text;
  }
  for (const char* text : {"F", ".f", "false"}) {
    bool value = true;
    EXPECT_TRUE(parse_logical_token(text, value) && !value) << text;
  }
  bool value = false;
  EXPECT_FALSE(parse_logical_token("1", value));
  EXPECT_FALSE(parse_logical_token(".", value));
}

}  // namespace
}  // namespace velno
