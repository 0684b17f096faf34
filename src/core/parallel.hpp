// The threads of a run: how many, and a pool of workers that sleep while there is no work.
//
// Reads / writes: nothing of the store; it keeps the thread count of the process and its pool, which
// outlive resets of the store.  Needs: nothing (set_parallel_threads sets a count other than the
// default).
#pragma once

#include <type_traits>

namespace velno {

// The most threads a run uses, whatever is asked for.
inline constexpr int kMaxThreads = 256;

// The cores this process may run on (its CPU affinity), at least 1.
int available_cores();

// The threads of a run: `requested` threads from the command line (0 = one per core, -1 = not
// given), else the leading whole number of OMP_NUM_THREADS when `environment` holds one from 1 up,
// else one per core; at most kMaxThreads.
int chosen_thread_count(int requested, const char* environment);

// The threads the parallel loops use, the calling thread included; chosen_thread_count(-1, the
// environment) until set_parallel_threads is called.
int parallel_threads();
void set_parallel_threads(int threads);

// Keeps OpenBLAS (when Velno is linked against it) to the calling thread: the matrices of a run are
// small, and its own threads would only wait for work.
void use_one_blas_thread();

// A non-owning reference to a callable taking a chunk number, cheap to pass and free of allocation.
class ChunkWork {
 public:
  template <class Work>
    requires(!std::is_same_v<std::remove_cv_t<Work>, ChunkWork>)
  explicit ChunkWork(Work& work)
      : object_(&work), call_([](void* object, int chunk) { (*static_cast<Work*>(object))(chunk); }) {}
  void operator()(int chunk) const { call_(object_, chunk); }

 private:
  void* object_;
  void (*call_)(void*, int);
};

// Calls work(c) for every chunk c = 0..chunks-1, on up to parallel_threads() threads that take the
// chunks in increasing order.  A loop started inside another one, or while another thread runs
// one, runs on the calling thread alone.  When calls throw, no further chunk is started and the
// exception of the lowest chunk that threw is raised again after the loop, as a loop on one
// thread would raise it.
void run_chunks_in_parallel(int chunks, ChunkWork work);

}  // namespace velno
