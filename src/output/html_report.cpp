/*
 * Turns the state of a finished run, held mostly in the global store G, into one HTML page with
 * inline styles and SVG charts. Small builders return finished markup as strings: the section
 * builders read G and the statistics functions, fill a Chart or table cells, and html_report_text
 * joins the sections in page order. A Chart passes through svg_chart, which converts the series to
 * plotted units, collects their ranges, fits the axes and then draws. Plain text is escaped where
 * it enters the markup, so finished markup must not be escaped again. Refinement and outlier
 * analysis have to be over first, because the page shows their results.
 */
#include "src/output/html_report.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "src/model/calc_counts.hpp"
#include "src/correct/correct_data.hpp"
#include "src/model/lsq.hpp"
#include "src/output/merge_shells.hpp"
#include "src/core/misc.hpp"
#include "src/correct/outliers.hpp"
#include "src/input/read_files.hpp"
#include "src/core/report.hpp"
#include "src/output/stats.hpp"
#include "src/core/store.hpp"
#include "src/model/symm.hpp"
#include "src/core/text_io.hpp"
#include "src/model/wav_non_param.hpp"

namespace velno {

namespace {

// ---- Chart geometry in SVG user units; the chart scales to the width of its box.

constexpr double kWidth = 640.0, kHeight = 360.0;
// The margins leave a plot area of 550 by 254 units. The top one holds the title at y = 22 and the
// legend at 32 to 44, the left one the tick labels and the rotated axis title, so moving any of
// these means changing the margin too.
constexpr double kLeft = 72.0, kRight = 18.0, kTop = 56.0, kBottom = 50.0;
constexpr double kPlotWidth = kWidth - kLeft - kRight, kPlotHeight = kHeight - kTop - kBottom;
// This is an aim, not a limit: nice_step rounds the spacing up and make_axis then moves the ends
// out to whole ticks.
constexpr int kTargetTicks = 5;
constexpr int kCurvePoints = 200;
constexpr int kDeviationBins = 30;
constexpr std::array<const char*, 5> kColours{"#1f5fa8", "#c8321e", "#2a8a3e", "#e08a00", "#7a4aa0"};

// A number with `decimals` decimals in the C locale; a value that rounds to zero has no sign.
// Rounded as the log rounds (halves away from zero), so a value reads the same in both.
std::string number_text(double v, int decimals) {
  // The number is set in a field much wider than it needs, and the blanks in front are then cut
  // off, so the caller gets just the digits.
  constexpr int kWideField = 64;
  std::string text = fmt_f(v, kWideField, decimals);
  text.erase(0, text.find_first_not_of(' '));
  if (decimals == 0 && text.ends_with('.')) text.pop_back();  // the log's form keeps the point
  return text;
}

// The value with at most 6 significant digits.
std::string option_number(double v) {
  // The longest result, such as -1.23457e-308 with 13 characters, fits easily. to_chars ignores
  // the locale and writes no terminating zero, which is why the string is built from the two
  // pointers.
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
  return std::string(buffer, r.ptr);
}

// A tenth of a user unit is fine enough for a chart 640 units wide and keeps the long point lists
// short.
std::string coord(double v) { return number_text(v, 1); }

// A table cell: the number, or "n/a" when it is not finite.
std::string cell_number(double v, int decimals) { return std::isfinite(v) ? number_text(v, decimals) : "n/a"; }

// ---- Axes.

struct Range {
  // The limits start the wrong way round, so the first finite value sets both of them and empty()
  // holds until then.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    // One NaN or infinity would spoil the whole axis, so such values leave the range as it was.
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool empty() const { return !(lo <= hi); }
};

// An axis in plotted units: the values themselves, or their logarithms to base 10.
struct Axis {
  // After make_axis, lo and hi are whole multiples of step. For a logarithmic axis all three are
  // in decades, so lo = -2 stands for 0.01.
  double lo = 0.0, hi = 1.0, step = 1.0;
  int decimals = 0;
  bool log = false;
  // This counts intervals, so the drawing loops run to ticks() inclusive. Rounding is needed
  // because the quotient may come out as 4.9999999 instead of 5.
  int ticks() const { return static_cast<int>(std::lround((hi - lo) / step)); }
};

// Tick spacing of 1, 2 or 5 times a power of ten giving about kTargetTicks intervals.
double nice_step(double span) {
  // The raw spacing is split into a power of ten and a factor from 1 up to 10, and the factor is
  // rounded up. A span of 0.8 gives raw 0.16, factor 1.6 and step 0.2; a span of 37 gives raw 7.4
  // and step 10. The span must be above zero, as its logarithm is taken; make_axis sees to that.
  const double raw = span / kTargetTicks;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  return magnitude * (f <= 1.0 ? 1.0 : f <= 2.0 ? 2.0 : f <= 5.0 ? 5.0 : 10.0);
}

// An axis over the range on whole ticks; a range of one value gets a span around it.  A
// logarithmic axis has its ticks on whole powers of ten.
Axis make_axis(Range r, bool log) {
  // Without this a constant series would give a zero span, hence no usable step and a division by
  // zero in map_x or map_y. A lone value of 200 becomes 190 to 210, a lone zero becomes -0.5 to
  // 0.5, and a logarithmic axis gets half a decade on each side.
  if (r.hi - r.lo <= 1e-9 * std::max(1.0, std::fabs(r.hi))) {
    const double half = log ? 0.5 : r.lo == 0.0 ? 0.5 : 0.05 * std::fabs(r.lo);
    r.lo -= half;
    r.hi += half;
  }
  Axis a;
  a.log = log;
  // On a logarithmic axis a step below one decade is raised to 1 and a broken one goes up to the
  // next whole number, so tick_label can treat each tick as a whole power.
  a.step = log ? std::max(1.0, std::ceil(nice_step(r.hi - r.lo))) : nice_step(r.hi - r.lo);
  // The small tolerance keeps a limit that already lies on a tick, apart from rounding error, from
  // being pushed out by a whole extra interval.
  a.lo = std::floor(r.lo / a.step + 1e-9) * a.step;
  a.hi = std::ceil(r.hi / a.step - 1e-9) * a.step;
  // The decimals follow from the step: 0.02 has a logarithm of about -1.7, floor -2, so two
  // decimals, while 50 needs none. The tolerance covers a step such as 0.001 whose logarithm comes
  // out just under -3.
  a.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(a.step) + 1e-9)));
  return a;
}

// The range symmetric about `centre` that holds r and spans at least +-min_half.
Range centred_range(const Range& r, double centre, double min_half) {
  // The largest of the three distances wins. Values from 0.97 to 1.01 about 1 with min_half 0.01
  // give a half span of 0.03, so 0.97 to 1.03. The range r must not be empty, since its infinite
  // limits would make the half span infinite.
  const double half = std::max({min_half, std::fabs(r.hi - centre), std::fabs(r.lo - centre)});
  Range centred;
  centred.add(centre - half);
  centred.add(centre + half);
  return centred;
}

// The label of a tick at plotted value v.
std::string tick_label(const Axis& a, double v) {
  if (!a.log) return number_text(v, a.decimals);
  // On a logarithmic axis v is the exponent: -2 is written as 0.01 with two decimals, 3 as 1000,
  // and 6 as 1e6, because plain numbers are used only from -3 to 5.
  const int power = static_cast<int>(std::lround(v));
  if (power >= -3 && power <= 5) return number_text(std::pow(10.0, power), std::max(0, -power));
  return "1e" + std::to_string(power);
}

// Zero and negative values have no logarithm. They become NaN, which the range and drawing code
// skips, so such points are missing from a logarithmic chart without an error.
double plotted(double v, bool log) { return log ? (v > 0.0 ? std::log10(v) : std::nan("")) : v; }

// The series in plotted units.
ChartSeries plotted_series(const ChartSeries& s, bool x_log, bool y_log) {
  // The work is done on a copy because the chart is passed as const and keeps its values in their
  // own units.
  ChartSeries p = s;
  for (double& x : p.x) x = plotted(x, x_log);
  for (double& y : p.y) y = plotted(y, y_log);
  // The esds are in linear units and would have the wrong length on a logarithmic axis. With the
  // list empty, error_of returns 0 and no error bars are drawn.
  if (y_log) p.err.clear();
  return p;
}

// Both mappings rely on hi being above lo, which make_axis ensures. The middle of the x axis lands
// at 72 + 275 = 347.
double map_x(const Axis& a, double x) { return kLeft + (x - a.lo) / (a.hi - a.lo) * kPlotWidth; }
// SVG counts y downwards, so the axis is turned over here: a.hi goes to kTop and a.lo to the
// bottom edge of the plot.
double map_y(const Axis& a, double y) { return kTop + (a.hi - y) / (a.hi - a.lo) * kPlotHeight; }

// The index must be valid in both lists. The callers loop to the shorter of the two, as x and y
// may differ in length.
bool finite_point(const ChartSeries& s, std::size_t i) { return std::isfinite(s.x[i]) && std::isfinite(s.y[i]); }

double error_of(const ChartSeries& s, std::size_t i) {
  // An absent or non-finite esd counts as 0, which means no error bar, so a series may leave err
  // empty. The sign is dropped.
  return i < s.err.size() && std::isfinite(s.err[i]) ? std::fabs(s.err[i]) : 0.0;
}

// Width of one bar: the smallest spacing of the series' x values (1 for a single bar).
double bar_width(const ChartSeries& s) {
  // Only neighbours are compared, so the x values must be in order, rising or falling. Equal
  // neighbours are passed over, since a gap of 0 would give bars without width.
  double width = std::numeric_limits<double>::infinity();
  for (std::size_t i = 1; i < s.x.size(); ++i) {
    const double gap = std::fabs(s.x[i] - s.x[i - 1]);
    if (gap > 0.0) width = std::min(width, gap);
  }
  return std::isfinite(width) ? width : 1.0;
}

void add_series_ranges(const ChartSeries& s, Range& xr, Range& yr) {
  // Bars reach half a spacing to either side of their x value; without this margin the first and
  // last bar would stick out of the frame.
  const double half_bar = s.style == SeriesStyle::bars ? 0.5 * bar_width(s) : 0.0;
  for (std::size_t i = 0; i < std::min(s.x.size(), s.y.size()); ++i) {
    if (!finite_point(s, i)) continue;
    xr.add(s.x[i] - half_bar);
    xr.add(s.x[i] + half_bar);
    yr.add(s.y[i] - error_of(s, i));
    yr.add(s.y[i] + error_of(s, i));
  }
  // Bars are measured from zero, so zero has to be on the axis. The test for an empty range comes
  // first, so that a chart without a finite point still counts as having no data.
  if (s.style == SeriesStyle::bars && !yr.empty()) yr.add(0.0);
}

// ---- SVG pieces.

void svg_text(std::ostream& out, double x, double y, std::string_view text, std::string_view attributes) {
  // The text is escaped, but the attributes are written as they stand, so callers must pass
  // finished markup there.
  out << "<text x=\"" << coord(x) << "\" y=\"" << coord(y) << "\" " << attributes << '>' << html_escape(text)
      << "</text>\n";
}

void svg_line(std::ostream& out, double x1, double y1, double x2, double y2, std::string_view attributes) {
  out << "<line x1=\"" << coord(x1) << "\" y1=\"" << coord(y1) << "\" x2=\"" << coord(x2) << "\" y2=\"" << coord(y2)
      << "\" " << attributes << "/>\n";
}

void draw_x_ticks(std::ostream& out, const Axis& ax) {
  for (int i = 0; i <= ax.ticks(); ++i) {
    // Each tick is worked out from lo and not by adding up steps, so rounding errors do not grow
    // along the axis.
    const double v = ax.lo + i * ax.step;
    const double x = map_x(ax, v);
    svg_line(out, x, kTop, x, kTop + kPlotHeight, "class=\"gridline\"");
    svg_text(out, x, kTop + kPlotHeight + 16.0, tick_label(ax, v), "text-anchor=\"middle\"");
  }
}

void draw_y_ticks(std::ostream& out, const Axis& ay) {
  for (int i = 0; i <= ay.ticks(); ++i) {
    const double v = ay.lo + i * ay.step;
    const double y = map_y(ay, v);
    svg_line(out, kLeft, y, kLeft + kPlotWidth, y, "class=\"gridline\"");
    // The text is placed by its baseline, so it is moved 4 units down to look centred on its
    // gridline.
    svg_text(out, kLeft - 6.0, y + 4.0, tick_label(ay, v), "text-anchor=\"end\"");
  }
}

void draw_frame(std::ostream& out, const Chart& chart, const Axis& ax, const Axis& ay) {
  draw_x_ticks(out, ax);
  draw_y_ticks(out, ay);
  out << "<rect x=\"" << coord(kLeft) << "\" y=\"" << coord(kTop) << "\" width=\"" << coord(kPlotWidth)
      << "\" height=\"" << coord(kPlotHeight) << "\" fill=\"none\" stroke=\"#333\"/>\n";
  svg_text(out, kLeft + 0.5 * kPlotWidth, kHeight - 10.0, chart.x_label, "text-anchor=\"middle\"");
  const double cy = kTop + 0.5 * kPlotHeight;
  // The rotation is about the text's own anchor point, x = 16 and the middle of the plot, so the
  // title turns in place and reads upwards. Both uses of that point must stay the same.
  svg_text(out, 16.0, cy, chart.y_label,
           "text-anchor=\"middle\" transform=\"rotate(-90 16 " + coord(cy) + ")\"");
}

// Polylines through consecutive finite points.
void draw_line(std::ostream& out, const ChartSeries& s, const Axis& ax, const Axis& ay, const char* colour) {
  std::string points;
  // Writes the points collected so far as one polyline and starts afresh. It does nothing when
  // there are none, so several bad points in a row, or one at the start, give no empty elements.
  const auto flush = [&] {
    if (!points.empty()) {
      out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"" << points << "\"/>\n";
    }
    points.clear();
  };
  for (std::size_t i = 0; i < std::min(s.x.size(), s.y.size()); ++i) {
    // A point that is not finite ends the current polyline, which leaves a visible gap instead of
    // a line drawn across the missing value.
    if (!finite_point(s, i)) {
      flush();
      continue;
    }
    points += (points.empty() ? "" : " ") + coord(map_x(ax, s.x[i])) + "," + coord(map_y(ay, s.y[i]));
  }
  flush();
}

void draw_points(std::ostream& out, const ChartSeries& s, const Axis& ax, const Axis& ay, const char* colour) {
  const std::string stroke = "stroke=\"" + std::string(colour) + "\" stroke-width=\"1.2\"";
  for (std::size_t i = 0; i < std::min(s.x.size(), s.y.size()); ++i) {
    if (!finite_point(s, i)) continue;
    const double x = map_x(ax, s.x[i]), y = map_y(ay, s.y[i]);
    const double e = error_of(s, i);
    // The error bar and its two caps are drawn before the circle, so the marker lies on top of
    // them.
    if (e > 0.0) {
      const double top = map_y(ay, s.y[i] + e), bottom = map_y(ay, s.y[i] - e);
      svg_line(out, x, top, x, bottom, stroke);
      svg_line(out, x - 3.0, top, x + 3.0, top, stroke);
      svg_line(out, x - 3.0, bottom, x + 3.0, bottom, stroke);
    }
    out << "<circle cx=\"" << coord(x) << "\" cy=\"" << coord(y) << "\" r=\"3.2\" fill=\"" << colour << "\"/>\n";
  }
}

void draw_bars(std::ostream& out, const ChartSeries& s, const Axis& ax, const Axis& ay, const char* colour) {
  // 0.45 of the spacing on each side makes a bar 90 % as wide as its slot, which leaves a narrow
  // gap between neighbours.
  const double half = 0.45 * bar_width(s);
  // Bars start at zero or, if zero lies off the axis, at the nearer end of the axis, so that they
  // do not start outside the frame.
  const double base = map_y(ay, std::clamp(0.0, ay.lo, ay.hi));
  for (std::size_t i = 0; i < std::min(s.x.size(), s.y.size()); ++i) {
    if (!finite_point(s, i)) continue;
    const double left = map_x(ax, s.x[i] - half), right = map_x(ax, s.x[i] + half);
    const double y = map_y(ay, s.y[i]);
    // An SVG rect needs its upper edge and a height that is not negative. Taking the smaller y and
    // the absolute difference serves bars above and below the base alike.
    out << "<rect x=\"" << coord(left) << "\" y=\"" << coord(std::min(y, base)) << "\" width=\""
        << coord(right - left) << "\" height=\"" << coord(std::fabs(base - y)) << "\" fill=\"" << colour << "\"/>\n";
  }
}

void draw_series(std::ostream& out, const ChartSeries& s, const Axis& ax, const Axis& ay, const char* colour) {
  switch (s.style) {
    case SeriesStyle::line: draw_line(out, s, ax, ay, colour); break;
    case SeriesStyle::points: draw_points(out, s, ax, ay, colour); break;
    case SeriesStyle::line_points:
      // The line goes first so that the markers cover it.
      draw_line(out, s, ax, ay, colour);
      draw_points(out, s, ax, ay, colour);
      break;
    case SeriesStyle::bars: draw_bars(out, s, ax, ay, colour); break;
  }
}

// One swatch and name per series, in a row under the title.
void draw_legend(std::ostream& out, const Chart& chart) {
  double x = kLeft;
  for (std::size_t i = 0; i < chart.series.size(); ++i) {
    const std::string& name = chart.series[i].name;
    // A series without a name gets no entry, but i still counts it, so the later swatches keep the
    // colours of their series.
    if (name.empty()) continue;
    out << "<rect x=\"" << coord(x) << "\" y=\"32\" width=\"12\" height=\"12\" fill=\"" << kColours[i % kColours.size()]
        << "\"/>\n";
    svg_text(out, x + 17.0, 42.0, name, "");
    // The width of the text is only estimated: 34 units for swatch and gaps plus 6.5 per byte of
    // the name. "Rmerge" moves the next entry on by 73 units. Long names or many series can run
    // past the right edge, as the row does not wrap.
    x += 34.0 + 6.5 * static_cast<double>(name.size());
  }
}

// This must pick colours by the same rule as draw_legend. Colours repeat from the sixth series on.
const char* series_colour(std::size_t i) { return kColours[i % kColours.size()]; }

// ---- Page pieces.

std::string figure(const Chart& chart, std::string_view caption) {
  // The id and caption are plain text and are escaped here; svg_chart returns finished markup and
  // goes in unchanged.
  return "<figure class=\"chart\" id=\"" + html_escape(chart.id) + "\">\n" + svg_chart(chart) + "<figcaption>" +
         html_escape(caption) + "</figcaption>\n</figure>\n";
}

std::string section(std::string_view title, const std::string& body) {
  // The title is plain text, while the body must already be HTML.
  return "<section>\n<h2>" + html_escape(title) + "</h2>\n" + body + "</section>\n";
}

std::string grid(const std::string& figures) { return "<div class=\"grid\">\n" + figures + "</div>\n"; }

std::string preformatted(const std::function<void(std::ostream&)>& writer) {
  // The writers are made for text streams, so their output is caught in a string and escaped. A
  // "<" in it then shows as a character and does not start a tag.
  std::ostringstream text;
  writer(text);
  return "<pre>" + html_escape(text.str()) + "</pre>\n";
}

std::string table_row(const std::vector<std::string>& cells, const char* tag) {
  std::string row = "<tr>";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The first cell is the row's label and is aligned left through class "l"; the others keep the
    // right alignment of numbers. The tag is th or td and is used for the whole row.
    row += std::string("<") + tag + (i == 0 ? " class=\"l\"" : "") + ">" + html_escape(cells[i]) + "</" + tag + ">";
  }
  return row + "</tr>\n";
}

using Facts = std::vector<std::pair<std::string, std::string>>;

std::string facts_table(const Facts& facts) {
  std::string table = "<table class=\"kv\">\n";
  for (const auto& [name, value] : facts) {
    table += "<tr><th class=\"l\">" + html_escape(name) + "</th><td class=\"l\">" + html_escape(value) + "</td></tr>\n";
  }
  return table + "</table>\n";
}

// A curve of f over lo..hi.
ChartSeries curve(std::string name, double lo, double hi, const std::function<double(double)>& f) {
  ChartSeries s{std::move(name), SeriesStyle::line, {}, {}, {}};
  // A range that is empty, reversed or NaN gives a series without points. If the chart has no
  // other data, svg_chart then writes "No data".
  if (!(hi > lo)) return s;
  // 200 intervals make 201 points, so both ends of the range are sampled.
  for (int i = 0; i <= kCurvePoints; ++i) {
    const double x = lo + (hi - lo) * i / kCurvePoints;
    s.x.push_back(x);
    s.y.push_back(f(x));
  }
  return s;
}

// ---- Header: data set, options and final statistics.

int count_spots(const std::function<bool(double)>& test) {
  int n = 0;
  // The spot arrays are used from index 1, so the loop runs from 1 to the number of spots
  // inclusive. The test is given the esd of each spot, whose sign shows whether the spot is left
  // out.
  for (int j = 1; j <= spots_in_sequences(); ++j) n += test(G.ISIG[j]) ? 1 : 0;
  return n;
}

std::string cell_text() {
  std::string text;
  // Elements 1 to 3 are the cell lengths, with three decimals, and 4 to 6 the angles, with two.
  for (int i = 1; i <= 6; ++i) text += (i > 1 ? "  " : "") + number_text(G.CELL[i], i <= 3 ? 3 : 2);
  return text;
}

Facts data_set_facts() {
  // The first and last image numbers are looked up only when there is at least one image.
  const std::string images = G.NFILES > 0 ? std::to_string(G.NFILES) + " (numbers " + std::to_string(G.FILE_NUMBER[1]) +
                                                " to " + std::to_string(G.FILE_NUMBER[G.NFILES]) + ")"
                                          : "0";
  return {{"Data set", trim_right(G.BASE_NAME)},
          {"Images", images},
          {"Instrument", G.INSTRUMENT_KNOWN ? instrument_name() : "unknown"},
          {"Experiment date", G.EXPT_DATE.empty() ? "unknown" : G.EXPT_DATE},
          {"Cell (a b c alpha beta gamma)", cell_text()},
          {"Merging rule", trim(GET_CELL_TYPE())},
          {"Spots", std::to_string(spots_in_sequences())},
          {"Spots left out (negative esd)", std::to_string(count_spots([](double s) { return s < 0.0; }))},
          {"Reflections (groups of equivalents)", std::to_string(G.NSEQ)}};
}

std::string logical_text(bool v) { return v ? "T" : "F"; }

Facts option_facts() {
  // The values are those at the time of writing, not as they were read in. UR0 and UR_LIN are the
  // same fields that add_absorption_rows lists, so both places show the same numbers. A new option
  // appears on the page only if it is added to this list.
  const Options& o = G.opt;
  return {{"LFILE_CORR", logical_text(o.LFILE_CORR)}, {"LWAV_CORR", logical_text(o.LWAV_CORR)},
          {"LEFF_CORR", logical_text(o.LEFF_CORR)},   {"LEXTI_CORR", logical_text(o.LEXTI_CORR)},
          {"LHARM_CORR", logical_text(o.LHARM_CORR)}, {"LABS_CORR", logical_text(o.LABS_CORR)},
          {"ITYPE", std::to_string(o.ITYPE)},         {"IFRIEDEL", std::to_string(o.IFRIEDEL)},
          {"IWAV_OPT", std::to_string(o.IWAV_OPT)},   {"NWAV", std::to_string(o.NWAV)},
          {"WAV_GAMMA", option_number(o.WAV_GAMMA)},  {"IEFF_OPT", std::to_string(o.IEFF_OPT)},
          {"IEXTI_OPT", std::to_string(o.IEXTI_OPT)}, {"IABS_OPT", std::to_string(o.IABS_OPT)},
          {"UR0", option_number(o.UR0)},              {"UR_LIN", option_number(o.UR_LIN)},
          {"NSEQ_MIN", std::to_string(o.NSEQ_MIN)},   {"SEQ_FRAC", option_number(o.SEQ_FRAC)},
          {"X_LO", option_number(o.X_LO)},            {"X_HI", option_number(o.X_HI)},
          {"Y_LO", option_number(o.Y_LO)},            {"Y_HI", option_number(o.Y_HI)},
          {"WAV_LO", option_number(o.WAV_LO)},        {"WAV_HI", option_number(o.WAV_HI)},
          {"CELL_MULT", option_number(o.CELL_MULT)},  {"ALL_SIG_MULT", option_number(o.ALL_SIG_MULT)},
          {"ALL_REL_ERR", option_number(o.ALL_REL_ERR)}, {"EFF_WIDTH", option_number(o.EFF_WIDTH)},
          {"EFF_THICK", option_number(o.EFF_THICK)},  {"WAV_ERR1", option_number(o.WAV_ERR1)},
          {"WAV_ERR2", option_number(o.WAV_ERR2)},    {"EXTI_ERR", option_number(o.EXTI_ERR)},
          {"NWAV_NONPAR", std::to_string(o.NWAV_NONPAR)}, {"EXTI_CORR_MAX", option_number(o.EXTI_CORR_MAX)},
          {"HARM_CUTOFF_MULT", option_number(o.HARM_CUTOFF_MULT)}, {"WEAK_SIG_MULT", option_number(o.WEAK_SIG_MULT)},
          {"IVERBOSE", std::to_string(o.IVERBOSE)}, {"LPOLAR_CORR", logical_text(o.LPOLAR_CORR)},
          {"POLAR_FRAC", option_number(o.POLAR_FRAC)}, {"POLAR_X0", option_number(o.POLAR_X0)},
          {"POLAR_Y0", option_number(o.POLAR_Y0)}, {"IEFF_X_OPT", std::to_string(o.IEFF_X_OPT)}};
}

std::string options_list() {
  std::string list = "<ul class=\"options\">\n";
  for (const auto& [name, value] : option_facts()) {
    list += "<li><code>" + html_escape(name) + " = " + html_escape(value) + "</code></li>\n";
  }
  return list + "</ul>\n";
}

std::string summary_section(const ShellTables& shells) {
  std::string body = "<div class=\"facts\">\n<div>\n<h3>Data set</h3>\n" + facts_table(data_set_facts()) + "</div>\n";
  body += "<div>\n<h3>Final merge statistics</h3>\n" + preformatted([](std::ostream& out) { WRITE_LSQ_MERGE(out, 0); });
  body += preformatted([&](std::ostream& out) {
    out << shell_header_line() << '\n' << shell_row_line("Overall", shells.main.overall) << '\n';
    // The satellites get a line of their own only when there are unique satellite reflections.
    if (shells.satellites.overall.nuniq > 0) out << shell_row_line("Satell.", shells.satellites.overall) << '\n';
  });
  body += "<h3>Refined corrections</h3>\n" + preformatted([](std::ostream& out) { WRITE_CORRECT_SUMMARY(out, 0); });
  body += "</div>\n</div>\n";
  return section("Summary", body);
}

// ---- What matters first: the headline numbers, the warnings and the refined parameters.

std::vector<std::string> headline_cells(const std::string& label, const ShellStats& s) {
  // The cells must stay in the order of the column titles in headline_table. Completeness and the
  // R factors are stored as fractions and shown in percent, so 0.985 reads 98.5. Statistics that
  // are not finite appear as "n/a".
  return {label,
          cell_number(s.dmax, 2) + " \u2013 " + cell_number(s.dmin, 2),
          std::to_string(s.nuniq),
          cell_number(s.multiplicity, 1),
          cell_number(100.0 * s.completeness, 1),
          cell_number(s.mean_i_over_sigma, 1),
          cell_number(100.0 * s.rmerge, 2),
          cell_number(100.0 * s.rpim, 2),
          cell_number(s.cc_half, 3)};
}

std::string headline_table(const MergeShells& m) {
  std::string table = "<table class=\"headline\" id=\"headline\">\n" +
                      table_row({"", "Resolution (\u00c5)", "Unique", "Multiplicity", "Completeness %", "I/\u03c3",
                                 "Rmerge %", "Rpim %", "CC1/2"},
                                "th");
  table += table_row(headline_cells("Overall", m.overall), "td");
  // The last shell is taken as the outer one, which relies on the shells running from low to high
  // resolution. With no shells only the overall row is written.
  if (!m.shells.empty()) table += table_row(headline_cells("Outer shell", m.shells.back()), "td");
  return table + "</table>\n";
}

std::string header_block(const MergeShells& m) {
  return "<header>\n<h1>Velno normalisation report</h1>\n<p>Data set <strong>" +
         html_escape(trim_right(G.BASE_NAME)) + "</strong>, " + std::to_string(G.NFILES) + " images, " +
         std::to_string(G.NSEQ) + " reflections. Velno <span id=\"version\">" + VELNO_VERSION +
         "</span>, run of <span id=\"run-date\">" + utc_time_text("%Y-%m-%d %H:%M UTC") + "</span>.</p>\n" + headline_table(m) +
         "</header>\n";
}

std::string warnings_section() {
  // The list is read when this section is built, early in the page. A warning given while a later
  // section is being worked out would not appear here.
  const std::vector<std::string>& warnings = run_warnings();
  if (warnings.empty()) return section("Warnings", "<p>None: the run gave no warning.</p>\n");
  std::string list = "<ul class=\"warnings\" id=\"warnings\">\n";
  for (const std::string& w : warnings) list += "<li>" + html_escape(w) + "</li>\n";
  return section("Warnings", list + "</ul>\n");
}

// Esd of the k-th parameter of a group of the last refinement (k from 1), or nothing when the
// last refinement did not refine it.
std::optional<double> last_refined_esd(int group_start, int group_end, int k) {
  const std::vector<double>& esds = LSQ_PAR_ESDS();
  // All refined parameters share one list of esds, in which a group fills the places after
  // group_start up to and including group_end. With a group from 30 to 33, k = 1 to 3 reads places
  // 31 to 33 and k = 4 gives nothing.
  const int index = group_start + k;
  // An unrefined group has equal start and end marks, so even k = 1 falls outside it. The check on
  // the size also covers an esd list shorter than the marks suggest.
  if (k < 1 || index > group_end || index >= static_cast<int>(esds.size())) return std::nullopt;
  return esds[static_cast<std::size_t>(index)];
}

std::string esd_text(std::optional<double> esd, int decimals) {
  return esd ? number_text(*esd, decimals) : "not refined";
}

using ParameterRows = std::vector<std::vector<std::string>>;

void add_scale_rows(ParameterRows& rows) {
  if (G.NFILES < 1) return;
  // There may be very many images, so they are summed up in one row; the single values are in the
  // chart from scale_figure.
  if (!G.opt.LFILE_CORR) {
    rows.push_back({"Image scales", std::to_string(G.NFILES) + " images", "fixed to 1", ""});
    return;
  }
  Range scales, esds;
  double sum = 0.0;
  for (int i = 1; i <= G.NFILES; ++i) {
    scales.add(CALC_FILE_SCALE(i));
    sum += CALC_FILE_SCALE(i);
    // The last image is held fixed and has no esd of its own. With a single image the range
    // therefore stays empty and the row says "fixed".
    if (i < G.NFILES) esds.add(G.FILE_SCALE_ESD[i]);
  }
  rows.push_back({"Image scales (" + std::to_string(G.NFILES) + " images, the last fixed)",
                  "mean " + number_text(sum / G.NFILES, 4) + ", " + number_text(scales.lo, 4) + " to " +
                      number_text(scales.hi, 4),
                  esds.empty() ? "fixed" : number_text(esds.lo, 4) + " to " + number_text(esds.hi, 4), ""});
}

void add_spectrum_rows(ParameterRows& rows) {
  if (!G.opt.LWAV_CORR) return;
  // One spline point is held fixed, found by whole-number division: with NWAV = 7 it is point 3.
  // This must agree with the refinement, or the wrong row is marked as fixed.
  const int fixed = G.opt.NWAV / 2;
  for (int j = 1; j <= G.opt.NWAV; ++j) {
    // The points are evenly spaced and j starts at 1, so the first lies at WAV_SPLINE_START
    // itself.
    const double wav = G.WAV_SPLINE_START + (j - 1) * G.WAV_SPLINE_STEP;
    rows.push_back({"Spectrum point " + std::to_string(j), number_text(G.WAV_SPLINE[j], 4),
                    j == fixed ? "fixed" : number_text(G.WAV_SPLINE_ESD[j], 4), number_text(wav, 3) + " \u00c5"});
  }
}

// The coefficients along detector X, which follow those along Y.
void add_efficiency_x_rows(ParameterRows& rows) {
  // Both sets share the array EFF_COEF. With IEFF_OPT = 3 the first X coefficient is element 4,
  // and its esd is looked up with the same offset. A negative IEFF_OPT counts as no Y
  // coefficients.
  const int first = std::max(G.opt.IEFF_OPT, 0);
  // The second test stops at the end of the array when the two orders together ask for more
  // coefficients than it holds.
  for (int i = 1; i <= G.opt.IEFF_X_OPT && first + i <= MAX_EFF_COEF; ++i) {
    rows.push_back({"Efficiency coefficient along X " + std::to_string(i), number_text(G.EFF_COEF[first + i], 5),
                    esd_text(last_refined_esd(G.IEND_WAV, G.IEND_EFF, first + i), 5), "order " + std::to_string(i)});
  }
}

void add_efficiency_rows(ParameterRows& rows) {
  if (!G.opt.LEFF_CORR) return;
  for (int i = 1; i <= G.opt.IEFF_OPT && i <= MAX_EFF_COEF; ++i) {
    rows.push_back({"Efficiency coefficient " + std::to_string(i), number_text(G.EFF_COEF[i], 5),
                    esd_text(last_refined_esd(G.IEND_WAV, G.IEND_EFF, i), 5), "order " + std::to_string(i)});
  }
  // This runs even when IEFF_OPT is 0, so coefficients along X are listed without any along Y.
  add_efficiency_x_rows(rows);
}

void add_absorption_rows(ParameterRows& rows) {
  if (!G.opt.LABS_CORR) return;
  // UR_LIN is the first parameter of the absorption group whatever the model; UR0 takes the second
  // place only when it is refined as well.
  rows.push_back({"uR linear term UR_LIN", number_text(G.opt.UR_LIN, 4),
                  esd_text(last_refined_esd(G.IEND_EFF, G.IEND_ABS, 1), 4), "per \u00c5"});
  // With option 3 UR0 is a parameter of its own and has an esd. With option 2 it is tied to
  // UR_LIN, so a remark takes the place of the esd. Other options get no row for it.
  if (G.opt.IABS_OPT == 3) {
    rows.push_back({"uR constant term UR0", number_text(G.opt.UR0, 4),
                    esd_text(last_refined_esd(G.IEND_EFF, G.IEND_ABS, 2), 4), ""});
  } else if (G.opt.IABS_OPT == 2) {
    rows.push_back({"uR constant term UR0", number_text(G.opt.UR0, 4), "follows UR_LIN", "hydrogenous model"});
  }
}

ParameterRows parameter_rows() {
  // Each esd lookup needs the end marks of its own group and of the one before: IEND_FILE and
  // IEND_TWIN for the twin ratio, IEND_WAV and IEND_EFF for efficiency, IEND_EFF and IEND_ABS for
  // absorption, IEND_ABS and IEND_EXTI for extinction. A wrong pair would show another parameter's
  // esd. Corrections that are switched off add no row.
  ParameterRows rows;
  add_scale_rows(rows);
  if (G.LTWINS_CORR) {
    rows.push_back({"Twin ratio (#2 / #1)", number_text(G.TWIN_RATIO, 4),
                    esd_text(last_refined_esd(G.IEND_FILE, G.IEND_TWIN, 1), 4), ""});
  }
  add_spectrum_rows(rows);
  add_efficiency_rows(rows);
  add_absorption_rows(rows);
  if (G.opt.LEXTI_CORR) {
    rows.push_back({"Extinction parameter", number_text(G.EXTI_PARAM, 2),
                    esd_text(last_refined_esd(G.IEND_ABS, G.IEND_EXTI, 1), 2), ""});
  }
  return rows;
}

std::string parameters_section() {
  std::string table = "<table class=\"parameters\" id=\"parameters\">\n" +
                      table_row({"Parameter", "Value", "Esd", "Note"}, "th");
  for (const std::vector<std::string>& row : parameter_rows()) table += table_row(row, "td");
  return section("Refined parameters", "<p>Values and esds of the final refinement.</p>\n" + table + "</table>\n");
}

// ---- Refined model.

std::string spectrum_figures() {
  const double lo = G.opt.WAV_LO, hi = G.opt.WAV_HI;
  // Both curves cover the same wavelengths and share one axis that starts at zero, so their
  // heights can be compared directly.
  const Chart spectrum{"chart-spectrum", "Incident spectrum", "Wavelength (\u00c5)", "Relative intensity",
                       {curve("nominal", lo, hi, CALC_WAV_ROUGH), curve("refined", lo, hi, CALC_WAV_SCALE)}, true};
  Chart nonparam{"chart-wav-nonparam", "Non-parametric wavelength correction", "Wavelength (\u00c5)",
                 "Correction factor", {curve("correction", lo, hi, CALC_WAV_NONPARAM)}, false};
  // About 1, on at least +-1 %: the axis shows how large the correction is.
  nonparam.y_centre = 1.0;
  // Without a minimum span a correction of 0.1 % would fill the chart and look large. Now it is
  // drawn on an axis from 0.99 to 1.01.
  nonparam.y_min_half_span = 0.01;
  double largest = 0.0;
  // The figure in the caption is the largest departure among the sampled points of the curve. It
  // stays 0 when the wavelength range is empty.
  for (const double y : nonparam.series[0].y) largest = std::max(largest, std::fabs(y - 1.0));
  return figure(spectrum, "Nominal calibration spectrum and the refined spectrum (spline and non-parametric "
                          "correction) over the accepted wavelength range.") +
         figure(nonparam, "Smoothed non-parametric correction of the spectrum, at most " +
                              number_text(100.0 * largest, 2) + " % from 1; 1 throughout when it is not used.");
}

std::string scale_figure() {
  ChartSeries s{"scale \u00b1 esd", SeriesStyle::points, {}, {}, {}};
  for (int i = 1; i <= G.NFILES; ++i) {
    s.x.push_back(G.FILE_NUMBER[i]);
    s.y.push_back(CALC_FILE_SCALE(i));
    // An esd of 0 means no error bar, so scales that were not refined appear as bare points. One
    // entry is added for every image to keep err in step with x and y.
    s.err.push_back(G.opt.LFILE_CORR ? G.FILE_SCALE_ESD[i] : 0.0);
  }
  const Chart chart{"chart-scales", "Image scale factors", "Image number", "Scale factor", {s}, false};
  return figure(chart, "Refined scale factor of every image with its esd.");
}

std::string efficiency_figure() {
  const Chart chart{"chart-efficiency", "Refined detector efficiency", "Y (pixels)", "Efficiency factor",
                    {curve("refined efficiency", G.opt.Y_LO, G.opt.Y_HI, CALC_EFFIC_REFINE)}, false};
  return figure(chart, "Refined efficiency polynomial along the vertical image axis over the accepted range of Y.");
}

// ---- Observed against equivalent intensities.

// The axis title, with its unit, of each binned quantity, and whether it is intensity-like (drawn
// on a logarithmic axis).
struct QuantityAxis {
  // This is matched letter for letter with the name that calc_quantity_bins gives, brackets and
  // blanks included.
  const char* name;
  const char* title;
  bool log;
};
constexpr QuantityAxis kQuantityAxes[] = {
    {"wavelength", "Wavelength (\u00c5)", false},
    {"two-theta", "Two-theta (\u00b0)", false},
    {"X-pixel", "X (pixels)", false},
    {"Y-pixel", "Y (pixels)", false},
    {"(sin(theta)/wav)", "sin \u03b8 / \u03bb (\u00c5\u207b\u00b9)", false},
    {"corrected-intensity", "Corrected intensity (counts)", true},
    {"corrected-intensity esds", "Esd of the corrected intensity (counts)", true},
    {"(intensity/esd)", "Intensity / esd (I/\u03c3)", true},
    {"extinction correction", "Extinction correction (fraction)", false},
    {"absorption correction", "Absorption correction (fraction)", false},
};

QuantityAxis quantity_axis(const std::string& name) {
  for (const QuantityAxis& q : kQuantityAxes) {
    if (name == q.name) return q;
  }
  // A quantity not in the table is still drawn: the empty title tells ratio_figures to use the
  // name itself, on a linear axis.
  return {"", "", false};
}

// The ratio with its esd about 1, and the GOOF, of each bin at the given x positions: two charts
// with ids chart-ratio-<key> and chart-goof-<key>.
std::string ratio_and_goof_figures(const std::string& key, const std::string& quantity, const std::string& x_title,
                                   bool x_log, const BinnedStats& stats, const std::vector<double>& x) {
  ChartSeries ratio{"Ratio \u00b1 esd", SeriesStyle::points, x, {}, {}};
  ChartSeries goof{"GOOF", SeriesStyle::line_points, x, {}, {}};
  // One value is added per bin, in the order of the bins, so x must hold one position per bin in
  // the same order. A bin whose ratio or GOOF is not finite is left out of that chart only.
  for (const BinStats& b : stats.bins) {
    ratio.y.push_back(b.ratio);
    ratio.err.push_back(b.esd);
    goof.y.push_back(b.goof);
  }
  Chart ratio_chart{"chart-ratio-" + key, "Ratio versus " + quantity, x_title, "\u03a3 Iobs / \u03a3 Iequiv",
                    {ratio}, false, x_log};
  ratio_chart.y_centre = 1.0;
  // The axis covers at least 0.99 to 1.01, so small scatter about 1 is not blown up. Larger
  // departures widen it equally on both sides.
  ratio_chart.y_min_half_span = 0.01;
  const Chart goof_chart{"chart-goof-" + key, "GOOF versus " + quantity, x_title, "GOOF", {goof}, true, x_log};
  return figure(ratio_chart, "Ratio \u03a3{Iobs}/\u03a3{Iequiv} of every bin with its esd, on an axis about 1.") +
         figure(goof_chart, "Goodness of fit of the merge in every bin.");
}

std::vector<double> bin_centres(const BinnedStats& stats) {
  std::vector<double> x;
  for (std::size_t b = 0; b < stats.bins.size(); ++b) {
    // A bin stores only its lower edge, so its upper edge is the next bin's lower edge, or
    // upper_edge for the last. Lower edges 0, 10, 20 with upper_edge 30 give centres 5, 15, 25.
    const double next = b + 1 < stats.bins.size() ? stats.bins[b + 1].lower_edge : stats.upper_edge;
    x.push_back(0.5 * (stats.bins[b].lower_edge + next));
  }
  return x;
}

std::string slug(std::string_view name) {
  // Makes a name fit for a chart id: letters and digits in lower case, each run of other
  // characters as one hyphen, and none at either end. "(sin(theta)/wav)" becomes "sin-theta-wav".
  // Two quantities must not end up with the same result, or their charts would share an id.
  std::string s;
  for (const char c : name) {
    // The cast matters because isalnum and tolower are undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!s.empty() && s.back() != '-') {
      s += '-';
    }
  }
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

std::string file_ratio_figure() {
  // Element 0 is unused, so that the list has the same numbering from 1 as the spot arrays.
  std::vector<double> values(static_cast<std::size_t>(spots_in_sequences()) + 1, 0.0);
  for (std::size_t j = 1; j < values.size(); ++j) values[j] = G.IFILE[j];
  const BinnedStats stats = CALC_BINS_STATS(values, G.NFILES, BinMode::integer);
  // When the binning fails, the two figures are left out altogether instead of being shown without
  // data.
  if (!stats.ok) return "";
  std::vector<double> x;
  // Bin b holds the spots of image b + 1, because the bins count from 0 and the images from 1. The
  // axis shows the image's own number, which may differ from its place in the list.
  for (std::size_t b = 0; b < stats.bins.size(); ++b) x.push_back(G.FILE_NUMBER[b + 1]);
  return ratio_and_goof_figures("file", "image number", "Image number", false, stats, x);
}

std::string ratio_figures() {
  std::string figures;
  for (const QuantityBins& q : calc_quantity_bins()) {
    const QuantityAxis axis = quantity_axis(q.name);
    const std::string title = axis.title[0] != '\0' ? axis.title : q.name;
    figures += ratio_and_goof_figures(slug(q.name), q.name, title, axis.log, q.stats, bin_centres(q.stats));
  }
  return figures + file_ratio_figure();
}

// ---- Shell statistics.

std::vector<std::string> shell_cells(const std::string& label, const ShellStats& s) {
  // The twelve cells must stay in the order of the titles in shell_table. R factors and
  // completeness are turned from fractions into percent here.
  return {label,
          cell_number(s.dmax, 2),
          cell_number(s.dmin, 2),
          std::to_string(s.nobs),
          std::to_string(s.nuniq),
          cell_number(s.multiplicity, 1),
          cell_number(100.0 * s.completeness, 1),
          cell_number(s.mean_i_over_sigma, 1),
          cell_number(100.0 * s.rmerge, 2),
          cell_number(100.0 * s.rmeas, 2),
          cell_number(100.0 * s.rpim, 2),
          cell_number(s.cc_half, 3)};
}

std::string shell_table(const MergeShells& m) {
  std::string table = "<table class=\"shells\">\n" +
                      table_row({"Shell", "d-max (\u00c5)", "d-min (\u00c5)", "Nobs", "Nuniq", "Mult", "Compl %",
                                 "I/\u03c3", "Rmerge %", "Rmeas %", "Rpim %", "CC1/2"},
                                "th");
  // Shells are numbered from 1 in the table, and the overall row always follows them, even when
  // there are none.
  for (std::size_t i = 0; i < m.shells.size(); ++i) table += table_row(shell_cells(std::to_string(i + 1), m.shells[i]), "td");
  return table + table_row(shell_cells("Overall", m.overall), "td") + "</table>\n";
}

// A series of one shell statistic against 1/d^2 of the shell's middle.
ChartSeries shell_series(std::string name, const MergeShells& m, double scale, double ShellStats::*field) {
  ChartSeries s{std::move(name), SeriesStyle::line_points, {}, {}, {}};
  for (const ShellStats& shell : m.shells) {
    // The middle is taken in 1/d², not in d. A shell from 4 to 2 Å lies at 0.5 × (0.0625 + 0.25) =
    // 0.156.
    s.x.push_back(0.5 * (1.0 / (shell.dmax * shell.dmax) + 1.0 / (shell.dmin * shell.dmin)));
    // The member pointer chooses the statistic, so one function serves every shell curve. A scale
    // of 100 turns a fraction into percent.
    s.y.push_back(scale * (shell.*field));
  }
  return s;
}

std::string shell_figures(const MergeShells& m) {
  const char* x_label = "1/d\u00b2 (\u00c5\u207b\u00b2)";
  const Chart r{"chart-shells-r", "R factors by resolution shell", x_label, "R (%)",
                {shell_series("Rmerge", m, 100.0, &ShellStats::rmerge), shell_series("Rmeas", m, 100.0, &ShellStats::rmeas),
                 shell_series("Rpim", m, 100.0, &ShellStats::rpim)},
                true};
  // Both quantities are plotted as fractions, so they can share one axis, although the tables give
  // completeness in percent.
  const Chart cc{"chart-shells-cc", "CC1/2 and completeness by resolution shell", x_label, "CC1/2, completeness (fraction)",
                 {shell_series("CC1/2", m, 1.0, &ShellStats::cc_half),
                  shell_series("completeness", m, 1.0, &ShellStats::completeness)},
                 true};
  // The last flag makes the y axis logarithmic, and the request to start at zero then has no
  // effect. A shell whose mean is zero or below is not drawn.
  const Chart isig{"chart-shells-isig", "Mean I/\u03c3 of the merged data by resolution shell", x_label, "I/\u03c3",
                   {shell_series("I/\u03c3", m, 1.0, &ShellStats::mean_i_over_sigma)}, true, false, true};
  return figure(r, "Rmerge, Rmeas and Rpim of each shell (reflections measured twice or more).") +
         figure(cc, "CC1/2 by the sigma-tau method and completeness as in velno.cif.") +
         figure(isig, "Mean over the unique reflections of the merged intensity over its esd.");
}

// The satellites' own table, binned by their measured d-spacing.
std::string satellite_shells(const MergeShells& m) {
  return "<h3>Modulation satellites</h3>\n<p>Binned by the measured d-spacing, wavelength / (2 sin \u03b8), of "
         "their spots (the hkl of a satellite is that of its main reflection); there is no count of possible "
         "satellites, so no completeness.</p>\n" +
         shell_table(m);
}

std::string shells_section(const ShellTables& t) {
  // This one test decides both the wording of the introduction and whether the second table
  // follows, so the text cannot promise a table that is absent.
  const bool satellites = t.satellites.overall.nuniq > 0;
  return section("Merging statistics by resolution shell",
                 "<p>Corrected data after the outlier analysis, in shells of about equal numbers of unique "
                 "reflections" +
                     std::string(satellites ? "; main reflections only, the modulation satellites below" : "") +
                     ".</p>\n" + shell_table(t.main) + grid(shell_figures(t.main)) +
                     (satellites ? satellite_shells(t.satellites) : ""));
}

// ---- Outliers.

// The worst deviation of every group with two or more valid spots, by the outlier rule.
std::vector<double> worst_deviations() {
  std::vector<double> deviation;
  // The call fills the list with one deviation per spot, numbered like ISIG, which the loop over
  // the groups then reads.
  GET_OUTLIERS(deviation, 0.0);
  std::vector<double> worst;
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    int valid = 0;
    double w = 0.0;
    for (int j = G.SEQ_FIRST[iseq]; j <= G.SEQ_LAST[iseq]; ++j) {
      // A negative esd marks a spot that was left out, so it does not count towards the two that a
      // group needs.
      if (G.ISIG[j] >= 0.0) ++valid;
      // Sizes are compared but the sign is kept: -4.2 replaces 3.1 and stays negative, so the
      // histogram shows on which side the worst spots lie. Between equal sizes the first one
      // stays.
      if (std::fabs(deviation[j]) > std::fabs(w)) w = deviation[j];
    }
    // A lone spot has no equivalent to disagree with and would only add to the bars near zero.
    if (valid >= 2) worst.push_back(w);
  }
  return worst;
}

// Histogram on kDeviationBins bins over +-limit; values beyond go to the end bins.
ChartSeries deviation_histogram(const std::vector<double>& worst) {
  double largest = 3.0;
  for (const double w : worst) largest = std::max(largest, std::fabs(w));
  // The limit is a whole number from 3 to 30. A largest deviation of 7.4 gives 8 and bins about
  // 0.53 wide, while one extreme group cannot squeeze all the others into the middle.
  const double limit = std::min(30.0, std::ceil(largest));
  const double width = 2.0 * limit / kDeviationBins;
  // The counts start at zero for every bin, so bins without groups still have a place on the axis.
  ChartSeries s{"groups", SeriesStyle::bars, {}, std::vector<double>(kDeviationBins, 0.0), {}};
  for (int b = 0; b < kDeviationBins; ++b) s.x.push_back(-limit + (b + 0.5) * width);
  for (const double w : worst) {
    // A value equal to the upper limit works out as bin 30, one past the end. The clamp puts it in
    // bin 29, along with anything beyond the limit.
    const int b = std::clamp(static_cast<int>(std::floor((w + limit) / width)), 0, kDeviationBins - 1);
    s.y[static_cast<std::size_t>(b)] += 1.0;
  }
  return s;
}

std::string outliers_section() {
  const std::vector<double> worst = worst_deviations();
  const Chart chart{"chart-outliers", "Worst deviation of each group of equivalents", "(Iobs - Iequiv) / esd (esds)",
                    "Groups of equivalents", {deviation_histogram(worst)}, true};
  const int left_out = count_spots([](double s) { return s < 0.0; });
  return section("Outliers",
                 grid(figure(chart, "Largest normalised deviation from the merged intensity in each group of two or "
                                    "more valid spots, after the outlier analysis (" +
                                        std::to_string(left_out) + " spots left out); end bins collect larger values.")));
}

std::string page_style() {
  // The rules are written into the page, so it needs no style file beside it. The class names must
  // match those in the builders above; "title" and "gridline" are used inside the charts. The last
  // rules set one column for narrow windows and keep charts and tables whole, in colour, when
  // printed.
  return "<style>\n"
         ":root{color-scheme:light}\n"
         "body{font-family:sans-serif;margin:0 auto;max-width:1240px;padding:12px 20px 32px;color:#1b1b1b;"
         "background:#fff;line-height:1.4}\n"
         "h1{font-size:1.7em;margin:.3em 0 .1em}h2{font-size:1.3em;border-bottom:2px solid #1f5fa8;"
         "padding-bottom:2px;margin:1.4em 0 .6em}h3{font-size:1.05em;margin:.8em 0 .3em}\n"
         ".grid,.facts{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:16px}\n"
         "figure.chart{margin:0;border:1px solid #d5d9e0;border-radius:6px;padding:6px;background:#fff}\n"
         "figure.chart svg{width:100%;height:auto;display:block}\n"
         "figcaption{font-size:.85em;color:#444;padding:2px 6px}\n"
         "svg text{font-family:sans-serif;font-size:12px;fill:#222}svg .title{font-size:15px;font-weight:bold}\n"
         "svg .gridline{stroke:#e1e4e8;stroke-width:1}\n"
         "table{border-collapse:collapse;font-size:.9em;margin:.4em 0}td,th{padding:2px 8px;"
         "border-bottom:1px solid #e3e6ea;text-align:right}th{background:#f0f3f7}.l{text-align:left}\n"
         "pre{background:#f6f8fa;padding:8px;border-radius:4px;overflow-x:auto;font-size:.85em;margin:.3em 0}\n"
         "ul.options{columns:4;list-style:none;padding:0;font-size:.85em}\n"
         "table.headline{font-size:1em}table.headline td{font-weight:bold}\n"
         "ul.warnings{border-left:4px solid #c8321e;background:#fdf3f1;margin:.4em 0;padding:6px 6px 6px 28px}\n"
         "@media (max-width:900px){.grid,.facts{grid-template-columns:1fr}ul.options{columns:2}}\n"
         "@media print{@page{size:A4;margin:12mm}body{max-width:none;padding:0;font-size:9pt}"
         "h2{break-after:avoid}figure.chart,table,pre{break-inside:avoid}.grid{gap:8px}"
         "*{-webkit-print-color-adjust:exact;print-color-adjust:exact}}\n"
         "</style>\n";
}

}  // namespace

// Makes plain text fit for element content and for attribute values in double quotes; single
// quotes are left alone, so attributes must not use them as delimiters. Each character is handled
// once, so text that is escaped twice would show "&amp;" on the page. Bytes outside ASCII pass
// through unchanged, which keeps UTF-8 text whole.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string svg_chart(const Chart& chart) {
  std::vector<ChartSeries> series;
  // The conversion comes first, so that ranges, ticks and drawing all work in the same plotted
  // units, with logarithms already taken.
  for (const ChartSeries& s : chart.series) series.push_back(plotted_series(s, chart.x_log, chart.y_log));
  Range xr, yr;
  for (const ChartSeries& s : series) add_series_ranges(s, xr, yr);
  std::ostringstream out;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << coord(kWidth) << ' ' << coord(kHeight)
      << "\" role=\"img\">\n<title>" << html_escape(chart.title) << "</title>\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  svg_text(out, kLeft, 22.0, chart.title, "class=\"title\"");
  // Without one finite point there is nothing to fit an axis to, so the result is still a complete
  // SVG with title and notice. This must come before zero is added to yr below, which would make
  // an empty range look filled.
  if (xr.empty() || yr.empty()) {
    svg_text(out, 0.5 * kWidth, 0.5 * kHeight, "No data", "text-anchor=\"middle\"");
    out << "</svg>\n";
    return out.str();
  }
  // Zero has no place on a logarithmic axis, where a plotted 0 would stand for the value 1.
  if (chart.y_from_zero && !chart.y_log) yr.add(0.0);
  // A centre that is not finite switches this off. It acts on the plotted range, so with a
  // logarithmic y axis the centre would have to be given as a logarithm.
  if (std::isfinite(chart.y_centre)) yr = centred_range(yr, chart.y_centre, chart.y_min_half_span);
  const Axis ax = make_axis(xr, chart.x_log), ay = make_axis(yr, chart.y_log);
  // The frame goes first so that the gridlines lie behind the data.
  draw_frame(out, chart, ax, ay);
  for (std::size_t i = 0; i < series.size(); ++i) draw_series(out, series[i], ax, ay, series_colour(i));
  draw_legend(out, chart);
  out << "</svg>\n";
  return out.str();
}

std::string html_report_text() {
  // The shell statistics are worked out once and handed to the header, the summary and the shell
  // section, so all three show the same numbers.
  const ShellTables shells = shell_tables_of_store();
  // The character set is declared because the labels hold characters such as Å, σ and λ.
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Velno report: " +
                     html_escape(trim_right(G.BASE_NAME)) + "</title>\n" + page_style() + "</head>\n<body>\n";
  page += header_block(shells.main);
  page += warnings_section();
  page += parameters_section();
  page += summary_section(shells);
  page += section("Refined model", grid(spectrum_figures() + scale_figure() + efficiency_figure()));
  page += section("Observed against equivalent intensities",
                  "<p>Corrected data after the outlier analysis.</p>\n" + grid(ratio_figures()));
  page += shells_section(shells);
  page += outliers_section();
  page += section("Options", options_list());
  return page + "</body>\n</html>\n";
}

void write_html_report() {
  AtomicFile file(HTML_REPORT_FILE);
  // The whole page is built in memory before any of it goes to the stream, so an exception while
  // building it leaves this function before commit is called.
  file.stream() << html_report_text();
  file.commit();
  // The messages come after commit, so the log does not name the report before that step is done.
  log_line("");
  log_line(std::string("Visual report written to \"") + HTML_REPORT_FILE + "\"");
  screen_line(std::string("Visual report written to ") + HTML_REPORT_FILE);
}

}  // namespace velno
