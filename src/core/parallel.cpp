#include "src/core/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

// OpenBLAS's own thread control, present only when Velno is linked against OpenBLAS.
extern "C" void openblas_set_num_threads(int threads) __attribute__((weak));
extern "C" int blas_thread_shutdown_() __attribute__((weak));

namespace velno {

namespace {

// Workers that wait on a condition variable between loops, so that an idle worker costs no CPU
// time.  Each round hands one job to the calling thread and to a number of workers; the round
// ends when every worker that joined it has returned.  Workers start when a round first needs
// them and stop with the pool.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Runs job() on the calling thread and on up to `helpers` workers; job must not throw.  Workers
  // that have not started on the job by the time the calling thread is done with it stay out.
  void run(int helpers, ChunkWork job) {
    helpers = std::min(helpers, start_workers(helpers));
    {
      const std::lock_guard lock(mutex_);
      job_ = &job;
      ++round_;
      places_ = helpers;
      running_ = helpers;
    }
    for (int h = 0; h < helpers; ++h) wake_.notify_one();
    job(0);
    std::unique_lock lock(mutex_);
    running_ -= places_;
    places_ = 0;
    finished_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
  }

 private:
  // Starts workers until there are `wanted`, as far as the system allows; the number there are.
  int start_workers(int wanted) {
    try {
      while (static_cast<int>(workers_.size()) < wanted) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The workers started so far share the loops.
    }
    return static_cast<int>(workers_.size());
  }

  void work() {
    std::uint64_t joined = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || (places_ > 0 && round_ != joined); });
      if (stopping_) return;
      joined = round_;
      --places_;
      const ChunkWork* job = job_;
      lock.unlock();
      (*job)(0);
      lock.lock();
      if (--running_ == 0) finished_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::vector<std::thread> workers_;
  const ChunkWork* job_ = nullptr;
  std::uint64_t round_ = 0;
  int places_ = 0;   // workers that may still join the round
  int running_ = 0;  // workers of the round (joined or still able to) that have not returned
  bool stopping_ = false;
};

WorkerPool& worker_pool() {
  static WorkerPool pool;
  return pool;
}

// Whether a parallel loop is running: a loop started meanwhile runs on its own thread alone.
std::atomic<bool> loop_running{false};

// Ends the claim of the pool when the loop that took it is done, also when it throws.
struct PoolClaim {
  PoolClaim() = default;
  PoolClaim(const PoolClaim&) = delete;
  PoolClaim& operator=(const PoolClaim&) = delete;
  ~PoolClaim() { loop_running.store(false); }
};

std::atomic<int> thread_setting{0};  // 0 = not chosen yet

// The chunks of one loop, taken in increasing order by every thread of the round, and the first
// failure in chunk order.
class ChunkQueue {
 public:
  ChunkQueue(int chunks, ChunkWork work) : chunks_(chunks), work_(work) {}

  void take_chunks() {
    for (int c = next_.fetch_add(1); c < chunks_ && !failed_.load(); c = next_.fetch_add(1)) {
      try {
        work_(c);
      } catch (...) {
        keep_failure(c, std::current_exception());
      }
    }
  }

  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void keep_failure(int chunk, std::exception_ptr failure) {
    const std::lock_guard lock(failure_mutex_);
    if (!failure_ || chunk < failed_chunk_) {
      failure_ = std::move(failure);
      failed_chunk_ = chunk;
    }
    failed_.store(true);
  }

  const int chunks_;
  const ChunkWork work_;
  std::atomic<int> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
  int failed_chunk_ = 0;
};

// The leading whole number of an OMP_NUM_THREADS value (which may list the threads of nested
// levels after a comma), or 0 when it does not begin with one from 1 up.
int leading_thread_count(const char* environment) {
  if (environment == nullptr) return 0;
  const std::string_view text(environment);
  int threads = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
  const bool whole = error == std::errc{} && (end == text.data() + text.size() || *end == ',');
  return whole && threads >= 1 ? threads : 0;
}

}  // namespace

int available_cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0) return std::max(1, CPU_COUNT(&cores));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int chosen_thread_count(int requested, const char* environment) {
  int threads = requested > 0 ? requested : 0;
  if (requested < 0) threads = leading_thread_count(environment);
  if (threads == 0) threads = available_cores();
  return std::min(threads, kMaxThreads);
}

int parallel_threads() {
  if (thread_setting.load() == 0) thread_setting.store(chosen_thread_count(-1, std::getenv("OMP_NUM_THREADS")));
  return thread_setting.load();
}

void set_parallel_threads(int threads) { thread_setting.store(std::clamp(threads, 1, kMaxThreads)); }

void use_one_blas_thread() {
  // OpenBLAS starts its threads when it is loaded, as many as OPENBLAS_NUM_THREADS or
  // OMP_NUM_THREADS say or one per core, and they poll for work for a while before they sleep:
  // with one thread set, they are stopped at once.
  if (openblas_set_num_threads) openblas_set_num_threads(1);
  if (blas_thread_shutdown_) blas_thread_shutdown_();
}

void run_chunks_in_parallel(int chunks, ChunkWork work) {
  if (chunks <= 0) return;
  const int helpers = std::min(chunks, parallel_threads()) - 1;
  if (helpers <= 0 || loop_running.exchange(true)) {
    for (int c = 0; c < chunks; ++c) work(c);
    return;
  }
  ChunkQueue queue(chunks, work);
  {
    const PoolClaim claim;
    auto take_chunks = [&](int) { queue.take_chunks(); };
    worker_pool().run(helpers, ChunkWork(take_chunks));
  }
  queue.rethrow_failure();
}

}  // namespace velno
