/*
 * Compares format_for_gemmi with snprintf over a grid of formats and values, then checks its
 * return value and truncation when the buffer is small.
 */
#include "src/output/reflection_formats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace velno {
namespace {

std::string c_library_text(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// The returned length must equal that of the stored text, which holds here because 64 characters
// are enough for every case tried.
std::string gemmi_text(const char* format, double v) {
  char text[64];
  const int length = format_for_gemmi(text, sizeof text, format, v);
  EXPECT_EQ(length, static_cast<int>(std::string(text).size())) << format << ' ' << v;
  return text;
}

// The mmCIF loops must read exactly as the C library would write them: rounding at the last
// digit (ties of exact binary values included), the switch to exponents, trailing zeros dropped.
TEST(FormatForGemmi, GivesTheCLibraryTextForEveryFormat) {
  // Exact ties show the rounding to even: with %g, 123456.5 gives 123456, while 999999.5 carries
  // over into 1e+06. Negative zero must keep its sign.
  const double values[] = {0.0,        -0.0,     1.0,          46.0,      -3.0,         0.5,      0.125,
                           0.000125,   1e-5,     0.0001,       123456.5,  1234565.0,    999999.5, 9.999995,
                           1065.28125, 2.338465, -1.2345678e-7, 3.4e38,   1.17549435e-38, 4.9e-324,
                           static_cast<float>(0.1), static_cast<float>(5.89876)};
  for (const char* format : {"%g", "%.5g", "%.1g", "%.12g", "%8.4f", "%e", "%.3f"}) {
    for (const double v : values) EXPECT_EQ(gemmi_text(format, v), c_library_text(format, v)) << format << ' ' << v;
  }
  for (const double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::nan("")}) {
    EXPECT_EQ(gemmi_text("%g", v), c_library_text("%g", v));
  }
}

// The return value is the full length the text needs, not the number stored: 123456 needs 6, but
// four bytes hold three digits and the terminating null.
TEST(FormatForGemmi, ATooSmallBufferIsTruncatedAsByTheCLibrary) {
  char text[4];
  EXPECT_EQ(format_for_gemmi(text, sizeof text, "%g", 123456.0), 6);
  EXPECT_STREQ(text, "123");
  char other[8];
  EXPECT_EQ(format_for_gemmi(other, sizeof other, "%d %d", 12, 345), 6);
  EXPECT_STREQ(other, "12 345");
}

}  // namespace
}  // namespace velno
