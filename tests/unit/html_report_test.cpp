/*
 * Checks the SVG text that svg_chart builds from a Chart by counting elements and testing the
 * numbers in it, without drawing anything. The two chart tests pass their output to a shared
 * helper that looks for coordinates that are not finite or lie outside the view box. Gaps, flat
 * data and empty charts are covered because they are where scaling can divide by zero or meet NaN.
 */
#include "src/html_report.hpp"

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velno {
namespace {

// The search resumes one character after each hit, so overlapping matches would be counted too.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Every coordinate attribute of the SVG is a finite number inside the chart's view box.
void expect_coordinates_inside(const std::string& svg) {
  // Values with a percent sign, such as a width of 100%, are left out because they are no chart
  // units. The hyphen counts as a word boundary, so stroke-width is matched as well.
  const std::regex attribute(R"re(\b(x|y|x1|x2|y1|y2|cx|cy|width|height)="([^"%]*)")re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), attribute), end; it != end; ++it) {
    // std::stod accepts "nan" and "inf" as numbers, hence the test for finiteness below; for text
    // that is no number it throws, which fails the test.
    const double v = std::stod((*it)[2].str());
    EXPECT_TRUE(std::isfinite(v) && v >= 0.0 && v <= 640.0) << (*it)[0].str();
  }
  // This also reaches numbers outside the attributes above, such as the point list of a polyline.
  // Chart titles and labels passed here must therefore not contain these letters in lower case.
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

TEST(HtmlReport, ChartDrawsEverySeriesStyleWithinItsFrame) {
  const Chart chart{"c", "Title", "x", "y",
                    {{"line", SeriesStyle::line, {1, 2, 3}, {10, 20, 15}, {}},
                     {"points", SeriesStyle::points, {1, 2}, {12, 18}, {1, 2}},
                     {"bars", SeriesStyle::bars, {1, 2, 3}, {3, 4, 5}, {}}},
                    false};
  const std::string svg = svg_chart(chart);
  EXPECT_EQ(count_of(svg, "<polyline"), 1);
  EXPECT_EQ(count_of(svg, "<circle"), 2);
  EXPECT_EQ(count_of(svg, "fill=\"#2a8a3e\""), 4);  // three bars and the legend swatch
  EXPECT_NE(svg.find(">line</text>"), std::string::npos);
  expect_coordinates_inside(svg);
}

TEST(HtmlReport, ChartCopesWithGapsFlatDataAndNoData) {
  const double nan = std::nan("");
  const std::string gaps = svg_chart({"g", "Gaps", "x", "y", {{"s", SeriesStyle::line, {1, 2, 3, 4, 5}, {1, 2, nan, 4, 5}, {}}}, false});
  // The NaN at the third of five points splits the line into points 1 - 2 and 4 - 5, giving two
  // polylines.
  EXPECT_EQ(count_of(gaps, "<polyline"), 2);
  expect_coordinates_inside(gaps);

  // Both points coincide, so the data range is zero on both axes, and dividing by it would give
  // coordinates that are not finite.
  const std::string flat = svg_chart({"f", "Flat", "x", "y", {{"s", SeriesStyle::points, {3, 3}, {1, 1}, {}}}, false});
  EXPECT_EQ(count_of(flat, "<circle"), 2);
  expect_coordinates_inside(flat);

  // A chart without series and one whose single point has a NaN position must both end in the same
  // notice.
  for (const Chart& empty : {Chart{"e", "Empty", "x", "y", {}, true},
                             Chart{"n", "NaN", "x", "y", {{"s", SeriesStyle::line, {nan}, {1.0}, {}}}, true}}) {
    const std::string svg = svg_chart(empty);
    EXPECT_NE(svg.find(">No data</text>"), std::string::npos);
    EXPECT_EQ(svg.find("<polyline"), std::string::npos);
  }
}

TEST(HtmlReport, TextIsEscaped) {
  EXPECT_EQ(html_escape("a<b> & \"c\""), "a&lt;b&gt; &amp; &quot;c&quot;");
  const std::string svg = svg_chart({"t", "R < 5% & \"good\"", "x", "y", {}, false});
  EXPECT_NE(svg.find("<title>R &lt; 5% &amp; &quot;good&quot;</title>"), std::string::npos);
}

}  // namespace
}  // namespace velno
