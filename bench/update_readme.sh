#!/usr/bin/env bash
# Writes the figures of the last run into bench/README.md, between the lines
# "<!-- figures: begin -->" and "<!-- figures: end -->", so that the document shows what the
# programs measured and cannot go stale: the machine line, then every program's summary as it
# printed it (each figure a median over repetitions, with its goal).
#
#   bash bench/update_readme.sh RESULTS_DIR MACHINE_LINE [README]
set -euo pipefail
results=$1
machine=$2
readme=${3:-"$(dirname "$0")/README.md"}
grep -q '^<!-- figures: begin -->$' "$readme" && grep -q '^<!-- figures: end -->$' "$readme" || {
  echo "error: $readme has no figures markers" >&2
  exit 1
}
block=$(mktemp)
trap 'rm -f "$block"' EXIT
{
  echo "<!-- figures: begin -->"
  echo "Written by \`make bench\` on $(date -u +%Y-%m-%d) at commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown): $machine."
  echo
  for summary in "$results"/*.txt; do
    [ -e "$summary" ] || continue
    echo '```'
    cat "$summary"
    echo '```'
    echo
  done
  echo "<!-- figures: end -->"
} > "$block"
awk -v block="$block" '
  /^<!-- figures: begin -->$/ { while ((getline line < block) > 0) print line; skip = 1; next }
  /^<!-- figures: end -->$/ { skip = 0; next }
  !skip { print }
' "$readme" > "$readme.new"
mv "$readme.new" "$readme"
