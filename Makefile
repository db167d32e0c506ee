# kavu path-trace: the two everyday commands and a few more.
#   make test   installs what is missing, builds with AddressSanitizer and
#               UndefinedBehaviorSanitizer, and runs the whole suite
#   make demo   traces a flow through the built-in example network and prints the hops
#   make stress-test  the suite while every core is kept busy (CORES=0,1: on two cores)
# Build folders: build/ (sanitized, tests), build-release/ (install), build-demo/ (the demo's
# tool alone), build-bench/
# (benchmarks), build-fuzz/ (fuzz targets), build-valgrind/ (memcheck),
# build-tsan/ (ThreadSanitizer).

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN := -G Ninja
PREFIX ?= /usr/local

.PHONY: all deps test demo lab-demo build release install tsan valgrind bench fuzz soak check-all format clean stress-test

all: build

deps:
	@bash scripts/install-deps.sh

build/CMakeCache.txt: | deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVU_SANITIZE=ON -DKAVU_BUILD_TESTS=ON -DKAVU_WERROR=ON

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

# The whole suite in the sanitized build, the fuzz smoke over the committed corpora, then
# the concurrency suites under ThreadSanitizer,
# then the unit, execution and fault suites under valgrind memcheck.
test: build
	cd build && KAVU_DEBIAN_TESTS=1 ctest --output-on-failure -j $(JOBS) --timeout 300
	$(FUZZ_BUILD) && cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz --timeout 300
	$(MAKE) tsan
	$(MAKE) valgrind

# The suite of build/ while stress-ng keeps every core busy, STRESS_RUNS (3) runs in a row;
# CORES=0,1 runs the suite and the load on those cores only. Extra ctest arguments in
# STRESS_ARGS (for example -L lab, or -LE packaging).
STRESS_RUNS ?= 3
CORES ?=
STRESS_ARGS ?=
stress-test: build
	bash scripts/stress-test.sh $(STRESS_RUNS) "$(CORES)" $(JOBS) $(STRESS_ARGS)

build-release/CMakeCache.txt: | deps
	cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_TESTS=OFF

release: deps build-release/CMakeCache.txt
	cmake --build build-release -j $(JOBS)

# The demo installs only the packages its build needs (scripts/deps/demo.list) and builds only
# the tool, in build-demo/, then traces one flow through the built-in example network.
build-demo/CMakeCache.txt:
	@bash scripts/install-deps.sh demo
	cmake -S . -B build-demo $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_TESTS=OFF -DKAVU_BUILD_PYTHON=OFF

demo: build-demo/CMakeCache.txt
	@bash scripts/install-deps.sh demo
	@cmake --build build-demo -j $(JOBS) --target demo

# The example campus network as a lab of Linux namespaces (root), one flow traced with the
# tool through the lab's live elements, the table, and the lab taken down (lab/demo.sh).
lab-demo: release
	@bash lab/demo.sh build-release

install: release
	cmake --install build-release --prefix $(PREFIX)

build-tsan/CMakeCache.txt: | deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVU_TSAN=ON -DKAVU_BUILD_TESTS=ON -DKAVU_WERROR=ON

# The tests labelled "concurrency" under ThreadSanitizer; a program with a race report exits
# nonzero, so its test fails.
tsan: deps build-tsan/CMakeCache.txt
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 600

# Memcheck over the unit, execution and fault suites, in a Debug build without sanitizers
# (build-valgrind/) that holds only the programs the run needs; tests/valgrind/run.sh names
# them and keeps one report per program in build-valgrind/valgrind/.
build-valgrind/CMakeCache.txt: | deps
	cmake -S . -B build-valgrind $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVU_BUILD_TESTS=ON -DKAVU_WERROR=ON

valgrind: deps build-valgrind/CMakeCache.txt
	cmake --build build-valgrind -j $(JOBS) --target $(shell bash tests/valgrind/run.sh --targets)
	bash tests/valgrind/run.sh build-valgrind $(JOBS)

# Benchmarks (bench/): a release build with the benchmark programs in build-bench/ (with the
# test support, which they use), then every program in turn; each prints its table and its
# figures against the goals, and all figures come again at the end. BENCH_ARGS go to every
# program (for example BENCH_ARGS=--benchmark_filter=inproc). bench/README.md explains them.
BENCH_ARGS ?=
build-bench/CMakeCache.txt: | deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_BENCH=ON -DKAVU_BUILD_TESTS=ON

bench: deps build-bench/CMakeCache.txt
	cmake --build build-bench -j $(JOBS) --target kavu_benchmarks
	bash bench/run.sh build-bench $(BENCH_ARGS)

# libFuzzer targets (fuzz/), built by clang with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz/. make fuzz runs each target for FUZZ_SECONDS on FUZZ_WORKERS processes, from
# its committed seeds (read only) into build-fuzz/corpus/<target>/; a finding and the run's log
# land in build-fuzz/findings/. make test runs the short smoke of every target (ctest -L fuzz).
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 2
FUZZ_TARGETS := answer_fuzz request_fuzz topology_fuzz handler_fuzz
FUZZ_BUILD = cmake -S fuzz -B build-fuzz $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	&& cmake --build build-fuzz -j $(JOBS)

fuzz: deps
	$(FUZZ_BUILD)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/findings/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s on $(FUZZ_WORKERS) processes"; \
	  build-fuzz/$$t -fork=$(FUZZ_WORKERS) -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=build-fuzz/findings/$$t/ build-fuzz/corpus/$$t fuzz/corpus/$$t \
	    > build-fuzz/findings/$$t.log 2>&1 || { tail -n 60 build-fuzz/findings/$$t.log; exit 1; }; \
	  grep -E '^#[0-9]+:' build-fuzz/findings/$$t.log | tail -n 1; \
	done

# Soak (soak/): a release build of the element and of kavu-soak in build-soak/, then the flood
# and wrong-password measurements and a soak run of SOAK_SECONDS (a few minutes by default;
# SOAK_SECONDS=3600 or SOAK_TRACES=1000000 for the long run). soak/README.md holds the figures.
SOAK_SECONDS ?= 180
SOAK_TRACES ?= 0
build-soak/CMakeCache.txt: | deps
	cmake -S . -B build-soak $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_TESTS=OFF -DKAVU_BUILD_SOAK=ON

soak: deps build-soak/CMakeCache.txt
	cmake --build build-soak -j $(JOBS) --target kavu-soak kavu-element
	cd build-soak && soak/kavu-soak flood element/kavu-element
	cd build-soak && soak/kavu-soak logins element/kavu-element
	cd build-soak && soak/kavu-soak soak element/kavu-element --seconds $(SOAK_SECONDS) --traces $(SOAK_TRACES)

# API reference (Doxygen) of the public C headers, the C++ face and the Python module in
# build-docs/html; it names every public function, parameter or return value left
# undocumented (the test run fails on any).
.PHONY: docs
docs: deps
	mkdir -p build-docs
	KAVU_DOCS_OUT=build-docs KAVU_DOCS_WARN_AS_ERROR=NO doxygen docs/Doxyfile
	@echo "API reference: build-docs/html/index.html"

format:
	clang-format-14 -i $$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')

clean:
	rm -rf build build-release build-demo build-tsan build-fuzz build-valgrind build-bench build-docs
