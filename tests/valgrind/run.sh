#!/usr/bin/env bash
# Runs the unit suites, the execution suite and the fault suites under valgrind memcheck.
#
#   tests/valgrind/run.sh --targets          the build targets the run needs, one line
#   tests/valgrind/run.sh BUILD_DIR [JOBS]   runs them, JOBS programs at a time (default 2)
#
# BUILD_DIR is a build without sanitizers (memcheck and the sanitizers exclude each other).
# Threads are scheduled fairly (--fair-sched=yes): tests whose threads wait for each other
# would otherwise crawl under memcheck's default lock.
# A program fails the run when memcheck finds an error (an invalid read or write, a jump on
# an uninitialised value, a bad free, a definite or indirect leak) or when one of its tests
# fails. Each program's report goes to BUILD_DIR/valgrind/<program>.log.
#
# Left out: the concurrency suite of tests/faults (sixteen threads tracing a thousand times
# each), which memcheck, running one thread at a time, would stretch to many minutes; it runs
# under ThreadSanitizer and in the sanitized build instead.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# target, its program below BUILD_DIR, and a gtest filter ("" for every test).
programs=(
  "kavu_core_tests            tests/core/kavu_core_tests"
  "request_test               tests/request/request_test"
  "results_test               tests/results/results_test"
  "kavu_profiles_test         tests/profiles/kavu_profiles_test"
  "execution_test             tests/execution/execution_test"
  "execution_concurrency_test tests/execution/execution_concurrency_test"
  "flow_test                  tests/execution/flow_test"
  "kavu_faults_alloc_test     tests/faults/kavu_faults_alloc_test"
  "kavu_faults_element_test   tests/faults/kavu_faults_element_test"
)

if [ "${1:-}" = "--targets" ]; then
  for entry in "${programs[@]}"; do
    read -r target _ <<<"$entry"
    printf '%s ' "$target"
  done
  echo
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 --targets | BUILD_DIR [JOBS]" >&2
  exit 2
fi

build="$(cd "$1" && pwd)"
jobs="${2:-2}"
logs="$build/valgrind"
mkdir -p "$logs"
memcheck_error=99 # memcheck's exit status on an error; anything else nonzero is a failed test

run_one() {
  local target="$1" program="$build/$2" log="$logs/$1.log" start status
  start=$(date +%s)
  set +e
  (cd "$(dirname "$program")" &&
    TZ=UTC GTEST_COLOR=no valgrind --quiet --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --error-exitcode=$memcheck_error \
      --suppressions="$here/kavu.supp" --gen-suppressions=all --num-callers=40 \
      --child-silent-after-fork=yes --fair-sched=yes "$program") >"$log" 2>&1
  status=$?
  set -e
  local took=$(( $(date +%s) - start ))
  if [ $status -eq 0 ]; then
    echo "valgrind: $target: clean (${took} s)"
  elif [ $status -eq $memcheck_error ]; then
    echo "valgrind: $target: MEMCHECK ERRORS (${took} s), report in $log"
  else
    echo "valgrind: $target: TESTS FAILED with status $status (${took} s), report in $log"
  fi
  return $status
}

failed=0
running=0
for entry in "${programs[@]}"; do
  read -r target path <<<"$entry"
  if [ ! -x "$build/$path" ]; then
    echo "valgrind: $target: not built ($build/$path)"
    failed=1
    continue
  fi
  run_one "$target" "$path" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

if [ $failed -ne 0 ]; then
  echo "valgrind: FAILED (reports in $logs)"
  exit 1
fi
echo "valgrind: every program clean"
