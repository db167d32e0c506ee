#!/usr/bin/env bash
# Runs every benchmark program of a release build, one after the other. Each prints Google
# Benchmark's table and then its figures against the goals; at the end all the figures are
# printed again together, under a line that names the machine and the compiler.
#
#   bash bench/run.sh [BUILD_DIR [BENCHMARK FLAGS...]]     (default build-bench)
#
# Flags after the folder go to every program, e.g. --benchmark_filter=inproc to pick
# benchmarks by name (a figure whose benchmarks did not run reads n/a).
set -euo pipefail

build=${1:-build-bench}
shift || true
programs=(kavu_bench_call kavu_bench_hops kavu_bench_graph kavu_bench_alloc kavu_bench_threads
          kavu_bench_render kavu_bench_emulator kavu_bench_lab kavu_bench_all_paths kavu_bench_tool kavu_bench_flow
          kavu_bench_footprint)

for p in "${programs[@]}"; do
  if [ ! -x "$build/bench/$p" ]; then
    echo "error: $build/bench/$p is not built (make bench builds it)" >&2
    exit 1
  fi
done

out="$build/bench-results"
mkdir -p "$out"
rm -f "$out"/*.txt
# The renderers' timestamps and the figures do not depend on the machine's time zone.
export TZ=UTC KAVU_BENCH_SUMMARY_DIR="$out"

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
machine="$(nproc) cores (${cpu:-unknown processor}), $("${compiler:-c++}" --version | head -n 1), $build_type build"

for p in "${programs[@]}"; do
  echo
  echo "##### $p (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$build/bench/$p" "$@"
done

echo
echo "##### all figures: $machine"
for p in "${programs[@]}"; do
  cat "$out/$p.txt"
done
# A full run (no flags given) writes its figures into bench/README.md.
if [ $# -eq 0 ]; then
  bash "$(dirname "$0")/update_readme.sh" "$out" "$machine"
fi
