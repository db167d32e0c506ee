"""Every error class: what raises it, and what it carries."""
import builtins
import pickle
import socket
import time

import pytest

import kavu
from conftest import FLOW


def check(error, cls, code):
    assert type(error) is cls
    assert error.code is code
    assert error.name == "KAVU_" + code.name
    assert error.strerror
    assert isinstance(error, kavu.Error)


def test_connection_refused_is_a_connection_error():
    with pytest.raises(kavu.ConnectionError) as raised:
        kavu.connect("127.0.0.1:1", connect_timeout=2)
    check(raised.value, kavu.ConnectionError, kavu.Status.ERR_CONNECT_FAIL)
    assert isinstance(raised.value, builtins.ConnectionError)
    assert raised.value.errstr


def test_closed_element_and_stopped_emulator_are_connection_errors(emulator):
    element = kavu.connect(emulator.target)
    element.close()
    element.close()
    assert element.closed and element.state is kavu.SessionState.DISCONNECTED
    with pytest.raises(kavu.ConnectionError) as raised:
        element.trace(*FLOW)
    check(raised.value, kavu.ConnectionError, kavu.Status.ERR_NOT_CONNECTED)
    with kavu.Emulator() as emu, kavu.connect(emu.target) as other:
        emu.stop()
        with pytest.raises(kavu.ConnectionError):
            other.trace(*FLOW, timeout=5)


def silent_peer():
    """A TCP port that accepts connections and never answers."""
    peer = socket.socket()
    peer.bind(("127.0.0.1", 0))
    peer.listen(64)
    return peer


def test_silent_element_is_a_timeout_error():
    with silent_peer() as peer:
        with kavu.connect(f"127.0.0.1:{peer.getsockname()[1]}", connect_timeout=0, call_margin=0.2) as element:
            with pytest.raises(kavu.TimeoutError) as raised:
                element.trace(*FLOW, timeout=1)
    check(raised.value, kavu.TimeoutError, kavu.Status.ERR_EAGAIN)
    assert isinstance(raised.value, builtins.TimeoutError)


@pytest.mark.parametrize("password", ["wrong", None])
def test_refused_credentials_are_an_authentication_error(credentials_daemon, password):
    with kavu.connect(credentials_daemon.target, user="alice" if password else None, password=password) as element:
        with pytest.raises(kavu.AuthenticationError) as raised:
            element.trace(*FLOW)
    check(raised.value, kavu.AuthenticationError, kavu.Status.ERR_AUTHEN_FAIL)
    assert "s3cret" not in str(raised.value)


def test_accepted_credentials_trace(credentials_daemon):
    with kavu.connect(credentials_daemon.target, user="alice", password="s3cret") as element:
        assert element.trace(*FLOW).route.route_status is kavu.RouteStatus.OK


@pytest.mark.parametrize("call", [
    lambda el: el.trace("10.10.1.10", FLOW[1]),
    lambda el: el.trace("10.10.1.10:65536", FLOW[1]),
    lambda el: el.trace("host:80", FLOW[1]),
    lambda el: el.trace(("10.10.1.10", "80"), FLOW[1]),
    lambda el: el.trace("2001:db8::10:80", FLOW[1]),  # an IPv6 address needs its brackets
    lambda el: el.trace("[10.10.1.10]:80", FLOW[1]),
    lambda el: el.trace("[2001:db8::10]:40000", FLOW[1]),  # ends of two families
    lambda el: el.trace(*FLOW, protocol="icmp"),
    lambda el: el.trace(*FLOW, protocol=True),
    lambda el: el.trace(*FLOW, profile="disk"),
    lambda el: el.trace(*FLOW, profile=5),
    lambda el: el.trace(*FLOW, timeout=0),
    lambda el: el.trace(*FLOW, timeout=65536),
    lambda el: el.trace(*FLOW, timeout=1.5),
])
def test_bad_arguments_are_invalid_argument(element, call):
    with pytest.raises(kavu.InvalidArgument) as raised:
        call(element)
    check(raised.value, kavu.InvalidArgument, kavu.Status.ERR_BAD_ARGUMENT)
    assert isinstance(raised.value, ValueError)


@pytest.mark.parametrize("target,kwargs", [
    ("", {}),
    ("not a target", {}),
    ("127.0.0.1:1", {"ca": "/nonexistent/ca.pem"}),
    ("127.0.0.1:1", {"connect_timeout": -1}),
])
def test_bad_connect_arguments_are_invalid_argument(target, kwargs):
    with pytest.raises(kavu.InvalidArgument) as raised:
        kavu.connect(target, **kwargs)
    assert raised.value.code is kavu.Status.ERR_BAD_ARGUMENT


def test_bad_topology_file_is_invalid_argument(tmp_path):
    broken = tmp_path / "broken.yaml"
    broken.write_text("nodes: [\n")
    for path in (broken, tmp_path / "missing.yaml"):
        with pytest.raises(kavu.InvalidArgument) as raised:
            kavu.Emulator(path)
        assert raised.value.errstr


def test_errors_survive_pickling():
    error = kavu._errors.from_status(kavu.Status.ERR_EAGAIN, "deadline", "call: deadline")
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is kavu.TimeoutError and again.errstr == "deadline" and str(again) == "call: deadline"
    assert type(kavu._errors.from_status(kavu.Status.ERR_SYSTEM)) is kavu.Error
