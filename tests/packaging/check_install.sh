#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds two applications from outside
# the tree, each twice: once with find_package, once with pkg-config. The consumer checks the
# headers and libraries link and run; examples/trace_flow.c traces a flow through a
# kavu-element of the build tree on loopback. The pkg-config builds carry no run-time path:
# they run with LD_LIBRARY_PATH set to the package's libdir, as pkg-config users do for a
# prefix outside the system's library path.
# Arguments: BUILD_DIR SOURCE_DIR C_COMPILER [EXTRA_C_FLAGS]
set -euo pipefail
build_dir=$1; source_dir=$2; cc=$3; extra_flags=${4:-}
work=$(mktemp -d)
element_pid=
cleanup() {
  if [ -n "$element_pid" ]; then kill "$element_pid" 2>/dev/null || true; wait "$element_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

# The element the traces go to: port chosen by the system, fixed clock. Its output file is made
# here, before it starts: the background job opens its redirection only once it runs, which on
# a busy machine can be after the first read below.
: >"$work/element.out"
"$build_dir/element/kavu-element" --listen 127.0.0.1:0 --clock fixed:1700000000 >>"$work/element.out" \
  2>"$work/element.err" &
element_pid=$!
# Until it says where it listens, or has exited without saying so.
target=
until target=$(sed -n 's/^listening on //p' "$work/element.out") && [ -n "$target" ]; do
  kill -0 "$element_pid" 2>/dev/null || { echo "kavu-element did not start:"; cat "$work/element.err"; exit 1; }
  sleep 0.1
done

# A trace of the example: the route, then six hops through the built-in network.
check_trace() {
  local out
  out=$("$@" 10.10.1.10:40001 10.20.10.20:443 "$target")
  grep -q '^hop 6: dc1$' <<<"$out" || { echo "unexpected trace from $*:"; echo "$out"; exit 1; }
}

build_with_cmake() {  # NAME PROJECT_DIR [CMAKE_ARGS...]
  local name=$1 dir=$2; shift 2
  cmake -S "$dir" -B "$work/$name-build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" "$@" >/dev/null
  cmake --build "$work/$name-build" >/dev/null
}

build_with_cmake consumer "$source_dir/tests/packaging/consumer"
"$work/consumer-build/consumer"
build_with_cmake trace_flow "$source_dir/tests/packaging/trace_flow" \
  -DKAVU_EXAMPLE_SOURCE="$work/prefix/share/kavu/examples/trace_flow.c"
check_trace "$work/trace_flow-build/trace_flow"

pcdir=$(dirname "$(find "$work/prefix" -name kavu-pathtrace.pc | head -n 1)")
export PKG_CONFIG_PATH="$pcdir"
libdir=$(pkg-config --variable=libdir kavu-pathtrace)
for program in consumer trace_flow; do
  source=$source_dir/tests/packaging/consumer/main.c
  [ $program = trace_flow ] && source=$work/prefix/share/kavu/examples/trace_flow.c
  # shellcheck disable=SC2046,SC2086
  "$cc" $extra_flags -o "$work/$program-pc" "$source" $(pkg-config --cflags --libs kavu-pathtrace)
done
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
check_trace env LD_LIBRARY_PATH="$libdir" "$work/trace_flow-pc"

# The tool's manual pages, schema and completion are installed.
for f in share/man/man1/kavu-pathtrace.1 share/man/man1/kavu-element.1 share/man/man1/kavu-gen-network.1 share/man/man1/kavu-lab.1 \
  share/kavu/kavu-pathtrace.schema.json share/bash-completion/completions/kavu-pathtrace; do
  [ -f "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
echo "installed package: consumer and trace_flow built with find_package and with pkg-config, and run"
