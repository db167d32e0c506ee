"""Context managers release what they hold; memory stays flat over many traces."""
import ctypes
import gc

import kavu
from conftest import FLOW


def live_heap_bytes():
    """Bytes the allocator holds for live blocks: ASan's count in the sanitized build
    (freed blocks wait in its quarantine, which RSS would show), glibc's otherwise."""
    process = ctypes.CDLL(None)
    try:
        get = process.__sanitizer_get_current_allocated_bytes
        get.restype = ctypes.c_size_t
        return get()
    except AttributeError:
        pass

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    process.mallinfo2.restype = Mallinfo2
    info = process.mallinfo2()
    return info.uordblks + info.hblkhd


def test_memory_flat_over_ten_thousand_traces(emulator):
    profiles = ["echo", "cpu", "interface", "memory", "perfmon"]
    with kavu.connect(emulator.target) as element:
        for i in range(1000):
            element.trace(*FLOW, profile=profiles[i % 5])
        gc.collect()
        start = live_heap_bytes()
        for i in range(9000):
            element.trace(*FLOW, profile=profiles[i % 5]).to_dict()
        gc.collect()
        grown = live_heap_bytes() - start
    # A trace's graph, records and Python objects take several kilobytes: a leak of any of
    # them would grow the heap by tens of megabytes over 9,000 traces.
    assert grown < 2 << 20, f"heap grew by {grown} bytes over 9,000 traces"


def test_sessions_and_emulators_released_by_context_managers():
    gc.collect()
    start = live_heap_bytes()
    for _ in range(30):
        with kavu.Emulator() as emulator:
            with kavu.connect(emulator.target) as element:
                element.trace(*FLOW)
            assert element.closed
        assert emulator.stopped
    gc.collect()
    assert live_heap_bytes() - start < 4 << 20


def test_close_while_other_threads_trace(emulator):
    import threading

    element = kavu.connect(emulator.target)
    outcomes = []

    def run():
        for _ in range(50):
            try:
                element.trace(*FLOW)
                outcomes.append("ok")
            except kavu.ConnectionError:
                outcomes.append("closed")

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    element.close()
    for t in threads:
        t.join()
    assert len(outcomes) == 200 and outcomes[-1] == "closed"
