"""Fixtures of the Python suite: the in-process emulator, and kavu-element as a daemon on
loopback with a fixed clock (optionally with credentials), for what the in-process emulator
does not offer."""
import os
import pathlib
import subprocess
import tempfile

import pytest

import kavu

ELEMENT_BIN = os.environ.get("KAVU_ELEMENT_BIN", "kavu-element")
PATHTRACE_BIN = os.environ.get("KAVU_PATHTRACE_BIN", "kavu-pathtrace")
FIXED_CLOCK = 1700000000
FLOW = ("10.10.1.10:40000", "10.20.10.20:443")
PROFILES = ("echo", "cpu", "interface", "memory", "perfmon")


@pytest.fixture(scope="module")
def emulator():
    with kavu.Emulator() as emu:
        yield emu


@pytest.fixture
def element(emulator):
    with kavu.connect(emulator.target) as el:
        yield el


class Daemon:
    """kavu-element on 127.0.0.1 (port chosen by the system), stopped at the end of the test."""

    def __init__(self, *extra):
        self.process = subprocess.Popen(
            [ELEMENT_BIN, "--listen", "127.0.0.1:0", "--clock", f"fixed:{FIXED_CLOCK}", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"kavu-element did not start: {line!r}")
        self.target = line.split()[-1]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def daemon():
    d = Daemon()
    yield d
    d.stop()


@pytest.fixture
def credentials_daemon():
    """A daemon that takes user alice with password "s3cret" and nothing else."""
    with tempfile.TemporaryDirectory(prefix="kavu-pytest-") as tmp:
        line = subprocess.run([ELEMENT_BIN, "--hash-password", "alice"], input="s3cret", text=True,
                              capture_output=True, check=True).stdout
        path = pathlib.Path(tmp) / "credentials"
        path.write_text(line)
        d = Daemon("--credentials", str(path))
        yield d
        d.stop()
