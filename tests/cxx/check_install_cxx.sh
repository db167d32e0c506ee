#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds and runs the C++ consumer from
# outside the tree with find_package(kavu) and the kavu::kavu_pathtrace_cxx target.
# Arguments: BUILD_DIR TESTS_CXX_DIR CXX_COMPILER [EXTRA_FLAGS]
set -euo pipefail
build_dir=$1; here=$2; cxx=$3; extra_flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/kavu/kavu/pathtrace.hpp"
cmake -S "$here/consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
