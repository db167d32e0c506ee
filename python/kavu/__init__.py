"""kavu: path trace of IPv4 and IPv6 flows through network elements, from Python.

Connect to an element, trace a flow, read typed results::

    import kavu

    with kavu.connect("127.0.0.1:50051") as element:
        trace = element.trace("10.10.1.10:40000", "10.20.10.20:443", profile="cpu")
        for hop in trace.hops:
            print(hop.hostname, hop.echo.reachability_addr, hop.rtt, hop.profile)

Without a network, Emulator runs the network-element emulator inside the process::

    with kavu.Emulator() as emulator, kavu.connect(emulator.target) as element:
        print(element.trace("10.10.1.10:40000", "10.20.10.20:443").to_dict())

An endpoint is "A.B.C.D:PORT" or "[V6ADDR]:PORT"; both ends of a flow are of one family.
Results are frozen dataclasses: enumerations are enum.IntEnum members (a value
outside the members is kept, named `UNKNOWN_<value>`), addresses are
ipaddress.IPv4Address or ipaddress.IPv6Address, timestamps are aware
datetime.datetime in UTC, and a profile that a hop did not report is `None`. A failed call raises a subclass of
Error. The GIL is released while a call waits for the element, so threads trace in
parallel; one Element may be shared by threads.
"""
from __future__ import annotations

import dataclasses
import datetime
import enum
import ipaddress
import os
from typing import Any, Dict, Iterator, Optional, Tuple, Union

from . import _kavu
from ._enums import (
    FlowDirection,
    NodeStatus,
    NodeType,
    PortState,
    ProfileType,
    Protocol,
    RouteStatus,
    SessionState,
    Status,
    TracerouteStatus,
)
from ._errors import AuthenticationError, ConnectionError, Error, InvalidArgument, TimeoutError

__all__ = [
    "connect", "Element", "Emulator", "Trace", "Route", "Hop", "EchoProfile", "CpuProfile",
    "InterfaceProfile", "MemoryProfile", "PerfmonProfile", "Endpoint", "ProfileType", "Protocol",
    "RouteStatus", "TracerouteStatus", "NodeType", "NodeStatus", "FlowDirection", "SessionState", "PortState",
    "Status", "Error", "ConnectionError", "TimeoutError", "AuthenticationError", "InvalidArgument",
    "JSON_VERSION", "UNKNOWN_NAME", "Paths", "Router", "PathEdge", "Path", "PathFlow",
]

## Version of the document that Trace.to_dict() gives (that of the tool's JSON output).
JSON_VERSION = 2

## The note of a hop whose probes left from the element's address (as the tool's).
PROBES_FROM_ELEMENT_NOTE = "probes from the element, not the source"

## The name a document gives an enumeration value that is no member (as the library names it).
UNKNOWN_NAME = "unknown"

#: Profile names, as the tool spells them, and their profile types.
_PROFILES = {
    "echo": ProfileType.ECHO,
    "cpu": ProfileType.SYSTEM_CPU,
    "interface": ProfileType.SYSTEM_INTF,
    "memory": ProfileType.SYSTEM_MEMORY,
    "perfmon": ProfileType.PERFMON,
}
_PROFILE_NAMES = {v: k for k, v in _PROFILES.items()}
_PROTOCOLS = {"tcp": Protocol.TCP, "udp": Protocol.UDP}

## An IP address of either family, as the results hold it.
IpAddress = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]
## An address: dotted-decimal or IPv6 text, an IPv4Address or an IPv6Address.
Address = Union[str, ipaddress.IPv4Address, ipaddress.IPv6Address]
## What trace() takes as an endpoint: "A.B.C.D:PORT", "[V6ADDR]:PORT", an (address, port)
## pair, or an Endpoint.
EndpointLike = Union[str, Tuple[Address, int], "Endpoint"]


def _time(seconds: int) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)


def _seconds(t: datetime.datetime) -> int:
    return int(t.timestamp())


def _invalid(text: str) -> InvalidArgument:
    return InvalidArgument(Status.ERR_BAD_ARGUMENT, text, f"KAVU_ERR_BAD_ARGUMENT: {text}")


@dataclasses.dataclass(frozen=True)
class Endpoint:
    """One end of a flow: an address of either family and a port."""

    ## The address.
    address: IpAddress
    ## The port, 0 to 65535.
    port: int

    @classmethod
    def of(cls, value: EndpointLike) -> "Endpoint":
        """An endpoint from `"A.B.C.D:PORT"`, `"[V6ADDR]:PORT"`, an `(address, port)` pair or an
        Endpoint.

        @param value the endpoint in one of those forms.

        @return the endpoint.

        @throws InvalidArgument for anything else, or a port outside 0..65535.
        """
        if isinstance(value, Endpoint):
            return value
        try:
            if isinstance(value, str):
                host, sep, port = value.rpartition(":")
                if not sep or not port.isdigit():
                    raise ValueError(value)
                bracketed = host.startswith("[") and host.endswith("]")
                address = ipaddress.ip_address(host[1:-1] if bracketed else host)
                if bracketed != (address.version == 6):
                    raise ValueError(value)
                number = int(port)
            else:
                host, number = value
                address = ipaddress.ip_address(host)
                if isinstance(number, bool) or not isinstance(number, int):
                    raise ValueError(value)
        except (ValueError, TypeError):
            raise _invalid(f"not an endpoint A.B.C.D:PORT or [V6ADDR]:PORT: {value!r}") from None
        if not 0 <= number <= 65535:
            raise _invalid(f"port outside 0..65535: {value!r}")
        return cls(address, number)

    def __str__(self) -> str:
        host = f"[{self.address}]" if self.address.version == 6 else str(self.address)
        return f"{host}:{self.port}"


class _Record:
    """The conversion of a record to the tool's JSON form, shared by every record class.

    Each field under its own name, with these forms: an enumeration as its name (UNKNOWN_NAME
    for a value that is no member) and its number in KEY_value; a timestamp as seconds since
    the epoch; an address as dotted-decimal text; an endpoint as KEY (address) and its port
    beside it; an empty text or a zero timestamp as None, as the document has them.
    """

    def to_dict(self) -> Dict[str, Any]:
        """The record as in the tool's JSON document.

        @return a dict of plain values.
        """
        d: Dict[str, Any] = {}
        for f in dataclasses.fields(self):  # type: ignore[arg-type]
            v = getattr(self, f.name)
            if f.type == "Optional[Endpoint]":
                d[f.name] = None if v is None else str(v.address)
                d[f.name.replace("_addr", "_port")] = None if v is None else v.port
            elif isinstance(v, enum.IntEnum):
                d[f.name] = v.name if v.name in type(v).__members__ else UNKNOWN_NAME
                d[f.name + "_value"] = int(v)
            elif isinstance(v, datetime.datetime):
                d[f.name] = _seconds(v) or None
            elif isinstance(v, (ipaddress.IPv4Address, ipaddress.IPv6Address)):
                d[f.name] = str(v)
            elif isinstance(v, str):
                d[f.name] = v or None
            else:
                d[f.name] = v
        return d


@dataclasses.dataclass(frozen=True)
class Route(_Record):
    """The route summary of a trace."""

    ## Index of the route.
    route_index: int
    ## Profile the element reports for the route.
    profile_type: ProfileType
    ## Outcome of the trace.
    route_status: RouteStatus
    ## State of its traceroute run.
    traceroute_status: TracerouteStatus
    ## Hops that answered.
    nodes_successful: int
    ## Hops that failed.
    nodes_errored: int
    ## Hops without data.
    nodes_no_data: int
    ## Plain traceroute hops.
    non_pt_nodes: int
    ## When the element collected the route.
    collection_timestamp: datetime.datetime
    ## When the route last changed.
    last_route_change_timestamp: datetime.datetime
    ## Whether the destination's port listens, as it answered the element's probes (UNKNOWN when
    ## no probe reached it, or the element sends none, as a modelled network).
    destination_port_state: PortState = PortState.UNKNOWN


@dataclasses.dataclass(frozen=True)
class EchoProfile(_Record):
    """Echo profile of a hop."""

    ## The hop's address, of either family (None: none sent).
    reachability_addr: Optional[IpAddress]
    ## Interface the flow entered by ("" for none).
    ingress_intf_name: str
    ## Interface the flow left by ("" for none).
    egress_intf_name: str



@dataclasses.dataclass(frozen=True)
class CpuProfile(_Record):
    """CPU profile of a hop."""

    ## When the element measured.
    collection_timestamp: datetime.datetime
    ## CPU utilisation over one minute, percent.
    one_min_cpu_util: int
    ## CPU utilisation over five minutes, percent.
    five_min_cpu_util: int


@dataclasses.dataclass(frozen=True)
class InterfaceProfile(_Record):
    """Interface profile of a hop: 32-bit counters that wrap, speeds in kbit/s."""

    ## When the element read the counters.
    collection_timestamp: datetime.datetime
    ## Octets received on the ingress interface.
    octet_input_ingress: int
    ## Octets sent on the egress interface.
    octet_output_egress: int
    ## Errored packets on the ingress interface.
    pkts_errored_ingress: int
    ## Errored packets on the egress interface.
    pkts_errored_egress: int
    ## Discarded packets on the ingress interface.
    pkts_discarded_ingress: int
    ## Discarded packets on the egress interface.
    pkts_discarded_egress: int
    ## Speed of the ingress interface, kbit/s.
    ingress_intf_speed: int
    ## Speed of the egress interface, kbit/s.
    egress_intf_speed: int


@dataclasses.dataclass(frozen=True)
class MemoryProfile(_Record):
    """Memory profile of a hop."""

    ## When the element measured.
    collection_timestamp: datetime.datetime
    ## Processor memory in use, percent.
    proc_mem_util: int


@dataclasses.dataclass(frozen=True)
class PerfmonProfile(_Record):
    """Performance-monitor profile of a hop."""

    ## When the element measured.
    collection_timestamp: datetime.datetime
    ## Monitored flow's source (None: not reported).
    source_addr: Optional[Endpoint]
    ## Monitored flow's destination (None: not reported).
    dest_addr: Optional[Endpoint]
    ## Monitored flow's IP protocol.
    ip_protocol: int
    ## Loss of measurement confidence.
    loss_of_measurement_confidence: int
    ## Whether a media stop event occurred.
    media_stop_event_occured: bool
    ## Packets dropped.
    ip_packet_drop_count: int
    ## Bytes seen.
    ip_byte_count: int
    ## Packets seen.
    ip_packet_count: int
    ## Byte rate, bytes per second.
    ip_byte_rate: int
    ## Route forwarding status text (None: none).
    route_fwd_status: Optional[str]
    ## DSCP of the flow.
    ip_dscp: int
    ## TTL of the flow at the hop.
    ip_ttl: int
    ## Flows monitored.
    flow_count: int
    ## Direction of the monitored flow.
    flow_dirn: FlowDirection


## The measurement profile of a hop (Hop.profile), one class for each profile type.
Profile = Union[CpuProfile, InterfaceProfile, MemoryProfile, PerfmonProfile]


def _endpoint(pair: Optional[Tuple[str, int]]) -> Optional[Endpoint]:
    return None if pair is None else Endpoint(ipaddress.ip_address(pair[0]), pair[1])


def _profile(d: Optional[Dict[str, Any]]) -> Optional[Profile]:
    if d is None:
        return None
    d = dict(d)
    kind = d.pop("kind")
    d["collection_timestamp"] = _time(d["collection_timestamp"])
    if kind == "cpu":
        return CpuProfile(**d)
    if kind == "interface":
        return InterfaceProfile(**d)
    if kind == "memory":
        return MemoryProfile(**d)
    d["source_addr"] = _endpoint(d["source_addr"])
    d["dest_addr"] = _endpoint(d["dest_addr"])
    d["flow_dirn"] = FlowDirection(d["flow_dirn"])
    return PerfmonProfile(**d)


@dataclasses.dataclass(frozen=True)
class Hop(_Record):
    """One hop of a trace."""

    ## The hop's host name.
    hostname: str
    ## Position the element gave the hop.
    node_index: int
    ## Path-trace or plain traceroute hop.
    node_type: NodeType
    ## TTL at which the hop answered.
    ip_ttl: int
    ## Round-trip time to the hop (whole milliseconds).
    rtt: datetime.timedelta
    ## The same to the microsecond (0.058 ms); None for a hop that gave no reply.
    round_trip: Optional[datetime.timedelta]
    ## The hop's result code.
    node_status: NodeStatus
    ## True when the hop's probes left from the element's own address, not the flow's source:
    ## past an equal-cost split they may lie on another branch than the flow.
    probes_from_element: bool
    ## Echo profile (None: none).
    echo: Optional[EchoProfile]
    ## The requested profile (None: echo only, or not reported).
    profile: Optional[Profile]

    @property
    def has_data(self) -> bool:
        """@return whether the hop is a path-trace hop that answered OK."""
        return (NodeType.PT, NodeStatus.OK) == (self.node_type, self.node_status)

    def to_dict(self, requested: ProfileType, note: Optional[str] = None) -> Dict[str, Any]:
        """The hop as in the tool's JSON document.

        @param requested the profile type of the trace: an echo trace's hops have no "profile"
            key, and a hop without data (has_data) has a null profile.
        @param note the hop's note in the document (Trace.to_dict() gives it).
        @return a dict of plain values.
        """
        d = _Record.to_dict(self)  # type: ignore[arg-type]
        del d["echo"], d["profile"], d["round_trip"]
        d["hostname"] = self.hostname or None
        # Milliseconds to the microsecond; a hop that gave no reply has no round trip, address
        # or measurement.
        replied = self.round_trip is not None
        d["rtt"] = self.round_trip // datetime.timedelta(microseconds=1) / 1000 if replied else None
        d["note"] = note
        d["echo"] = self.echo.to_dict() if self.echo is not None else None
        if d["echo"] is not None and not replied:
            d["echo"]["reachability_addr"] = None
        if requested != ProfileType.ECHO:
            d["profile"] = (self.profile.to_dict()
                            if replied and self.has_data and self.profile is not None else None)
        return d


@dataclasses.dataclass(frozen=True)
class Trace:
    """The result of one trace: the flow asked for, the route summary and the hops."""

    ## Where the flow comes from.
    source: Endpoint
    ## Where it goes.
    destination: Endpoint
    ## Its IP protocol.
    protocol: Protocol
    ## The profile that was asked for.
    profile: ProfileType
    ## The timeout that was sent, seconds.
    timeout: int
    ## The route summary.
    route: Route
    ## The hops, in the element's order.
    hops: Tuple[Hop, ...]

    @property
    def failure(self) -> Optional[str]:
        """@return why the route is not complete, as the tool says it ("no route after HOST",
        "loop at HOST", "no reply after HOST", "TTL ran out after HOST"), or None."""
        hops, status, traceroute = self.hops, self.route.route_status, self.route.traceroute_status
        last = "the source" if not hops else hops[-1].hostname or f"hop {hops[-1].node_index}"
        if status != RouteStatus.OK and hops and hops[-1].round_trip is None:
            replying = [h for h in hops if h.round_trip is not None]
            end = "the source" if not replying else replying[-1].hostname or f"hop {replying[-1].node_index}"
            return f"no reply after {end}"
        if status == RouteStatus.ENOROUTE:
            return f"no route after {last}"
        if status == RouteStatus.FAIL and traceroute == TracerouteStatus.ERROR and hops:
            end = hops[-1].hostname
            if end and any(h.hostname == end for h in hops[:-1]):
                return f"loop at {end}"
        if status == RouteStatus.FAIL and traceroute == TracerouteStatus.TIMEOUT:
            return f"TTL ran out after {last}"
        return None

    def to_dict(self) -> Dict[str, Any]:
        """The trace as the tool's JSON document (`kavu-pathtrace --format json`).

        @return a dict that `json.dumps` writes as that document.
        """
        failure = self.failure
        notes = ["; ".join(n for n in ("no data" if h.node_type == NodeType.PT and not h.has_data else "",
                                       PROBES_FROM_ELEMENT_NOTE if h.probes_from_element else "") if n)
                 for h in self.hops]
        if failure and notes:
            notes[-1] = f"{notes[-1]}; {failure}" if notes[-1] else failure
        route = self.route.to_dict()
        route["failure"] = failure
        return {
            "version": JSON_VERSION,
            "kind": "trace",
            "request": {
                "source": str(self.source.address),
                "source_port": self.source.port,
                "destination": str(self.destination.address),
                "destination_port": self.destination.port,
                "protocol": self.protocol.name.lower(),
                "profile": _PROFILE_NAMES[self.profile],
                "timeout": self.timeout,
            },
            "route": route,
            "nodes": [h.to_dict(self.profile, n or None) for h, n in zip(self.hops, notes)],
        }


@dataclasses.dataclass(frozen=True)
class Router:
    """A router of the merged graph of an enumeration (Element.enumerate_paths())."""

    ## Its host name, "" for none.
    hostname: str
    ## Its reachability address, of the flow's family; None for none.
    address: Optional[IpAddress]
    ## Hop number where it was first seen (1: the first hop).
    depth: int
    ## Flows that crossed it.
    flows: int
    ## Distinct next routers seen from it.
    next_routers: int
    ## The hop as the first flow that crossed it reported it.
    hop: "Hop"


@dataclasses.dataclass(frozen=True)
class PathEdge:
    """Flows that went from one router to the next."""

    ## Index of the router in Paths.routers, None for the flow's source.
    source: Optional[int]
    ## Index of the next router.
    target: int
    ## Flows that took the edge.
    flows: int


@dataclasses.dataclass(frozen=True)
class Path:
    """One distinct path and the flows that took it."""

    ## Indexes of its routers in Paths.routers, hop 1 first.
    routers: Tuple[int, ...]
    ## Flows that took it.
    flows: int
    ## The varied port of its first flow.
    first_port: int
    ## The route status of its first flow.
    route_status: "RouteStatus"
    ## The destination port's state that its first flow met.
    destination_port_state: "PortState" = PortState.UNKNOWN


@dataclasses.dataclass(frozen=True)
class PathFlow:
    """One flow of an enumeration."""

    ## Its source port.
    source_port: int
    ## Its destination port.
    destination_port: int
    ## Index of its path in Paths.paths, None when its call failed.
    path: Optional[int]
    ## The status code of its call.
    status: int


@dataclasses.dataclass(frozen=True)
class Paths:
    """Every equal-cost path of a flow: routers, edges, distinct paths and flows."""

    ## The routers of the merged graph.
    routers: Tuple[Router, ...]
    ## Its edges, by source router then next router.
    edges: Tuple[PathEdge, ...]
    ## The distinct paths, in the order their first flows were sent.
    paths: Tuple[Path, ...]
    ## The flows, in the order they were sent.
    flows: Tuple[PathFlow, ...]


def _trace_arguments(source: "EndpointLike", destination: "EndpointLike", protocol: Union[str, int],
                     profile: Union[str, int], timeout: int) -> Tuple["Endpoint", "Endpoint", Any, Any]:
    """The checked arguments of a trace: endpoints, protocol, profile (the timeout checked)."""
    src, dst = Endpoint.of(source), Endpoint.of(destination)
    proto = _choice(protocol, _PROTOCOLS, "protocol")
    prof = _choice(profile, _PROFILES, "profile")
    if isinstance(timeout, bool) or not isinstance(timeout, int) or not 1 <= timeout <= 65535:
        raise _invalid(f"timeout must be whole seconds from 1 to 65535: {timeout!r}")
    return src, dst, proto, prof


def _hop(d: Dict[str, Any]) -> Hop:
    echo = d["echo"]
    return Hop(
        hostname=d["hostname"],
        node_index=d["node_index"],
        node_type=NodeType(d["node_type"]),
        ip_ttl=d["ip_ttl"],
        rtt=datetime.timedelta(milliseconds=d["rtt"]),
        round_trip=None if d["round_trip_us"] is None else datetime.timedelta(microseconds=d["round_trip_us"]),
        node_status=NodeStatus(d["node_status"]),
        probes_from_element=d["probes_from_element"],
        echo=None if echo is None else EchoProfile(
            reachability_addr=None if echo["reachability_addr"] is None
            else ipaddress.ip_address(echo["reachability_addr"]),
            ingress_intf_name=echo["ingress_intf_name"],
            egress_intf_name=echo["egress_intf_name"],
        ),
        profile=_profile(d["profile"]),
    )


def _route(d: Dict[str, Any]) -> Route:
    return Route(
        route_index=d["route_index"],
        profile_type=ProfileType(d["profile_type"]),
        route_status=RouteStatus(d["route_status"]),
        traceroute_status=TracerouteStatus(d["traceroute_status"]),
        nodes_successful=d["nodes_successful"],
        nodes_errored=d["nodes_errored"],
        nodes_no_data=d["nodes_no_data"],
        non_pt_nodes=d["non_pt_nodes"],
        collection_timestamp=_time(d["collection_timestamp"]),
        last_route_change_timestamp=_time(d["last_route_change_timestamp"]),
        destination_port_state=PortState(d["destination_port_state"]),
    )


def _choice(value: Any, names: Dict[str, Any], what: str) -> Any:
    if isinstance(value, str):
        if value.lower() in names:
            return names[value.lower()]
    elif value in names.values() and not isinstance(value, bool):
        return type(next(iter(names.values())))(value)
    raise _invalid(f"{what} must be one of {', '.join(names)}: {value!r}")


class Element:
    """A session with one network element; made by connect().

    Usable as a context manager: leaving the `with` block closes the session. One Element
    may be used by several threads at once; closing it ends the calls in flight (they raise
    ConnectionError) and releases the session once the last of them has returned.
    """

    def __init__(self, native: "_kavu.NativeElement") -> None:
        self._native = native

    def trace(self, source: EndpointLike, destination: EndpointLike, *, protocol: Union[str, int] = "tcp",
              profile: Union[str, int] = "echo", timeout: int = 60) -> Trace:
        """Traces one flow through the element: one blocking remote call, without the GIL.

        @param source where the flow comes from: `"A.B.C.D:PORT"`, `"[V6ADDR]:PORT"` or
            `(address, port)`; IPv4 or IPv6.
        @param destination where it goes, in the same forms and of the same family.
        @param protocol `"tcp"` or `"udp"` (or a Protocol).
        @param profile `"echo"`, `"cpu"`, `"interface"`, `"memory"` or `"perfmon"`
            (or a ProfileType): what every hop reports besides its echo.
        @param timeout the trace's timeout in seconds (1 to 65535), sent to the element; the
            call ends within it plus the session's call margin.

        @return the trace.

        @throws InvalidArgument a malformed endpoint, ends of two families, a protocol, profile or
            timeout, or a request the element refused.
        @throws ConnectionError the element cannot be reached, or the Element is closed.
        @throws TimeoutError the element did not answer in time.
        @throws AuthenticationError the element refused the session's credentials.
        @throws Error any other failure.
        """
        src, dst, proto, prof = _trace_arguments(source, destination, protocol, profile, timeout)
        route, hops = self._native.trace(str(src.address), src.port, str(dst.address), dst.port,
                                         int(proto), int(prof), timeout)
        return Trace(src, dst, proto, prof, timeout, _route(route), tuple(_hop(h) for h in hops))

    def trace_stream(self, source: EndpointLike, destination: EndpointLike, *,
                     protocol: Union[str, int] = "tcp", profile: Union[str, int] = "echo",
                     timeout: int = 60) -> Iterator[Hop]:
        """Traces one flow with its hops as they come: each hop is yielded as soon as the
        element sends it. Leaving the loop early (a break, an exception, Ctrl-C while it waits)
        stops the trace.

        @param source where the flow comes from: `"A.B.C.D:PORT"` or `(address, port)`.
        @param destination where it goes, in the same forms.
        @param protocol `"tcp"` or `"udp"` (or a Protocol).
        @param profile what every hop reports besides its echo, as for trace().
        @param timeout the trace's timeout in seconds (1 to 65535), sent to the element.

        @return an iterator of the hops, in path order.

        @throws the failures of trace(), from the iteration.
        """
        src, dst, proto, prof = _trace_arguments(source, destination, protocol, profile, timeout)
        native = self._native.trace_stream(str(src.address), src.port, str(dst.address), dst.port,
                                           int(proto), int(prof), timeout)
        try:
            for h in native:
                yield _hop(h)
        finally:
            native.close()

    def enumerate_paths(self, source: EndpointLike, destination: EndpointLike, *,
                        protocol: Union[str, int] = "tcp", profile: Union[str, int] = "echo", timeout: int = 60,
                        confidence: float = 0.95, max_flows: int = 256, concurrency: int = 8,
                        vary: str = "src-port") -> Paths:
        """Every equal-cost path of a flow: flows that differ in one port, traced (without the
        GIL) until every router reached has been crossed by enough flows to show all its next
        routers with the given confidence, or until max_flows.

        @param source where the first flow comes from: `"A.B.C.D:PORT"` or `(address, port)`.
        @param destination where it goes, in the same forms.
        @param protocol `"tcp"` or `"udp"` (or a Protocol).
        @param profile the measurement every hop reports besides its echo.
        @param timeout each trace's timeout in seconds (1 to 65535).
        @param confidence chance of finding every next router, 0.5 to 0.999.
        @param max_flows most flows traced, 1 to 4096.
        @param concurrency most calls in flight at once, 1 to 64.
        @param vary `"src-port"` or `"dst-port"`: the port that differs between flows.

        @return the merged graph with its paths and flows.

        @throws InvalidArgument a malformed argument or options out of range.
        @throws ConnectionError, TimeoutError, AuthenticationError, Error as trace() does, for
            the first flow.
        """
        src, dst = Endpoint.of(source), Endpoint.of(destination)
        proto = _choice(protocol, _PROTOCOLS, "protocol")
        prof = _choice(profile, _PROFILES, "profile")
        if isinstance(timeout, bool) or not isinstance(timeout, int) or not 1 <= timeout <= 65535:
            raise _invalid(f"timeout must be whole seconds from 1 to 65535: {timeout!r}")
        if vary not in ("src-port", "dst-port"):
            raise _invalid(f"vary must be src-port or dst-port: {vary!r}")
        d = self._native.enumerate_paths(str(src.address), src.port, str(dst.address), dst.port, int(proto),
                                         int(prof), timeout, float(confidence), int(max_flows), int(concurrency),
                                         vary == "dst-port")
        routers = tuple(
            Router(r["hostname"], None if r["address"] is None else ipaddress.ip_address(r["address"]), r["depth"],
                   r["flows"], r["next_routers"], _hop(r["hop"])) for r in d["routers"])
        return Paths(routers, tuple(PathEdge(*e) for e in d["edges"]),
                     tuple(Path(tuple(p[0]), p[1], p[2], RouteStatus(p[3]), PortState(p[4])) for p in d["paths"]),
                     tuple(PathFlow(*f) for f in d["flows"]))

    def close(self) -> None:
        """Disconnects and releases the session; closing again does nothing.

        @return None.
        """
        self._native.close()

    @property
    def closed(self) -> bool:
        """@return whether close() was called."""
        return self._native.closed

    @property
    def state(self) -> SessionState:
        """@return the session's state (SessionState.DISCONNECTED once closed)."""
        return SessionState(self._native.state)

    @property
    def target(self) -> str:
        """@return the target the session was opened with (empty once closed)."""
        return self._native.target

    def __enter__(self) -> "Element":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kavu.Element {self.target!r} {self.state.name}>" if not self.closed else "<kavu.Element closed>"


def _path(value: Optional[Union[str, os.PathLike]]) -> str:
    return "" if value is None else os.fspath(value)


def connect(target: str, *, tls: bool = False, ca: Optional[Union[str, os.PathLike]] = None,
            cert: Optional[Union[str, os.PathLike]] = None, key: Optional[Union[str, os.PathLike]] = None,
            server_name: Optional[str] = None, insecure_skip_verify: bool = False, user: Optional[str] = None,
            password: Optional[str] = None, token: Optional[str] = None, connect_timeout: float = 5.0,
            call_margin: float = 5.0, max_receive_bytes: int = 4 << 20) -> Element:
    """Opens a session with a network element.

    @param target `"HOST:PORT"` with an address literal, `"[V6ADDR]:PORT"`, `"unix:PATH"`,
        or Emulator.target.
    @param tls use TLS (implied by `ca`, `cert` or `key`).
    @param ca PEM file of the roots that verify the element (default: the system's roots).
    @param cert client certificate (PEM) for mutual TLS.
    @param key its private key (PEM).
    @param server_name the name to verify instead of the target's host.
    @param insecure_skip_verify do not verify the element's certificate (named so on purpose).
    @param user user name, sent with `password` as call metadata.
    @param password the user's password; never logged.
    @param token a bearer token, instead of user and password.
    @param connect_timeout seconds to wait for the channel (0: return at once, connecting).
    @param call_margin seconds added to each trace's timeout to make the call's deadline.
    @param max_receive_bytes the largest answer accepted.

    @return the connected Element.

    @throws InvalidArgument a malformed target, unreadable TLS files, credentials without TLS to
        a target that is not loopback, or a bad option value.
    @throws ConnectionError the channel did not come up within `connect_timeout`.
    """
    def millis(seconds: float, name: str) -> int:
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 <= seconds <= 4294967:
            raise _invalid(f"{name} must be seconds from 0 to 4294967: {seconds!r}")
        return int(round(seconds * 1000))

    if not isinstance(target, str):
        raise _invalid(f"target must be text: {target!r}")
    native = _kavu.connect(
        target, bool(tls), _path(ca), _path(cert), _path(key), server_name or "", bool(insecure_skip_verify),
        user or "", password or "", token or "", millis(connect_timeout, "connect_timeout"),
        millis(call_margin, "call_margin"), int(max_receive_bytes))
    return Element(native)


class Emulator:
    """The network-element emulator, running inside this process on a private unix socket.

    Usable as a context manager; target is what connect() takes. Sessions to a
    stopped emulator fail with ConnectionError.
    """

    def __init__(self, topology_file: Optional[Union[str, os.PathLike]] = None) -> None:
        """Starts the emulator.

        @param topology_file the network to serve (YAML); None for the built-in example network.

        @throws InvalidArgument the topology file is missing or has an error (the text says where).
        """
        self._native = _kavu.NativeEmulator(None if topology_file is None else os.fspath(topology_file))

    @property
    def target(self) -> str:
        """@return the target of the emulator, `"unix:PATH"`, for connect()."""
        return self._native.target

    @property
    def stopped(self) -> bool:
        """@return whether stop() was called."""
        return self._native.stopped

    def stop(self) -> None:
        """Stops serving and removes the socket; stopping again does nothing.

        @return None.
        """
        self._native.stop()

    ## The same as stop().
    close = stop

    def __enter__(self) -> "Emulator":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<kavu.Emulator {self.target!r}{' stopped' if self.stopped else ''}>"
