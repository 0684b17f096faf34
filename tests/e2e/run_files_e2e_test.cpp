// velno as a process: the files of one run go into place together, so that an interrupted, stopped
// or failed run leaves those of the earlier run as they were; the output stage shows what it
// writes; the resolution limit and the output folder in whole runs; the instrument and date
// that no file gives are written as unknown; the lattice of the cell file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::write_file;

void simulate(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--dir", dir.string()});
  const test::ProcessResult result = test::run_process(test::simulate_binary(), args, dir.parent_path());
  if (result.exit_status != 0) throw std::runtime_error("velno_simulate failed: " + result.err);
}

// The regular files of a directory (hidden ones included) with their bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

bool holds_temporary(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) return true;
  }
  return false;
}

struct Outcome {
  int exit_status = -1;
  std::string out, err;
};

// Runs velno in `dir`, its console input, screen and errors kept outside the directory.
Outcome run_velno_in(const fs::path& dir, const std::vector<std::string>& args) {
  const test::TempDir scratch;
  std::string command = "cd '" + dir.string() + "' && '" + test::velno_binary() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " </dev/null >'" + (scratch.path() / "out").string() + "' 2>'" + (scratch.path() / "err").string() + "'";
  const int status = std::system(command.c_str());
  Outcome run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(scratch.path() / "out");
  run.err = read_file(scratch.path() / "err");
  return run;
}

// A suite-mode data set whose suite input file survives the runs, in a directory of its own.
class SuiteSet {
 public:
  explicit SuiteSet(std::vector<std::string> args) {
    simulate(path(), std::move(args));
    write_file(path() / "___orvex_delete_files.in", "F\n");
  }
  fs::path path() const { return dir_.path() / "data"; }

 private:
  test::TempDir dir_;
};

const std::vector<std::string> kSmallSet = {"--seed", "21", "--images", "6", "--spots", "200"};

// ---- A velno process that the test answers, reads and interrupts.

class VelnoProcess {
 public:
  VelnoProcess(const fs::path& dir, const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::dup2(from_child[1], STDERR_FILENO);
      ::close(to_child[1]);
      ::close(from_child[0]);
      std::vector<char*> argv{const_cast<char*>("velno")};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execv(test::velno_binary().c_str(), argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~VelnoProcess() {
    if (pid_ > 0) end_by(SIGKILL);
    ::close(to_child_);
    ::close(from_child_);
  }
  VelnoProcess(const VelnoProcess&) = delete;
  VelnoProcess& operator=(const VelnoProcess&) = delete;

  // Reads the screen until `text` has appeared; false when the output ends first.
  bool wait_for(const std::string& text) {
    return test::read_output_until(from_child_, screen_, text, 1, std::chrono::minutes(2));
  }
  // Sends the signal and waits for the end, reading the rest of the screen; the signal that ended
  // the process (0: it exited).
  int end_by(int signal_number) {
    ::kill(pid_, signal_number);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char buffer[4096];
    for (ssize_t n = ::read(from_child_, buffer, sizeof buffer); n > 0; n = ::read(from_child_, buffer, sizeof buffer)) {
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string screen_;
};

// ---- Interruptions.

// Ctrl-C or a termination signal while the CIF file is written: the CIF reads the first image
// header, here a named pipe that nobody writes, so the run waits there, in the output stage,
// after the reflection files, the calibration file and the JANA file are complete.
TEST(RunFiles, AnInterruptDuringTheOutputStageLeavesTheEarlierRunsFilesByteForByte) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const SuiteSet set(kSmallSet);
    ASSERT_EQ(run_velno_in(set.path(), {"--batch"}).exit_status, 0);
    const std::map<std::string, std::string> earlier = contents(set.path());
    ASSERT_EQ(::mkfifo((set.path() / "sim_001.tif").c_str(), 0644), 0);
    VelnoProcess run(set.path(), {"--batch", "--dmin", "0.9"});
    ASSERT_TRUE(run.wait_for("+Writing velno.cif\n")) << run.screen();
    EXPECT_EQ(run.end_by(signal_number), signal_number);

    std::map<std::string, std::string> after = contents(set.path());
    const std::string log = after.at("velno.lis");
    after.erase("velno.lis");
    std::map<std::string, std::string> expected = earlier;
    expected.erase("velno.lis");
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(holds_temporary(set.path()));
    // The earlier log stays whole, followed by the story of the interrupted run and what it left.
    const std::string& earlier_log = earlier.at("velno.lis");
    ASSERT_EQ(log.compare(0, earlier_log.size(), earlier_log), 0);
    test::expect_in_order(log.substr(earlier_log.size()),
                          {"Determining Velno run mode:", "rejected due to the resolution limit d >= 0.900 A",
                           "====== Output of final results ======", "\n====== VELNO interrupted ======\n",
                           "Run interrupted by signal " + std::to_string(signal_number) + ":",
                           "Files this run did not replace:\n", "  sim_mrg.hkl\n", "  sim_wav.hkl\n",
                           "  velno_wav.new\n", "  velno_jana.out\n"});
    EXPECT_EQ(log.find("VELNO finished", earlier_log.size()), std::string::npos);
    EXPECT_NE(run.screen().find("ERROR: Run interrupted; the files of the earlier run stay as they were"),
              std::string::npos);
  }
}

// At the options menu no output has begun: every file, the log included, stays as it was.
TEST(RunFiles, AnInterruptAtTheMenuKeepsEveryFileAndTheEarlierLog) {
  const SuiteSet set(kSmallSet);
  ASSERT_EQ(run_velno_in(set.path(), {"--batch"}).exit_status, 0);
  const std::map<std::string, std::string> earlier = contents(set.path());
  ASSERT_GT(earlier.at("velno.lis").size(), 10000u);
  VelnoProcess run(set.path(), {});
  ASSERT_TRUE(run.wait_for("Input 1 - 14 to change options")) << run.screen();
  EXPECT_EQ(run.end_by(SIGINT), SIGINT);
  EXPECT_EQ(contents(set.path()), earlier);
}

// ---- A write that fails partway.

// A file-size limit below the size of the unmerged file (and above every file written before
// it): the write fails partway, the run stops, and no cut-off file takes the place of a good one.
TEST(RunFiles, AWriteThatFailsPartwayStopsTheRunAndLeavesNoCutOffFile) {
  const SuiteSet set({"--seed", "22", "--images", "30", "--spots", "1000"});
  const std::string old_content = "a file of the earlier run\n";
  for (const char* name : {"sim_mrg.hkl", "sim_wav.hkl", "velno.cif"}) write_file(set.path() / name, old_content);
  const test::TempDir scratch;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{400000, 400000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of ending the process
    const int out = ::open((scratch.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((scratch.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::dup2(in, STDIN_FILENO);
    if (::chdir(set.path().c_str()) != 0) ::_exit(127);
    ::execl(test::velno_binary().c_str(), "velno", "--batch", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(scratch.path() / "err").find("ERROR: Unable to write file sim_wav.hkl"), std::string::npos)
      << read_file(scratch.path() / "err");
  for (const char* name : {"sim_mrg.hkl", "sim_wav.hkl", "velno.cif"}) {
    EXPECT_EQ(read_file(set.path() / name), old_content) << name;
  }
  EXPECT_FALSE(holds_temporary(set.path()));
  EXPECT_LT(fs::file_size(set.path() / "velno.lis"), 400000u);
}

// ---- The output stage.

TEST(RunFiles, TheOutputStageShowsEachFileItWrites) {
  const SuiteSet set(kSmallSet);
  const Outcome run = run_velno_in(set.path(), {"--batch"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  test::expect_in_order(run.out, {"+Writing sim_mrg.hkl\n", " merged intensities written to sim_mrg.hkl\n",
                                  "+Writing sim_wav.hkl\n", "+Writing velno_wav.new\n", "+Writing velno_jana.out\n",
                                  "+Writing velno.cif\n", "+Writing sim_mrg.mtz, sim_wav.mtz and sim_sf.cif\n",
                                  "+Writing velno_summary.json\n", "+Writing velno_report.html\n",
                                  "Files written by this run:"});
}

// ---- The resolution limit.

// d-spacing of hkl in an orthorhombic cell.
double orthorhombic_d(int h, int k, int l, double a, double b, double c) {
  return 1.0 / std::sqrt(h * h / (a * a) + k * k / (b * b) + l * l / (c * c));
}

// The smallest d-spacing of the reflections of an HKL file (h, k, l in the first 12 columns).
double smallest_d(const fs::path& file) {
  double smallest = 1e9;
  for (const std::string& line : read_lines(file)) {
    std::istringstream fields(line.substr(0, 12));
    int h = 0, k = 0, l = 0;
    fields >> h >> k >> l;
    smallest = std::min(smallest, orthorhombic_d(h, k, l, 10.0, 12.0, 8.0));
  }
  return smallest;
}

TEST(RunFiles, ResolutionLimitLeavesTheShorterSpacingsOutOfEveryFile) {
  const std::vector<std::string> crystal = {"--seed", "23", "--images", "8", "--spots", "300", "--dmin", "0.7",
                                            "--cell", "10,12,8,90,90,90"};
  const SuiteSet full(crystal), cut(crystal);
  ASSERT_EQ(run_velno_in(full.path(), {"--batch"}).exit_status, 0);
  const Outcome run = run_velno_in(cut.path(), {"--batch", "--dmin", "1.0"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const char* name : {"sim_mrg.hkl", "sim_wav.hkl"}) {
    EXPECT_LT(smallest_d(full.path() / name), 0.8) << name;
    EXPECT_GE(smallest_d(cut.path() / name), 0.999) << name;  // d measured from wavelength and angle
  }
  const std::string log = read_file(cut.path() / "velno.lis");
  const std::smatch count = [&] {
    std::smatch m;
    std::regex_search(log, m, std::regex(R"(\n *(\d+) rejected due to the resolution limit d >= 1\.000 A\n)"));
    return m;
  }();
  ASSERT_FALSE(count.empty()) << log;
  EXPECT_GT(std::stoi(count[1]), 0);
  EXPECT_EQ(read_file(full.path() / "velno.lis").find("resolution limit"), std::string::npos);
  EXPECT_NE(read_file(cut.path() / "velno.cif").find("\n  Resolution limit: spots with d-spacing below 1.000 A left out\n"),
            std::string::npos);
  const nlohmann::json summary = nlohmann::json::parse(read_file(cut.path() / "velno_summary.json"));
  EXPECT_EQ(summary.at("options").at("DMIN"), 1.0);
}

// ---- The output folder.

TEST(RunFiles, OutputFolderTakesEveryFileWrittenAndTheInputsStayWhereTheyAre) {
  const SuiteSet plain(kSmallSet), folder(kSmallSet);
  ASSERT_EQ(run_velno_in(plain.path(), {"--batch"}).exit_status, 0);
  const std::map<std::string, std::string> inputs = contents(folder.path());
  const Outcome run = run_velno_in(folder.path(), {"--batch", "--output-dir", "compare/one"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(contents(folder.path()), inputs);
  const fs::path out = folder.path() / "compare" / "one";
  std::map<std::string, std::string> written = contents(out);
  EXPECT_NE(written.at("velno.lis").find("====== VELNO finished ======"), std::string::npos);
  for (const char* name : {"sim_mrg.hkl", "sim_wav.hkl", "velno_wav.new", "velno.cif", "velno_jana.out", "sim_mrg.mtz",
                           "sim_wav.mtz", "sim_sf.cif"}) {
    ASSERT_TRUE(written.count(name)) << name;
    EXPECT_EQ(written.at(name), read_file(plain.path() / name)) << name;
  }
  for (const char* name : {"velno_summary.json", "velno_report.html"}) EXPECT_TRUE(written.count(name)) << name;
  EXPECT_FALSE(holds_temporary(folder.path()));
}

TEST(RunFiles, ResolutionLimitAndOutputFolderRefusalsTouchNoFile) {
  const SuiteSet set(kSmallSet);
  write_file(set.path() / "a_file", "not a folder\n");
  const std::map<std::string, std::string> before = contents(set.path());
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--dmin"}, " ERROR: --dmin needs a d-spacing in Angstrom above 0, such as --dmin 0.8 (got \"\")\n"},
      {{"--dmin", "0"}, " ERROR: --dmin needs a d-spacing in Angstrom above 0, such as --dmin 0.8 (got \"0\")\n"},
      {{"--dmin=-1"}, " ERROR: --dmin needs a d-spacing in Angstrom above 0, such as --dmin 0.8 (got \"-1\")\n"},
      {{"--dmin", "inf"}, " ERROR: --dmin needs a d-spacing in Angstrom above 0, such as --dmin 0.8 (got \"inf\")\n"},
      {{"--dmin", "1A"}, " ERROR: --dmin needs a d-spacing in Angstrom above 0, such as --dmin 0.8 (got \"1A\")\n"},
      {{"--output-dir"}, " ERROR: --output-dir needs a folder name that is not a file (got \"\")\n"},
      {{"--output-dir", "a_file"}, " ERROR: --output-dir needs a folder name that is not a file (got \"a_file\")\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = run_velno_in(set.path(), c.args);
    EXPECT_EQ(run.exit_status, 1) << c.error;
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    EXPECT_EQ(contents(set.path()), before);
  }
}

// ---- What the files say about the experiment.

// Without the first image header: the instrument is the calibration file's where it names one,
// else unknown, and the date is unknown; nothing invented reaches the CIF or the summary.
TEST(RunFiles, WithoutTheFirstImageTheInstrumentComesFromTheCalibrationFileAndTheDateIsUnknown) {
  const struct {
    const char* what;
    const char* instrument_line;  // line 2 of velno_wav.dat; empty = as simulated (VELDRIM)
    const char* device;
    const char* source;
  } cases[] = {
      {"named", "", "_diffrn_measurement_device_type  'VELDRIM'\n", nullptr},
      {"not named", "Instrument: somewhere Calibration date: 01/01/2020",
       "_diffrn_measurement_device_type  ?\n", "_diffrn_source_type              ?\n"},
  };
  for (const auto& c : cases) {
    const test::TempDir dir;
    const fs::path data = dir.path() / "data";
    simulate(data, {"--interactive", "--seed", "24", "--images", "3", "--spots", "200", "--instrument", "VELDRIM"});
    fs::remove(data / "sim_001.tif");
    if (*c.instrument_line != '\0') {
      std::vector<std::string> lines = read_lines(data / "velno_wav.dat");
      lines.at(1) = c.instrument_line;
      std::string text;
      for (const std::string& line : lines) text += line + "\n";
      write_file(data / "velno_wav.dat", text);
    }
    const Outcome run = run_velno_in(data, {"sim_001", "sim_003", "--batch", "--options", "velno.opt"});
    ASSERT_EQ(run.exit_status, 0) << c.what << "\n" << run.err;
    const std::string cif = read_file(data / "velno.cif");
    EXPECT_NE(cif.find(c.device), std::string::npos) << c.what;
    if (c.source != nullptr) {
      EXPECT_NE(cif.find(c.source), std::string::npos) << c.what;
    }
    const nlohmann::json summary = nlohmann::json::parse(read_file(data / "velno_summary.json"));
    const nlohmann::json& data_set = summary.at("data_set");
    EXPECT_TRUE(data_set.at("experiment_date").is_null()) << c.what;
    EXPECT_EQ(data_set.at("instrument").is_null(), c.source != nullptr) << c.what;
    for (const std::string& file : {cif, summary.dump(), read_file(data / "velno_wav.new")}) {
      EXPECT_EQ(file.find("TAMBO"), std::string::npos) << c.what;
      EXPECT_EQ(file.find("1808"), std::string::npos) << c.what;
    }
    EXPECT_NE(read_file(data / "velno_wav.new").find("Calibration date: unknown"), std::string::npos);
    const std::string log = read_file(data / "velno.lis");
    EXPECT_NE(log.find("WARNING: Assuming a Laue IP instrument with 4000 x 2000 pixels"), std::string::npos);
    EXPECT_NE(log.find("Data from an unknown instrument, measured on an unknown date"), std::string::npos);
    EXPECT_EQ(log.find("The instrument, VELDRIM, is taken from velno_wav.dat") != std::string::npos,
              c.source == nullptr)
        << c.what;
  }
}

// The completeness of the CIF file ("_diffrn_measured_fraction_theta_max").
double cif_completeness(const fs::path& cif) {
  std::smatch m;
  const std::string text = read_file(cif);
  if (!std::regex_search(text, m, std::regex(R"(_diffrn_measured_fraction_theta_max *([0-9.]+))"))) return NAN;
  return std::stod(m[1]);
}

// C-centred monoclinic data: the cell file's lattice line gives the C centring, which counts half
// the lattice points as possible; without the line the run takes P, and the absence search warns.
TEST(RunFiles, TheCellFilesLatticeLineGivesTheCentringAndAnUnnamedCentringIsWarned) {
  const test::TempDir dir;
  const auto interactive_set = [&](const std::string& name, bool lattice_line) {
    const fs::path data = dir.path() / name;
    simulate(data, {"--interactive", "--seed", "25", "--images", "8", "--spots", "300", "--class", "10",
                    "--centring", "C"});
    if (!lattice_line) {
      for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().extension() != ".ldm") continue;
        const std::string text = read_file(entry.path());
        write_file(entry.path(), std::regex_replace(text, std::regex("LATTICE C\n"), ""));
      }
    }
    const Outcome run = run_velno_in(data, {"sim_001", "sim_008", "--batch", "--options", "velno.opt"});
    if (run.exit_status != 0) throw std::runtime_error(run.err);
    return data;
  };
  const fs::path with_c = interactive_set("with_c", true), without = interactive_set("without", false);
  const std::string warning = "WARNING: Systematic absences show C centring, which the lattice in use (P) does not have";
  EXPECT_NE(read_file(with_c / "velno.cif").find("_space_group.centring_type    C\n"), std::string::npos);
  EXPECT_EQ(read_file(with_c / "velno.lis").find(warning), std::string::npos);
  EXPECT_NE(read_file(without / "velno.cif").find("_space_group.centring_type    P\n"), std::string::npos);
  EXPECT_NE(read_file(without / "velno.lis").find(warning), std::string::npos);
  // The same reflections measured: counted against half as many possible ones with C.
  const double ratio = cif_completeness(with_c / "velno.cif") / cif_completeness(without / "velno.cif");
  EXPECT_NEAR(ratio, 2.0, 0.1);
}

}  // namespace
}  // namespace velno
