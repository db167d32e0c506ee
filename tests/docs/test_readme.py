"""The README's examples, taken from README.md as they stand and run as a reader would.

The element's target 127.0.0.1:50051 becomes a unix socket of this test (other runs of the
suite may hold the port); the program names become the built programs.
"""
import os
import pathlib
import re
import subprocess

SOURCE = pathlib.Path(os.environ["KAVU_SOURCE_DIR"])
README = (SOURCE / "README.md").read_text()
TOOL = os.environ["KAVU_PATHTRACE_BIN"]
ELEMENT = os.environ["KAVU_ELEMENT_BIN"]


def blocks(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```\n", README, re.S | re.M)


def with_built_programs(text, target):
    text = re.sub(r"\bkavu-element\b", ELEMENT, text)
    text = re.sub(r"\bkavu-pathtrace\b", TOOL, text)
    return text.replace("127.0.0.1:50051", target)


def test_starting_an_element_and_tracing_through_it_pasted_together(tmp_path):
    # The element needs some milliseconds to listen; the tool waits for it.
    [block] = [b for b in blocks("sh") if re.search(r"^kavu-element .*&$", b, re.M)]
    lines = block.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("kavu-element "))
    pasted = "\n".join(lines[start:start + 2])
    assert pasted.splitlines()[1].startswith("kavu-pathtrace --element 127.0.0.1:50051"), pasted
    for attempt in range(3):
        socket = tmp_path / f"element-{attempt}.sock"
        script = (with_built_programs(pasted, f"unix:{socket}") +
                  "\nstatus=$?\nkill %1\nwait\nexit $status\n")
        r = subprocess.run(["bash", "-c", script], cwd=SOURCE, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, (attempt, r.stdout, r.stderr)
        assert "route 0: OK" in r.stdout, r.stdout


def test_the_help_and_the_readme_give_the_same_exit_statuses():
    def statuses(text):
        [sentence] = re.findall(r"Exit status: (.*?\))\.", " ".join(text.split()))
        return sentence
    shown = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=30)
    assert shown.returncode == 0, shown.stderr
    assert statuses(shown.stdout) == statuses(README)


def test_the_cxx_snippet_builds_and_traces_through_an_element(tmp_path):
    # Built from README.md at configure time; here it traces through an element of the test's.
    socket = tmp_path / "element.sock"
    element = subprocess.Popen([ELEMENT, "--listen", f"unix:{socket}", "--clock", "fixed:1700000000"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert element.stdout.readline().startswith("listening on ")
        r = subprocess.run([os.environ["KAVU_README_CXX_BIN"]], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, KAVU_README_TARGET=f"unix:{socket}"))
    finally:
        element.terminate()
        element.wait(timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["access1", "dist1", "core1", "dist2", "fw1", "dc1"], r.stdout


def test_the_python_snippet_runs_as_shown():
    if "KAVU_README_PYTHONPATH" not in os.environ:
        import pytest
        pytest.skip("the Python module is not built")
    [snippet] = blocks("python")
    env = dict(os.environ, PYTHONPATH=os.environ["KAVU_README_PYTHONPATH"], PYTHONDONTWRITEBYTECODE="1")
    if "KAVU_README_PRELOAD" in os.environ:
        env.update(LD_PRELOAD=os.environ["KAVU_README_PRELOAD"], ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run(["/usr/bin/python3", "-c", snippet], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert "'access1'" in r.stdout and "OK" in r.stdout, r.stdout
