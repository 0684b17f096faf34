// The visual report of a whole run: the page and its SVG parse, it holds every chart and nothing
// that loads from elsewhere, and a real headless browser renders it to a page with content.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::run_process;

// Simulates a small data set and runs the main program on it once, then lets three tests judge the
// output of that single run. One test reads the log and console text, one parses the report page
// with a Python script, and one has Chromium take a screenshot whose pixels a second script
// decodes. The tests share one directory, where the scripts, the browser profile and the
// screenshot are also written. Both scripts answer through exit status and standard output, which
// the tests then pick apart.
constexpr const char* kChromium = "/usr/bin/chromium";

// Checks the page: balanced elements, well-formed SVG, no external resources.  Prints the ids of
// the chart figures, one a line; any fault goes to standard error with exit status 1.
constexpr const char* kCheckPage = R"py(
import re, sys, xml.etree.ElementTree as ET
from html.parser import HTMLParser
VOID = {"meta", "br", "img", "input", "link", "hr", "wbr", "source", "area", "base", "col"}
class Check(HTMLParser):
    def __init__(self):
        super().__init__(); self.stack = []; self.errors = []; self.charts = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "figure" and a.get("class") == "chart": self.charts.append(a.get("id"))
        for name in ("src", "href"):
            if name in a: self.errors.append("external reference %s=%s" % (name, a[name]))
        if tag in ("script", "link", "iframe", "object", "embed", "img"): self.errors.append("element " + tag)
        if tag not in VOID: self.stack.append(tag)
    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID: self.stack.pop()
    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag: self.errors.append("unbalanced </%s> in %s" % (tag, self.stack[-3:]))
        else: self.stack.pop()
page = open(sys.argv[1], encoding="utf-8").read()
c = Check(); c.feed(page); c.close()
if c.stack: c.errors.append("unclosed " + " ".join(c.stack))
for svg in re.findall(r"<svg\b.*?</svg>", page, re.S):
    try: ET.fromstring(svg)
    except ET.ParseError as e: c.errors.append("svg: %s" % e)
for pattern in (r"url\(", r"@import", r"@font-face", r"https?://(?!www\.w3\.org/2000/svg)"):
    if re.search(pattern, page): c.errors.append("external resource " + pattern)
if len(re.findall(r"<svg\b", page)) != len(c.charts): c.errors.append("an svg outside a chart figure")
if c.errors:
    sys.stderr.write("\n".join(c.errors) + "\n"); sys.exit(1)
print("\n".join(c.charts))
)py";

// Decodes an 8-bit RGB(A) PNG and prints its width, height, number of distinct colours, the
// fraction of pixels that are not white, and the chart colours it finds (as rrggbb).
constexpr const char* kCheckScreenshot = R"py(
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat = 8, b""
while pos < len(data):
    n = struct.unpack(">I", data[pos:pos + 4])[0]; kind = data[pos + 4:pos + 8]; body = data[pos + 8:pos + 8 + n]; pos += 12 + n
    if kind == b"IHDR": w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT": idat += body
assert depth == 8 and ctype in (2, 6), "unexpected PNG type"
bpp = 3 if ctype == 2 else 4; stride = w * bpp; raw = zlib.decompress(idat)
prev = bytearray(stride); colours = {}; i = 0
for y in range(h):
    f = raw[i]; line = bytearray(raw[i + 1:i + 1 + stride]); i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0; b = prev[x]; c = prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    for x in range(0, stride, bpp):
        key = bytes(line[x:x + 3]); colours[key] = colours.get(key, 0) + 1
    prev = line
white = colours.get(b"\xff\xff\xff", 0)
print(w, h, len(colours), "%.4f" % (1 - white / (w * h)))
for rgb in ("1f5fa8", "c8321e", "2a8a3e"):
    if colours.get(bytes.fromhex(rgb), 0) >= 50: print(rgb)
)py";

// Holds the state of one simulation and one program run for the whole suite. The tests only read
// the run's results and add files under names of their own, so none depends on another having gone
// first.
class HtmlReportEndToEnd : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one, so the simulation and the
  // program run are paid for a single time.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    // The planted outliers are set at 30 sigma, far beyond the cut of 8 typed into the program
    // below, and the fixed seed asks for the same data each time.
    const test::ProcessResult sim =
        run_process(test::simulate_binary(),
                    {"--seed", "5", "--images", "12", "--spots", "400", "--outliers", "3", "--outlier-sigma", "30"},
                    dir_->path());
    // The program reads what the simulator wrote, so a failed simulation ends the setup here and
    // run_ stays null.
    ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
    // RETURN leaves the menu; one outlier cycle at 8 esds; RETURN ends the cycles and excludes them.
    run_ = new test::ProcessResult(run_process(test::velno_binary(), {}, dir_->path(), "\n8\n\n\n"));
  }
  // Deleting a null run_ does nothing, so this also works after a setup that stopped early.
  static void TearDownTestSuite() {
    delete run_;
    delete dir_;
  }
  static fs::path page() { return dir_->path() / "velno_report.html"; }
  // Puts a script into the run directory, which is also the working directory handed to Python, so
  // the tests can call it by its bare name.
  static void write_script(const std::string& name, const char* text) { test::write_file(dir_->path() / name, text); }

  // Static because gtest builds a new fixture object for each test; pointers because creation and
  // deletion then follow the suite's setup and teardown.
  static test::TempDir* dir_;
  static test::ProcessResult* run_;
};

test::TempDir* HtmlReportEndToEnd::dir_ = nullptr;
test::ProcessResult* HtmlReportEndToEnd::run_ = nullptr;

// Splits at newlines and drops them. A newline at the end adds no empty entry: "a\nb\n" gives a
// and b, and empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Section order is tested by comparing the offsets of the three headings in the log. This is also
// the test that checks the exit status of the shared run.
TEST_F(HtmlReportEndToEnd, ShellStatisticsFollowTheOutlierAnalysisInTheLog) {
  ASSERT_EQ(run_->exit_status, 0) << run_->err;
  const std::string log = test::read_file(dir_->path() / "velno.lis");
  const std::size_t outliers = log.find("====== Analysis of intensity outliers ======");
  const std::size_t shells = log.find("====== Merging statistics by resolution shell ======");
  const std::size_t absences = log.find("====== Search for odd/even systematic absences ======");
  ASSERT_NE(outliers, std::string::npos);
  ASSERT_NE(shells, std::string::npos);
  EXPECT_LT(outliers, shells);
  EXPECT_LT(shells, absences);
  // The shell table's overall row is looked for in the console output, whereas the headings and
  // the report message are looked for in the log file.
  EXPECT_NE(run_->out.find(" Overall "), std::string::npos);
  EXPECT_NE(log.find("Visual report written to \"velno_report.html\""), std::string::npos);
}

TEST_F(HtmlReportEndToEnd, PageParsesHoldsEveryChartAndLoadsNothing) {
  ASSERT_TRUE(fs::exists(page()));
  write_script("check_page.py", kCheckPage);
  // The script exits with 1 on any fault and lists the faults on standard error, which the
  // assertion below prints.
  const test::ProcessResult check = run_process("python3", {"check_page.py", page().string()}, dir_->path());
  ASSERT_EQ(check.exit_status, 0) << check.err;
  const std::vector<std::string> charts = lines_of(check.out);
  // The ids are compared as whole lines, so a longer id that merely contains one of these does not
  // count. Further charts on the page do no harm, but renaming one of these needs a change here.
  for (const char* id : {"chart-spectrum", "chart-wav-nonparam", "chart-scales", "chart-efficiency",
                         "chart-ratio-wavelength", "chart-ratio-two-theta", "chart-ratio-file", "chart-shells-r",
                         "chart-shells-cc", "chart-shells-isig", "chart-outliers"}) {
    EXPECT_NE(std::find(charts.begin(), charts.end(), id), charts.end()) << id;
  }
  const std::string text = test::read_file(page());
  EXPECT_NE(text.find("@media print"), std::string::npos);
  EXPECT_EQ(text.find(">No data<"), std::string::npos);
}

TEST_F(HtmlReportEndToEnd, HeadlessBrowserRendersThePage) {
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: scripts/run.sh installs the chromium package";
  // A profile inside the run directory keeps the browser away from the user's own settings and
  // cache.
  const fs::path profile = dir_->path() / "browser-profile";
  fs::create_directories(profile);
  // The first argument is the limit in seconds for the timeout command, and the browser with its
  // options follows. The window size fixes the size of the screenshot, so it must agree with the
  // width and height expected below.
  std::vector<std::string> args = {"120", kChromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--hide-scrollbars", "--user-data-dir=" + profile.string(),
                                   "--screenshot=" + (dir_->path() / "shot.png").string(), "--window-size=1280,2000"};
  // Chromium refuses to start as root with its sandbox on. Position 2 lies just behind the
  // browser's path; any earlier and timeout would get the option instead.
  if (::geteuid() == 0) args.insert(args.begin() + 2, "--no-sandbox");
  args.push_back("file://" + page().string());
  const test::ProcessResult browser = run_process("timeout", args, dir_->path());
  // A browser that hangs fails here too, since timeout then returns 124.
  ASSERT_EQ(browser.exit_status, 0) << browser.err;
  ASSERT_TRUE(fs::exists(dir_->path() / "shot.png")) << browser.err;

  write_script("check_png.py", kCheckScreenshot);
  const test::ProcessResult check = run_process("python3", {"check_png.py", "shot.png"}, dir_->path());
  ASSERT_EQ(check.exit_status, 0) << check.err;
  std::istringstream out(check.out);
  int width = 0, height = 0, colours = 0;
  double ink = 0.0;
  // Reads the first line of the script's output; the colours found follow on lines of their own
  // and are searched for in the whole text below.
  out >> width >> height >> colours >> ink;
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 2000);
  EXPECT_GT(colours, 100) << "a flat or nearly empty page";
  // The share of pixels that are not pure white. Of 1280 x 2000 = 2560000 pixels, more than 51200
  // and fewer than 2048000 must be coloured, which rules out both a blank page and one that is
  // filled almost everywhere.
  EXPECT_GT(ink, 0.02);
  EXPECT_LT(ink, 0.8);
  // The chart colours of the legends and series are on the page: the SVG was drawn.
  for (const char* rgb : {"1f5fa8", "c8321e"}) EXPECT_NE(check.out.find(rgb), std::string::npos) << rgb << check.out;
}

}  // namespace
}  // namespace velno
