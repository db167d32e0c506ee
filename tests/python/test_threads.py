"""Threads trace in parallel: the GIL is released while a call waits for the element."""
import threading
import time

import kavu
from conftest import FLOW
from test_errors import silent_peer


def run_threads(count, work):
    results = [None] * count
    errors = []

    def run(i):
        try:
            results[i] = work()
        except Exception as e:  # collected for the assertion below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return time.monotonic() - start, results


def test_eight_threads_against_the_emulator(emulator):
    # Every thread's traces are whole. The emulator serves inside this process, on the same
    # cores, so the speed-up depends on the machine: it is printed, not asserted (the test
    # below asserts the overlap where no CPU is involved).
    rounds = 20
    with kavu.connect(emulator.target) as element:
        trace = lambda: [element.trace(*FLOW, profile="cpu") for _ in range(rounds)]  # noqa: E731
        serial = min(_timed(trace) for _ in range(2))
        elapsed, results = run_threads(8, trace)
    hosts = [h.hostname for h in results[0][0].hops]
    assert len(hosts) == 6
    assert all([h.hostname for h in t.hops] == hosts for traces in results for t in traces)
    print(f"{rounds} traces: one thread {serial * 1000:.0f} ms, 8 threads at once {elapsed * 1000:.0f} ms "
          f"({elapsed / serial:.1f} times one thread's)")


def test_calls_waiting_on_a_silent_element_overlap():
    # Each call waits out its deadline (1 s plus 0.2 s) with the GIL released: eight of them
    # take about as long as one, not eight times as long, however loaded the machine is.
    with silent_peer() as peer, kavu.connect(f"127.0.0.1:{peer.getsockname()[1]}", connect_timeout=0,
                                             call_margin=0.2) as element:

        def one_call():
            try:
                element.trace(*FLOW, timeout=1)
            except kavu.TimeoutError:
                return True
            return False

        one = _timed(one_call)
        elapsed, results = run_threads(8, one_call)
    assert all(results)
    print(f"one waiting call {one:.2f} s, 8 in threads {elapsed:.2f} s")
    assert elapsed < 4 * one


def _timed(call):
    start = time.monotonic()
    call()
    return time.monotonic() - start
