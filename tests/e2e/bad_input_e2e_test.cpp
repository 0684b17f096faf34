// velno as a process on a simulated data set with one input file damaged: every kind of bad
// content (missing, empty, truncated, wrong header or version, non-numeric, out of range, over a
// capacity, binary garbage, not finite) stops the run with its message and exit status 1, and
// leaves every file of the directory, the outputs of an earlier run included, as it was.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::write_file;

// The two ways the program is started here: suite runs without arguments on a directory that holds
// ___orvex_velno.in, interactive gets its data files named on the command line. The choice selects
// both the directory that copy_to copies and the arguments from command_args, so a case must name
// a file that its own data set uses.
enum class DataSet { suite, interactive };

// One damaged file and what the user must be told.
struct BadInput {
  // Doubles as the GoogleTest parameter name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;  // kind of bad content, then the file
  DataSet data_set;
  const char* file;
  // Called with the full path of the file in the fresh copy, before the directory is recorded. It
  // is a std::function because the factories below return lambdas that carry their own arguments.
  std::function<void(const fs::path&)> damage;
  // Passed whole as the standard input of the run; whatever the program asks beyond it meets the
  // end of input.
  const char* console;  // answers to the options menu
  // Looked for on standard error with a blank before it and a newline after it, so it has to reach
  // to the very end of the printed line.
  const char* stop;     // the stop message on the screen
  // Looked for in the log and standard output joined together, not in standard error. An empty
  // text would match anywhere and so ask for nothing more than the stop message.
  const char* detail;   // the explanation in the log or on the screen
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput. Without it a failure would show the parameter as a dump of raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// ---- Damage.

std::function<void(const fs::path&)> remove_file() {
  // fs::remove returns false instead of throwing when the file is not there, so a wrong file name
  // in a case goes unnoticed here and can only show up in the expectations of the test.
  return [](const fs::path& p) { fs::remove(p); };
}

std::function<void(const fs::path&)> replace_with(std::string text) {
  // The text is captured by value because the lambda runs long after this function has returned;
  // the other factories do the same with their arguments.
  return [text](const fs::path& p) { write_file(p, text); };
}

// Puts a newline after the last line too, so a file rebuilt from its lines ends in a newline
// whether or not it did before; no lines give an empty file.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::function<void(const fs::path&)> keep_lines(std::size_t count) {
  return [count](const fs::path& p) {
    std::vector<std::string> lines = read_lines(p);
    lines.resize(count);
    write_file(p, join_lines(lines));
  };
}

std::function<void(const fs::path&)> keep_bytes(std::size_t count) {
  // Unlike keep_lines this can end the file in the middle of a line and without a newline. A count
  // beyond the file size leaves the content whole, since substr stops at the end.
  return [count](const fs::path& p) { write_file(p, read_file(p).substr(0, count)); };
}

// Line `number` (from 1) replaced by the text.
std::function<void(const fs::path&)> set_line(std::size_t number, std::string text) {
  return [number, text](const fs::path& p) {
    std::vector<std::string> lines = read_lines(p);
    // Uses at() so that a line the file does not have throws and fails the case, where plain
    // indexing would write outside the vector. Number 0 wraps round to a huge index and throws as
    // well.
    lines.at(number - 1) = text;
    write_file(p, join_lines(lines));
  };
}

// Every occurrence of `from` replaced by `to` of the same length (binary files too).
std::function<void(const fs::path&)> patch_bytes(std::string from, std::string to) {
  return [from, to](const fs::path& p) {
    std::string bytes = read_file(p);
    // The search resumes at the place just patched, not behind it, so the new text must differ
    // from the old or the loop never ends. Equal lengths keep the later bytes at their offsets,
    // which the image file and the fixed columns need: "     30" becomes "  10001", seven
    // characters each.
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
      bytes.replace(at, from.size(), to);
    }
    write_file(p, bytes);
  };
}

// Lines appended after the first `keep` lines of the file.
std::function<void(const fs::path&)> lines_after(std::size_t keep, std::function<std::string(int)> line, int count) {
  // The generator gets 0 to count - 1. For the calibration file, keep = 3 and count = 10001 give
  // points from 700.0E-3 to 10700.0E-3 in even steps of 0.001, one point more than the 10,000 in
  // the message. With keep = 0 nothing of the old content stays.
  return [keep, line, count](const fs::path& p) {
    std::vector<std::string> lines = read_lines(p);
    lines.resize(keep);
    for (int i = 0; i < count; ++i) lines.push_back(line(i));
    write_file(p, join_lines(lines));
  };
}

std::function<void(const fs::path&)> random_bytes(unsigned seed) {
  return [seed](const fs::path& p) {
    // The standard fixes the output sequence of mt19937 for a given seed, so the garbage is the
    // same on every run and platform. The low byte is taken directly because the results of the
    // standard distributions may differ between libraries.
    std::mt19937 engine(seed);
    std::string bytes(3000, '\0');
    for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
    write_file(p, bytes);
  };
}

// The format must hold exactly one conversion for an int. snprintf cuts the result at 119
// characters, so longer lines cannot be made this way.
std::string numbered(const char* format, int i) {
  char text[120];
  std::snprintf(text, sizeof text, format, i);
  return text;
}

// ---- The cases.

constexpr const char* SPOT_LINE = "   1   2   3  0.840  1  2867.2  968.1   62.45  47051   218";
// Answers the options menu with 14 and the next question with a bare RETURN. The cases that damage
// velno.opt send it.
constexpr const char* MENU_READ_OPTIONS = "14\n\n";

// The table is built at the first call and lives until the program ends, so the reference stays
// valid for the test registration that reads it.
const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> cases = {
      // Missing.
      {"Missing_FirstIntFile", DataSet::suite, "sim_001.int", remove_file(), "", "ERROR: Cannot find input files",
       "ERROR: Unable to find sim_1.int or sim_001.int"},
      {"Missing_CellFile", DataSet::interactive, "sim_001.ldm", remove_file(), "", "ERROR: Cannot find input files",
       "ERROR: Unable to find sim_1.ldm or sim_001.ldm"},
      // Empty.
      {"Empty_SuiteFile", DataSet::suite, "___orvex_velno.in", replace_with(""), "",
       "ERROR: Orvex input file is truncated", "ERROR: Orvex input file truncated at line  1"},
      {"Empty_CalibrationFile", DataSet::suite, "velno_wav.dat", replace_with(""), "",
       "ERROR: Invalid (or old version) wavelength calibration file velno_wav.dat",
       "Invalid header in wavelength calibration file velno_wav.dat"},
      {"Empty_IntFile", DataSet::suite, "sim_001.int", replace_with(""), "", "ERROR: Invalid data file header",
       "ERROR: Invalid header in sim_001.int"},
      {"Empty_RejectList", DataSet::suite, "velno_rej.dat", replace_with(""), "",
       "ERROR: Invalid header in reject file", "ERROR: Invalid header in velno_rej.dat"},
      {"Empty_OptionsFile", DataSet::interactive, "velno.opt", replace_with(""), MENU_READ_OPTIONS,
       "ERROR: Options file \"velno.opt\" is invalid or incorrect version at line 1 (missing)", ""},
      {"Empty_CellFile", DataSet::interactive, "sim_001.ldm", replace_with(""), "",
       "ERROR: First *.ldm file is invalid", "SYSTEM line is invalid or missing"},
      {"Empty_GeascFile", DataSet::interactive, "sim_001.geasc", replace_with(""), "", "ERROR: Invalid data file",
       "ERROR: Cannot find \"REFLECTION DATA\" line in sim_001.geasc"},
      // Truncated.
      {"Truncated_SuiteFile", DataSet::suite, "___orvex_velno.in", keep_lines(10), "",
       "ERROR: Orvex input file is truncated", "ERROR: Orvex input file truncated at line 11"},
      {"Truncated_CalibrationFile", DataSet::suite, "velno_wav.dat", keep_lines(4), "",
       "ERROR: Fewer than two points in velno_wav.dat", "ERROR: Fewer than two points in velno_wav.dat"},
      {"Truncated_GeascFile", DataSet::interactive, "sim_001.geasc", keep_bytes(700), "", "ERROR: Invalid data file",
       "ERROR: sim_001.geasc ends within its reflection data"},
      // Wrong header or version.
      {"WrongVersion_SuiteFile", DataSet::suite, "___orvex_velno.in", set_line(1, "3"), "",
       "ERROR: Invalid version number of Orvex input file", "ERROR: Invalid version of Orvex input file"},
      {"WrongHeader_CalibrationFile", DataSet::suite, "velno_wav.dat", set_line(1, "===VELNO WAVELENGTH FILE==="), "",
       "ERROR: Invalid (or old version) wavelength calibration file velno_wav.dat",
       "Invalid header in wavelength calibration file velno_wav.dat"},
      {"WrongVersion_IntFile", DataSet::suite, "sim_001.int", set_line(1, "Orvex Intensities File Version 2, Option 1"),
       "", "ERROR: Invalid data file header", "ERROR: Invalid header version= 2 in sim_001.int"},
      {"WrongVersion_RejectList", DataSet::suite, "velno_rej.dat",
       replace_with("Orvex Rejects File Version 3, Option 1\n\ncaption\n"), "",
       "ERROR: Invalid header version in reject file", "ERROR: Invalid header version= 3 in velno_rej.dat"},
      {"WrongVersion_OptionsFile", DataSet::interactive, "velno.opt", set_line(2, "       7"), MENU_READ_OPTIONS,
       "ERROR: Options file \"velno.opt\" is invalid or incorrect version at line 2: \"7\"", ""},
      {"WrongHeader_GeascFile", DataSet::interactive, "sim_001.geasc",
       patch_bytes(" REFLECTIONS", " SPOTS      "), "", "ERROR: Invalid data file header",
       "ERROR: Invalid data file header in sim_001.geasc"},
      // Non-numeric field.
      {"NonNumeric_SuiteFile", DataSet::suite, "___orvex_velno.in", set_line(5, "abc 2000"), "",
       "ERROR: Error reading the Orvex input file", "ERROR: Reading line  5 of the Orvex input file"},
      {"NonNumeric_IntFile", DataSet::suite, "sim_001.int",
       set_line(4, " -11  -6  -3  1.2x4  1  2867.2  968.1   62.45  47051   218"), "", "ERROR: Invalid data file",
       "ERROR: Invalid spot data in line 4 of sim_001.int"},
      {"NonNumeric_RejectList", DataSet::suite, "velno_rej.dat",
       replace_with("Orvex Rejects File Version 2, Option 1\n\ncaption\nsim_001 1 x 3\n"), "",
       "ERROR: Invalid data in reject file", "Expected \"file-name h k l\", instead of:"},
      {"NonNumeric_DebugList", DataSet::suite, "velno_debug.dat", replace_with("sim_001 1 2 three\n"), "",
       "ERROR: Invalid data in debug file", "Expected \"file-name h k l\", instead of:"},
      {"NonNumeric_OptionsFile", DataSet::interactive, "velno.opt", set_line(20, "       X"), MENU_READ_OPTIONS,
       "ERROR: Error reading options file \"velno.opt\" at line 20: \"X\"", ""},
      {"NonNumeric_CellFile", DataSet::interactive, "sim_001.ldm",
       set_line(3, "A ten B 12.5 C 8.3 ALPHA 90 BETA 90 GAMMA 90"), "", "ERROR: First *.ldm file is invalid",
       "A,B,C,ALPHA,BETA,GAMMA line is invalid or missing"},
      // Out-of-range value.
      {"OutOfRange_SuiteFileSplinePoints", DataSet::suite, "___orvex_velno.in", set_line(16, "2 25 300 700"), "",
       "ERROR: Number of wavelength spline points outside 3 - 20", "ERROR: NWAV =    25 is outside the range of 3 - 20"},
      {"OutOfRange_SuiteFileMergingClassZero", DataSet::suite, "___orvex_velno.in", set_line(14, "0 1 5"), "",
       "ERROR: HKL merging rule class outside 1 - 12",
       "ERROR: ITYPE =     0 is outside the range of 1 - 12, in line 14 of the Orvex input file"},
      {"OutOfRange_SuiteFileMergingClass15", DataSet::suite, "___orvex_velno.in", set_line(14, "15 1 5"), "",
       "ERROR: HKL merging rule class outside 1 - 12",
       "ERROR: ITYPE =    15 is outside the range of 1 - 12, in line 14 of the Orvex input file"},
      {"OutOfRange_SuiteFileCellLength", DataSet::suite, "___orvex_velno.in",
       set_line(15, "1 10.2 12.5 -8.3 90 90 90"), "", "ERROR: Invalid cell in the Orvex input file",
       "ERROR: Cell = 10.2000 12.5000 -8.3000  90.000  90.000  90.000 is not a unit cell, in line 15 of the Orvex "
       "input file"},
      {"OutOfRange_SuiteFileCellAngle", DataSet::suite, "___orvex_velno.in", set_line(15, "1 10.2 12.5 8.3 90 190 90"),
       "", "ERROR: Invalid cell in the Orvex input file",
       "ERROR: Cell = 10.2000 12.5000  8.3000  90.000 190.000  90.000 is not a unit cell, in line 15 of the Orvex "
       "input file"},
      {"OutOfRange_SuiteFileWavelengthModel", DataSet::suite, "___orvex_velno.in", set_line(16, "3 10 300 700"), "",
       "ERROR: Wavelength model outside 1 - 2",
       "ERROR: IWAV_OPT =     3 is outside the range of 1 - 2, in line 16 of the Orvex input file"},
      {"OutOfRange_OptionsFileWavelengthModel", DataSet::interactive, "velno.opt",
       set_line(18, "       3      10   300.00000"), MENU_READ_OPTIONS, "ERROR: Wavelength model outside 1 - 2",
       "ERROR: IWAV_OPT =     3 is outside the range of 1 - 2, in line 18 of the options file \"velno.opt\""},
      {"OutOfRange_IntFileOption", DataSet::suite, "sim_001.int",
       set_line(1, "Orvex Intensities File Version 1, Option 4"), "", "ERROR: Invalid data file header",
       "ERROR: Invalid header option??" "?= 4 in sim_001.int"},
      {"OutOfRange_CalibrationSpacing", DataSet::suite, "velno_wav.dat", set_line(8, "  0.745  0.4  0.4"), "",
       "ERROR: Wavelength calibration file not regular spaced", ""},
      {"OutOfRange_OptionsFileEfficiencyOrder", DataSet::interactive, "velno.opt", set_line(20, "      11"),
       MENU_READ_OPTIONS, "ERROR: Efficiency polynomial order outside 0 - 10",
       "ERROR: IEFF_OPT =    11 is outside the range of 0 - 10"},
      {"OutOfRange_CellFileTetragonal", DataSet::interactive, "sim_001.ldm", set_line(2, "SYSTEM tetragonal"), "",
       "ERROR: Invalid first *.ldm file", "Inconsistent cell= 10.2000 12.5000  8.3000  90.000  90.000  90.000 for tetr"},
      {"OutOfRange_ImageInstrument", DataSet::interactive, "sim_001.tif", patch_bytes("VELDRIM", "VELDRIX"), "",
       "ERROR: Unknown instrument type", ""},
      // Over a capacity.
      {"OverCapacity_SuiteFileRange", DataSet::suite, "___orvex_velno.in", set_line(4, "-2147483647 2147483647"), "",
       "ERROR: Too many input files", "ERROR: Number of input files exceeds 2147483647"},
      {"OverCapacity_CalibrationPoints", DataSet::suite, "velno_wav.dat",
       lines_after(3, [](int i) { return numbered("  %d.0E-3  0.5", 700 + i); }, 10001), "",
       "ERROR: Wavelength file > 10,000 points", ""},
      {"OverCapacity_DebugList", DataSet::suite, "velno_debug.dat",
       lines_after(0, [](int i) { return numbered("sim_001 %d 0 1", i); }, 100), "", "ERROR: Too many debug HKLs",
       ""},
      {"Truncated_GeascCount", DataSet::interactive, "sim_001.geasc",
       patch_bytes("REFLECTION DATA     30 REFLECTIONS", "REFLECTION DATA  10001 REFLECTIONS"), "",
       "ERROR: Invalid data file", "ERROR: sim_001.geasc ends within its reflection data"},
      // Binary garbage.
      {"Garbage_SuiteFile", DataSet::suite, "___orvex_velno.in", random_bytes(1), "",
       "ERROR: Error reading the Orvex input file", "ERROR: Reading line  1 of the Orvex input file"},
      {"Garbage_CalibrationFile", DataSet::suite, "velno_wav.dat", random_bytes(2), "",
       "ERROR: Invalid (or old version) wavelength calibration file velno_wav.dat", ""},
      {"Garbage_IntFile", DataSet::suite, "sim_001.int", random_bytes(3), "", "ERROR: Invalid data file header",
       "ERROR: Invalid header in sim_001.int"},
      {"Garbage_RejectList", DataSet::suite, "velno_rej.dat", random_bytes(4), "",
       "ERROR: Invalid header in reject file", ""},
      {"Garbage_OptionsFile", DataSet::interactive, "velno.opt", random_bytes(5), MENU_READ_OPTIONS,
       "ERROR: Options file \"velno.opt\" is invalid or incorrect version at line 1 (not text)", ""},
      {"Garbage_CellFile", DataSet::interactive, "sim_001.ldm", random_bytes(6), "",
       "ERROR: First *.ldm file is invalid", "SYSTEM line is invalid or missing"},
      {"Garbage_GeascFile", DataSet::interactive, "sim_001.geasc", random_bytes(7), "", "ERROR: Invalid data file",
       "ERROR: Cannot find \"REFLECTION DATA\" line in sim_001.geasc"},
      // Not a finite number.
      {"NaN_SuiteFileCell", DataSet::suite, "___orvex_velno.in", set_line(15, "1 nan 12.5 8.3 90 90 90"), "",
       "ERROR: Error reading the Orvex input file", "ERROR: Reading line 15 of the Orvex input file"},
      {"Infinity_SuiteFileAbsorption", DataSet::suite, "___orvex_velno.in", set_line(19, "1 0 inf"), "",
       "ERROR: Error reading the Orvex input file", "ERROR: Reading line 19 of the Orvex input file"},
      {"NaN_CalibrationFile", DataSet::suite, "velno_wav.dat", set_line(5, "  nan  0.3"), "",
       "ERROR: Invalid point in line 5 of velno_wav.dat", ""},
      {"NaN_IntFile", DataSet::suite, "sim_001.int",
       set_line(4, " -11  -6  -3    nan  1  2867.2  968.1   62.45  47051   218"), "", "ERROR: Invalid data file",
       "ERROR: Invalid spot data in line 4 of sim_001.int"},
      {"NaN_OptionsFile", DataSet::interactive, "velno.opt", set_line(18, "       2      10         NaN"),
       MENU_READ_OPTIONS, "ERROR: Error reading options file \"velno.opt\" at line 18: \"2      10         NaN\"", ""},
      {"NaN_CellFile", DataSet::interactive, "sim_001.ldm",
       set_line(3, "A nan B 12.5 C 8.3 ALPHA 90 BETA 90 GAMMA 90"), "", "ERROR: First *.ldm file is invalid",
       "A,B,C,ALPHA,BETA,GAMMA line is invalid or missing"},
      {"NaN_GeascFile", DataSet::interactive, "sim_001.geasc", patch_bytes("CTOF     79.600", "CTOF        nan"), "",
       "ERROR: Invalid data file header", "ERROR: Invalid CTOF value in the header of sim_001.geasc"},
  };
  return cases;
}

// ---- The data sets, simulated once per test program, and the outputs of an earlier run.

class SimulatedDataSets {
 public:
  SimulatedDataSets() {
    std::string templ = (fs::temp_directory_path() / "velno_bad_input_XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs the writable buffer of
    // templ, and root_ may only be set afterwards. The unique name keeps test programs that run at
    // the same time apart.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    // The sizes are tied to the rest of the code: the 30 spots of the interactive set are the "30
    // REFLECTIONS" that Truncated_GeascCount patches, and its two images are the two names in
    // command_args. Change them together.
    simulate("suite", {"--images", "8", "--spots", "300"});
    simulate("interactive", {"--interactive", "--images", "2", "--spots", "30"});
    // A valid reject list, so that the cases that damage it start from a working file.
    write_file(root_ / "suite" / "velno_rej.dat",
               "Orvex Rejects File Version 2, Option 1\n\ncaption\nsim_001 -11 -6 -3\n");
  }
  ~SimulatedDataSets() {
    std::error_code ec;
    // The error_code form reports a failure through ec instead of throwing, since an exception
    // leaving a destructor would end the program.
    fs::remove_all(root_, ec);
  }
  // The object owns the directory on disk: destroying a copy would delete the data sets while the
  // original still hands them out.
  SimulatedDataSets(const SimulatedDataSets&) = delete;
  SimulatedDataSets& operator=(const SimulatedDataSets&) = delete;

  // A copy of the data set in the directory, beside the outputs of an earlier run.
  void copy_to(DataSet data_set, const fs::path& dir) const {
    // Without options fs::copy takes only the files directly in the directory and throws if one of
    // them already exists in the target. So dir has to be a fresh directory, and the earlier
    // outputs must be written after the copy, not before.
    fs::copy(root_ / (data_set == DataSet::suite ? "suite" : "interactive"), dir);
    // Each file holds its own name, so a run that empties, rewrites or exchanges any of them
    // changes the comparison.
    for (const std::string& name : earlier_outputs()) write_file(dir / name, "earlier run: " + name + "\n");
  }

 private:
  // Names that a run must leave untouched when it stops. An output missing from this list is still
  // noticed when a stopped run creates it, but not that an existing one would have been
  // overwritten or deleted.
  static const std::vector<std::string>& earlier_outputs() {
    static const std::vector<std::string> names = {
        "sim_mrg.hkl",   "sim_wav.hkl",   "velno_wav.new", "velno.cif",     "velno_jana.out",   "velno_bad.lis",
        "velno_sus.lis", "velno_all.int", "velno_mrg.lis", "velno_eff.lis", "velno_har.lis", "velno_report.html"};
    return names;
  }

  void simulate(const std::string& name, std::vector<std::string> args) const {
    // The directory goes in front of the caller's arguments, and lies below root_, so the
    // destructor removes it with the rest.
    args.insert(args.begin(), {"--dir", (root_ / name).string()});
    const test::ProcessResult result = test::run_process(test::simulate_binary(), args, root_);
    // The exception leaves the constructor and then data_sets(), so the test that asked for the
    // data fails with the simulator's own message instead of running on a half-made set.
    if (result.exit_status != 0) throw std::runtime_error("velno_simulate failed: " + result.err);
  }

  fs::path root_;
};

// Simulates at the first call, so listing the tests or running none that need the data costs
// nothing. If the constructor throws, the static counts as not initialised and the next test tries
// again. Tests get only const access and work on copies.
const SimulatedDataSets& data_sets() {
  static const SimulatedDataSets sets;
  return sets;
}

// Every file of the directory with its contents, the log left out.
std::map<std::string, std::string> directory_contents(const fs::path& dir) {
  // A map keyed by name makes the comparison independent of the order in which the directory is
  // listed, and shows added, removed and changed files alike.
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "velno.lis") contents[name] = read_file(entry.path());
  }
  return contents;
}

// The suite run takes no arguments; the interactive one names its two images without extension.
std::vector<std::string> command_args(DataSet data_set) {
  if (data_set == DataSet::suite) return {};
  return {"sim_001", "sim_002"};
}

using test::occurrences;

class BadInputRun : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputRun, StopsWithItsMessageAndTouchesNoFile) {
  const BadInput& c = GetParam();
  test::TempDir dir;
  data_sets().copy_to(c.data_set, dir.path());
  c.damage(dir.path() / c.file);
  // Recorded after the damage, so that the damage itself does not count as a change. In the cases
  // that remove a file this also checks that the run does not create it again.
  const std::map<std::string, std::string> before = directory_contents(dir.path());

  const test::ProcessResult result =
      test::run_process(test::velno_binary(), command_args(c.data_set), dir.path(), c.console);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find(std::string(" ") + c.stop + "\n"), std::string::npos) << result.err;
  const std::string log = read_file(dir.path() / "velno.lis");
  EXPECT_NE((log + result.out).find(c.detail), std::string::npos) << log << result.out;
  // The closing line of a complete run must be absent: the program has to stop at the bad file,
  // not report it and carry on.
  EXPECT_EQ(log.find("VELNO finished"), std::string::npos);
  EXPECT_EQ(directory_contents(dir.path()), before);
}

// The generator names each test after its case, as in
// EveryKind/BadInputRun.StopsWithItsMessageAndTouchesNoFile/Missing_CellFile; otherwise the names
// would be running numbers that shift when a case is inserted.
INSTANTIATE_TEST_SUITE_P(EveryKind, BadInputRun, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// ---- Console dialogs fed garbage, overlong lines and the end of input.

struct ConsoleInput {
  const char* name;
  std::string console;
  std::size_t menus_shown;  // times the main menu asks for its answer
};

// Prints the name alone, because the console text can be 200,000 characters long or hold control
// bytes.
void PrintTo(const ConsoleInput& c, std::ostream* os) { *os << c.name; }

class MenuReply : public ::testing::TestWithParam<ConsoleInput> {};

// A reply that is not a number ends the menu (and a model dialog returns to it), the end of
// input counts as RETURN at the menu and at the outlier prompt, and the run goes on to its end.
TEST_P(MenuReply, EndsTheDialogAndTheRunGoesOn) {
  test::TempDir dir;
  data_sets().copy_to(DataSet::suite, dir.path());
  const test::ProcessResult result = test::run_process(test::velno_binary(), {}, dir.path(), GetParam().console);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(occurrences(result.out, "Input 1 - 14 to change options [RETURN = skip]: "), GetParam().menus_shown);
  // The prompt comes after the menu, when the console text is used up, so it meets the end of
  // input and must be shown once without repeating.
  EXPECT_EQ(occurrences(result.out, "Cutoff (in esds) for rejecting outliers [RETURN = skip]: "), 1u);
  EXPECT_NE(read_file(dir.path() / "velno.lis").find("====== VELNO finished ======"), std::string::npos);
}

// The number is the count of menu prompts. "xyz" ends the menu at once, so 1. With "8\nxyz\n" the
// 8 opens a dialog, xyz leaves it, and the menu asks again and meets the end of input, so 2. The
// last case gives the range upside down, 1.7 before 0.85, which also leads back to the menu.
INSTANTIATE_TEST_SUITE_P(
    GarbageAndEndOfInput, MenuReply,
    ::testing::Values(ConsoleInput{"ClosedInput", "", 1}, ConsoleInput{"Word", "xyz\n", 1},
                      ConsoleInput{"ControlBytes", std::string("\x01\x7f\xff\t\n"), 1},
                      ConsoleInput{"OverlongText", std::string(200000, 'x') + "\n", 1},
                      ConsoleInput{"OverlongNumber", std::string(200000, '7') + "\n", 1},
                      ConsoleInput{"WavelengthDialogGarbage", "8\nxyz\n", 2},
                      ConsoleInput{"ParameterDialogGarbage", "12\n" + std::string(200000, 'y') + "\n", 2},
                      ConsoleInput{"ParameterDialogEndOfInput", "12\n", 2},
                      ConsoleInput{"ParameterDialogEmptyWavelengthRange", "12\n3\n1.7 0.85\n", 2}),
    [](const ::testing::TestParamInfo<ConsoleInput>& info) { return std::string(info.param.name); });

// The merging-rule question repeats on garbage and on a number outside its choices, and stops at
// the end of input, where repeating would never end: the rule stays as it was, the menu comes
// back and the run goes on to its end.
TEST(CellTypeQuestion, RepeatsOnGarbageAndKeepsTheRuleAtTheEndOfInput) {
  test::TempDir dir;
  data_sets().copy_to(DataSet::suite, dir.path());
  // The 7 opens the question. It is shown once at first and again after xyz, after 99 and after
  // the long line, which makes the 4 expected below; the end of input then leads back to the menu
  // for its second showing.
  const std::string console = "7\nxyz\n99\n" + std::string(200000, 'z') + "\n";
  const test::ProcessResult result = test::run_process(test::velno_binary(), {}, dir.path(), console);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(occurrences(result.out, "Selection option 1 - "), 4u);
  EXPECT_NE(result.out.find("End of input: the HKL merging rule is unchanged\n"), std::string::npos);
  EXPECT_EQ(occurrences(result.out, "Input 1 - 14 to change options"), 2u);
  const std::string rule_line = "  7  HKL merging rules  : ";
  const std::size_t first = result.out.find(rule_line);
  // If the line is not found at all, first is npos and first + 1 wraps to 0, so second is npos
  // too. The assertion on second therefore covers both and keeps substr from throwing below.
  const std::size_t second = result.out.find(rule_line, first + 1);
  ASSERT_NE(second, std::string::npos);
  // Compares the whole menu line, from the label to the end of the line, as printed before and
  // after the question; equal lines mean that the rule did not change.
  EXPECT_EQ(result.out.substr(first, result.out.find('\n', first) - first),
            result.out.substr(second, result.out.find('\n', second) - second));
  EXPECT_NE(read_file(dir.path() / "velno.lis").find("====== VELNO finished ======"), std::string::npos);
}

// The cutoff prompt repeats on a line that is no number, however long, and the end of input
// ends it like RETURN: no outlier list is written.
TEST(OutlierPrompt, RepeatsOnGarbageAndEndsAtTheEndOfInput) {
  test::TempDir dir;
  data_sets().copy_to(DataSet::suite, dir.path());
  // copy_to has put both files there as earlier outputs. They must go before the run, or the
  // checks at the end would find them whatever the program did.
  fs::remove(dir.path() / "velno_bad.lis");
  fs::remove(dir.path() / "velno_sus.lis");
  // The first RETURN leaves the options menu. The prompt then reads abc, the long line and the end
  // of input, so it is shown three times.
  const std::string console = "\nabc\n" + std::string(200000, 'x') + "\n";
  const test::ProcessResult result = test::run_process(test::velno_binary(), {}, dir.path(), console);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(occurrences(result.out, "Cutoff (in esds) for rejecting outliers [RETURN = skip]: "), 3u);
  EXPECT_FALSE(fs::exists(dir.path() / "velno_bad.lis"));
  EXPECT_FALSE(fs::exists(dir.path() / "velno_sus.lis"));
}

}  // namespace
}  // namespace velno
