"""--format html as a person sees it: Debian's headless Chromium opens the page of a trace, of
--all-paths and of a --watch report, renders it with no console message and no fetch (the page is self-contained),
and a screenshot of each stays in the test's output folder."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

TOOL = os.environ["KAVU_PATHTRACE_BIN"]
OUT = os.environ["KAVU_HTML_OUT"]
FLOW = ["10.10.1.10:40000", "10.20.10.20:443"]


def chromium(page, screenshot, work):
    """Renders page; returns (DOM text, the console lines Chromium logged)."""
    argv = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + os.path.join(work, "profile"), "--enable-logging=stderr", "--v=0",
            "--window-size=1400,900"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    shot = subprocess.run(argv + ["--screenshot=" + screenshot, "file://" + page], capture_output=True, text=True,
                          timeout=120)
    dom = subprocess.run(argv + ["--dump-dom", "file://" + page], capture_output=True, text=True, timeout=120)
    console = [line for line in (shot.stderr + dom.stderr).splitlines() if ":CONSOLE" in line]
    assert os.path.getsize(screenshot) > 0
    return dom.stdout, console


@pytest.fixture
def work():
    path = tempfile.mkdtemp(prefix="kavu-html-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_console_messages_are_seen(work):
    # The check itself: a page that logs is caught.
    page = os.path.join(work, "logs.html")
    with open(page, "w") as f:
        f.write('<!DOCTYPE html><html><body><script>console.error("seen")</script></body></html>')
    _, console = chromium(page, os.path.join(work, "logs.png"), work)
    assert any('"seen"' in line for line in console), console


@pytest.mark.parametrize("name,args,texts", [
    ("trace", ["--profile", "cpu"], ["access1", "10.0.1.0", "cpu: ", "destination 10.20.10.20:443: reached"]),
    ("all-paths", ["--all-paths", "--profile", "memory"], ["core1", "core2", "10.0.3.1 10.0.3.3", "2 paths from"]),
    ("watch-report", ["--watch", "0.01", "--count", "8", "--report"],
     ["8 rounds: 8 complete", "6 dc1", "round (1 to 8)", "LOSS%"]),
])
def test_page_renders_without_console_messages(work, name, args, texts):
    page = os.path.join(work, name + ".html")
    with open(page, "w") as f:
        subprocess.run([TOOL, "--example", "--format", "html"] + args + FLOW, stdout=f, check=True, timeout=60)
    with open(page) as f:
        html = f.read()
    # Self-contained: nothing to fetch, no script.
    assert not re.search(r'(src|href)\s*=', html), "the page refers to something outside it"
    assert "<script" not in html
    os.makedirs(OUT, exist_ok=True)
    screenshot = os.path.join(OUT, name + ".png")
    dom, console = chromium(page, screenshot, work)
    assert console == [], console
    assert dom.count("<svg") == 1 and ("<table>" in dom or "<pre>" in dom), dom[:2000]
    if name == "watch-report":
        # A line of round trips for every hop of the campus path.
        assert dom.count("<polyline") == 6, dom
    for text in texts:
        assert text in dom, text
