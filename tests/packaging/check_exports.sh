#!/usr/bin/env bash
# The symbols each installed library exports are exactly the committed list: an accidental
# export (a helper left with default visibility) or a lost one fails here. Weak and unique
# symbols (the compiler's inline template instances) are not ours to list.
# Arguments: EXPORT_LIST_DIR LIBRARY...
# KAVU_EXPORTS_REGENERATE=1 rewrites the lists instead (review the diff).
set -euo pipefail
lists=$1; shift
failed=0
for lib in "$@"; do
  name=$(basename "$lib" | sed 's/\.so.*//')
  actual=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[WVvwu]$/ {print $3}' | LC_ALL=C sort -u)
  if [ "${KAVU_EXPORTS_REGENERATE:-0}" = 1 ]; then
    printf '%s\n' "$actual" > "$lists/$name.txt"
    continue
  fi
  if ! diff -u "$lists/$name.txt" <(printf '%s\n' "$actual") > /tmp/kavu_exports.$$; then
    echo "$name exports other symbols than $lists/$name.txt lists (- listed, + exported):"
    cat /tmp/kavu_exports.$$
    echo "an intended change of the interface updates the list: KAVU_EXPORTS_REGENERATE=1 ctest -R exports"
    failed=1
  fi
  rm -f /tmp/kavu_exports.$$
  # The other libraries' functions that this one calls are exactly NAME.imports (without its
  # comments): a call of a function that no contract names shows here.
  imports="$lists/$name.imports"
  [ -f "$imports" ] || continue
  provided=$(for other in "$@"; do [ "$other" = "$lib" ] || nm -D --defined-only "$other"; done |
             awk '{print $3}' | LC_ALL=C sort -u)
  called=$(nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//' | LC_ALL=C sort -u)
  actual_imports=$(LC_ALL=C comm -12 <(printf '%s\n' "$provided") <(printf '%s\n' "$called"))
  if ! diff -u <(grep -v '^#' "$imports" | grep . | LC_ALL=C sort) <(printf '%s\n' "$actual_imports") \
       > /tmp/kavu_imports.$$; then
    echo "$name calls other functions of the libraries beside it than $imports lists (- listed, + called):"
    cat /tmp/kavu_imports.$$
    echo "a call of a new core function is added to the list with a comment naming the feature that needs it"
    failed=1
  fi
  rm -f /tmp/kavu_imports.$$
done
exit $failed
