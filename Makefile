# Thin wrapper around CMake.  On a fresh machine use scripts/run.sh <target>, which installs the
# build dependencies first.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_BENCH ?= build-bench
BUILD_NDEBUG ?= build-ndebug
PREFIX ?= /usr/local
# One job per core; nproc itself would count OMP_NUM_THREADS instead, which sets the threads of a run.
JOBS ?= $(shell env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 2)
export OPENBLAS_NUM_THREADS ?= 1

.PHONY: all build build-ndebug demo test test-sanitize test-thread-sanitize bench install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# A build with NDEBUG defined, as packagers' flags and RelWithDebInfo give; the program only.
build-ndebug:
	cmake -S . -B $(BUILD_NDEBUG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNO_TESTS=OFF
	cmake --build $(BUILD_NDEBUG) -j $(JOBS)

demo: build
	sh scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DVELNO_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

test-thread-sanitize:
	JOBS=$(JOBS) sh tests/sanitize/thread_check $(BUILD_TSAN)

bench:
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DVELNO_BENCH=ON -DVELNO_TESTS=OFF
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	$(BUILD_BENCH)/bench/velno_bench

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_BENCH) $(BUILD_NDEBUG)
