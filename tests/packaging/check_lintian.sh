#!/usr/bin/env bash
# lintian over the packages that build_debs.sh made: no error, and every warning one of those
# that cmake/packaging/lintian-warnings explains (a line each: tag, package, why).
#   check_lintian.sh DEBS_DIR SOURCE_DIR
set -euo pipefail
# A full release build and a fresh Debian root: make test runs these (KAVU_DEBIAN_TESTS=1), a
# plain ctest skips them (77).
[ "${KAVU_DEBIAN_TESTS:-0}" = 1 ] || { echo "skipped: set KAVU_DEBIAN_TESTS=1 (make test does)"; exit 77; }
debs=$1 src=$2
allowed=$src/cmake/packaging/lintian-warnings
report=$(lintian --no-tag-display-limit "$debs"/*.deb 2>&1 | grep -v '^running with root privileges' || true)
status=0
while IFS= read -r line; do
  case $line in
    E:*) echo "lintian error: $line"; status=1 ;;
    W:*)
      # "W: PACKAGE: TAG [CONTEXT]"
      package=$(sed -E 's/^W: ([^:]+):.*/\1/' <<<"$line")
      tag=$(sed -E 's/^W: [^:]+: ([^ ]+).*/\1/' <<<"$line")
      if ! grep -qE "^$tag $package " "$allowed"; then
        echo "lintian warning that $allowed does not explain: $line"
        status=1
      fi ;;
  esac
done <<<"$report"
[ $status -eq 0 ] && echo "lintian: no error; warnings: $(grep -c '^W:' <<<"$report" || true), each explained"
exit $status
