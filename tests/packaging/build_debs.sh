#!/usr/bin/env bash
# Builds the project's Debian packages as Debian builds them (dpkg-buildpackage from debian/,
# binary packages, unsigned) from a copy of the source tree, and leaves the packages in
# OUT_DIR for the checks that follow (lintian, the install into a fresh root, the unit).
#   build_debs.sh SOURCE_DIR OUT_DIR
set -euo pipefail
# A full release build and a fresh Debian root: make test runs these (KAVU_DEBIAN_TESTS=1), a
# plain ctest skips them (77).
[ "${KAVU_DEBIAN_TESTS:-0}" = 1 ] || { echo "skipped: set KAVU_DEBIAN_TESTS=1 (make test does)"; exit 77; }
src=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/kavu-debs-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The tracked files and the new ones not yet committed, never a build folder.
tree=$work/kavu-pathtrace
mkdir -p "$tree"
(cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$tree")
jobs=$(nproc 2>/dev/null || echo 2)
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { tail -n 60 "$work/build.log"; exit 1; }
mv "$work"/*.deb "$out"/
ls "$out"
