#!/usr/bin/env bash
# The live element against Debian's traceroute: a line of six routers as a kavu-lab (live
# elements in every router), from the source host's namespace, for each link delay (none, then
# 2 ms one way on every link): the median wall time of
#   - a kavu-pathtrace run through the live elements (hyperfine, a process per trace),
#   - one trace of the library in a program that keeps its session (kavu_bench_live_trace, the
#     C API's kavu_pathtrace_execute_request timed alone),
#   - `traceroute -n -q 1` of the same flow (hyperfine),
# and their ratios to traceroute's. Goals: the library <= 0.5 of traceroute without delay and
# <= 1.0 with it, the tool <= 1.0 without delay. Each timed run is preceded by an untimed rest,
# so that the elements' probe budget (a safety bound) is never what is measured. The lab goes
# down on every way out.
#
#   bash bench/live_vs_traceroute.sh [BUILD_DIR [RUNS [DELAYS]]]
#       (default build-bench, 15 runs, delays "0 2" in ms; root; the build holds the bench
#       programs: make bench, or cmake --build build-bench --target kavu_benchmarks)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
runs=${2:-15}
delays=${3:-0 2}
lab="$build/lab/kavu-lab"
tool="$build/tools/kavu-pathtrace"
library="$build/bench/kavu_bench_live_trace"
work=$(mktemp -d)
name="bench$$"
trap '"$lab" down "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# shellcheck source=bench/lab_line.sh
source "$(dirname "$0")/lab_line.sh"

for delay in $delays; do
  lab_line "$delay" > "$work/line.yaml"
  "$lab" up "$work/line.yaml" --name "$name" >/dev/null
  options=$("$lab" target 10.1.0.10 --name "$name" --tool-options)
  read -r _ target _ ca _ server <<< "$options"
  export KAVU_TOKEN="$(cat "/run/kavu-lab/$name/token")"
  "$lab" exec 10.1.0.10 --name "$name" -- hyperfine -N -w 2 -r "$runs" --prepare "sleep 1" \
    --export-json "$work/times.json" \
    "$tool $options --timeout 20 10.1.0.10:40000 10.2.0.20:443" \
    "traceroute -n -q 1 -T -p 443 --sport=40000 10.2.0.20" >/dev/null
  kept=$("$lab" exec 10.1.0.10 --name "$name" -- \
    "$library" "$target" "$ca" "$server" 10.1.0.10 40000 10.2.0.20 443 "$runs" 1000)
  /usr/bin/python3 - "$work/times.json" "$delay" "$kept" <<'PY'
import json, sys
tool, tr = json.load(open(sys.argv[1]))["results"]
delay = float(sys.argv[2])
kept = dict(kv.split("=") for kv in sys.argv[3].split())
library = float(kept["median_ms"]) / 1e3
goal_library = 0.5 if delay == 0 else 1.0
print(f"6-hop line, {delay:g} ms links: traceroute -n -q 1 {tr['median'] * 1e3:.2f} ms, "
      f"kavu-pathtrace {tool['median'] * 1e3:.2f} ms (ratio {tool['median'] / tr['median']:.2f}"
      + (", goal <= 1.00" if delay == 0 else "") + f"), library in a kept session {library * 1e3:.2f} ms "
      f"(fastest {float(kept['fastest_ms']):.2f}, {kept['hops']} hops; ratio {library / tr['median']:.2f}, "
      f"goal <= {goal_library:.2f}) (medians of {tool['times'].__len__()} runs)")
PY
  "$lab" down "$name" >/dev/null
done
