#!/usr/bin/python3
"""kavu-element as a program: how it refuses a bad start (one clear line, the right exit code),
that it never shares a port, and the standard gRPC services beside the trace service, probed
with Debian's Python gRPC and hand-encoded messages.

    element_program_test.py PATH_TO_KAVU_ELEMENT
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import grpc
from google.protobuf import descriptor_pb2

ELEMENT = None
RAPID_RESET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "soak", "rapid_reset.py")


def run(*args):
    done = subprocess.run([ELEMENT, *args], capture_output=True, text=True, timeout=30)
    return done.returncode, done.stdout, done.stderr


class Element:
    """A kavu-element child on a loopback port; its standard error is kept after stop()."""

    def __init__(self, *args):
        self.process = subprocess.Popen([ELEMENT, "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"listening on (\S+)\n", line)
        if not match:
            self.process.kill()
            raise RuntimeError("kavu-element did not start: " + line + self.process.stderr.read())
        self.target = match.group(1)
        self.log = ""

    def stop(self):
        self.process.terminate()
        _, self.log = self.process.communicate(timeout=30)
        return self.process.returncode


class RefusedStarts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="kavu-element-program-test-%d-" % os.getpid())
        d = cls.dir.name

        def key_and_cert(name):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.crt", "-subj", "/CN=127.0.0.1",
                            "-days", "1"], check=True, capture_output=True)
        key_and_cert("a")
        key_and_cert("b")
        with open(f"{d}/garbage.pem", "w") as out:
            out.write("not a PEM file\n")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_each_bad_start_is_one_line_with_its_exit_code(self):
        d = self.dir.name
        usage = "--listen takes HOST:PORT"
        cases = [
            (["--listen", "127.0.0.1:65536"], 2, usage),
            (["--listen", "127.0.0.1:-1"], 2, usage),
            (["--listen", "127.0.0.1:http"], 2, usage),
            (["--listen", "element.example:50051"], 2, usage),
            (["--listen", "127.0.0.256:50051"], 2, usage),
            (["--listen", "::1:50051"], 2, usage),
            (["--listen", "[::1]"], 2, usage),
            (["--listen", "70000"], 2, usage),
            (["--no-such-option"], 2, "--no-such-option"),
            (["--listen"], 2, "--listen"),
            (["--topology", d], 1, f"{d}:0: cannot read the file: it is a directory"),
            (["--listen", "127.0.0.1:0", "--tls-cert", f"{d}/garbage.pem", "--tls-key", f"{d}/a.key"], 1,
             f"the TLS certificate {d}/garbage.pem does not load"),
            (["--listen", "127.0.0.1:0", "--tls-cert", f"{d}/a.crt", "--tls-key", f"{d}/garbage.pem"], 1,
             f"the TLS key {d}/garbage.pem does not load"),
            (["--listen", "127.0.0.1:0", "--tls-cert", f"{d}/a.crt", "--tls-key", f"{d}/b.key"], 1,
             f"the TLS key {d}/b.key does not belong to the certificate {d}/a.crt"),
            (["--listen", "127.0.0.1:0", "--tls-cert", f"{d}/missing.crt", "--tls-key", f"{d}/a.key"], 1,
             f"cannot read the TLS certificate {d}/missing.crt"),
            (["--listen", "127.0.0.1:0", "--tls-cert", f"{d}/a.crt", "--tls-key", f"{d}/a.key",
              "--tls-client-ca", f"{d}/garbage.pem"], 1, f"the client CA file {d}/garbage.pem does not load"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, code, err)
                self.assertEqual(out, "")
                lines = [line for line in err.splitlines() if line and not line.startswith("Run with --help")]
                self.assertEqual(len(lines), 1, err)  # one line, no gRPC log lines
                self.assertIn(text, lines[0])

    def test_version(self):
        rc, out, _ = run("--version")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"^kavu-element \d+\.\d+\.\d+\n$")

    def test_a_taken_port_is_not_shared(self):
        first = Element()
        try:
            rc, _, err = run("--listen", first.target)
            self.assertEqual(rc, 1)
            self.assertEqual(err, f"kavu-element: cannot listen on {first.target}: address already in use\n")
        finally:
            first.stop()


def varint(data, i):
    value, shift = 0, 0
    while True:
        b = data[i]
        value |= (b & 0x7F) << shift
        shift += 7
        i += 1
        if b < 0x80:
            return value, i


def fields(message):
    """The fields of a protobuf message: {number: [int or bytes, ...]} (varint and length-delimited)."""
    out, i = {}, 0
    while i < len(message):
        key, i = varint(message, i)
        if key & 7 == 0:
            value, i = varint(message, i)
        elif key & 7 == 2:
            length, i = varint(message, i)
            value, i = message[i:i + length], i + length
        else:
            raise ValueError("unexpected wire type %d" % (key & 7))
        out.setdefault(key >> 3, []).append(value)
    return out


def length_delimited(number, payload):
    return bytes([number << 3 | 2, len(payload)]) + payload


LIST_SERVICES = length_delimited(7, b"")  # ServerReflectionRequest{list_services: ""}


def containing(symbol):  # ServerReflectionRequest{file_containing_symbol}
    return length_delimited(4, symbol.encode())


def reflect(info, requests, metadata=None):
    return list(info(iter(requests), timeout=10, metadata=metadata))


PUBLIC_SERVICES = ["kavu.pathtrace.v1.PathTraceService", "grpc.health.v1.Health",
                   "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"]


class StandardServices(unittest.TestCase):
    def setUp(self):
        self.element = Element()
        self.channel = grpc.insecure_channel(self.element.target)

    def tearDown(self):
        self.channel.close()
        self.element.stop()

    def test_health_reports_the_trace_service(self):
        check = self.channel.unary_unary("/grpc.health.v1.Health/Check")
        for service in ["", "kavu.pathtrace.v1.PathTraceService"]:
            with self.subTest(service=service):
                name = service.encode()
                # HealthCheckRequest{service}; the answer HealthCheckResponse{status: SERVING (1)}
                answer = check(b"\x0a" + bytes([len(name)]) + name if name else b"", timeout=10)
                self.assertEqual(answer, b"\x08\x01")
        with self.assertRaises(grpc.RpcError) as refused:
            check(b"\x0a\x04nope", timeout=10)
        self.assertEqual(refused.exception.code(), grpc.StatusCode.NOT_FOUND)

    def test_reflection_lists_and_describes_every_service_in_both_versions(self):
        for version in ["v1", "v1alpha"]:
            with self.subTest(version=version):
                info = self.channel.stream_stream(f"/grpc.reflection.{version}.ServerReflection/ServerReflectionInfo")
                listed = reflect(info, [LIST_SERVICES])[0]
                names = [fields(s)[1][0].decode() for s in fields(fields(listed)[6][0]).get(1, [])]
                self.assertEqual(sorted(names), sorted(PUBLIC_SERVICES))
                for name, answer in zip(names, reflect(info, [containing(name) for name in names])):
                    with self.subTest(service=name):
                        self.assertNotIn(7, fields(answer), answer)  # no error_response
                        files = [descriptor_pb2.FileDescriptorProto.FromString(f)
                                 for f in fields(fields(answer)[4][0])[1]]
                        package, _, service = name.rpartition(".")
                        self.assertEqual(files[0].package, package)
                        self.assertIn(service, [s.name for s in files[0].service])
                        # The element-to-element service is shown to peers only.
                        self.assertNotIn("PathTracePeerService", [s.name for f in files for s in f.service])
                unknown = reflect(info, [containing("kavu.pathtrace.v1.PathTracePeerService")])[0]
                self.assertEqual(fields(fields(unknown)[7][0])[1], [grpc.StatusCode.NOT_FOUND.value[0]])

    def test_with_credentials_reflection_needs_them_and_health_does_not(self):
        with tempfile.TemporaryDirectory(prefix="kavu-element-program-test-%d-" % os.getpid()) as d:
            hashed = subprocess.run([ELEMENT, "--hash-password", "ci"], input="tok-1\n", capture_output=True,
                                    text=True, check=True).stdout
            with open(f"{d}/credentials", "w") as out:
                out.write("token" + hashed[len("user"):])
            element = Element("--credentials", f"{d}/credentials")
            channel = grpc.insecure_channel(element.target)
            try:
                for version in ["v1", "v1alpha"]:
                    with self.subTest(version=version):
                        info = channel.stream_stream(f"/grpc.reflection.{version}.ServerReflection/ServerReflectionInfo")
                        with self.assertRaises(grpc.RpcError) as refused:
                            reflect(info, [LIST_SERVICES])
                        self.assertEqual(refused.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
                        listed = reflect(info, [LIST_SERVICES], metadata=[("authorization", "Bearer tok-1")])
                        self.assertEqual(len(listed), 1)
                check = channel.unary_unary("/grpc.health.v1.Health/Check")
                self.assertEqual(check(b"", timeout=10), b"\x08\x01")
            finally:
                channel.close()
                element.stop()

    def test_a_request_that_does_not_parse_is_refused_and_logged(self):
        call = self.channel.unary_unary("/kavu.pathtrace.v1.PathTraceService/Trace")
        with self.assertRaises(grpc.RpcError) as refused:
            call(b"\xff\xff\xff\xff", timeout=10)
        self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertIn("does not parse", refused.exception.details())
        self.channel.close()
        self.element.stop()
        self.assertRegex(self.element.log, r"Trace peer=ipv4:127\.0\.0\.1:\d+ -> error 3 .*does not parse")

    def test_streams_reset_in_bulk_cut_their_connection_and_a_new_one_is_served(self):
        # Streams reset before they carry a message: the service's strikes or the program's
        # housekeeping (on its main thread, between the signals it waits for, which sees them
        # in the transport's counts), whichever counts past its bound first, cut that connection.
        flood = subprocess.run([sys.executable, RAPID_RESET, self.element.target, "--streams", "20000",
                                "--seconds", "60", "--linger", "30", "--path", "/grpc.health.v1.Health/Check",
                                "--no-data"], capture_output=True, text=True, timeout=120)
        figures = json.loads(flood.stdout)
        self.assertIsNotNone(figures["ended"], flood.stdout + flood.stderr)
        check = self.channel.unary_unary("/grpc.health.v1.Health/Check")
        self.assertEqual(check(b"", timeout=10), b"\x08\x01")
        self.channel.close()
        self.element.stop()
        self.assertRegex(self.element.log, r"closed the connection of ipv4:127\.0\.0\.1:\d+: more than \d+ ")

if __name__ == "__main__":
    ELEMENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
