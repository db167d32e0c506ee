"""Traces of every profile: typed records, absent profiles, and to_dict() against the tool."""
import dataclasses
import datetime
import ipaddress
import json
import os
import pathlib
import subprocess

import pytest

import kavu
from conftest import FIXED_CLOCK, FLOW, PATHTRACE_BIN, PROFILES, Daemon

PROFILE_CLASS = {
    "echo": type(None),
    "cpu": kavu.CpuProfile,
    "interface": kavu.InterfaceProfile,
    "memory": kavu.MemoryProfile,
    "perfmon": kavu.PerfmonProfile,
}
HOSTS = ["access1", "dist1", "core1", "dist2", "fw1", "dc1"]


@pytest.mark.parametrize("profile", PROFILES)
def test_every_profile_gives_typed_records(element, profile):
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    trace = element.trace(*FLOW, profile=profile, timeout=10)
    assert trace.profile == kavu.ProfileType(PROFILES.index(profile))
    assert trace.source == kavu.Endpoint(ipaddress.IPv4Address("10.10.1.10"), 40000)
    route = trace.route
    assert route.route_status is kavu.RouteStatus.OK
    assert route.traceroute_status is kavu.TracerouteStatus.COMPLETE
    assert route.profile_type == trace.profile
    assert route.collection_timestamp.tzinfo is datetime.timezone.utc
    assert route.collection_timestamp >= before
    assert [h.hostname for h in trace.hops] == HOSTS
    assert [h.ip_ttl for h in trace.hops] == list(range(64, 58, -1))
    for hop in trace.hops:
        assert isinstance(hop.node_type, kavu.NodeType)
        assert isinstance(hop.node_status, kavu.NodeStatus)
        assert isinstance(hop.echo.reachability_addr, ipaddress.IPv4Address)
        assert isinstance(hop.rtt, datetime.timedelta) and hop.rtt > datetime.timedelta(0)
        assert isinstance(hop.profile, PROFILE_CLASS[profile])
        if hop.profile is not None:
            assert hop.profile.collection_timestamp.tzinfo is datetime.timezone.utc
    first = trace.hops[0]
    assert first.echo == kavu.EchoProfile(ipaddress.IPv4Address("10.10.1.1"), "eth1", "eth0")
    # A round trip below a millisecond: whole milliseconds in rtt, to the microsecond beside it.
    assert first.rtt == datetime.timedelta(milliseconds=1)
    assert first.round_trip == datetime.timedelta(microseconds=700)
    assert first.node_type is kavu.NodeType.PT and trace.hops[4].node_type is kavu.NodeType.TR
    # Records are frozen.
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.hostname = "x"
    if profile == "perfmon":
        assert isinstance(first.profile.flow_dirn, kavu.FlowDirection)
        assert first.profile.route_fwd_status == "Forwarded"
        assert first.profile.ip_protocol == kavu.Protocol.TCP


LAB = pathlib.Path(__file__).resolve().parent.parent / "e2e" / "networks" / "lab.yaml"
DOCUMENT_CASES = [(None, FLOW, "udp", p) for p in PROFILES] + [
    # Hops that failed, a dead end and a loop: the document's nulls, notes and failure texts.
    (LAB, ("10.10.1.10:40000", "10.30.1.5:443"), "tcp", "cpu"),
    (LAB, ("10.10.1.10:40000", "10.60.0.5:80"), "tcp", "perfmon"),
    (LAB, ("10.50.0.10:1000", "10.40.0.5:80"), "tcp", "echo"),
]


@pytest.mark.parametrize("network,flow,protocol,profile", DOCUMENT_CASES)
def test_to_dict_is_the_tools_json_document(network, flow, protocol, profile):
    daemon = Daemon(*(["--topology", str(network)] if network else []))
    try:
        with kavu.connect(daemon.target) as element:
            trace = element.trace(*flow, protocol=protocol, profile=profile, timeout=30)
        tool = subprocess.run(
            [PATHTRACE_BIN, "--element", daemon.target, "--format", "json", "--protocol", protocol,
             "--profile", profile, "--timeout", "30", *flow],
            capture_output=True, text=True, timeout=60, env=dict(os.environ, TZ="UTC"))
    finally:
        daemon.stop()
    assert tool.returncode in (0, 1), tool.stderr
    assert trace.to_dict() == json.loads(tool.stdout)
    assert trace.route.collection_timestamp == datetime.datetime.fromtimestamp(FIXED_CLOCK, datetime.timezone.utc)
    assert (trace.failure is None) == (trace.route.route_status is kavu.RouteStatus.OK)
    # A modelled network sends no probes: the port's state is unknown, no hop was probed from
    # the element.
    assert trace.route.destination_port_state is kavu.PortState.UNKNOWN
    assert not any(h.probes_from_element for h in trace.hops)


def test_enumerations_keep_values_outside_their_members():
    status = kavu.RouteStatus(200)
    assert status == 200 and status.name == "UNKNOWN_200"
    assert kavu.RouteStatus(1) is kavu.RouteStatus.OK
    assert kavu.Status.ERR_BAD_ARGUMENT == 5


@pytest.mark.parametrize("source,protocol,profile", [
    (("10.10.1.10", 40000), kavu.Protocol.TCP, kavu.ProfileType.SYSTEM_CPU),
    ((ipaddress.IPv4Address("10.10.1.10"), 40000), 6, 1),
    (kavu.Endpoint(ipaddress.IPv4Address("10.10.1.10"), 40000), "TCP", "CPU"),
])
def test_flow_and_choice_forms(element, source, protocol, profile):
    trace = element.trace(source, FLOW[1], protocol=protocol, profile=profile)
    assert str(trace.source) == FLOW[0]
    assert trace.protocol is kavu.Protocol.TCP and trace.profile is kavu.ProfileType.SYSTEM_CPU
    assert isinstance(trace.hops[0].profile, kavu.CpuProfile)


@pytest.mark.parametrize("text,address,port", [
    ("10.10.1.10:40000", ipaddress.IPv4Address("10.10.1.10"), 40000),
    ("[2001:db8::10]:443", ipaddress.IPv6Address("2001:db8::10"), 443),
    (("2001:db8::10", 443), ipaddress.IPv6Address("2001:db8::10"), 443),
    ((ipaddress.IPv6Address("::1"), 0), ipaddress.IPv6Address("::1"), 0),
])
def test_endpoints_of_either_family(text, address, port):
    endpoint = kavu.Endpoint.of(text)
    assert endpoint == kavu.Endpoint(address, port)
    assert kavu.Endpoint.of(str(endpoint)) == endpoint


@pytest.mark.parametrize("source,destination", [
    ("10.10.1.10:65535", "10.20.10.20:65535"),
    (("10.10.1.10", 65535), ("10.20.10.20", 65535)),
])
def test_the_highest_port_is_a_port(element, source, destination):
    trace = element.trace(source, destination)
    assert trace.source.port == 65535 and trace.destination.port == 65535
    assert trace.route.route_status is kavu.RouteStatus.OK


# One router between two subnets, discarding on both sides at rates of its own, under the
# fixed clock: each counter is its rate times the clock's seconds (mod 2^32).
DISCARDS = """
nodes:
  - name: r1
    interfaces:
      - {name: in0, address: 10.1.0.1/24, speed: 1G, rx_discards: 1, tx_discards: 0}
      - {name: out0, address: 10.2.0.1/24, speed: 1G, rx_discards: 0, tx_discards: 2}
"""


def test_interface_discards_reach_python_on_their_own_side(tmp_path):
    topology = tmp_path / "discards.yaml"
    topology.write_text(DISCARDS)
    daemon = Daemon("--topology", str(topology))
    try:
        with kavu.connect(daemon.target) as el:
            trace = el.trace("10.1.0.10:40000", "10.2.0.20:443", profile="interface")
    finally:
        daemon.stop()
    [hop] = trace.hops
    assert (hop.echo.ingress_intf_name, hop.echo.egress_intf_name) == ("in0", "out0")
    assert hop.profile.pkts_discarded_ingress == FIXED_CLOCK * 1 % 2**32
    assert hop.profile.pkts_discarded_egress == FIXED_CLOCK * 2 % 2**32


# Two dual-stack routers between two subnets of either family.
DUAL_STACK = """
nodes:
  - name: r1
    interfaces:
      - {name: eth0, address: 10.1.0.1/24, address6: 2001:db8:1::1/64}
      - {name: eth1, address: 10.0.0.0/31, address6: 2001:db8:12::1/64}
  - name: r2
    interfaces:
      - {name: eth0, address: 10.0.0.1/31, address6: 2001:db8:12::2/64}
      - {name: eth1, address: 10.2.0.1/24, address6: 2001:db8:2::1/64}
links:
  - {a: r1:eth1, b: r2:eth0}
"""


def test_an_ipv6_flow_gives_ipv6_addresses_and_its_ipv4_twins_routers(tmp_path):
    topology = tmp_path / "dual.yaml"
    topology.write_text(DUAL_STACK)
    with kavu.Emulator(topology) as emulator, kavu.connect(emulator.target) as el:
        v6 = el.trace("[2001:db8:1::10]:40000", "[2001:db8:2::20]:443", profile="perfmon")
        v4 = el.trace("10.1.0.10:40000", "10.2.0.20:443", profile="perfmon")
        streamed = list(el.trace_stream(("2001:db8:1::10", 40000), ("2001:db8:2::20", 443)))
    assert v6.source == kavu.Endpoint(ipaddress.IPv6Address("2001:db8:1::10"), 40000)
    assert [h.hostname for h in v6.hops] == [h.hostname for h in v4.hops] == ["r1", "r2"]
    assert [h.echo.reachability_addr for h in v6.hops] == [
        ipaddress.IPv6Address("2001:db8:1::1"), ipaddress.IPv6Address("2001:db8:12::2")]
    assert all(isinstance(h.echo.reachability_addr, ipaddress.IPv4Address) for h in v4.hops)
    assert v6.hops[0].profile.source_addr == kavu.Endpoint.of("[2001:db8:1::10]:40000")
    assert [h.echo for h in streamed] == [h.echo for h in v6.hops]
    document = v6.to_dict()
    assert document["request"]["source"] == "2001:db8:1::10"
    assert document["nodes"][0]["echo"]["reachability_addr"] == "2001:db8:1::1"
