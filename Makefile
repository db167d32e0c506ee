# kavu path-trace: the two everyday commands and a few more.
#   make test   installs what is missing, builds with AddressSanitizer and
#               UndefinedBehaviorSanitizer, and runs the whole suite
#   make demo   traces a flow through the built-in example network and prints the hops
# Build folders: build/ (sanitized, tests), build-release/ (demo, install, benchmarks),
# build-tsan/ (ThreadSanitizer).

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN := -G Ninja
PREFIX ?= /usr/local

.PHONY: all deps test demo build release install tsan valgrind bench fuzz check-all format clean

all: build

deps:
	@bash scripts/install-deps.sh

build/CMakeCache.txt: | deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVU_SANITIZE=ON -DKAVU_BUILD_TESTS=ON

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

# The whole suite in the sanitized build, then the concurrency suites under ThreadSanitizer,
# then the unit, execution and fault suites under valgrind memcheck.
test: build
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) tsan
	$(MAKE) valgrind

build-release/CMakeCache.txt: | deps
	cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_TESTS=OFF

release: deps build-release/CMakeCache.txt
	cmake --build build-release -j $(JOBS)

demo: release
	@cmake --build build-release --target demo

install: release
	cmake --install build-release --prefix $(PREFIX)

build-tsan/CMakeCache.txt: | deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVU_TSAN=ON -DKAVU_BUILD_TESTS=ON

# The tests labelled "concurrency" under ThreadSanitizer; a program with a race report exits
# nonzero, so its test fails.
tsan: deps build-tsan/CMakeCache.txt
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 600

# Memcheck over the unit, execution and fault suites, in a Debug build without sanitizers
# (build-valgrind/) that holds only the programs the run needs; tests/valgrind/run.sh names
# them and keeps one report per program in build-valgrind/valgrind/.
build-valgrind/CMakeCache.txt: | deps
	cmake -S . -B build-valgrind $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVU_BUILD_TESTS=ON

valgrind: deps build-valgrind/CMakeCache.txt
	cmake --build build-valgrind -j $(JOBS) --target $(shell bash tests/valgrind/run.sh --targets)
	bash tests/valgrind/run.sh build-valgrind $(JOBS)

format:
	clang-format -i $$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')

clean:
	rm -rf build build-release build-tsan build-fuzz
