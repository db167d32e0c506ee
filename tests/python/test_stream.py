"""Hops as they come: Element.trace_stream() against the emulator (in-process, or kavu-element
with a fixed clock where two calls' collection times are compared)."""
import signal
import threading

import pytest

import kavu
from conftest import FLOW

# r2 answers a minute late: a trace through it gives r1 at once, then waits.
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
SLOW_FLOW = ("10.1.0.10:4000", "10.2.0.20:443")


@pytest.fixture
def slow_element(tmp_path):
    topology = tmp_path / "slow.yaml"
    topology.write_text(SLOW_NETWORK)
    with kavu.Emulator(topology) as emu, kavu.connect(emu.target) as el:
        yield el


@pytest.fixture
def fixed_clock_element(daemon):
    # Two calls' collection times are equal only under a fixed clock: the in-process emulator's
    # wall clock may turn a second between them.
    with kavu.connect(daemon.target) as el:
        yield el


@pytest.mark.parametrize("profile", ["echo", "cpu", "perfmon"])
def test_streamed_hops_are_the_traces_hops(fixed_clock_element, profile):
    trace = fixed_clock_element.trace(*FLOW, profile=profile, timeout=10)
    assert tuple(fixed_clock_element.trace_stream(*FLOW, profile=profile, timeout=10)) == trace.hops


def test_failure_comes_from_the_iteration_after_the_hops_before_it(slow_element):
    seen = []
    with pytest.raises(kavu.TimeoutError):
        for hop in slow_element.trace_stream(*SLOW_FLOW, timeout=1):
            seen.append(hop.hostname)
    assert seen == ["r1"]


def test_ctrl_c_while_waiting_stops_the_trace(slow_element):
    # The interrupt comes while the iteration waits for r2's minute: KeyboardInterrupt is raised
    # there, and the trace is stopped (the test ends without waiting out r2).
    seen = []
    with pytest.raises(KeyboardInterrupt):
        for hop in slow_element.trace_stream(*SLOW_FLOW, timeout=120):
            seen.append(hop.hostname)
            threading.Timer(0.2, signal.raise_signal, (signal.SIGINT,)).start()
    assert seen == ["r1"]
    # The session serves the next call at once.
    assert next(iter(slow_element.trace_stream(*SLOW_FLOW, timeout=120))).hostname == "r1"
