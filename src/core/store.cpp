#include "src/core/store.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "src/core/report.hpp"
#include "src/core/text_io.hpp"

namespace velno {

Store G;

namespace {

// Start sizes of the tables that grow with the data; small sets never grow them.
constexpr int kStartSpots = 10000;
constexpr int kStartSequences = 10000;
constexpr int kStartFiles = 100;
constexpr int kStartRejects = 100;

// Allowance per spot for the work arrays of the stages (sort keys and permutation buffers of the
// data preparation, saved esds and counts of the error model and the harmonic correction, the
// model's factor scratch).
constexpr std::size_t kWorkBytesPerSpot = 128;

constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

// Blocks from this size up are mapped from the system and given back when freed.  The allocator
// would otherwise raise this threshold to the largest block freed so far and serve the stages'
// large work arrays from its heap, where the holes they leave stay resident.
constexpr int kMappedBlockBytes = 1 << 20;

template <class T>
void size_to(std::vector<T>& v, int capacity) {
  v.assign(static_cast<std::size_t>(capacity) + 1, T{});
}

template <class T>
void grow_to(std::vector<T>& v, std::size_t elements) {
  if (v.size() < elements) v.resize(elements);
}

// The machine's limit on this process's memory: the physical memory, lowered by an address-space
// or data-segment limit when one is set.
double machine_memory_bytes() {
  double bytes = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      bytes = std::min(bytes, static_cast<double>(limit.rlim_cur));
    }
  }
  return bytes;
}

std::string megabytes(double bytes) {
  return fmt_count(static_cast<long long>(std::ceil(bytes / kBytesPerMegabyte)), 1);
}

[[noreturn]] void stop_out_of_memory(long long items, const std::string& what, double bytes) {
  log_line("");
  log_line("ERROR: " + std::to_string(items) + " " + what + " need " + megabytes(bytes) + " MB, more than the " +
           megabytes(G.MEMORY_CEILING) + " MB available");
  stop_run(MEMORY_STOP);
}

// Bytes the spot store, the sequence table and the file table take at their present sizes.
double table_bytes() {
  return static_cast<double>(G.HKL.size()) * static_cast<double>(bytes_per_spot()) +
         static_cast<double>(G.SEQ_FIRST.size()) * (2 * sizeof(int) + sizeof(double)) +
         static_cast<double>(G.FILE_NUMBER.size()) * (sizeof(int) + 2 * sizeof(double));
}

// Stops the run unless the tables may grow by `more` bytes within the ceiling.
void require_memory(long long items, const std::string& what, double more) {
  const double total = table_bytes() + more;
  if (total > G.MEMORY_CEILING) stop_out_of_memory(items, what, total);
}

// Runs a growth of the tables, turning a failed allocation into the same stop as the ceiling.
template <class Grow>
void grow_tables(long long items, const std::string& what, double bytes, Grow grow) {
  require_memory(items, what, bytes);
  try {
    grow();
  } catch (const std::bad_alloc&) {
    stop_out_of_memory(items, what, table_bytes() + bytes);
  }
}

}  // namespace

std::size_t bytes_per_spot() {
  constexpr std::size_t store = sizeof(Hkl) + 3 * sizeof(int) + 4 * sizeof(double) + sizeof(Xy) +
                                6 * sizeof(double) + 6 * sizeof(double);
  return store + kWorkBytesPerSpot;
}

void reset_store() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  G = Store{};
  clear_run_record();
  G.MEMORY_CEILING = machine_memory_bytes();
  size_to(G.FILE_NUMBER, kStartFiles);
  size_to(G.FILE_SCALE, kStartFiles);
  size_to(G.FILE_SCALE_ESD, kStartFiles);
  size_to(G.HKL, 0);
  reserve_spots(kStartSpots);
  size_to(G.SEQ_FIRST, kStartSequences);
  size_to(G.SEQ_LAST, kStartSequences);
  size_to(G.COUNTS_SEQ, kStartSequences);
  size_to(G.WAV_CALIB, MAX_WAV_CALIB);
  size_to(G.WAV_SPLINE, MAX_NWAV);
  size_to(G.WAV_SPLINE_ESD, MAX_NWAV);
  size_to(G.WAVS_CORR, MAX_WAVS);
  size_to(G.IREJ, kStartRejects);
  size_to(G.DEBUG_NAME, MAX_DEBUG);
  size_to(G.DEBUG_HKL, MAX_DEBUG);
}

void reserve_spots(int n) {
  const std::size_t elements = static_cast<std::size_t>(std::max(n, 0)) + 1;
  if (elements <= G.HKL.size()) return;
  const double more = static_cast<double>(elements - G.HKL.size()) * static_cast<double>(bytes_per_spot());
  grow_tables(n, "spots", more, [elements] {
    for (auto* v : {&G.ITWIN, &G.IMULT, &G.IFILE}) grow_to(*v, elements);
    grow_to(G.HKL, elements);
    grow_to(G.XY, elements);
    for (auto* v : {&G.WAV, &G.COUNTS, &G.DCOUNTS, &G.TTH, &G.ICALC, &G.IOBS, &G.ISIG, &G.ISIG_INIT, &G.DCALC,
                    &G.ISIG_SHARED, &G.SPOT_LORENTZ, &G.SPOT_EFFIC_FIXED, &G.SPOT_WAV_ROUGH, &G.SPOT_COS_TTH,
                    &G.SPOT_SIN_TTH, &G.SPOT_POLAR}) {
      grow_to(*v, elements);
    }
  });
}

void reserve_spots_ahead(long long n) {
  const auto spots = static_cast<int>(std::min<long long>(n, std::numeric_limits<int>::max()));
  const double more = (static_cast<double>(spots) + 1.0 - static_cast<double>(G.HKL.size())) *
                      static_cast<double>(bytes_per_spot());
  if (more > 0.0 && table_bytes() + more <= G.MEMORY_CEILING) reserve_spots(spots);
}

void reserve_sequences(int n) {
  const std::size_t elements = static_cast<std::size_t>(std::max(n, 0)) + 1;
  if (elements <= G.SEQ_FIRST.size()) return;
  const double more = static_cast<double>(elements - G.SEQ_FIRST.size()) * (2 * sizeof(int) + sizeof(double));
  grow_tables(n, "groups of equivalents", more, [elements] {
    grow_to(G.SEQ_FIRST, elements);
    grow_to(G.SEQ_LAST, elements);
    grow_to(G.COUNTS_SEQ, elements);
  });
}

void reserve_files(long long n) {
  const double elements = static_cast<double>(std::max(n, 0LL)) + 1.0;
  if (elements <= static_cast<double>(G.FILE_NUMBER.size())) return;
  const double more = (elements - static_cast<double>(G.FILE_NUMBER.size())) * (sizeof(int) + 2 * sizeof(double));
  grow_tables(n, "input files", more, [n] {
    const std::size_t size = static_cast<std::size_t>(n) + 1;
    grow_to(G.FILE_NUMBER, size);
    grow_to(G.FILE_SCALE, size);
    grow_to(G.FILE_SCALE_ESD, size);
  });
}

void reserve_rejects(int n) {
  const std::size_t elements = static_cast<std::size_t>(std::max(n, 0)) + 1;
  if (elements <= G.IREJ.size()) return;
  grow_tables(n, "reject entries", static_cast<double>(elements - G.IREJ.size()) * sizeof(Hklm),
              [elements] { grow_to(G.IREJ, elements); });
}

}  // namespace velno
