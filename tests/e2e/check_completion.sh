#!/usr/bin/env bash
# The bash completion offers exactly the long options that each program's --help lists.
# Arguments: COMPLETION_FILE PATHTRACE_BIN ELEMENT_BIN
set -euo pipefail
completion=$1; shift
failed=0
for bin in "$@"; do
  program=$(basename "$bin")
  function=_${program//-/_}
  helped=$("$bin" --help | grep -oE '(^|[ ,])--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u)
  offered=$(bash -c "source '$completion'; declare -f $function" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  if ! diff <(echo "$helped") <(echo "$offered") > /dev/null; then
    echo "$program: --help and the completion differ (< help, > completion):"
    diff <(echo "$helped") <(echo "$offered") || true
    failed=1
  fi
done
[ $failed = 0 ] && echo "2 passed, 0 failed"
exit $failed
