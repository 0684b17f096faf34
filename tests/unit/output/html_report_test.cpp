#include "src/output/html_report.hpp"

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velno {
namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Every coordinate attribute of the SVG is a finite number inside the chart's view box.
void expect_coordinates_inside(const std::string& svg) {
  const std::regex attribute(R"re(\b(x|y|x1|x2|y1|y2|cx|cy|width|height)="([^"%]*)")re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), attribute), end; it != end; ++it) {
    const double v = std::stod((*it)[2].str());
    EXPECT_TRUE(std::isfinite(v) && v >= 0.0 && v <= 640.0) << (*it)[0].str();
  }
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
  EXPECT_EQ(count_of(gaps, "<polyline"), 2);
  expect_coordinates_inside(gaps);

  const std::string flat = svg_chart({"f", "Flat", "x", "y", {{"s", SeriesStyle::points, {3, 3}, {1, 1}, {}}}, false});
  EXPECT_EQ(count_of(flat, "<circle"), 2);
  expect_coordinates_inside(flat);

  for (const Chart& empty : {Chart{"e", "Empty", "x", "y", {}, true},
                             Chart{"n", "NaN", "x", "y", {{"s", SeriesStyle::line, {nan}, {1.0}, {}}}, true}}) {
    const std::string svg = svg_chart(empty);
    EXPECT_NE(svg.find(">No data</text>"), std::string::npos);
    EXPECT_EQ(svg.find("<polyline"), std::string::npos);
  }
}

// The labels of the ticks along one axis ("middle" = x, "end" = y), in drawing order.
std::vector<std::string> tick_labels(const std::string& svg, const std::string& anchor) {
  const std::regex tick("<text x=\"[^\"]*\" y=\"[^\"]*\" text-anchor=\"" + anchor + "\">([^<]*)</text>");
  std::vector<std::string> labels;
  for (std::sregex_iterator it(svg.begin(), svg.end(), tick), end; it != end; ++it) labels.push_back((*it)[1].str());
  return labels;
}

std::vector<double> attribute_values(const std::string& svg, const std::string& name) {
  const std::regex attribute("<circle c[xy]=\"[^\"]*\" c[xy]=\"[^\"]*\"");
  const std::regex value(name + "=\"([^\"]*)\"");
  std::vector<double> values;
  for (std::sregex_iterator it(svg.begin(), svg.end(), attribute), end; it != end; ++it) {
    std::smatch m;
    const std::string circle = (*it)[0].str();
    if (std::regex_search(circle, m, value)) values.push_back(std::stod(m[1].str()));
  }
  return values;
}

// Intensity-like values spread over decades: the ticks are powers of ten and equal ratios are
// equal distances; values that are not positive are left out.
TEST(HtmlReport, LogarithmicAxesTickAtPowersOfTen) {
  Chart chart{"l", "Log", "I", "r", {{"s", SeriesStyle::points, {10, 100, 1000, 0, -5}, {1, 1, 1, 1, 1}, {}}}, false};
  chart.x_log = true;
  const std::string svg = svg_chart(chart);
  EXPECT_EQ(tick_labels(svg, "middle"), (std::vector<std::string>{"10", "100", "1000", "I"}));  // ticks, then the title
  const std::vector<double> x = attribute_values(svg, "cx");
  ASSERT_EQ(x.size(), 3u);
  EXPECT_DOUBLE_EQ(x[0], 72.0);   // the left edge of the plot
  EXPECT_DOUBLE_EQ(x[2], 622.0);  // the right edge
  EXPECT_NEAR(x[1] - x[0], x[2] - x[1], 0.11);
  expect_coordinates_inside(svg);

  Chart shells{"y", "Log y", "x", "I/sig", {{"s", SeriesStyle::points, {1, 2}, {0.5, 2000}, {1, 1}}}, true};
  shells.y_log = true;
  EXPECT_EQ(tick_labels(svg_chart(shells), "end"), (std::vector<std::string>{"0.1", "1", "10", "100", "1000", "10000"}));
  Chart wide{"w", "Wide", "x", "y", {{"s", SeriesStyle::points, {1, 2}, {1e-6, 1e8}, {}}}, false};
  wide.y_log = true;
  // Fourteen decades: a tick every fifth power.
  EXPECT_EQ(tick_labels(svg_chart(wide), "end"), (std::vector<std::string>{"1e-10", "1e-5", "1", "100000", "1e10"}));
}

// A ratio axis about 1 spans as far on both sides and at least the given half span, so that
// small deviations keep their true size and their error bars show.
TEST(HtmlReport, CentredAxisIsSymmetricAboutItsCentre) {
  Chart chart{"c", "Ratio", "x", "ratio", {{"s", SeriesStyle::points, {1, 2, 3}, {0.996, 1.0, 1.003}, {0.001, 0.002, 0.001}}},
              false};
  chart.y_centre = 1.0;
  chart.y_min_half_span = 0.01;
  const std::vector<std::string> labels = tick_labels(svg_chart(chart), "end");
  ASSERT_GE(labels.size(), 3u);
  EXPECT_NEAR(std::stod(labels.front()) + std::stod(labels.back()), 2.0, 1e-12);
  EXPECT_LE(std::stod(labels.front()), 0.99);
  EXPECT_GE(std::stod(labels.back()), 1.01);

  chart.series[0].y = {0.8, 1.0, 1.05};  // a deviation beyond the half span widens it, still about 1
  const std::vector<std::string> wide = tick_labels(svg_chart(chart), "end");
  EXPECT_NEAR(std::stod(wide.front()) + std::stod(wide.back()), 2.0, 1e-12);
  EXPECT_LE(std::stod(wide.front()), 0.8 - 0.001 + 1e-12);
}

TEST(HtmlReport, TextIsEscaped) {
  EXPECT_EQ(html_escape("a<b> & \"c\""), "a&lt;b&gt; &amp; &quot;c&quot;");
  const std::string svg = svg_chart({"t", "R < 5% & \"good\"", "x", "y", {}, false});
  EXPECT_NE(svg.find("<title>R &lt; 5% &amp; &quot;good&quot;</title>"), std::string::npos);
}

}  // namespace
}  // namespace velno
