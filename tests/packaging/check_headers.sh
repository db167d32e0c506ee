#!/usr/bin/env bash
# Compiles every public header alone, as C11 and as C++20, with warnings fatal: no header may
# depend on another being included first, or on C++.
# Arguments: C_COMPILER CXX_COMPILER INCLUDE_DIR...
set -euo pipefail
cc=$1; cxx=$2; shift 2
incs=(); dirs=("$@")
for d in "${dirs[@]}"; do incs+=(-I "$d"); done
failed=0; count=0
for d in "${dirs[@]}"; do
  for h in "$d"/*.h; do
    name=$(basename "$h")
    src="#include \"$name\"
typedef int kavu_header_check_tail;"
    if ! printf '%s\n' "$src" | "$cc" -std=c11 -Wall -Wextra -pedantic -Werror -fsyntax-only "${incs[@]}" -x c -; then
      echo "FAILED as C11: $name"; failed=1
    fi
    if ! printf '%s\n' "$src" | "$cxx" -std=c++20 -Wall -Wextra -pedantic -Werror -fsyntax-only "${incs[@]}" -x c++ -; then
      echo "FAILED as C++20: $name"; failed=1
    fi
    count=$((count + 1))
  done
done
echo "checked $count headers"
exit $failed
