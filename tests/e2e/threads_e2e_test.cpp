// The threads of a velno run: the --threads flag and its refusals, and a run with nothing set in
// the environment spending about the CPU time of the same run on one thread (idle workers sleep).
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/core/parallel.hpp"
#include "tests/support/test_support.hpp"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::run_process;
using test::write_file;

// A suite-mode data set in dir that every run leaves in place.
void simulate(const fs::path& dir, const std::vector<std::string>& args) {
  const test::ProcessResult sim = run_process(test::simulate_binary(), args, dir);
  ASSERT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  write_file(dir / "___orvex_delete_files.in", "F\n");
}

// Seconds of CPU time (user and system) that the finished child processes have used so far.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time of one batch run of velno with these arguments in dir.
double batch_run_cpu_seconds(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "--batch");
  const double before = children_cpu_seconds();
  const test::ProcessResult run = run_process(test::velno_binary(), args, dir);
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  return children_cpu_seconds() - before;
}

// Sets or clears an environment variable for the lifetime of the object, then puts it back.
class EnvironmentFor {
 public:
  EnvironmentFor(const char* name, const char* value) : name_(name) {
    const char* before = std::getenv(name);
    had_ = before != nullptr;
    if (had_) before_ = before;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentFor() {
    if (had_) {
      ::setenv(name_, before_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvironmentFor(const EnvironmentFor&) = delete;
  EnvironmentFor& operator=(const EnvironmentFor&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string before_;
};

TEST(Threads, ARunWithNothingSetSpendsAboutTheCpuTimeOfOneThread) {
  const test::TempDir dir;
  simulate(dir.path(), {"--seed", "12", "--images", "60", "--spots", "750", "--ur-lin", "0.1", "--opt", "LABS_CORR=T",
                        "--harmonics", "off"});
  const EnvironmentFor no_openmp_threads("OMP_NUM_THREADS", nullptr);
  const EnvironmentFor no_blas_threads("OPENBLAS_NUM_THREADS", nullptr);
  batch_run_cpu_seconds(dir.path(), {"--threads", "1"});  // the files of the disk cache, for both runs
  const double one_thread = batch_run_cpu_seconds(dir.path(), {"--threads", "1"});
  const double nothing_set = batch_run_cpu_seconds(dir.path(), {});
  ASSERT_GT(one_thread, 0.0);
  EXPECT_LE(nothing_set / one_thread, 1.5) << nothing_set << " s against " << one_thread << " s on one thread";
}

TEST(Threads, RefusedThreadCountsGiveTheUsageAndStartNoRun) {
  const test::TempDir dir;
  const std::string limit = std::to_string(kMaxThreads);
  const auto complaint = [&](const std::string& got) {
    return " ERROR: --threads needs a whole number of threads from 0 (one per core) to " + limit +
           ", such as --threads 4 (got \"" + got + "\")\n";
  };
  const struct {
    std::vector<std::string> args;
    std::string got;
  } refused[] = {
      {{"--threads"}, ""},        {{"--threads", "-1"}, "-1"}, {{"--threads", "two"}, "two"},
      {{"--threads", "2.5"}, "2.5"}, {{"--threads="}, ""},     {{"--threads=4x"}, "4x"},
      {{"--threads", std::to_string(kMaxThreads + 1)}, std::to_string(kMaxThreads + 1)},
  };
  for (const auto& [args, got] : refused) {
    const test::ProcessResult run = run_process(test::velno_binary(), args, dir.path());
    EXPECT_EQ(run.exit_status, 1) << args.back();
    EXPECT_TRUE(run.err.starts_with(complaint(got))) << run.err;
    EXPECT_NE(run.err.find("Usage: velno"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "velno.lis")) << args.back();
  }
}

TEST(Threads, ThreadCountsFromZeroToTheLimitAreTaken) {
  const test::TempDir dir;
  simulate(dir.path(), {"--seed", "5", "--images", "6", "--spots", "200", "--harmonics", "off"});
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--threads", "0"}, {"--threads=3"}, {"--threads", std::to_string(kMaxThreads)}}) {
    std::vector<std::string> args = flags;
    args.emplace_back("--batch");
    const test::ProcessResult run = run_process(test::velno_binary(), args, dir.path());
    EXPECT_EQ(run.exit_status, 0) << flags.back() << "\n" << run.err;
  }
}

}  // namespace
}  // namespace velno
