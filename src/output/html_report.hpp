// The visual report of a run, "velno_report.html": one self-contained page (inline CSS and SVG,
// no scripts, fonts, images or links).  It opens with the version, the run date and the headline
// numbers, then every warning of the run and the refined parameters with their esds; then the
// data set, the final merge statistics, charts of the refined model, the binned quality tables,
// the shell statistics and the outliers; the options close it.  It reads in a browser at 1280 px
// and prints on A4.
//
// Reads: the corrected store, the parameters and their esds, the experiment, the options, the run
// record's warnings, and the binned, shell and correction tables of the other reports.  Writes:
// nothing of the store.  Needs: the whole run before it: the driver writes it last.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velno {

inline constexpr const char* HTML_REPORT_FILE = "velno_report.html";

enum class SeriesStyle { line, points, line_points, bars };

// One data series; err (empty or as long as y) draws error bars of +-err on points.
struct ChartSeries {
  std::string name;
  SeriesStyle style = SeriesStyle::line;
  std::vector<double> x, y, err;
};

struct Chart {
  std::string id;  // element id of the chart's figure
  std::string title, x_label, y_label;
  std::vector<ChartSeries> series;
  bool y_from_zero = false;  // the y axis always includes 0
  // Logarithmic axes, with ticks at the powers of ten: values that are not positive are left
  // out, and so are error bars on a logarithmic y axis.
  bool x_log = false, y_log = false;
  // When finite, the y axis runs symmetrically about this value and spans at least
  // +-y_min_half_span, so that a small deviation is drawn at its true size.
  double y_centre = std::numeric_limits<double>::quiet_NaN();
  double y_min_half_span = 0.0;
};

// The chart as an inline SVG element: frame, rounded ticks, grid, series and legend.  Points that
// are not finite are left out; a chart without any finite point shows "No data".
std::string svg_chart(const Chart& chart);
// Text with &, <, > and the double quote escaped.
std::string html_escape(std::string_view text);
// The whole page for the current store.
std::string html_report_text();
// Writes the page to "velno_report.html" and says so in the log.
void write_html_report();

}  // namespace velno
