"""kavu-exporter as Prometheus uses it: Debian's prometheus scrapes the exporter's /probe
against the emulator daemon, and its query API gives each hop's round trip and the path
identity; promtool checks the shipped configuration and metrics, and tests the shipped
alert rules."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

EXPORTER = os.environ["KAVU_EXPORTER_BIN"]
ELEMENT = os.environ["KAVU_ELEMENT_BIN"]
SHIPPED = os.environ["KAVU_EXPORTER_SHIPPED"]
HERE = os.path.dirname(os.path.abspath(__file__))
FLOW = {"source": "10.10.1.10:40000", "destination": "10.20.10.20:443"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("waited %d s for %s" % (seconds, what))


@pytest.fixture
def work():
    path = tempfile.mkdtemp(prefix="kavu-exporter-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def start(argv, log):
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=open(log, "w"), text=True)


@pytest.fixture
def element(work):
    sock = os.path.join(work, "element.sock")
    proc = start([ELEMENT, "--listen", "unix:" + sock, "--topology", os.path.join(HERE, "..", "..", "examples",
                                                                                 "campus.yaml")],
                 os.path.join(work, "element.log"))
    wait_for(lambda: os.path.exists(sock), 30, "the element's socket")
    yield "unix:" + sock
    proc.terminate()
    proc.wait(timeout=30)


@pytest.fixture
def exporter(work):
    proc = start([EXPORTER, "--listen", "127.0.0.1:0"], os.path.join(work, "exporter.log"))
    line = proc.stdout.readline()
    assert line.startswith("listening on "), line
    yield line.split()[-1]
    proc.terminate()
    assert proc.wait(timeout=30) == 0


def get(url):
    with urllib.request.urlopen(url, timeout=30) as answer:
        return answer.read().decode()


def test_prometheus_scrapes_hops_and_the_path_identity(work, element, exporter):
    port = free_port()
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kavu_paths
    metrics_path: /probe
    params:
      element: ['%s']
      source: ['%s']
      destination: ['%s']
      profile: [interface]
    static_configs:
      - targets: ['%s']
""" % (element, FLOW["source"], FLOW["destination"], exporter))
    subprocess.run(["promtool", "check", "config", config], check=True, capture_output=True)
    prometheus = start(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
                        "--web.listen-address=127.0.0.1:%d" % port], os.path.join(work, "prometheus.log"))
    try:
        def query(expr):
            url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr}))
            try:
                answer = json.loads(get(url))
            except OSError:
                return None
            return answer["data"]["result"] if answer.get("status") == "success" else None

        rtts = wait_for(lambda: query("kavu_hop_rtt_seconds"), 60, "Prometheus to hold the hops' round trips")
        hops = {r["metric"]["hop"]: r["metric"] for r in rtts}
        assert len(hops) >= 5, rtts
        assert all(r["metric"]["address"] and r["metric"]["name"] for r in rtts), rtts
        ids = wait_for(lambda: query("kavu_path_id"), 30, "the path identity")
        assert len(ids) == 1 and float(ids[0]["value"][1]) > 0, ids
        # Interface counters are counters: rate() over them works once two scrapes are in.
        rates = wait_for(lambda: query("rate(kavu_hop_interface_receive_bytes_total[10s])"), 30,
                         "a rate of the interface counters")
        # (A plain traceroute hop names no interface; Prometheus drops an empty label.)
        assert sum("interface" in r["metric"] for r in rates) >= 4, rates
        assert query("kavu_probe_success")[0]["value"][1] == "1"
    finally:
        prometheus.terminate()
        prometheus.wait(timeout=30)


def test_shipped_files_pass_promtool(work, element, exporter):
    subprocess.run(["promtool", "check", "config", os.path.join(SHIPPED, "prometheus.yml")], check=True,
                   capture_output=True)
    subprocess.run(["promtool", "check", "rules", os.path.join(SHIPPED, "alerts.yml")], check=True,
                   capture_output=True)
    tests = os.path.join(work, "alerts_test.yml")
    with open(os.path.join(HERE, "alerts_test.yml")) as f:
        text = f.read().replace("ALERTS_FILE", os.path.join(SHIPPED, "alerts.yml"))
    with open(tests, "w") as f:
        f.write(text)
    result = subprocess.run(["promtool", "test", "rules", tests], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    # What a live scrape answers, through Prometheus' own checker.
    query = urllib.parse.urlencode(dict(FLOW, element=element, profile="cpu"))
    body = get("http://%s/probe?%s" % (exporter, query))
    check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr + body
    own = get("http://%s/metrics" % exporter)
    assert 'kavu_exporter_probes_total{result="success"} 1' in own, own


def test_http_refusals(exporter):
    def status(path):
        try:
            with urllib.request.urlopen("http://%s%s" % (exporter, path), timeout=30) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    code, text = status("/probe?element=127.0.0.1:1&source=10.0.0.1:1&destination=10.0.0.2:2&password=x")
    assert code == 400 and "not taken from the URL" in text, text
    code, text = status("/probe?source=10.0.0.1:1&destination=10.0.0.2:2")
    assert code == 400 and "'element' is missing" in text, text
    assert status("/nothing")[0] == 404


def test_listens_on_ipv6_loopback_and_refuses_listen_addresses_it_cannot_read(work):
    proc = start([EXPORTER, "--listen", "[::1]:0"], os.path.join(work, "exporter6.log"))
    try:
        line = proc.stdout.readline()
        assert line.startswith("listening on [::1]:"), line
        own = get("http://%s/metrics" % line.split()[-1])
        assert "kavu_exporter_probes_max 8" in own, own
    finally:
        proc.terminate()
        assert proc.wait(timeout=30) == 0
    for listen in ["::1:9707", "[::1]", "127.0.0.1", "[127.0.0.1]:9707", "localhost:9707"]:
        refused = subprocess.run([EXPORTER, "--listen", listen], capture_output=True, text=True, timeout=30)
        assert refused.returncode == 2, (listen, refused.stderr)
        assert "is not A.B.C.D:PORT or [IPV6-ADDRESS]:PORT" in refused.stderr, (listen, refused.stderr)


def test_the_shipped_relabelling_takes_an_ipv6_flow_from_its_target(work, exporter):
    # The shipped scrape configuration, its exporter and module made this test's: an IPv6
    # target's flow reaches /probe through the relabelling, and its hops' addresses are IPv6.
    sock = os.path.join(work, "element6.sock")
    element = start([ELEMENT, "--listen", "unix:" + sock, "--topology",
                     os.path.join(HERE, "..", "e2e", "networks", "lab6.yaml")], os.path.join(work, "element6.log"))
    wait_for(lambda: os.path.exists(sock), 30, "the element's socket")
    with open(os.path.join(SHIPPED, "prometheus.yml")) as f:
        shipped = f.read()
    target = "[2001:db8:10:1::10]:40000>[2001:db8:20:10::20]:443"
    assert "'%s'" % target in shipped
    config = os.path.join(work, "prometheus6.yml")
    with open(config, "w") as f:
        f.write(shipped.replace("127.0.0.1:9707", exporter).replace("scrape_interval: 30s", "scrape_interval: 1s")
                .replace("scrape_timeout: 10s", "scrape_timeout: 1s").replace("  - alerts.yml\n", "")
                .replace("module: [cpu]", "element: ['unix:%s']" % sock))
    port = free_port()
    prometheus = start(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(work, "tsdb6"),
                        "--web.listen-address=127.0.0.1:%d" % port], os.path.join(work, "prometheus6.log"))
    try:
        def query(expr):
            url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr}))
            try:
                answer = json.loads(get(url))
            except OSError:
                return None
            return answer["data"]["result"] if answer.get("status") == "success" else None

        rtts = wait_for(lambda: query('kavu_hop_rtt_seconds{flow="%s"}' % target), 60,
                        "Prometheus to hold the IPv6 flow's round trips")
        addresses = {r["metric"]["hop"]: r["metric"]["address"] for r in rtts}
        assert len(addresses) == 6 and addresses["1"] == "2001:db8:10:1::1", rtts
        assert all(":" in a for a in addresses.values()), addresses
    finally:
        prometheus.terminate()
        prometheus.wait(timeout=30)
        element.terminate()
        element.wait(timeout=30)
