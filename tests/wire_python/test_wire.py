"""The path-trace wire from outside the project: Debian's Python gRPC against kavu-element.

The stubs are generated from idl/pathtrace.proto at test time by Debian's protoc and its
Python gRPC plugin; the element serves the built-in network on 127.0.0.1 with a fixed clock.
Answers are checked field by field as a gRPC user reads them: plain port numbers, unsigned
quantities, enumerations by name, absent pieces absent.
"""

import importlib
import os
import select
import subprocess
import sys
import tempfile

import grpc
import pytest

FIXED_CLOCK = 1700000000


@pytest.fixture(scope="module")
def pb():
    """The generated modules, as (messages, services)."""
    proto = os.environ["KAVU_PROTO"]
    with tempfile.TemporaryDirectory(prefix="kavu-wire-python-") as out:
        subprocess.run(
            [
                os.environ.get("KAVU_PROTOC", "protoc"),
                "-I", os.path.dirname(proto),
                "--python_out=" + out,
                "--grpc_python_out=" + out,
                "--plugin=protoc-gen-grpc_python="
                + os.environ.get("KAVU_GRPC_PYTHON_PLUGIN", "/usr/bin/grpc_python_plugin"),
                proto,
            ],
            check=True,
        )
        sys.path.insert(0, out)
        try:
            messages = importlib.import_module("pathtrace_pb2")
            services = importlib.import_module("pathtrace_pb2_grpc")
        finally:
            sys.path.remove(out)
        yield messages, services


@pytest.fixture(scope="module")
def stub(pb):
    """A stub on a kavu-element started for this module, stopped at its end."""
    _, services = pb
    with tempfile.TemporaryFile() as log:
        element = subprocess.Popen(
            [os.environ["KAVU_ELEMENT"], "--listen", "127.0.0.1:0", "--clock", "fixed:%d" % FIXED_CLOCK],
            stdout=subprocess.PIPE, stderr=log, text=True,
        )
        try:
            ready, _, _ = select.select([element.stdout], [], [], 60)
            line = element.stdout.readline() if ready else ""
            assert line.startswith("listening on 127.0.0.1:"), "element did not start: %r" % line
            target = line.split()[-1]
            with grpc.insecure_channel(target) as channel:
                yield services.PathTraceServiceStub(channel)
        finally:
            element.terminate()
            try:
                element.wait(timeout=20)
            except subprocess.TimeoutExpired:
                element.kill()
                element.wait()


def request(pb, profile, source="10.10.1.10", source_port=40000, destination="10.20.10.20",
            destination_port=443, protocol="IP_PROTOCOL_UDP", timeout=5):
    m, _ = pb
    return m.TraceRequest(
        session_id=1,
        profile=m.ProfileType.Value(profile),
        timeout_seconds=timeout,
        flow=m.Flow(
            source=m.IpAddress(family=m.ADDRESS_FAMILY_IPV4, address=source),
            destination=m.IpAddress(family=m.ADDRESS_FAMILY_IPV4, address=destination),
            source_port=source_port,
            destination_port=destination_port,
            protocol=m.IpProtocol.Value(protocol),
        ),
    )


def trace(stub, req):
    return stub.Trace(req, timeout=30)


# The built-in network's path for the flow 10.10.1.10:40000 -> 10.20.10.20:443: fw1 is a
# plain traceroute hop.
PATH = ["access1", "dist1", "core2", "dist2", "fw1", "dc1"]


def test_route_summary_and_hops_field_by_field(pb, stub):
    m, _ = pb
    answer = trace(stub, request(pb, "PROFILE_TYPE_CPU"))
    assert m.RouteStatus.Name(answer.route_status) == "ROUTE_STATUS_OK"
    assert m.TracerouteStatus.Name(answer.traceroute_status) == "TRACEROUTE_STATUS_COMPLETE"
    assert m.ProfileType.Name(answer.profile) == "PROFILE_TYPE_CPU"
    assert answer.HasField("route_index") and answer.route_index == 0
    assert (answer.nodes_successful, answer.nodes_errored, answer.nodes_no_data, answer.non_pathtrace_nodes) == (
        5, 0, 0, 1)
    assert answer.collection_time == FIXED_CLOCK
    assert [hop.hostname for hop in answer.hops] == PATH
    for position, hop in enumerate(answer.hops, start=1):
        assert hop.index == position
        assert hop.ttl == 65 - position  # unsigned, counted down from 64
        assert hop.HasField("rtt_ms")
        assert m.ProfileType.Name(hop.profile_type) == "PROFILE_TYPE_CPU"
        address = hop.echo.reachability_address
        assert m.AddressFamily.Name(address.family) == "ADDRESS_FAMILY_IPV4"
        assert len(address.address.split(".")) == 4
        if hop.hostname == "fw1":
            # A plain traceroute hop: its address and round trip, no profile, no interfaces.
            assert m.NodeType.Name(hop.node_type) == "NODE_TYPE_TRACEROUTE"
            assert hop.WhichOneof("measurement") is None
            assert not hop.HasField("cpu")
            assert not hop.echo.HasField("ingress_interface")
            assert not hop.echo.HasField("egress_interface")
        else:
            assert m.NodeType.Name(hop.node_type) == "NODE_TYPE_PATHTRACE"
            assert m.NodeStatus.Name(hop.status) == "NODE_STATUS_OK"
            assert hop.WhichOneof("measurement") == "cpu"
            assert hop.cpu.collection_time == FIXED_CLOCK
            assert 0 <= hop.cpu.one_minute_percent <= 100
            assert 0 <= hop.cpu.five_minute_percent <= 100
            assert hop.echo.ingress_interface.startswith("eth")
    assert answer.hops[0].echo.reachability_address.address == "10.10.1.1"


@pytest.mark.parametrize("source_port, destination_port", [(40000, 443), (443, 40000), (0, 65535)])
def test_ports_arrive_as_sent(pb, stub, source_port, destination_port):
    m, _ = pb
    answer = trace(stub, request(pb, "PROFILE_TYPE_PERFMON", source_port=source_port,
                                 destination_port=destination_port))
    # Every path-trace hop measures; which core router the flow crosses depends on its ports.
    measured = [hop for hop in answer.hops if hop.WhichOneof("measurement") == "perfmon"]
    assert measured == [hop for hop in answer.hops if m.NodeType.Name(hop.node_type) == "NODE_TYPE_PATHTRACE"]
    assert len(measured) == 5
    for hop in measured:
        p = hop.perfmon
        assert (p.source_port, p.destination_port) == (source_port, destination_port)
        assert (p.source.address, p.destination.address) == ("10.10.1.10", "10.20.10.20")
        assert m.IpProtocol.Name(p.protocol) == "IP_PROTOCOL_UDP"
        assert m.FlowDirection.Name(p.direction) == "FLOW_DIRECTION_INPUT"
        assert p.ttl == hop.ttl
        assert p.packets > 0 and p.bytes > 0 and p.byte_rate > 0
        assert p.forwarding_status == "Forwarded"


def test_interface_counters_are_unsigned(pb, stub):
    answer = trace(stub, request(pb, "PROFILE_TYPE_INTERFACE", protocol="IP_PROTOCOL_TCP"))
    measured = [hop.interface for hop in answer.hops if hop.WhichOneof("measurement") == "interface"]
    assert len(measured) == 5
    for counters in measured:
        assert counters.collection_time == FIXED_CLOCK
        assert counters.ingress_speed_kbps > 0 and counters.egress_speed_kbps > 0
        assert 0 <= counters.ingress_octets < 2**32


def test_dead_end_is_no_route(pb, stub):
    m, _ = pb
    answer = trace(stub, request(pb, "PROFILE_TYPE_ECHO", destination="192.0.2.1"))
    assert m.RouteStatus.Name(answer.route_status) == "ROUTE_STATUS_ENOROUTE"
    assert m.TracerouteStatus.Name(answer.traceroute_status) == "TRACEROUTE_STATUS_ERROR"
    assert all(hop.WhichOneof("measurement") is None for hop in answer.hops)


REFUSED = [
    # (what, change to the good request, the field the message names)
    ("IPv6 family", lambda r, m: r.flow.destination.__setattr__("family", m.ADDRESS_FAMILY_IPV6),
     "request.flow.destination.family"),
    ("no family", lambda r, m: r.flow.source.ClearField("family"), "request.flow.source.family"),
    ("timeout 0", lambda r, m: r.__setattr__("timeout_seconds", 0), "request.timeout_seconds"),
    ("port above 65535", lambda r, m: r.flow.__setattr__("source_port", 65536), "request.flow.source_port"),
    ("no profile", lambda r, m: r.ClearField("profile"), "request.profile"),
    ("ICMP", lambda r, m: r.flow.__setattr__("protocol", 1), "request.flow.protocol"),
    ("host name", lambda r, m: r.flow.source.__setattr__("address", "host.example"), "request.flow.source.address"),
]


@pytest.mark.parametrize("what, change, field", REFUSED, ids=[case[0] for case in REFUSED])
def test_malformed_requests_are_refused_naming_the_field(pb, stub, what, change, field):
    m, _ = pb
    req = request(pb, "PROFILE_TYPE_CPU")
    change(req, m)
    with pytest.raises(grpc.RpcError) as refused:
        trace(stub, req)
    assert refused.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert refused.value.details().startswith(field + ": "), refused.value.details()


def test_ping(pb, stub):
    m, _ = pb
    assert stub.Ping(m.PingRequest(), timeout=30) == m.PingResponse()
