// velno as a process from the user's side: the flags of the command line, batch runs that write
// the same files as the runs answered on standard input, the log of an earlier run kept by a
// start without input, the menu's options file items, an interruption during the outlier
// stage, the closing list of files and the messages and warnings that name what to fix.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/input/read_files.hpp"
#include "src/core/store.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::write_file;

// ---- Running velno without leaving anything of the test's own in its directory.

struct Outcome {
  // Stays -1 unless the command ended by a normal exit, so a test that expects 0 or 1 fails on any
  // other end.
  int exit_status = -1;
  std::string out, err;
};

// Starts velno through the shell with `dir` as its working directory and `input` as its whole
// standard input; velno meets end of file once the text is used up. Each argument is put in single
// quotes, so one that holds blanks, such as the " " given to --instrument, arrives as a single
// argument. No path or argument may contain a single quote itself.
Outcome run_velno_in(const fs::path& dir, const std::vector<std::string>& args, const std::string& input = "") {
  const test::TempDir scratch;  // outside `dir`, so that the directory holds only velno's files
  write_file(scratch.path() / "in", input);
  // The && keeps velno from starting in the test program's own directory when the cd fails.
  std::string command = "cd '" + dir.string() + "' && '" + test::velno_binary() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  // The shell opens these three files after the cd, so the scratch paths have to be absolute; a
  // relative path would be looked up inside `dir`.
  command += " <'" + (scratch.path() / "in").string() + "' >'" + (scratch.path() / "out").string() + "' 2>'" +
             (scratch.path() / "err").string() + "'";
  // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only where
  // WIFEXITED holds, hence the test in the line that fills exit_status.
  const int status = std::system(command.c_str());
  Outcome run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(scratch.path() / "out");
  run.err = read_file(scratch.path() / "err");
  return run;
}

// Every file of the directory (hidden ones included) with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  // Keyed by file name, so comparing two maps also compares which files exist, and the order in
  // which the file system lists them plays no part.
  std::map<std::string, std::string> files;
  // The iterator does not descend into subdirectories, and each entry is read as a file: the data
  // directories are expected to be flat.
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// The run date of the report and of the summary is the one thing two runs of the same data may differ in.
std::map<std::string, std::string> contents_without_run_date(const fs::path& dir) {
  // Works on the copies in memory; the files on disk keep their dates.
  std::map<std::string, std::string> files = contents(dir);
  const std::regex report_date("<span id=\"run-date\">[^<]*</span>");
  const std::regex summary_date("\"run_date\": \"[^\"]*\"");
  // Both patterns are applied to every file, which saves naming the files that carry a date; bytes
  // without a match stay as they are.
  for (auto& [name, bytes] : files) {
    // Only the date is emptied and the markup around it is put back. A file that lacks the whole
    // element therefore still differs from one that has it.
    bytes = std::regex_replace(bytes, report_date, "<span id=\"run-date\"></span>");
    bytes = std::regex_replace(bytes, summary_date, "\"run_date\": \"\"");
  }
  return files;
}

using test::occurrences;

// ---- Data sets, simulated once per test program.

enum class DataSet { suite, interactive };

// Owns one directory with the simulated originals. Tests never run velno in them but in copies
// made by copy_to, so no test sees what another one changed.
class DataSets {
 public:
  // The fixed seeds make the data the same in every test program run. The image counts agree with
  // the names used below: the suite set goes up to sim_008, the interactive one from sim_001 to
  // sim_003.
  DataSets() {
    simulate("suite", {"--images", "8", "--spots", "300", "--outliers", "6", "--seed", "3"});
    simulate("interactive", {"--interactive", "--images", "3", "--spots", "200", "--seed", "4"});
  }
  // `dir` may exist already: fs::copy then puts the contents of the data set directly into it, not
  // a subdirectory with the set's name.
  void copy_to(DataSet set, const fs::path& dir) const {
    fs::copy(root_.path() / (set == DataSet::suite ? "suite" : "interactive"), dir, fs::copy_options::recursive);
  }

 private:
  void simulate(const std::string& name, std::vector<std::string> args) const {
    // The directory goes in front of the caller's arguments; it is named after the data set, and
    // copy_to looks for it under the same two names.
    args.insert(args.begin(), {"--dir", (root_.path() / name).string()});
    const test::ProcessResult result = test::run_process(test::simulate_binary(), args, root_.path());
    // An exception, because a constructor cannot be left with a gtest ASSERT. The test that asked
    // for the data fails, and since the static in data_sets() then counts as not initialised, the
    // next test tries the simulation again.
    if (result.exit_status != 0) throw std::runtime_error("velno_simulate failed: " + result.err);
  }
  test::TempDir root_;
};

// The first call runs both simulations and later calls reuse them. A test selection that needs no
// data set does not pay for the simulations.
const DataSets& data_sets() {
  static const DataSets sets;
  return sets;
}

// The first and last names of the interactive data set, which has three images; a run started with
// them covers sim_002 as well.
const std::vector<std::string> kInteractiveNames = {"sim_001", "sim_003"};

// A fresh directory holding a data set and the outputs an earlier run with other settings left.
class DataSetDir {
 public:
  // The planted files come after the copy, so they replace any file of the same name in the data
  // set. Their known text lets a test tell an output that velno left alone from one it wrote. Both
  // sides of a comparison get the same planted text, so an output that neither run touches
  // compares equal.
  explicit DataSetDir(DataSet set) {
    fs::create_directory(path());
    data_sets().copy_to(set, path());
    for (const char* name : {"velno.lis", "velno_all.int", "velno_mrg.lis", "velno_bad.lis"}) {
      write_file(path() / name, std::string("earlier run: ") + name + "\n");
    }
  }
  // A subdirectory of the temporary directory, made by the constructor before anything is copied;
  // every use of the directory goes through this path.
  fs::path path() const { return dir_.path() / "data"; }

 private:
  test::TempDir dir_;
};

// ---- --help, --version and refused command lines.

TEST(CommandLine, HelpAndVersionReadAndWriteNoFile) {
  const DataSetDir dir(DataSet::suite);  // a suite-mode directory: any run would start there
  // The snapshot includes the planted outputs, so a start that only truncated velno.lis would
  // already show as a difference.
  const std::map<std::string, std::string> before = contents(dir.path());
  // The help flag has to win wherever it stands: alone, behind two data file names, and behind
  // --batch.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"sim_001", "sim_002", "--help"}, {"--batch", "-h"}}) {
    const Outcome run = run_velno_in(dir.path(), args);
    EXPECT_EQ(run.exit_status, 0) << args[0];
    test::expect_in_order(run.out, {"Usage: velno", "suite mode", "interactive mode", "--options FILE", "--no-menu",
                                    "--outliers", "--batch", "Files read", "velno_wav.dat", "Files written",
                                    "velno.lis"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(contents(dir.path()), before);
  }
  const Outcome version = run_velno_in(dir.path(), {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // regex_match has to cover the whole output, so the version line with its one newline must be
  // all that is printed. The build date is checked for its form only, two digits, two digits and a
  // year from 2000 to 2099.
  const std::regex version_line(std::string("velno version ") + VELNO_VERSION + R"( \(build: [0-3][0-9]/[01][0-9]/20[0-9]{2}\)\n)");
  EXPECT_TRUE(std::regex_match(version.out, version_line)) << version.out;
  EXPECT_EQ(contents(dir.path()), before);
}

TEST(CommandLine, RefusedArgumentsGiveTheUsageAndTouchNoFile) {
  const DataSetDir dir(DataSet::suite);
  const std::map<std::string, std::string> before = contents(dir.path());
  // The value is tried both as a separate argument and after an equals sign, and the message must
  // quote what was given, or "" where nothing followed the flag. The file velno_wav.dat exists in
  // the data set, so as a free-set reference it passes the search for the file and reaches the
  // check that it is a readable MTZ file.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--frobnicate"}, " ERROR: Unknown flag --frobnicate\n"},
      {{"sim_001", "-x", "sim_002"}, " ERROR: Unknown flag -x\n"},
      {{"--options"}, " ERROR: --options needs the name of an options file\n"},
      {{"--options", "nosuch.opt"}, " ERROR: Unable to find options file \"nosuch.opt\"\n"},
      {{"--outliers"}, " ERROR: --outliers needs cutoffs in esds above 0, such as --outliers 10,5 (got \"\")\n"},
      {{"--outliers", "0"}, " ERROR: --outliers needs cutoffs in esds above 0, such as --outliers 10,5 (got \"0\")\n"},
      {{"--outliers=5,"}, " ERROR: --outliers needs cutoffs in esds above 0, such as --outliers 10,5 (got \"5,\")\n"},
      {{"--outliers", "5,x"}, " ERROR: --outliers needs cutoffs in esds above 0, such as --outliers 10,5 (got \"5,x\")\n"},
      {{"--harmonic-method"}, " ERROR: --harmonic-method needs fit or deconvolve (got \"\")\n"},
      {{"--harmonic-method=Fit"}, " ERROR: --harmonic-method needs fit or deconvolve (got \"Fit\")\n"},
      {{"--free-set"}, " ERROR: --free-set needs a fraction above 0 and at most 0.5, such as --free-set 0.05 (got \"\")\n"},
      {{"--free-set", "0"}, " ERROR: --free-set needs a fraction above 0 and at most 0.5, such as --free-set 0.05 (got \"0\")\n"},
      {{"--free-set=0.6"}, " ERROR: --free-set needs a fraction above 0 and at most 0.5, such as --free-set 0.05 (got \"0.6\")\n"},
      {{"--free-set", "5%"}, " ERROR: --free-set needs a fraction above 0 and at most 0.5, such as --free-set 0.05 (got \"5%\")\n"},
      {{"--free-set-from"}, " ERROR: --free-set-from needs the name of an MTZ file with a FreeR_flag column\n"},
      {{"--free-set-from", "nosuch.mtz"}, " ERROR: Unable to find free-set reference file \"nosuch.mtz\"\n"},
      {{"--free-set-from", "velno_wav.dat"}, " ERROR: Free-set reference file \"velno_wav.dat\" is not a readable MTZ file\n"},
      {{"--band", "1.18,1.03"},
       " ERROR: --band needs the wavelength band LO,HI in Angstrom, such as --band 1.03,1.18 (got \"1.18,1.03\")\n"},
      {{"--band=1.03"},
       " ERROR: --band needs the wavelength band LO,HI in Angstrom, such as --band 1.03,1.18 (got \"1.03\")\n"},
      {{"--instrument", " "}, " ERROR: --instrument needs the instrument's name, such as --instrument \"beamline 14\"\n"},
      {{"--source="}, " ERROR: --source needs the radiation source, such as --source synchrotron\n"},
      {{"--date", "2021-06-23"},
       " ERROR: --date needs the measurement date as DD/MM/YYYY, such as --date 23/06/2021 (got \"2021-06-23\")\n"},
      {{"--exposure-time", "0"},
       " ERROR: --exposure-time needs seconds above 0, one time or the shortest and longest, such as --exposure-time 0.1"
       " or 60,90 (got \"0\")\n"},
      {{"--exposure-time=60,90,120"},
       " ERROR: --exposure-time needs seconds above 0, one time or the shortest and longest, such as --exposure-time 0.1"
       " or 60,90 (got \"60,90,120\")\n"},
  };
  for (const auto& c : cases) {
    // The same directory serves all the cases, which works because each one must leave it exactly
    // as the snapshot found it.
    const Outcome run = run_velno_in(dir.path(), c.args);
    EXPECT_EQ(run.exit_status, 1) << c.error;
    // Only the start of the error stream is compared, since the usage text follows the message
    // there; standard output has to stay empty.
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    EXPECT_NE(run.err.find("Usage: velno"), std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(contents(dir.path()), before);
  }
}

// ---- The log of an earlier run.

// A start that finds no input says what it looked for, wherever the flags stand, and keeps the
// log of the earlier run.
TEST(CommandLine, AStartWithoutInputKeepsTheEarlierLog) {
  const DataSetDir dir(DataSet::interactive);  // no suite file: the names decide
  const std::map<std::string, std::string> before = contents(dir.path());
  const std::string no_input = " ERROR: Found no suite input file ___orvex_velno.in in " +
                               fs::canonical(dir.path()).string() +
                               ", and no first and last data file names were given (velno FIRST LAST)\n"
                               " ERROR: No parameter files or command line arguments\n";
  const std::string syntax = " ERROR: Invalid command syntax\n";
  // The cases without names, with or without flags, get the message about the missing suite file.
  // Names that are present but unusable get the syntax error, and the reason for it goes to
  // standard output. In the last case the names are well formed but the files are missing: the
  // message gives the number as typed and padded to three digits, nosuch_1 and nosuch_001.
  const struct {
    std::vector<std::string> args;
    std::string error;
    const char* screen;  // the complaint on the screen, "" for none
  } cases[] = {
      {{}, no_input, ""},
      {{"--batch"}, no_input, ""},
      {{"--no-menu", "--outliers", "6"}, no_input, ""},
      {{"sim_003", "sim_001"}, syntax, " Numeric part of second file smaller than first\n"},
      {{"sim_a", "--batch", "sim_b"}, syntax, " Numeric part of one or both filenames is missing\n"},
      {{"--batch", "sim_001"}, syntax,
       " Two file names are needed, the first and the last of the data set; got only \"sim_001\"\n"},
      {{"sim_001", "sim_002", "sim_003"}, syntax,
       " Only two file names may be given, the first and the last of the data set; got 3: \"sim_001\" \"sim_002\" "
       "\"sim_003\"\n"},
      {{"sim_0", "sim_3", "--batch"}, syntax, " File numbers start at 1: the first file name has the number 0\n"},
      {{"nosuch_1", "nosuch_9"}, " ERROR: Unable to find nosuch_1.ldm or nosuch_001.ldm\n ERROR: Cannot find input files\n",
       ""},
  };
  for (const auto& c : cases) {
    const Outcome run = run_velno_in(dir.path(), c.args);
    EXPECT_EQ(run.exit_status, 1);
    // The error stream is compared whole, so a further message would fail the case, while the
    // complaint on the screen is only looked for within the other output.
    EXPECT_EQ(run.err, c.error);
    EXPECT_NE(run.out.find(c.screen), std::string::npos) << run.out;
    // The snapshot holds the planted velno.lis, so this is also the check that the log of the
    // earlier run was not opened for writing.
    EXPECT_EQ(contents(dir.path()), before);
  }
}

// ---- Flags anywhere among the names.

struct FlagPositions {
  const char* name;
  DataSet data_set;
  std::vector<std::string> args;
  // For example "14\n\n4\n\n\n": 14 at the menu reads velno.opt, RETURN leaves the menu, 4 is the
  // first cutoff, RETURN ends the cutoffs and the last RETURN answers the question after them.
  std::string console;  // the answers of the same run started with the names alone
};

// Found by gtest through the namespace of the argument; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const FlagPositions& c, std::ostream* os) { *os << c.name; }

class FlagPosition : public ::testing::TestWithParam<FlagPositions> {};

TEST_P(FlagPosition, WritesTheFilesOfTheRunAnsweredOnTheConsole) {
  const FlagPositions& c = GetParam();
  // Each run gets its own copy of the same data with the same planted outputs, so the two
  // directories can differ only through what the runs did.
  const DataSetDir scripted(c.data_set), flagged(c.data_set);
  // In suite mode the reference run is started without names, which is what shows that the names
  // in the flagged run have no effect.
  const std::vector<std::string> names = c.data_set == DataSet::suite ? std::vector<std::string>{} : kInteractiveNames;
  const Outcome answered = run_velno_in(scripted.path(), names, c.console);
  // This run must take nothing from standard input. The answers are there so that a prompt that
  // did read them would lead to different files instead of passing unnoticed at end of file.
  const Outcome run = run_velno_in(flagged.path(), c.args, "1\n3\n12\n10\n1\n\n2\nn\n");
  ASSERT_EQ(answered.exit_status, 0) << answered.err;
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Equality of the maps demands the same set of file names as well as the same bytes, apart from
  // the run dates.
  EXPECT_EQ(contents_without_run_date(flagged.path()), contents_without_run_date(scripted.path()));
  EXPECT_EQ(occurrences(run.out, "Input 1 - 14 to change options"), 0u);
}

// In suite mode the names are ignored, wherever they stand.
INSTANTIATE_TEST_SUITE_P(
    Flags, FlagPosition,
    ::testing::Values(
        FlagPositions{"InteractiveBefore", DataSet::interactive,
                      {"--batch", "--options", "velno.opt", "sim_001", "sim_003"}, "14\n\n\n"},
        FlagPositions{"InteractiveBetween", DataSet::interactive, {"sim_001", "--batch", "--options=velno.opt", "sim_003"},
                      "14\n\n\n"},
        FlagPositions{"InteractiveAfter", DataSet::interactive,
                      {"sim_001", "sim_003", "--options", "velno.opt", "--batch"}, "14\n\n\n"},
        FlagPositions{"InteractiveAround", DataSet::interactive,
                      {"--options", "velno.opt", "sim_001", "--no-menu", "sim_003", "--outliers", "4"}, "14\n\n4\n\n\n"},
        FlagPositions{"SuiteFlagsOnly", DataSet::suite, {"--outliers", "5", "--batch"}, "\n5\n\n\n"},
        FlagPositions{"SuiteBefore", DataSet::suite, {"--batch", "--outliers=5", "sim_001", "sim_008"}, "\n5\n\n\n"},
        FlagPositions{"SuiteBetween", DataSet::suite, {"sim_001", "--batch", "--outliers", "5", "sim_008"}, "\n5\n\n\n"},
        FlagPositions{"SuiteAfter", DataSet::suite, {"sim_001", "sim_008", "--outliers", "5", "--batch"}, "\n5\n\n\n"}),
    [](const ::testing::TestParamInfo<FlagPositions>& info) { return std::string(info.param.name); });

// ---- What the run says about the files it does not use or removes.

// A saved velno.opt is named, with how to read it, unless the command line chose an options file.
TEST(CommandLine, ASavedOptionsFileIsNamedWithHowToUseIt) {
  // The interactive data set comes with a velno.opt and the suite one does not. With the menu on,
  // the notice offers menu item 14 or the flag; in a batch run, which shows no menu, it offers the
  // flag alone. Naming the file with --options makes the notice superfluous, so it must be
  // missing.
  const struct {
    DataSet data_set;
    std::vector<std::string> flags;
    std::string console;
    const char* notice;  // nullptr: none
  } cases[] = {
      {DataSet::interactive, {}, "\n\n", " Found \"velno.opt\" with saved options; to use them, menu item 14 or --options velno.opt\n"},
      {DataSet::interactive, {"--batch"}, "", " Found \"velno.opt\" with saved options; to use them, start with --options velno.opt\n"},
      {DataSet::interactive, {"--batch", "--options", "velno.opt"}, "", nullptr},
      {DataSet::suite, {"--batch"}, "", nullptr},  // no velno.opt
  };
  for (const auto& c : cases) {
    const DataSetDir dir(c.data_set);
    std::vector<std::string> args = c.data_set == DataSet::suite ? std::vector<std::string>{} : kInteractiveNames;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome run = run_velno_in(dir.path(), args, c.console);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    if (c.notice) {
      // Before the menu and the reading of the data.
      test::expect_in_order(run.out, {c.notice, "Preliminary Parameter Refinement"});
    } else {
      EXPECT_EQ(run.out.find("velno.opt\" with saved options"), std::string::npos) << run.out;
    }
  }
}

// The end of a suite-mode run deletes the suite input file unless the flag file says F, and says so
// on the screen and in the log; the next start without it says what it looked for.
TEST(CommandLine, TheDeletionOfTheSuiteInputFileIsTold) {
  // The text as the log has it. It runs on into the heading of the closing list, so finding it
  // also proves that the deletion is reported immediately before that list.
  const std::string notice = "\nDeleted the suite input file ___orvex_velno.in, as every suite-mode run does at its end;\n"
                             "  a file ___orvex_delete_files.in holding F keeps it for another run\n"
                             "\nFiles written by this run:\n";
  std::string screen_notice;
  // Turns the log text into its screen form: a line with text gets a leading blank, an empty line
  // stays empty, and the newline after the last line is dropped. The text has to end with a
  // newline: otherwise find would return npos, end + 1 would wrap to 0 and the loop would begin
  // again from the start.
  for (std::size_t at = 0, end; at < notice.size(); at = end + 1) {
    end = notice.find('\n', at);
    const std::string line = notice.substr(at, end - at);
    screen_notice += (line.empty() ? "" : " " + line) + (end + 1 < notice.size() ? "\n" : "");
  }
  // The three cases are no flag file, T and F. The cast gives all elements the type const char*;
  // with a bare nullptr the type of the list could not be deduced.
  for (const char* flag : {static_cast<const char*>(nullptr), "T\n", "F\n"}) {
    const DataSetDir dir(DataSet::suite);
    if (flag) write_file(dir.path() / "___orvex_delete_files.in", flag);
    // Only F keeps the suite input file; a missing flag file counts like T.
    const bool kept = flag && flag[0] == 'F';
    const Outcome run = run_velno_in(dir.path(), {"--batch"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(fs::exists(dir.path() / "___orvex_velno.in"), kept);
    const std::string log = read_file(dir.path() / "velno.lis");
    // Checked in both directions: the notice must be there when the file was deleted and must not
    // be there when it was kept.
    EXPECT_EQ(log.find(notice) != std::string::npos, !kept) << log.substr(log.size() - 600);
    EXPECT_EQ(run.out.find(screen_notice) != std::string::npos, !kept) << run.out.substr(run.out.size() - 600);
    // With the suite input file still in place a second start would be an ordinary run, so the
    // part below applies only after a deletion.
    if (kept) continue;
    const Outcome again = run_velno_in(dir.path(), {"--batch"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find(" ERROR: Found no suite input file ___orvex_velno.in in "), std::string::npos) << again.err;
  }
}

// ---- Batch runs and runs answered on standard input write the same files.

struct SameRun {
  const char* name;
  DataSet data_set;
  std::vector<std::string> batch_args;
  std::string console;  // the answers that ask for the same run
};

// Gives gtest the case name to print in place of the raw bytes of the struct.
void PrintTo(const SameRun& c, std::ostream* os) { *os << c.name; }

class BatchRun : public ::testing::TestWithParam<SameRun> {};

// The run answered on standard input is the reference and the run with flags is held against it,
// each in its own copy of the data. Agreement of the files shows that the flags ask for the same
// run; the counts at the end show that it got there without asking.
TEST_P(BatchRun, WritesTheFilesOfTheRunAnsweredOnTheConsole) {
  const SameRun& c = GetParam();
  const DataSetDir scripted(c.data_set), batch(c.data_set);
  const std::vector<std::string> names = c.data_set == DataSet::suite ? std::vector<std::string>{} : kInteractiveNames;
  std::vector<std::string> batch_args = names;
  // The flags follow the names here; other positions are the subject of FlagPosition.
  batch_args.insert(batch_args.end(), c.batch_args.begin(), c.batch_args.end());

  const Outcome answered = run_velno_in(scripted.path(), names, c.console);
  // Answers that would change the options and the outliers if anything read them.
  const Outcome flagged = run_velno_in(batch.path(), batch_args, "1\n3\n12\n10\n1\n\n2\nn\n");
  ASSERT_EQ(answered.exit_status, 0) << answered.err;
  ASSERT_EQ(flagged.exit_status, 0) << flagged.err;
  EXPECT_EQ(contents_without_run_date(batch.path()), contents_without_run_date(scripted.path()));
  EXPECT_EQ(occurrences(flagged.out, "Input 1 - 14 to change options"), 0u);
  // Files alone would not reveal a prompt that was shown and then ignored, so the texts of the
  // cutoff prompt and of the yes/no question must not appear either.
  EXPECT_EQ(occurrences(flagged.out, "[RETURN = skip]"), 0u);
  EXPECT_EQ(occurrences(flagged.out, "[y/n]"), 0u);
}

// The answers follow the order of the prompts. In "\n8\n4\n\n\n", which matches --outliers=8,4,
// the first RETURN leaves the menu, 8 and 4 are two cutoffs, RETURN ends the cutoffs and the last
// RETURN accepts the default of the question after them. Without cutoffs that question does not
// come up, so "\n\n" is enough.
INSTANTIATE_TEST_SUITE_P(
    Flags, BatchRun,
    ::testing::Values(SameRun{"BatchWithoutCutoffs", DataSet::suite, {"--batch"}, "\n\n"},
                      SameRun{"BatchWithOneCutoff", DataSet::suite, {"--batch", "--outliers", "5"}, "\n5\n\n\n"},
                      SameRun{"BatchWithTwoCutoffs", DataSet::suite, {"--outliers=8,4", "--batch"}, "\n8\n4\n\n\n"},
                      SameRun{"OptionsFileWithoutMenu", DataSet::interactive,
                              {"--options", "velno.opt", "--no-menu", "--outliers", "4"}, "14\n\n4\n\n\n"},
                      SameRun{"OptionsFileInBatch", DataSet::interactive,
                              {"--batch", "--options=velno.opt"}, "14\n\n\n"}),
    [](const ::testing::TestParamInfo<SameRun>& info) { return std::string(info.param.name); });

// --no-menu alone leaves the outlier prompt to the console.
TEST(CommandLine, NoMenuLeavesTheOutlierQuestionsToTheConsole) {
  const DataSetDir scripted(DataSet::suite), flagged(DataSet::suite);
  const Outcome answered = run_velno_in(scripted.path(), {}, "\n5\n\nn\n");
  // The same answers as above less the first RETURN, which only served to leave the menu. If the
  // menu still read a line, the 5 would be taken as a menu item.
  const Outcome no_menu = run_velno_in(flagged.path(), {"--no-menu"}, "5\n\nn\n");
  ASSERT_EQ(no_menu.exit_status, 0) << no_menu.err;
  EXPECT_EQ(occurrences(no_menu.out, "Input 1 - 14 to change options"), 0u);
  // Shows that the n was read as the answer to the last question, so all the prompts after the
  // menu really used the console.
  EXPECT_NE(no_menu.out.find("outliers will be included in final output"), std::string::npos);
  EXPECT_EQ(contents_without_run_date(flagged.path()), contents_without_run_date(scripted.path()));
}

// The closing list names what this run wrote, not what an earlier run left beside it.
TEST(CommandLine, EveryRunEndsWithTheFilesItWrote) {
  const DataSetDir dir(DataSet::suite);
  const Outcome run = run_velno_in(dir.path(), {"--batch", "--outliers", "5"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // In the order of the closing list; the two expected texts below are built from it and compared
  // character by character.
  const std::vector<std::string> expected = {
      "velno.lis",   "velno_bad.lis", "velno_sus.lis",      "sim_mrg.hkl",      "sim_wav.hkl",      "velno_wav.new",
      "velno_jana.out", "velno.cif",  "sim_mrg.mtz",        "sim_wav.mtz",      "sim_sf.cif",       "velno_summary.json",
      "velno_report.html"};
  std::string list = "\nFiles written by this run:\n";
  for (const std::string& name : expected) list += "  " + name + "\n";
  const std::string log = read_file(dir.path() / "velno.lis");
  // The heading, the names and the closing line must follow one another without a gap at the very
  // end of the log, so an additional name in the list fails here too.
  EXPECT_TRUE(log.ends_with(list + "\n====== VELNO finished ======\n")) << log.substr(log.size() - 400);
  // On the screen each line of the list stands one column further right than in the log.
  std::string screen_list = "\n Files written by this run:\n";
  for (const std::string& name : expected) screen_list += "   " + name + "\n";
  EXPECT_TRUE(run.out.ends_with(screen_list + "\n See \"velno.lis\" for more details\n"));
  for (const std::string& name : expected) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  // The planted velno_all.int has to survive unchanged, and it is not among the expected names: a
  // file that merely exists in the directory must not be listed.
  EXPECT_EQ(read_file(dir.path() / "velno_all.int"), "earlier run: velno_all.int\n");
}

// ---- The options editor.

TEST(OptionsMenu, ReadingAMissingOptionsFileKeepsTheChangesAndTheRunGoesOn) {
  const DataSetDir dir(DataSet::suite);
  // RETURN after the 5 accepts the method, 14 tries to read velno.opt, which this data set lacks,
  // and the last two lines leave the menu and skip the outlier cutoffs.
  const Outcome run = run_velno_in(dir.path(), {}, "5\n\n14\n\n\n");  // 5 asks for the method
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find(" No options file \"velno.opt\" found: the options are unchanged\n"), std::string::npos);
  // The correction was switched on by item 5 before the failed read, so this line in the log
  // proves that item 14 did not reset the options.
  EXPECT_NE(read_file(dir.path() / "velno.lis").find("\nHarmonics (wav/2) correction: on\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "velno.opt"));
}

// ---- Interactive names.

TEST(CommandLine, InteractiveNamesMayCarryTheGeascExtension) {
  // Calls GET_FILE_ARGS directly instead of starting velno, so no data files of these names are
  // needed. The extension may stand on both names or on one, and may differ between them.
  const struct {
    std::vector<std::string> args;
    int first, last;
  } cases[] = {{{"Si_7.geasc", "Si_24.geasc"}, 7, 24},
               {{"Si_7.geasc", "Si_24"}, 7, 24},
               {{"run/Si_007.geasc", "run/Si_012.int"}, 7, 12}};
  for (const auto& c : cases) {
    // G is shared by all the cases, so it is reset before the names of each case are put in.
    reset_store();
    G.COMMAND_ARGS = c.args;
    int first = 0, last = 0;
    GET_FILE_ARGS(first, last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
    // The base is the name up to and including the underscore, with any directory in front:
    // "run/Si_007.geasc" gives "run/Si_". LEN_BASE says how much of BASE_NAME belongs to it.
    EXPECT_EQ(G.BASE_NAME.substr(0, static_cast<std::size_t>(G.LEN_BASE)), c.args[0].substr(0, c.args[0].find('_') + 1));
  }
}

TEST(CommandLine, InteractiveRunWithGeascNamesEqualsTheRunWithout) {
  const DataSetDir plain(DataSet::interactive), with_extension(DataSet::interactive);
  const Outcome a = run_velno_in(plain.path(), kInteractiveNames, "14\n\n\n");
  const Outcome b = run_velno_in(with_extension.path(), {"sim_001.geasc", "sim_003.geasc"}, "14\n\n\n");
  ASSERT_EQ(b.exit_status, 0) << b.err;
  EXPECT_EQ(contents_without_run_date(with_extension.path()), contents_without_run_date(plain.path()));
}

// ---- An interruption.

// Ctrl-C or a termination signal while the outlier list is being written.
void interrupt_during_the_outlier_cycles(int signal_number) {
  // Drives velno through two pipes up to a known waiting point, sends the signal there and then
  // inspects what is left in the directory. It returns void because the ASSERT macros leave the
  // function with a plain return.
  const DataSetDir dir(DataSet::suite);
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test program. It leaves through _exit, which skips the exit
  // handlers and the buffered output inherited from the parent; 127 then shows up below as a
  // normal exit, not as an end by signal.
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::execl(test::velno_binary().c_str(), "velno", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // RETURN at the menu and one cutoff: the outlier list is then being written, and the second
  // cutoff prompt waits.
  const std::string answers = "\n5\n";
  // The writing end stays open until the child is gone. Closing it now would give velno end of
  // file at the second prompt and the run would go on instead of waiting there.
  ASSERT_EQ(::write(to_child[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  std::string out;
  // The second appearance of the prompt means that the first cutoff has been worked through. The
  // result is asserted only after the child has been killed and waited for, so a timeout leaves no
  // process behind.
  const bool waiting = test::read_output_until(from_child[0], out, "Cutoff (in esds) for rejecting outliers", 2, std::chrono::minutes(5));
  // Has to be looked up before the signal, while velno waits. Without this check the search for
  // leftovers would also pass if no temporary file had ever been made.
  bool temporary_seen = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    temporary_seen = temporary_seen || entry.path().filename().string().starts_with(".velno_bad.lis.tmp");
  }
  ::kill(pid, signal_number);
  // Waiting for the child to end comes before the directory is read again, so that any removal of
  // files by velno is complete by then.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(to_child[1]);
  ::close(from_child[0]);
  ASSERT_TRUE(waiting) << out;
  EXPECT_TRUE(temporary_seen);
  // The process has to end by the signal itself and not by an exit code, so that a calling shell
  // can tell an interruption from a failed run.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  // The planted text is still there, so the list in progress went to the temporary file and had
  // not yet replaced the earlier output.
  EXPECT_EQ(read_file(dir.path() / "velno_bad.lis"), "earlier run: velno_bad.lis\n");
  EXPECT_EQ(read_file(dir.path() / "velno_all.int"), "earlier run: velno_all.int\n");
  // The log, unlike the outlier list, is that of the interrupted run: it holds the beginning but
  // not the closing line.
  const std::string log = read_file(dir.path() / "velno.lis");
  EXPECT_NE(log.find("Determining Velno run mode:"), std::string::npos);
  EXPECT_EQ(log.find("VELNO finished"), std::string::npos);
}

TEST(Interruption, SigintDuringTheOutlierCyclesRemovesTheTemporaryFilesAndKeepsEarlierOutputs) {
  interrupt_during_the_outlier_cycles(SIGINT);
}

TEST(Interruption, SigtermDuringTheOutlierCyclesRemovesTheTemporaryFilesAndKeepsEarlierOutputs) {
  interrupt_during_the_outlier_cycles(SIGTERM);
}

// ---- Messages that say what to fix, warnings that reach the screen.

// Line `number` (from 1) of the file replaced by the text.
void set_line(const fs::path& file, std::size_t number, const std::string& text) {
  // The line must exist: `at` throws for a number beyond the end, and also for 0, since 0 - 1
  // wraps to the largest size. Every line is written back with a newline, the last one included.
  std::vector<std::string> lines = read_lines(file);
  lines.at(number - 1) = text;
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  write_file(file, joined);
}

// --harmonic-method chooses the method of a run with the harmonic correction on (line 12 of the
// suite input file), whatever the options say.
TEST(CommandLine, HarmonicMethodFlagChoosesTheMethodForTheRun) {
  // The newline at the end of each expected line matters: without it the text for fit would also
  // be found in the log of a deconvolved run, which continues with a comma after "on".
  const struct {
    const char* method;
    const char* log_line;
  } cases[] = {{"deconvolve", "\nHarmonics (wav/2) correction: on, deconvolved with measured 2h\n"},
               {"fit", "\nHarmonics (wav/2) correction: on\n"}};
  for (const auto& c : cases) {
    const DataSetDir dir(DataSet::suite);
    set_line(dir.path() / "___orvex_velno.in", 12, "T");
    const Outcome run = run_velno_in(dir.path(), {"--batch", "--harmonic-method", c.method});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string log = read_file(dir.path() / "velno.lis");
    EXPECT_NE(log.find(c.log_line), std::string::npos) << c.method;
  }
}

// Every ERROR line that a stop shows on the screen ends the log too, in the same order (a
// free-format log line with its leading blank).
void expect_log_ends_with_the_stop(const fs::path& dir, const std::string& screen) {
  std::vector<std::string> shown;
  std::istringstream in(screen);
  // substr(1) takes off the blank that starts every screen line, so the screen text may not
  // contain empty lines, for which substr would throw.
  for (std::string line; std::getline(in, line);) shown.push_back(line.substr(1));
  const std::vector<std::string> log = read_lines(dir / "velno.lis");
  // Keeps the subtraction in the loop from wrapping below zero. With 50 log lines and 2 shown, the
  // loop compares log[48] with shown[0] and log[49] with shown[1].
  ASSERT_GE(log.size(), shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const std::string& line = log[log.size() - shown.size() + i];
    EXPECT_EQ(line.substr(line.find_first_not_of(' ')), shown[i]) << screen;
  }
}

// Each case damages one line of an otherwise valid suite input file. The first message gives the
// place or the value and the second the general reason for the stop; the error stream is compared
// whole, and the log must end with the same lines.
TEST(Messages, TheScreenNamesTheLineTheFileOrTheValue) {
  const struct {
    const char* name;
    std::size_t line;  // of the suite input file (range form: e = 4)
    const char* text;
    const char* screen;
  } cases[] = {
      // Line 16 lacks NWAV_NONPAR: everything after it shifts and the file ends one line early.
      {"ShortOptionsLine", 16, "2 10 300.0", " ERROR: Line 16 of the Orvex input file has too few values\n"
                                            " ERROR: Error reading the Orvex input file\n"},
      // The last line lacks HARM_CUTOFF_MULT: the file ends within that line.
      {"ShortLastLine", 27, "0", " ERROR: Orvex input file truncated at line 27\n"
                                 " ERROR: Orvex input file is truncated\n"},
      // Line 5 lacks NUMY, which is then sought in the instrument name.
      {"ShortSizeLine", 5, "4000", " ERROR: Line  5 of the Orvex input file has too few values\n"
                                   " ERROR: Error reading the Orvex input file\n"},
      {"TextInANumber", 15, "1 ten 12.5 8.3 90 90 90", " ERROR: Reading line 15 of the Orvex input file\n"
                                                      " ERROR: Error reading the Orvex input file\n"},
      {"UnknownInstrument", 6, "VELDRIX",
       " ERROR: Unknown instrument type \"VELDRIX\" (valid names: TAMBO, QUENTAR, VELDRIM, ORSAMIN)\n"
       " ERROR: Unknown instrument type\n"},
  };
  for (const auto& c : cases) {
    const DataSetDir dir(DataSet::suite);
    set_line(dir.path() / "___orvex_velno.in", c.line, c.text);
    const Outcome run = run_velno_in(dir.path(), {"--batch"});
    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_EQ(run.err, c.screen) << c.name;
    expect_log_ends_with_the_stop(dir.path(), run.err);
  }
  const DataSetDir dir(DataSet::suite);
  // Removes the first data file of the series; the message must give both spellings that were
  // tried, with the plain and with the padded number.
  fs::remove(dir.path() / "sim_001.int");
  const Outcome missing_data = run_velno_in(dir.path(), {"--batch"});
  EXPECT_EQ(missing_data.err, " ERROR: Unable to find sim_1.int or sim_001.int\n ERROR: Cannot find input files\n");
  expect_log_ends_with_the_stop(dir.path(), missing_data.err);
  // Without a calibration file the run takes the nominal spectrum from the data and says so.
  const DataSetDir without_calibration(DataSet::suite);
  // Unlike a missing data file, a missing calibration file does not stop the run: the exit status
  // stays 0 and a warning tells where the spectrum comes from.
  fs::remove(without_calibration.path() / "velno_wav.dat");
  const Outcome run = run_velno_in(without_calibration.path(), {"--batch"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find(" WARNING: No wavelength calibration file velno_wav.dat: the nominal spectrum is derived "
                         "from the data\n"),
            std::string::npos);
}

TEST(Messages, AnOptionsFileErrorGivesTheLine) {
  const DataSetDir dir(DataSet::interactive);
  // The damaged value has leading blanks in the file but is quoted without them in the message,
  // together with its line number.
  set_line(dir.path() / "velno.opt", 20, "      2x");
  std::vector<std::string> args = kInteractiveNames;
  args.insert(args.end(), {"--batch", "--options", "velno.opt"});
  const Outcome run = run_velno_in(dir.path(), args);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, " ERROR: Error reading options file \"velno.opt\" at line 20: \"2x\"\n");
}

TEST(Messages, WarningsTheUserMustSeeReachTheScreen) {
  const DataSetDir interactive(DataSet::interactive);
  fs::remove(interactive.path() / "sim_001.tif");
  // Of the three entries only nosuch_007 may be reported. SIM_001 counts as a match for sim_001,
  // so the comparison of names ignores case, and sim_002 lies within the range from sim_001 to
  // sim_003.
  write_file(interactive.path() / "velno_rej.dat",
             "Orvex Rejects File Version 2, Option 1\n\ncaption\nsim_002 1 2 3\nnosuch_007 1 2 3\nSIM_001 1 1 1\n");
  std::vector<std::string> args = kInteractiveNames;
  args.insert(args.end(), {"--batch", "--options", "velno.opt"});
  const Outcome run = run_velno_in(interactive.path(), args);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  test::expect_in_order(run.out, {" Unable to find sim_001.tif, cannot determine all experiment information\n",
                                  " WARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels\n"
                                  "   (the instrument from velno_wav.dat where it names one, the date unknown)\n",
                                  " WARNING: 1 file names in \"velno_rej.dat\" match no data file read: nosuch_007\n"});
  // The report lists each warning once, though the screen and the log both carry it.
  const std::string report = read_file(interactive.path() / "velno_report.html");
  // Counts list items of the report, where a warning collected once from the screen and once from
  // the log would appear twice.
  EXPECT_EQ(occurrences(report, "<li>WARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels</li>"), 1u);
  EXPECT_EQ(occurrences(report, "match no data file read: nosuch_007</li>"), 1u);
  EXPECT_EQ(run.out.find("Redundancies are incorrect"), std::string::npos);
  EXPECT_EQ(read_file(interactive.path() / "velno.lis").find("Redundancies are incorrect"), std::string::npos);

  // A fresh suite directory, as the wavelength limits are changed in the suite input file, which
  // the interactive data set does not use.
  const DataSetDir suite(DataSet::suite);
  set_line(suite.path() / "___orvex_velno.in", 22, "0.85 3.5");  // WAV_LO, WAV_HI beyond the calibration
  const Outcome wide = run_velno_in(suite.path(), {"--batch"});
  EXPECT_NE(wide.out.find(" WARNING: velno_wav.dat covers"), std::string::npos) << wide.out;
  // The limits are shown with three decimals, so the 0.85 and 3.5 written above appear as 0.850
  // and 3.500.
  EXPECT_NE(wide.out.find(" A, not all of WAV_LO to WAV_HI = 0.850 to 3.500 A\n"), std::string::npos);
}

}  // namespace
}  // namespace velno
