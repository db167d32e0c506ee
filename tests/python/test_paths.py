"""Element.enumerate_paths(): every equal-cost path of the built-in network's flow."""
import ipaddress

import pytest

import kavu
from conftest import FLOW


def test_both_core_branches_with_flows_adding_up(element):
    paths = element.enumerate_paths(*FLOW, profile="cpu", timeout=10)
    names = [r.hostname for r in paths.routers]
    after_dist1 = {names[e.target] for e in paths.edges if e.source is not None and names[e.source] == "dist1"}
    assert after_dist1 == {"core1", "core2"}
    assert sum(p.flows for p in paths.paths) == len(paths.flows)
    assert sum(e.flows for e in paths.edges if e.source is None) == len(paths.flows)
    assert all(p.route_status == kavu.RouteStatus.OK for p in paths.paths)
    assert all(p.destination_port_state is kavu.PortState.UNKNOWN for p in paths.paths)  # a modelled network
    assert [f.source_port for f in paths.flows] == list(range(40000, 40000 + len(paths.flows)))
    access1 = paths.routers[names.index("access1")]
    assert access1.address == ipaddress.IPv4Address("10.10.1.1")
    assert access1.hop.hostname == "access1" and access1.hop.profile is not None
    assert access1.flows == len(paths.flows)


def test_destination_port_varies_and_bounds_hold(element):
    paths = element.enumerate_paths(*FLOW, vary="dst-port", max_flows=3, timeout=10)
    assert [(f.source_port, f.destination_port) for f in paths.flows] == [(40000, 443), (40000, 444), (40000, 445)]


@pytest.mark.parametrize("options", [{"confidence": 1.0}, {"max_flows": 0}, {"concurrency": 65}, {"vary": "both"},
                                     {"timeout": 0}])
def test_options_out_of_range_are_invalid(element, options):
    with pytest.raises(kavu.InvalidArgument):
        element.enumerate_paths(*FLOW, **options)
