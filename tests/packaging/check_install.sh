#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds the consumer application twice
# from outside the tree: once with find_package, once with pkg-config, and runs both.
# Arguments: BUILD_DIR SOURCE_DIR C_COMPILER [EXTRA_C_FLAGS]
set -euo pipefail
build_dir=$1; source_dir=$2; cc=$3; extra_flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

cmake -S "$source_dir/tests/packaging/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

pcdir=$(dirname "$(find "$work/prefix" -name kavu-pathtrace.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
libdir=$(pkg-config --variable=libdir kavu-pathtrace)
# shellcheck disable=SC2046,SC2086
"$cc" $extra_flags -o "$work/consumer-pc" "$source_dir/tests/packaging/consumer/main.c" \
  $(pkg-config --cflags --libs kavu-pathtrace) -Wl,-rpath,"$libdir"
"$work/consumer-pc"
