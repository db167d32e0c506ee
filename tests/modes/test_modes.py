"""The tool's --all-paths and --watch modes against the emulator, run as a user runs them.

KAVU_MODES_REGENERATE=1 rewrites the expected outputs instead of comparing (review the diff).
"""
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import threading
import time
import uuid

import pytest

TOOL = os.environ["KAVU_PATHTRACE_BIN"]
ELEMENT = os.environ["KAVU_ELEMENT_BIN"]
EXPECTED = pathlib.Path(os.environ["KAVU_MODES_EXPECTED"])
CLOCK = "fixed:1700000000"


def split_network(k, m):
    """source LAN - a - (b1..bk) - c [- (d1..dm) - e] - destination LAN, routes computed."""
    interfaces, links = {}, []

    def connect(left, right):
        n = len(links)
        base = 2 * n
        net = f"10.0.{base // 256}."
        li, ri = f"p{len(interfaces.setdefault(left, []))}", f"p{len(interfaces.setdefault(right, []))}"
        interfaces[left].append(f"{{name: {li}, address: {net}{base % 256}/31}}")
        interfaces[right].append(f"{{name: {ri}, address: {net}{base % 256 + 1}/31}}")
        links.append(f"{{a: {left}:{li}, b: {right}:{ri}}}")

    interfaces["a"] = ["{name: lan, address: 10.1.0.1/24}"]
    for i in range(1, k + 1):
        connect("a", f"b{i}")
        connect(f"b{i}", "c")
    for i in range(1, m + 1):
        connect("c", f"d{i}")
        connect(f"d{i}", "e")
    interfaces["e" if m else "c"].append("{name: lan, address: 10.2.0.1/24}")
    lines = ["name: split", "nodes:"]
    for node, ifs in interfaces.items():
        lines += [f"  - name: {node}", "    interfaces:"] + [f"      - {i}" for i in ifs]
    lines += ["links:"] + [f"  - {l}" for l in links]
    return "\n".join(lines) + "\n"


# r1 reaches the destination through r2; the second form through r3: a route change on reload.
def static_network(via):
    return f"""name: change
nodes:
  - name: r1
    interfaces:
      - {{name: lan, address: 10.1.0.1/24}}
      - {{name: to2, address: 10.0.0.0/31}}
      - {{name: to3, address: 10.0.0.2/31}}
    routes:
      - {{prefix: 10.2.0.0/24, via: {via}}}
  - name: r2
    interfaces:
      - {{name: to1, address: 10.0.0.1/31}}
      - {{name: to4, address: 10.0.0.4/31}}
  - name: r3
    interfaces:
      - {{name: to1, address: 10.0.0.3/31}}
      - {{name: to4, address: 10.0.0.6/31}}
  - name: r4
    interfaces:
      - {{name: to2, address: 10.0.0.5/31}}
      - {{name: to3, address: 10.0.0.7/31}}
      - {{name: lan, address: 10.2.0.1/24}}
links:
  - {{a: r1:to2, b: r2:to1, delay_ms: 1}}
  - {{a: r1:to3, b: r3:to1, delay_ms: 4}}
  - {{a: r2:to4, b: r4:to2, delay_ms: 1}}
  - {{a: r3:to4, b: r4:to3, delay_ms: 4}}
"""


def run_tool(*args, timeout=120):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout)


def expect(name, text):
    path = EXPECTED / name
    if os.environ.get("KAVU_MODES_REGENERATE") == "1":
        path.write_text(text)
    assert text == path.read_text(), f"output differs from {path}"


@pytest.mark.parametrize("k,m", [(2, 0), (3, 0), (4, 0), (2, 3), (4, 2)])
def test_all_paths_finds_every_branch_and_the_flows_add_up(tmp_path, k, m):
    topology = tmp_path / "split.yaml"
    topology.write_text(split_network(k, m))
    r = run_tool("--topology", str(topology), "--clock", CLOCK, "--all-paths", "--format", "json",
                 "10.1.0.10:40000", "10.2.0.20:443")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    names = [n["hostname"] for n in doc["nodes"]]
    following = {}
    for e in doc["edges"]:
        source = "source" if e["from"] == "source" else names[e["from"]]
        following.setdefault(source, set()).add(names[e["to"]])
    assert following["a"] == {f"b{i}" for i in range(1, k + 1)}
    if m:
        assert following["c"] == {f"d{i}" for i in range(1, m + 1)}
    flows = len(doc["flows"])
    assert sum(p["flows"] for p in doc["paths"]) == flows
    assert sum(e["flows"] for e in doc["edges"] if e["from"] == "source") == flows
    assert flows < doc["request"]["max_flows"], "the stopping rule should have stopped the enumeration"
    assert [f["source_port"] for f in doc["flows"]] == list(range(40000, 40000 + flows))


def test_all_paths_table_and_drawing(tmp_path):
    r = run_tool("--topology", str(EXPECTED.parent.parent / "e2e" / "networks" / "lab.yaml"), "--clock", CLOCK,
                 "--all-paths", "--profile", "cpu", "10.10.1.10:40000", "10.20.10.20:443")
    assert r.returncode == 0, r.stderr
    expect("all_paths_lab.table", r.stdout)

    # Each router shows the address that the flows of each branch meet: dist2 answers from
    # the link it is reached by, core1's on one branch and core2's on the other.
    r = run_tool("--topology", str(EXPECTED.parent.parent / "e2e" / "networks" / "lab.yaml"), "--clock", CLOCK,
                 "--all-paths", "--profile", "cpu", "--format", "json", "10.10.1.10:40000", "10.20.10.20:443")
    assert r.returncode == 0, r.stderr
    expect("all_paths_lab.json", r.stdout)
    doc = json.loads(r.stdout)
    names = [n["hostname"] for n in doc["nodes"]]
    assert doc["nodes"][names.index("dist2")]["addresses"] == ["10.0.3.1", "10.0.3.3"]
    met = {names[doc["paths"][p]["nodes"][2]]: doc["paths"][p]["addresses"][3] for p in range(2)}
    assert met == {"core1": "10.0.3.1", "core2": "10.0.3.3"}
    assert [f["status"] for f in doc["flows"]] == ["OK"] * len(doc["flows"])

    r = run_tool("--topology", str(EXPECTED.parent.parent / "e2e" / "networks" / "lab.yaml"), "--clock", CLOCK,
                 "--all-paths", "--profile", "cpu", "--format", "dot", "10.10.1.10:40000", "10.20.10.20:443")
    assert r.returncode == 0, r.stderr
    expect("all_paths_lab.dot", r.stdout)
    svg = subprocess.run(["dot", "-Tsvg"], input=r.stdout, capture_output=True, text=True, timeout=60)
    assert svg.returncode == 0, svg.stderr
    assert "<svg" in svg.stdout and "core2" in svg.stdout


def test_modes_refuse_what_they_cannot_print():
    cases = [
        ("--all-paths", "--format", "text"),
        ("--all-paths", "--format", "csv"),
        ("--watch", "--format", "dot"),
        ("--all-paths", "--watch"),
        ("--all-paths", "--confidence", "1"),
        ("--all-paths", "--max-flows", "0"),
    ]
    for extra in cases:
        r = run_tool("--example", "--clock", CLOCK, *extra, "10.10.1.10:40000", "10.20.10.20:443")
        assert r.returncode == 2, (extra, r.stdout, r.stderr)


class Element:
    """kavu-element on a loopback port with a fixed clock; its log lines are read as they come."""

    def __init__(self, topology):
        self.proc = subprocess.Popen([ELEMENT, "--listen", "127.0.0.1:0", "--topology", str(topology),
                                      "--clock", CLOCK], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening on "), line
        self.target = line.split()[-1]
        self.calls, self.reloads = queue.Queue(), queue.Queue()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read_log(self):
        for line in self.proc.stderr:
            if "->" in line:
                self.calls.put(line)
            elif "reloaded the topology" in line:
                self.reloads.put(self.calls.qsize())

    def reload(self, text, timeout=60):
        """Rewrites the topology and waits for the element to load it; returns the calls
        logged but not yet awaited when it had."""
        self.topology.write_text(text)
        self.proc.send_signal(signal.SIGHUP)
        return self.reloads.get(timeout=timeout)

    def wait_for_calls(self, count, timeout=60):
        for seen in range(count):
            try:
                self.calls.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"the element logged {seen} calls, not {count}") from None

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def element(tmp_path):
    topology = tmp_path / "change.yaml"
    topology.write_text(static_network("r2"))
    e = Element(topology)
    e.topology = topology
    yield e
    e.close()


@pytest.mark.parametrize("form", ["table", "json", "csv"])
def test_watch_report_keeps_statistics_and_the_route_change(element, form):
    # Rounds 2 s apart; the route changes between the second and the third.
    tool = subprocess.Popen([TOOL, "--element", element.target, "--watch", "2", "--count", "4", "--report",
                             "--profile", "cpu", "--format", form, "10.1.0.10:40000", "10.2.0.20:443"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        element.wait_for_calls(2)
        assert element.reload(static_network("r3")) == 0, "the third round came before the reload"
        out, err = tool.communicate(timeout=120)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert tool.returncode == 0, err
    expect(f"watch_report.{form}", out)


def test_watch_rounds_as_json_lines(tmp_path):
    # Without --report, JSON is one line per round, each written as its round ends.
    topology = tmp_path / "change.yaml"
    topology.write_text(static_network("r2"))
    r = run_tool("--topology", str(topology), "--clock", CLOCK, "--watch", "0", "--count", "2", "--format", "json",
                 "10.1.0.10:40000", "10.2.0.20:443")
    assert r.returncode == 0, r.stderr
    expect("watch_rounds.jsonl", r.stdout)
    rounds = [json.loads(line) for line in r.stdout.splitlines()]
    assert [(d["kind"], d["round"], d["error"]) for d in rounds] == [("round", 1, None), ("round", 2, None)]
    assert [n["hostname"] for n in rounds[1]["trace"]["nodes"]] == ["r1", "r2", "r4"]


def tmux(server, *args):
    return subprocess.run(["tmux", "-L", server, *args], capture_output=True, text=True, timeout=30)


def wait_for_pane(server, predicate, timeout=60):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        pane = tmux(server, "capture-pane", "-p", "-t", "watch").stdout
        if predicate(pane):
            return pane
        time.sleep(0.1)
    raise AssertionError("the pane never showed what was awaited:\n" + pane)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is listed in the project's packages")
def test_watch_live_view_redraws_in_place_and_q_restores_the_terminal(element):
    server = f"kavu-watch-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    try:
        r = tmux(server, "new-session", "-d", "-s", "watch", "-x", "160", "-y", "40", "/bin/sh")
        assert r.returncode == 0, r.stderr
        tmux(server, "send-keys", "-t", "watch", "clear; echo before-watch", "Enter")
        wait_for_pane(server, lambda p: "before-watch" in p)
        tmux(server, "send-keys", "-t", "watch",
             f"{TOOL} --element {element.target} --watch 0.2 --profile cpu 10.1.0.10:40000 10.2.0.20:443; "
             "echo exit=$?", "Enter")
        first = wait_for_pane(server, lambda p: " rounds (" in p and "press q to quit" in p)
        assert tmux(server, "display", "-p", "-t", "watch", "#{alternate_on}").stdout.strip() == "1"
        # Redrawn in place: the round count moves on and the header stays on the first line.
        later = wait_for_pane(server, lambda p: p.splitlines()[0] != first.splitlines()[0])
        assert later.splitlines()[0].startswith("flow: tcp 10.1.0.10:40000 -> 10.2.0.20:443, profile cpu, ")
        assert later.count("HOP  HOST") == 1
        tmux(server, "send-keys", "-t", "watch", "q")
        restored = wait_for_pane(server, lambda p: "exit=0" in p)
        assert "before-watch" in restored and "press q to quit" not in restored
        assert tmux(server, "display", "-p", "-t", "watch", "#{alternate_on}").stdout.strip() == "0"
    finally:
        tmux(server, "kill-server")


SLOW_NETWORK = """name: slow
nodes:
  - name: r1
    interfaces:
      - {name: eth0, address: 10.1.0.1/24}
      - {name: eth1, address: 10.0.0.0/31}
  - name: r2
    answer_delay_ms: 60000
    interfaces:
      - {name: eth0, address: 10.0.0.1/31}
      - {name: eth1, address: 10.2.0.1/24}
links:
  - {a: r1:eth1, b: r2:eth0}
"""


def test_ctrl_c_mid_trace_prints_the_hops_so_far(tmp_path):
    # r2 answers a minute late. The hop before it is printed at once, on a line of its own
    # that the test waits for; Ctrl-C then stops the trace: the summary follows with the route
    # interrupted, exit status 130.
    topology = tmp_path / "slow.yaml"
    topology.write_text(SLOW_NETWORK)
    tool = subprocess.Popen(
        [TOOL, "--topology", str(topology), "--timeout", "120", "--format", "jsonl", "10.1.0.10:4000", "10.2.0.20:443"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = json.loads(tool.stdout.readline())
        assert first["node"]["hostname"] == "r1"
        tool.send_signal(signal.SIGINT)
        out, _ = tool.communicate(timeout=60)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert tool.returncode == 130
    summary = json.loads(out.splitlines()[-1])
    assert summary["route"]["failure"] == "interrupted"
    assert summary["route"]["traceroute_status"] == "IN_PROGRESS"
    assert summary["node_count"] == 1


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is listed in the project's packages")
def test_table_on_a_terminal_shows_each_hop_as_it_comes_and_ctrl_c_keeps_them(tmp_path):
    # On a terminal the hop before the slow router shows while the trace waits; Ctrl-C then
    # stops it, and the table takes the place of the lines shown, its route interrupted.
    topology = tmp_path / "slow.yaml"
    topology.write_text(SLOW_NETWORK)
    server = f"kavu-stream-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    try:
        r = tmux(server, "new-session", "-d", "-s", "watch", "-x", "160", "-y", "40", "/bin/sh")
        assert r.returncode == 0, r.stderr
        tmux(server, "send-keys", "-t", "watch", "clear; echo before-trace", "Enter")
        wait_for_pane(server, lambda p: "before-trace" in p)
        tmux(server, "send-keys", "-t", "watch",
             f"{TOOL} --topology {topology} --timeout 120 10.1.0.10:4000 10.2.0.20:443; echo exit=$?", "Enter")
        shown = wait_for_pane(server, lambda p: "1  r1  10.1.0.1" in p)
        assert "HOP  HOST" not in shown
        tmux(server, "send-keys", "-t", "watch", "C-c")
        done = wait_for_pane(server, lambda p: "exit=130" in p)
        assert "(interrupted)" in done
        assert "HOP  HOST" in done
        assert "1  r1  10.1.0.1" not in done, "the line shown while waiting is replaced by the table"
        assert [line.split()[1] for line in done.splitlines() if line.strip().startswith("1 ")] == ["r1"]
    finally:
        tmux(server, "kill-server")
