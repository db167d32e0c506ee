#!/usr/bin/env bash
# Time to the first hop on the screen: kavu-pathtrace through the lab's live elements against
# Debian's traceroute, on a line of six routers whose links each take 2 ms one way (a kavu-lab,
# live elements in every router). From the source host's namespace each program runs on a
# terminal of its own (a pseudo-terminal, as a person would watch it); the time is from its
# start to the first line that shows a hop (kavu-pathtrace's table shows each hop as it comes
# on a terminal; traceroute's line of TTL 1), as medians over RUNS runs of each, in turns,
# and their ratio (goal: no later than traceroute). Each program is stopped once its first
# hop is on the screen; a second of rest before each run keeps the elements' probe budget (a
# safety bound) out of what is measured. The lab goes down on every way out.
#
#   bash bench/first_hop_vs_traceroute.sh [BUILD_DIR [RUNS [DELAY_MS]]]
#       (default build-release, 15 runs, 2 ms links; root)
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
runs=${2:-15}
delay=${3:-2}
lab="$build/lab/kavu-lab"
tool="$build/tools/kavu-pathtrace"
work=$(mktemp -d)
name="firsthop$$"
trap '"$lab" down "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# shellcheck source=bench/lab_line.sh
source "$(dirname "$0")/lab_line.sh"
lab_line "$delay" > "$work/line.yaml"

"$lab" up "$work/line.yaml" --name "$name" >/dev/null
options=$("$lab" target 10.1.0.10 --name "$name" --tool-options)
export KAVU_TOKEN="$(cat "/run/kavu-lab/$name/token")"
cat > "$work/first_line.py" <<'PY'
# Runs each command on a pseudo-terminal RUNS times in turns and prints the median time from
# its start to its first hop line, in milliseconds.
import os, pty, re, select, signal, statistics, subprocess, sys, time

runs = int(sys.argv[1])
commands = {"kavu-pathtrace": sys.argv[2].split(), "traceroute": sys.argv[3].split()}
hop_line = re.compile(rb"(^|\n)(\r?\x1b\[K)?\s*1\s")


def first_hop_ms(command):
    leader, follower = pty.openpty()
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    os.close(follower)
    seen = b""
    try:
        while not hop_line.search(seen):
            ready, _, _ = select.select([leader], [], [], 30)
            if not ready:
                raise SystemExit(f"{command[0]}: no hop within 30 s: {seen!r}")
            chunk = os.read(leader, 4096)
            if not chunk:
                raise SystemExit(f"{command[0]}: ended without a hop: {seen!r}")
            seen += chunk
        return (time.monotonic() - start) * 1e3
    finally:
        os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        os.close(leader)


times = {label: [] for label in commands}
for _ in range(runs):
    for label, command in commands.items():
        time.sleep(1)
        times[label].append(first_hop_ms(command))
tool, tr = (statistics.median(times[label]) for label in commands)
print(f"first hop on the screen, 6-hop line with {sys.argv[4]} ms links: kavu-pathtrace {tool:.1f} ms, "
      f"traceroute -n -q 1 {tr:.1f} ms (medians of {runs}); ratio {tool / tr:.2f} (goal <= 1.00: no later)")
PY
"$lab" exec 10.1.0.10 --name "$name" -- /usr/bin/python3 "$work/first_line.py" "$runs" \
  "$tool $options --timeout 20 10.1.0.10:40000 10.2.0.20:443" \
  "traceroute -n -q 1 -T -p 443 --sport=40000 10.2.0.20" "$delay"
