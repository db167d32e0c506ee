#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and uses the installed module from outside
# the tree: Debian's interpreter imports kavu from the prefix's dist-packages (the extension
# finds the installed libraries relative to itself) and traces through the embedded emulator.
# Arguments: BUILD_DIR PYTHON PYTHON_INSTALL_DIR (relative to the prefix)
set -euo pipefail
build_dir=$1; python=$2; pydir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/$pydir/kavu/__init__.py"
cd "$work"
PYTHONPATH="$work/prefix/$pydir" "$python" - "$work/prefix" <<'PY'
import sys
import kavu

assert kavu.__file__.startswith(sys.argv[1]), kavu.__file__
with kavu.Emulator() as emulator, kavu.connect(emulator.target) as element:
    trace = element.trace("10.10.1.10:40000", "10.20.10.20:443", profile="cpu")
assert len(trace.hops) == 6 and trace.route.route_status is kavu.RouteStatus.OK
print("installed kavu traced", len(trace.hops), "hops from", kavu.__file__)
PY
