# kavu path-trace: the two everyday commands and a few more.
#   make test   installs what is missing, builds with AddressSanitizer and
#               UndefinedBehaviorSanitizer, and runs the whole suite
#   make demo   traces a flow through the built-in example network and prints the hops
# Build folders: build/ (sanitized, tests), build-release/ (demo, install, benchmarks),
# build-tsan/ (ThreadSanitizer).

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN := -G Ninja
PREFIX ?= /usr/local

.PHONY: all deps test demo build release install tsan bench fuzz check-all format clean

all: build

deps:
	@bash scripts/install-deps.sh

build/CMakeCache.txt: | deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKAVU_SANITIZE=ON -DKAVU_BUILD_TESTS=ON

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 300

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

tsan: deps build-tsan/CMakeCache.txt
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L concurrency

format:
	clang-format -i $$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')

clean:
	rm -rf build build-release build-tsan build-fuzz
