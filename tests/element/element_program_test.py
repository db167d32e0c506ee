#!/usr/bin/python3
"""kavu-element as a program: how it refuses a bad start (one clear line, the right exit code),
that it never shares a port, and the standard gRPC services beside the trace service, probed
with Debian's Python gRPC and hand-encoded messages.

    element_program_test.py PATH_TO_KAVU_ELEMENT
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import grpc

ELEMENT = None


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

    def test_reflection_lists_and_describes_the_services(self):
        info = self.channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
        symbol = b"kavu.pathtrace.v1.PathTraceService"
        # ServerReflectionRequest{list_services: ""} and {file_containing_symbol: the trace service}
        answers = list(info(iter([b"\x3a\x00", b"\x22" + bytes([len(symbol)]) + symbol]), timeout=10))
        self.assertEqual(len(answers), 2)
        for name in [b"kavu.pathtrace.v1.PathTraceService", b"grpc.health.v1.Health",
                     b"grpc.reflection.v1alpha.ServerReflection"]:
            self.assertIn(name, answers[0])
        self.assertIn(b"pathtrace.proto", answers[1])
        self.assertIn(b"TraceRequest", answers[1])

    def test_a_request_that_does_not_parse_is_refused_and_logged(self):
        call = self.channel.unary_unary("/kavu.pathtrace.v1.PathTraceService/Trace")
        with self.assertRaises(grpc.RpcError) as refused:
            call(b"\xff\xff\xff\xff", timeout=10)
        self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertIn("does not parse", refused.exception.details())
        self.channel.close()
        self.element.stop()
        self.assertRegex(self.element.log, r"Trace peer=ipv4:127\.0\.0\.1:\d+ -> error 3 .*does not parse")


if __name__ == "__main__":
    ELEMENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
