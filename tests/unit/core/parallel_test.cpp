// The thread count of a run and the parallel index loop: every index once, the exception of the
// lowest failing index, loops inside loops, and work spread over several threads.
#include "src/core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/core/misc.hpp"

namespace velno {
namespace {

// Sets the loops' threads for the lifetime of the object and puts the earlier number back.
class ThreadsFor {
 public:
  explicit ThreadsFor(int threads) : before_(parallel_threads()) { set_parallel_threads(threads); }
  ~ThreadsFor() { set_parallel_threads(before_); }
  ThreadsFor(const ThreadsFor&) = delete;
  ThreadsFor& operator=(const ThreadsFor&) = delete;

 private:
  int before_;
};

TEST(ThreadCount, FlagThenEnvironmentThenOnePerCore) {
  const int cores = available_cores();
  const struct {
    int requested;
    const char* environment;
    int expected;
  } cases[] = {
      {-1, nullptr, cores},       {-1, "3", 3},          {-1, "3,2", 3},        {-1, "0", cores},
      {-1, "-2", cores},          {-1, "two", cores},    {-1, "", cores},       {-1, "3x", cores},
      {-1, "100000", kMaxThreads}, {2, "3", 2},          {0, "3", cores},       {1, nullptr, 1},
      {kMaxThreads + 5, nullptr, kMaxThreads},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen_thread_count(c.requested, c.environment), std::min(c.expected, kMaxThreads))
        << c.requested << " " << (c.environment ? c.environment : "(unset)");
  }
}

TEST(ParallelLoop, CallsEveryIndexOnceOnAnyNumberOfThreads) {
  const struct {
    int first, last, chunk;
  } ranges[] = {{1, 1, 1}, {0, 999, 7}, {5, 4, 3}, {-3, 2, 1}, {1, 10000, 256}, {1, 3, 0}, {2, 50, 1000}};
  for (const int threads : {1, 2, 4, 7}) {
    const ThreadsFor using_threads(threads);
    for (const auto& r : ranges) {
      const int count = std::max(0, r.last - r.first + 1);
      std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count));
      for_each_index_in_parallel(r.first, r.last, r.chunk, [&](int i) { ++calls[static_cast<std::size_t>(i - r.first)]; });
      for (int k = 0; k < count; ++k) {
        EXPECT_EQ(calls[static_cast<std::size_t>(k)].load(), 1)
            << "index " << r.first + k << " of " << r.first << ".." << r.last << " on " << threads << " threads";
      }
    }
  }
}

TEST(ParallelLoop, RaisesTheExceptionOfTheLowestFailingIndex) {
  for (const int threads : {1, 3, 8}) {
    const ThreadsFor using_threads(threads);
    try {
      for_each_index_in_parallel(1, 5000, 16, [](int i) {
        if (i == 1234 || i == 4000 || i == 4321) throw std::runtime_error(std::to_string(i));
      });
      ADD_FAILURE() << "no exception on " << threads << " threads";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "1234") << threads << " threads";
    }
    // The loop after a failed one runs in full.
    std::atomic<int> sum = 0;
    for_each_index_in_parallel(1, 100, 4, [&](int i) { sum += i; });
    EXPECT_EQ(sum.load(), 5050);
  }
}

TEST(ParallelLoop, ALoopInsideALoopRunsEveryIndex) {
  const ThreadsFor using_threads(4);
  std::vector<std::atomic<int>> cells(20 * 30);
  for_each_index_in_parallel(0, 19, 1, [&](int row) {
    for_each_index_in_parallel(0, 29, 2, [&](int column) { ++cells[static_cast<std::size_t>(row * 30 + column)]; });
  });
  for (const auto& cell : cells) EXPECT_EQ(cell.load(), 1);
}

// Two chunks that each wait for the other to have begun can only finish when they run at the same
// time, on two threads.  The wait has a limit so that a loop on one thread fails instead of hanging.
bool chunks_ran_together(int threads) {
  const ThreadsFor using_threads(threads);
  std::mutex mutex;
  std::condition_variable begun;
  int started = 0;
  bool together = true;
  for_each_index_in_parallel(0, 1, 1, [&](int) {
    std::unique_lock lock(mutex);
    ++started;
    begun.notify_all();
    if (!begun.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2; })) together = false;
  });
  return together;
}

TEST(ParallelLoop, RunsChunksOnSeveralThreadsAtOnce) {
  EXPECT_TRUE(chunks_ran_together(2));
  EXPECT_TRUE(chunks_ran_together(5));
}

TEST(ParallelLoop, OneThreadRunsEverythingOnTheCallingThread) {
  const ThreadsFor using_threads(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere = 0;
  for_each_index_in_parallel(1, 1000, 1, [&](int) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
  });
  EXPECT_EQ(elsewhere.load(), 0);
}

}  // namespace
}  // namespace velno
