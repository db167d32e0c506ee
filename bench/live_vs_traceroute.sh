#!/usr/bin/env bash
# The live element against Debian's traceroute: a line of six routers as a kavu-lab (live
# elements in every router), then, from the source host's namespace, the wall time of one
# kavu-pathtrace run through the live elements against `traceroute -n -q 1` of the same flow,
# as medians over hyperfine's runs, and their ratio. The lab goes down on every way out.
# Each run is preceded by an untimed second of rest, so that the elements' probe budget
# (a safety bound) is never what is measured.
#
#   bash bench/live_vs_traceroute.sh [BUILD_DIR [RUNS]]     (default build-release, 15; root)
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
runs=${2:-15}
lab="$build/lab/kavu-lab"
tool="$build/tools/kavu-pathtrace"
work=$(mktemp -d)
name="bench$$"
trap '"$lab" down "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

{
  echo "name: line"
  echo "nodes:"
  for i in 1 2 3 4 5 6; do
    echo "  - name: r$i"
    echo "    interfaces:"
    [ "$i" = 1 ] && echo "      - {name: lan, address: 10.1.0.1/24}"
    [ "$i" -gt 1 ] && echo "      - {name: w, address: 10.0.$((i - 1)).1/31}"
    [ "$i" -lt 6 ] && echo "      - {name: e, address: 10.0.$i.0/31}"
    [ "$i" = 6 ] && echo "      - {name: lan, address: 10.2.0.1/24}"
  done
  echo "links:"
  for i in 1 2 3 4 5; do echo "  - {a: r$i:e, b: r$((i + 1)):w}"; done
} > "$work/line.yaml"

"$lab" up "$work/line.yaml" --name "$name" >/dev/null
options=$("$lab" target 10.1.0.10 --name "$name" --tool-options)
export KAVU_TOKEN="$(cat "/run/kavu-lab/$name/token")"
"$lab" exec 10.1.0.10 --name "$name" -- hyperfine -N -w 2 -r "$runs" --prepare "sleep 1" \
  --export-json "$work/times.json" \
  "$tool $options --timeout 20 10.1.0.10:40000 10.2.0.20:443" \
  "traceroute -n -q 1 -T -p 443 --sport=40000 10.2.0.20" >/dev/null
/usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
tool, tr = json.load(open(sys.argv[1]))["results"]
print(f"6-hop line: kavu-pathtrace {tool['median'] * 1e3:.1f} ms, traceroute -n -q 1 "
      f"{tr['median'] * 1e3:.1f} ms (medians); ratio {tool['median'] / tr['median']:.2f} (goal <= 1.00: no slower)")
PY
