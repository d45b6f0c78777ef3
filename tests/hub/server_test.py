#!/usr/bin/python3
"""quorvel-hub's HTTP server as a hostile or careless client meets it: the real
program on 127.0.0.1 with SQLite, connections that close, stall or never speak,
bodies that never end, floods of sign-ins, a full disk, and what an operator
reads back (the log, /healthz, /metrics).

Run: server_test.py   (environment: QUORVEL_HUB, the program)
"""
import os
import re
import resource
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_test  # noqa: E402  the hub process and the PostgreSQL cluster

HUB = os.environ.get("QUORVEL_HUB", "")
api_test.HUB = HUB


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024


def tls_context(ciphers=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if ciphers:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(ciphers)
    return context


def tls_socket(port, timeout=10):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return tls_context().wrap_socket(raw)


def exchange(connection, head, body=b""):
    """Sends one request and reads one answer: (status, headers text, body)."""
    connection.sendall(head.encode() + body)
    received = b""
    while b"\r\n\r\n" not in received:
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer")
        received += chunk
    headers, rest = received.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)content-length:\s*(\d+)", headers).group(1))
    while len(rest) < length:
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the middle of an answer")
        rest += chunk
    return int(headers.split()[1]), headers.decode(errors="replace"), rest


def get(path, token=None):
    auth = "Authorization: Bearer %s\r\n" % token if token else ""
    return "GET %s HTTP/1.1\r\nHost: hub\r\n%s\r\n" % (path, auth)


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-hub-server-")
        self.hub = api_test.Hub(os.path.join(self.folder, "data"))
        self.pid = self.hub.process.pid

    def tearDown(self):
        self.hub.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def register(self):
        login = "user-%s@example.org" % uuid.uuid4().hex[:12]
        status, body = self.hub.request("POST", "/v1/auth/register", {
            "login": login, "password": "k" * 64, "invite": self.hub.invite()[0], "device": "d"})
        self.assertEqual(status, 200, body)
        return login, body["token"]

    def settled_descriptors(self, at_most, seconds=5):
        deadline = time.time() + seconds
        while descriptors(self.pid) > at_most and time.time() < deadline:
            time.sleep(0.05)
        return descriptors(self.pid)

    def log(self):
        with open(os.path.join(self.hub.data, "stderr.log"), errors="replace") as f:
            return f.read()


class Connections(ServerTest):
    def test_connections_closed_by_their_clients_give_back_their_descriptors(self):
        _, token = self.register()
        before = descriptors(self.pid)
        # Kept alive after their answer, then closed: half with a FIN, half
        # torn down with a reset, as a client that crashes or times out does.
        connections = []
        for i in range(300):
            connection = tls_socket(self.hub.port)
            status, headers, _ = exchange(connection, get("/v1/sync/devices", token))
            self.assertEqual(status, 200)
            self.assertNotIn("close", headers.lower())
            connections.append(connection)
        for i, connection in enumerate(connections):
            if i % 2:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
        after = self.settled_descriptors(before)
        self.assertLessEqual(after, before, "descriptors still held for connections their clients closed")
        self.assertEqual(self.hub.request("GET", "/v1/sync/devices", token=token)[0], 200)

    def test_silent_connections_do_not_shut_out_a_real_client(self):
        _, token = self.register()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        # Past the hub's cap on connections: the newest must still get through.
        silent = []
        try:
            for _ in range(2500):
                silent.append(socket.create_connection(("127.0.0.1", self.hub.port), timeout=10))
            started = time.monotonic()
            connection = tls_socket(self.hub.port, timeout=2)
            status, _, _ = exchange(connection, get("/v1/sync/devices", token))
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - started, 2.0)
            connection.close()
            # A connection that never starts its handshake is dropped, not kept.
            silent[-1].settimeout(30)
            self.assertEqual(silent[-1].recv(1), b"", "the hub closes a connection that never says anything")
        finally:
            for connection in silent:
                connection.close()
        self.assertLess(self.settled_descriptors(60, seconds=10), 60)


class SignIns(ServerTest):
    def test_a_flood_of_sign_ins_holds_up_no_one_else_and_leaves_no_memory_behind(self):
        _, token = self.register()
        before = resident_mib(self.pid)
        stop = threading.Event()
        statuses, lock = [], threading.Lock()

        def flood():
            connection = None
            while not stop.is_set():
                try:
                    connection = connection or tls_socket(self.hub.port)
                    body = ('{"login":"nobody-%s@example.org","password":"%s","device":"d"}'
                            % (uuid.uuid4().hex, "0" * 64)).encode()
                    status, headers, _ = exchange(connection, "POST /v1/auth/login HTTP/1.1\r\nHost: hub\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                                                  % len(body), body)
                    if "close" in headers.lower():
                        connection.close()
                        connection = None
                    with lock:
                        statuses.append(status)
                except (OSError, ConnectionError):
                    connection = None
            if connection:
                connection.close()

        flooders = [threading.Thread(target=flood) for _ in range(64)]
        for thread in flooders:
            thread.start()
        try:
            time.sleep(1)
            connection = tls_socket(self.hub.port)
            waits = []
            for _ in range(30):
                started = time.monotonic()
                status, _, _ = exchange(connection, get("/v1/sync/devices", token))
                waits.append(time.monotonic() - started)
                self.assertEqual(status, 200)
                time.sleep(0.05)
            connection.close()
            peak = resident_mib(self.pid)
        finally:
            stop.set()
            for thread in flooders:
                thread.join()
        waits.sort()
        self.assertLess(waits[len(waits) // 2], 0.1, "a signed-in request waited behind the sign-ins: %s" % waits)
        self.assertIn(429, statuses, "a full sign-in queue answers 429")
        self.assertIn(401, statuses)
        self.assertEqual(set(statuses) - {401, 429}, set())
        time.sleep(1)
        after = resident_mib(self.pid)
        self.assertLess(after - before, 48, "memory kept after the flood (peak %.0f MiB, before %.0f MiB)"
                        % (peak, before))


class Bodies(ServerTest):
    def test_a_huge_declared_body_is_refused_before_it_is_read(self):
        before = resident_mib(self.pid)
        connection = tls_socket(self.hub.port, timeout=5)
        connection.sendall(b"PUT /v1/sync/devices/a HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
                           b"Content-Length: 4000000000\r\n\r\n")
        chunk = b"x" * 65536
        answer = b""
        deadline = time.monotonic() + 4
        try:
            # The body streams on while the hub must already have answered.
            while time.monotonic() < deadline and b"\r\n\r\n" not in answer:
                connection.setblocking(False)
                try:
                    connection.send(chunk)
                except (ssl.SSLWantWriteError, BlockingIOError):
                    time.sleep(0.001)
                try:
                    answer += connection.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    pass
        except (ConnectionError, ssl.SSLError):
            pass
        grown = resident_mib(self.pid) - before
        self.assertIn(b" 413 ", answer.split(b"\r\n")[0] if answer else b"", "no refusal while the body streamed")
        self.assertLess(grown, 32, "the body was held in memory")
        connection.close()


if __name__ == "__main__":
    if not HUB:
        raise SystemExit("QUORVEL_HUB names the program to test")
    unittest.main()
