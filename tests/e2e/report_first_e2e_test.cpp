// The visual report of a whole run shows what matters first: the version, the run date and the
// headline numbers, every warning of the run, the refined parameters with their esds; the options
// close it.  The plotted points of a ratio chart, a GOOF chart and the shell chart, read back
// from the SVG through its tick labels, equal the tables of the log.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_process;

// Prints the data coordinates of the points of one series of one chart, "x y" a line: the pixel
// positions of the circles of the series' colour mapped back through the first and last tick of
// each axis (the tick labels are the values at the grid lines).
constexpr const char* kReadBack = R"py(
import re, sys, xml.etree.ElementTree as ET
page, chart, colour = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(page, encoding="utf-8").read()
figure = re.search(r'<figure class="chart" id="%s">(.*?)</figure>' % re.escape(chart), text, re.S)
svg = ET.fromstring(re.search(r"<svg\b.*?</svg>", figure.group(1), re.S).group(0))
ns = "{http://www.w3.org/2000/svg}"
xt, yt = [], []
for t in svg.iter(ns + "text"):
    try: value = float(t.text)
    except (TypeError, ValueError): continue
    if t.get("text-anchor") == "end": yt.append((float(t.get("y")) - 4.0, value))
    elif t.get("text-anchor") == "middle" and t.get("transform") is None: xt.append((float(t.get("x")), value))
def back(ticks, pixel):
    (p0, v0), (p1, v1) = min(ticks), max(ticks)
    return v0 + (pixel - p0) * (v1 - v0) / (p1 - p0)
for c in svg.iter(ns + "circle"):
    if c.get("fill") == colour:
        print(back(xt, float(c.get("cx"))), back(yt, float(c.get("cy"))))
)py";

constexpr const char* kBlue = "#1f5fa8";  // the first series

struct Point {
  double x, y;
};

class ReportFirst : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const test::ProcessResult sim =
        run_process(test::simulate_binary(), {"--seed", "5", "--images", "12", "--spots", "400"}, dir_->path());
    ASSERT_EQ(sim.exit_status, 0) << sim.err;
    fs::remove(dir_->path() / "sim_007.int");  // a missing image: a warning of the run
    run_ = new test::ProcessResult(run_process(test::velno_binary(), {"--batch"}, dir_->path()));
    test::write_file(dir_->path() / "read_back.py", kReadBack);
  }
  static void TearDownTestSuite() {
    delete run_;
    delete dir_;
  }
  static std::string page() { return read_file(dir_->path() / "velno_report.html"); }
  static std::string log() { return read_file(dir_->path() / "velno.lis"); }

  static std::vector<Point> plotted(const std::string& chart) {
    const test::ProcessResult r = run_process(
        "python3", {"read_back.py", (dir_->path() / "velno_report.html").string(), chart, kBlue}, dir_->path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<Point> points;
    std::istringstream in(r.out);
    for (Point p{}; in >> p.x >> p.y;) points.push_back(p);
    return points;
  }

  static test::TempDir* dir_;
  static test::ProcessResult* run_;
};

test::TempDir* ReportFirst::dir_ = nullptr;
test::ProcessResult* ReportFirst::run_ = nullptr;

// The numbers of the log line that follows `heading` by `offset` lines, after its label.
std::vector<double> log_row(const std::string& log, const std::string& heading, int offset) {
  std::size_t at = log.find(heading);
  EXPECT_NE(at, std::string::npos) << heading;
  for (int i = 0; i < offset && at != std::string::npos; ++i) at = log.find('\n', at) + 1;
  std::istringstream line(log.substr(at, log.find('\n', at) - at));
  std::vector<double> values;
  std::string word;
  while (line >> word) {
    try {
      std::size_t used = 0;
      const double v = std::stod(word, &used);
      if (used == word.size()) values.push_back(v);
    } catch (const std::exception&) {
    }
  }
  return values;
}

TEST_F(ReportFirst, OpensWithVersionDateAndTheHeadlineNumbersOfTheLog) {
  ASSERT_EQ(run_->exit_status, 0) << run_->err;
  const std::string text = page();
  test::expect_in_order(text, {"<header>", std::string("<span id=\"version\">") + VELNO_VERSION + "</span>",
                               "<span id=\"run-date\">20", "<table class=\"headline\"", "</header>", "<h2>Warnings</h2>",
                               "<h2>Refined parameters</h2>", "<h2>Summary</h2>", "<h2>Refined model</h2>",
                               "<h2>Options</h2>", "<li><code>LFILE_CORR = T</code></li>", "</body>"});
  // Overall and outer shell of the log's shell table: d-max d-min Nobs Nuniq Mult Compl% I/sig
  // Rmerge% Rmeas% Rpim% CC1/2.
  const std::string shells = "====== Merging statistics by resolution shell ======";
  const std::vector<double> overall = log_row(log(), shells, 14);  // heading, blank, titles, 10 shells, blank
  const std::vector<double> outer = log_row(log(), shells, 12);
  ASSERT_EQ(overall.size(), 11u);
  ASSERT_EQ(outer.size(), 12u);
  const auto headline_row = [&](const std::string& label) {
    const std::size_t at = text.find("<td class=\"l\">" + label + "</td>");
    EXPECT_NE(at, std::string::npos) << label;
    std::vector<std::string> cells;
    for (std::size_t p = text.find("<td>", at); p < text.find("</tr>", at); p = text.find("<td>", p + 1)) {
      cells.push_back(text.substr(p + 4, text.find("</td>", p) - p - 4));
    }
    return cells;
  };
  const auto expect_row = [](const std::vector<std::string>& cells, const std::vector<double>& log_values) {
    ASSERT_EQ(cells.size(), 8u);
    const std::size_t dash = cells[0].find(" \u2013 ");
    EXPECT_NEAR(std::stod(cells[0].substr(0, dash)), log_values[0], 0.005);
    EXPECT_NEAR(std::stod(cells[0].substr(dash + 5)), log_values[1], 0.005);
    EXPECT_EQ(std::stod(cells[1]), log_values[3]);            // unique
    EXPECT_NEAR(std::stod(cells[2]), log_values[4], 0.05);    // multiplicity
    EXPECT_NEAR(std::stod(cells[3]), log_values[5], 0.05);    // completeness %
    EXPECT_NEAR(std::stod(cells[4]), log_values[6], 0.05);    // I/sigma
    EXPECT_NEAR(std::stod(cells[5]), log_values[7], 0.05);    // Rmerge %, two decimals against one
    EXPECT_NEAR(std::stod(cells[6]), log_values[9], 0.05);    // Rpim %
    EXPECT_NEAR(std::stod(cells[7]), log_values[10], 0.0005);  // CC1/2
  };
  expect_row(headline_row("Overall"), overall);
  expect_row(headline_row("Outer shell"), std::vector<double>(outer.begin() + 1, outer.end()));
}

TEST_F(ReportFirst, ShowsEveryWarningOfTheRun) {
  ASSERT_EQ(run_->exit_status, 0) << run_->err;
  std::vector<std::string> warnings;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find_first_not_of(' ');
    if (line.find("WARNING:") != std::string::npos && (warnings.empty() || warnings.back() != line.substr(first))) {
      warnings.push_back(line.substr(first));
    }
  }
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "WARNING: Skipped the missing file sim_007.int"),
            warnings.end());
  std::vector<std::string> shown = {"<h2>Warnings</h2>\n<ul class=\"warnings\" id=\"warnings\">\n"};
  for (const std::string& w : warnings) shown.push_back("<li>" + w + "</li>\n");
  shown.push_back("</ul>\n</section>\n<section>\n<h2>Refined parameters</h2>");
  test::expect_in_order(page(), shown);
}

TEST_F(ReportFirst, ListsEveryRefinedParameterWithItsEsd) {
  const std::string text = page();
  const std::size_t table = text.find("<table class=\"parameters\"");
  ASSERT_NE(table, std::string::npos);
  const std::string rows = text.substr(table, text.find("</table>", table) - table);
  test::expect_in_order(rows, {"Image scales (11 images, the last fixed)", "Spectrum point 1</td>",
                               "Spectrum point 10</td>", "Efficiency coefficient 1</td>",
                               "Efficiency coefficient 2</td>"});
  EXPECT_NE(rows.find("<td>fixed</td>"), std::string::npos);  // the spline point held at 1
  EXPECT_EQ(rows.find("not refined"), std::string::npos);
}

TEST_F(ReportFirst, RatioAndGoofChartsPlotTheLogTable) {
  // "Binned versus wavelength": the 13 bin edges, then Ratio, (esd) and GOOF of the 12 bins.
  const std::string heading = "Binned versus wavelength\n";
  const std::vector<double> edges = log_row(log(), heading, 1);
  const std::vector<double> ratio = log_row(log(), heading, 2);
  const std::vector<double> goof = log_row(log(), heading, 4);
  ASSERT_EQ(edges.size(), 13u);
  const std::vector<Point> ratio_points = plotted("chart-ratio-wavelength");
  const std::vector<Point> goof_points = plotted("chart-goof-wavelength");
  ASSERT_EQ(ratio_points.size(), 12u);
  ASSERT_EQ(goof_points.size(), 12u);
  for (std::size_t b = 0; b < 12; ++b) {
    const double centre = 0.5 * (edges[b] + edges[b + 1]);
    EXPECT_NEAR(ratio_points[b].x, centre, 0.011) << b;
    EXPECT_NEAR(goof_points[b].x, centre, 0.011) << b;
    EXPECT_NEAR(ratio_points[b].y, ratio[b], 0.0051) << b;
    EXPECT_NEAR(goof_points[b].y, goof[b], 0.0051 + 0.002 * goof[b]) << b;
  }
  // The ratio's axis lies about 1: its first and last tick are as far from 1.
  const std::string text = page();
  const std::size_t figure = text.find("id=\"chart-ratio-wavelength\"");
  const std::string svg = text.substr(figure, text.find("</svg>", figure) - figure);
  EXPECT_EQ(svg.find("Ratio, GOOF"), std::string::npos);
  EXPECT_NE(svg.find(">1.000</text>"), std::string::npos) << svg;
}

TEST_F(ReportFirst, ShellChartPlotsTheLogTable) {
  const std::string heading = "====== Merging statistics by resolution shell ======";
  const std::vector<Point> rmerge = plotted("chart-shells-r");
  ASSERT_EQ(rmerge.size(), 10u);
  for (int shell = 1; shell <= 10; ++shell) {
    // heading, blank, titles, then the shells: number, d-max, d-min, ..., Rmerge% at 8
    const std::vector<double> row = log_row(log(), heading, shell + 2);
    ASSERT_EQ(row.size(), 12u);
    const double x = 0.5 * (1.0 / (row[1] * row[1]) + 1.0 / (row[2] * row[2]));
    EXPECT_NEAR(rmerge[static_cast<std::size_t>(shell - 1)].x, x, 0.02 * x) << shell;
    EXPECT_NEAR(rmerge[static_cast<std::size_t>(shell - 1)].y, row[8], 0.051) << shell;
  }
}

}  // namespace
}  // namespace velno
