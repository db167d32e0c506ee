#!/usr/bin/env bash
# make lab-demo: the example campus network as a kavu-lab, one flow traced with kavu-pathtrace
# through the lab's live elements (the table), then the lab taken down, also on failure.
# Without a live backend in kavu-element, Debian's traceroute shows the same flow instead.
#
#   bash lab/demo.sh [BUILD_DIR]     (default build-release; needs root)
set -euo pipefail
build=${1:-build-release}
lab="$build/lab/kavu-lab"
here="$(cd "$(dirname "$0")/.." && pwd)"
name="demo$$"
trap '"$lab" down "$name" >/dev/null 2>&1 || true' EXIT

"$lab" up "$here/examples/campus.yaml" --name "$name"
if "$lab" target 10.10.1.10 --name "$name" >/dev/null 2>&1; then
  echo "Tracing 10.10.1.10:40000 -> 10.20.10.20:443 (tcp) from host 10.10.1.10 through the live elements"
  # kavu-pathtrace in the host's namespace, with the lab's CA, server name and token.
  "$lab" trace "$name" 10.10.1.10:40000 10.20.10.20:443 --profile cpu --timeout 20
else
  echo "$("$lab" status "$name" | sed -n 3p | sed 's/^ *//'); Debian's traceroute of the flow instead:"
  "$lab" exec 10.10.1.10 --name "$name" -- traceroute -n -q 1 -T -p 443 --sport=40000 -s 10.10.1.10 10.20.10.20
fi
