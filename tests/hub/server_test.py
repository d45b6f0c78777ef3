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
import signal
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
import harness  # noqa: E402  the hub process and the PostgreSQL cluster

HUB = os.path.abspath(os.environ["QUORVEL_HUB"]) if os.environ.get("QUORVEL_HUB") else ""
harness.HUB = HUB


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024


def sanitized(pid):
    """Whether the program runs under a sanitizer, whose quarantine of freed
    memory says nothing of the program's own."""
    with open("/proc/%d/maps" % pid) as maps:
        return any(name in maps.read() for name in ("libasan", "libtsan"))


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
        self.hub = harness.Hub(os.path.join(self.folder, "data"))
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
        # torn down with a reset, as a client that crashes or times out does;
        # and closed after the first bytes of a hello, long before the hub
        # would give up waiting for the rest.
        connections = []
        for i in range(300):
            connection = tls_socket(self.hub.port)
            status, headers, _ = exchange(connection, get("/v1/sync/devices", token))
            self.assertEqual(status, 200)
            self.assertNotIn("close", headers.lower())
            connections.append(connection)
        for _ in range(100):
            started = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
            started.sendall(b"\x16\x03\x01\x02")
            connections.append(started)
        for i, connection in enumerate(connections):
            if i % 2:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
        after = self.settled_descriptors(before)
        self.assertLessEqual(after, before, "descriptors still held for connections their clients closed")
        self.assertEqual(self.hub.request("GET", "/v1/sync/devices", token=token)[0], 200)

    def test_connections_their_clients_end_leave_no_memory_behind(self):
        _, token = self.register()
        context = tls_context()

        # Kept alive after an answer and then closed with a FIN or torn down
        # with a reset; or closed in the middle of the handshake, once the
        # whole hello is in.
        def open_and_end(n):
            if n % 4 == 3:
                raw = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
                hello = ssl.MemoryBIO()
                half = context.wrap_bio(ssl.MemoryBIO(), hello)
                with self.assertRaises(ssl.SSLWantReadError):
                    half.do_handshake()
                raw.sendall(hello.read())
                raw.close()
                return
            connection = tls_socket(self.hub.port)
            status, headers, _ = exchange(connection, get("/v1/sync/devices", token))
            self.assertEqual(status, 200)
            self.assertNotIn("close", headers.lower())
            if n % 2:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()

        def wave(count):
            failures = []

            def run(first):
                try:
                    for n in range(first, count, 8):
                        open_and_end(n)
                except Exception as error:  # noqa: BLE001  reported below
                    failures.append(error)
            threads = [threading.Thread(target=run, args=(first,)) for first in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(failures, [])
            self.settled_descriptors(40, seconds=10)

        wave(400)  # the allocator's pools and the TLS backend's threads grow first
        before = resident_mib(self.pid)
        wave(3000)
        grown = resident_mib(self.pid) - before
        # Kept, each of the 2250 connections answered would hold some 23 KiB.
        if not sanitized(self.pid):
            self.assertLess(grown, 12, "%.1f MiB more after 3000 connections ended by their clients" % grown)
        self.assertEqual(self.hub.request("GET", "/v1/sync/devices", token=token)[0], 200)

    def test_a_port_used_again_at_once_by_its_client_is_served(self):
        _, token = self.register()
        # A client that resets its connection leaves no TIME_WAIT behind, and
        # its system may give the same port to its next connection at once,
        # before the hub has seen the end of the last one. Each serving
        # thread may take the next connection: enough of them that every
        # thread gets one soon after its last.
        port = 0
        for _ in range(20):
            raw = socket.socket()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            raw.bind(("127.0.0.1", port))
            port = raw.getsockname()[1]
            raw.settimeout(5)
            raw.connect(("127.0.0.1", self.hub.port))
            connection = tls_context().wrap_socket(raw)
            self.assertEqual(exchange(connection, get("/v1/sync/devices", token))[0], 200)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()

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


    def test_hellos_followed_by_silence_do_not_hold_up_a_real_handshake(self):
        _, token = self.register()
        # Each of these sends a whole client hello, is answered, and never
        # says another word: a handshake left half-way on the hub's side.
        context = tls_context()
        stalled = []
        try:
            for n in range(400):
                raw = socket.socket()
                raw.bind(("127.0.0.%d" % (n % 8 + 2), 0))
                raw.connect(("127.0.0.1", self.hub.port))
                hello = ssl.MemoryBIO()
                half = context.wrap_bio(ssl.MemoryBIO(), hello)
                with self.assertRaises(ssl.SSLWantReadError):
                    half.do_handshake()
                raw.sendall(hello.read())
                stalled.append(raw)
            time.sleep(0.5)
            for _ in range(3):
                started = time.monotonic()
                connection = tls_socket(self.hub.port, timeout=5)
                status, _, _ = exchange(connection, get("/v1/sync/devices", token))
                connection.close()
                self.assertEqual(status, 200)
                self.assertLess(time.monotonic() - started, 2.0)
        finally:
            for raw in stalled:
                raw.close()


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
                    started = time.monotonic()
                    body = ('{"login":"nobody-%s@example.org","password":"%s","device":"d"}'
                            % (uuid.uuid4().hex, "0" * 64)).encode()
                    status, headers, _ = exchange(connection, "POST /v1/auth/login HTTP/1.1\r\nHost: hub\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                                                  % len(body), body)
                    if "close" in headers.lower():
                        connection.close()
                        connection = None
                    with lock:
                        statuses.append((status, time.monotonic() - started))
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
        hashed = sorted(seconds for status, seconds in statuses if status == 401)
        # Relative as well as absolute, so that a loaded machine does not decide.
        self.assertLess(waits[len(waits) // 2], min(0.5, hashed[len(hashed) // 2] / 2),
                        "a signed-in request waited behind the sign-ins: %s" % waits)
        self.assertIn(429, [status for status, _ in statuses], "a full sign-in queue answers 429")
        self.assertEqual({status for status, _ in statuses} - {401, 429}, set())
        # What was still queued finishes before memory is looked at.
        deadline = time.time() + 120
        while time.time() < deadline:
            connection = tls_socket(self.hub.port)
            text = exchange(connection, get("/metrics"))[2].decode()
            connection.close()
            if re.search(r"(?m)^quorvel_hub_sign_ins_waiting 0$", text) and \
                    re.search(r"(?m)^quorvel_hub_sign_ins_running 0$", text):
                break
            time.sleep(0.2)
        time.sleep(0.5)
        after = resident_mib(self.pid)
        if not sanitized(self.pid):
            self.assertLess(after - before, 48, "memory kept after the flood (peak %.0f MiB, before %.0f MiB)"
                            % (peak, before))

    def test_a_stop_during_a_flood_of_sign_ins_hashes_no_more_of_them(self):
        answers, lock = [], threading.Lock()

        def sign_in():
            try:
                connection = tls_socket(self.hub.port, timeout=120)
                body = ('{"login":"nobody-%s@example.org","password":"%s","device":"d"}'
                        % (uuid.uuid4().hex, "0" * 64)).encode()
                status = exchange(connection, "POST /v1/auth/login HTTP/1.1\r\nHost: hub\r\nContent-Type: "
                                  "application/json\r\nContent-Length: %d\r\n\r\n" % len(body), body)[0]
                connection.close()
            except (OSError, ConnectionError, AssertionError):
                status = None  # the connection ended with the server: no answer
            with lock:
                answers.append((status, time.monotonic()))

        senders = [threading.Thread(target=sign_in) for _ in range(30)]
        for thread in senders:
            thread.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            connection = tls_socket(self.hub.port)
            text = exchange(connection, get("/metrics"))[2].decode()
            connection.close()
            waiting = re.search(r"(?m)^quorvel_hub_sign_ins_waiting (\d+)$", text)
            if waiting and int(waiting.group(1)) >= 10:
                break
        else:
            self.fail("the sign-ins never queued up")
        stopped = time.monotonic()
        self.hub.process.send_signal(signal.SIGTERM)
        self.hub.process.wait(timeout=60)
        for thread in senders:
            thread.join()
        hashed_after = [status for status, at in answers if status == 401 and at > stopped]
        # Those being hashed when the stop came finish (their answers may trail
        # it, as may those of the last ones before it); the queued ones are not started.
        self.assertLessEqual(len(hashed_after), 2 * 2, answers)
        self.assertEqual({status for status, at in answers if at > stopped} - {401, 503, None}, set(), answers)
        self.assertEqual(self.hub.process.returncode, 0)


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


class Operations(ServerTest):
    def test_log_lines_carry_time_and_client_address_but_no_secret(self):
        _, token = self.register()
        blob = "blob-" + uuid.uuid4().hex
        self.assertEqual(self.hub.request("PUT", "/v1/sync/devices/a?secret=" + token,
                                          {"updated": 1, "blob": blob}, token=token)[0], 200)
        line = (r"(?m)^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z 127\.0\.0\.1 "
                r"PUT /v1/sync/devices/a 200 [\d.]+ ms$")
        # The line is written once the answer has left, which may be after the
        # client has read it (a slower build, such as one under a sanitizer).
        deadline = time.monotonic() + 10
        log = self.log()
        while not re.search(line, log) and time.monotonic() < deadline:
            time.sleep(0.05)
            log = self.log()
        self.assertRegex(log, line)
        for secret in (token, blob, "k" * 64):
            self.assertNotIn(secret, log)

    def test_health_and_metrics(self):
        self.assertEqual(self.hub.request("GET", "/healthz"), (200, {"status": "ok"}))
        _, token = self.register()
        for i in range(3):
            self.assertEqual(self.hub.request("PUT", "/v1/sync/devices/d%s" % uuid.uuid4().hex,
                                              {"updated": 1, "blob": ""}, token=token)[0], 200)
        self.assertEqual(self.hub.request("GET", "/v1/sync/devices", token="0" * 64)[0], 401)
        connection = tls_socket(self.hub.port)
        status, headers, body = exchange(connection, get("/metrics"))
        connection.close()
        self.assertEqual(status, 200)
        self.assertIn("text/plain; version=0.0.4", headers)
        text = body.decode()
        # Every id lands in one series: no client can grow the list.
        self.assertIn('quorvel_hub_requests_total{route="PUT /v1/sync/{collection}/{id}",status="200"} 3\n', text)
        self.assertIn('quorvel_hub_requests_total{route="GET /v1/sync/{collection}",status="401"} 1\n', text)
        self.assertIn('quorvel_hub_requests_total{route="POST /v1/auth/register",status="200"} 1\n', text)
        self.assertRegex(text, r'quorvel_hub_request_duration_seconds_bucket\{route="PUT /v1/sync/\{collection\}/'
                               r'\{id\}",le="\+Inf"\} 3\n')
        self.assertRegex(text, r"(?m)^quorvel_hub_connections_open [1-9]\d*$")
        for gauge in ("requests_waiting", "sign_ins_waiting", "store_connections", "store_waiting"):
            self.assertRegex(text, r"(?m)^# TYPE quorvel_hub_%s gauge\nquorvel_hub_%s \d+$" % (gauge, gauge))
        for counter in ("store_reconnects_total", "store_conflicts_total"):
            self.assertRegex(text, r"(?m)^# TYPE quorvel_hub_%s counter\nquorvel_hub_%s 0$" % (counter, counter))
        self.assertNotIn("/v1/sync/devices/d", text)

    def test_health_follows_the_store(self):
        cluster = harness.Cluster()
        hub = None
        try:
            hub = harness.Hub(os.path.join(self.folder, "pg"), cluster.new_database())
            self.assertEqual(hub.request("GET", "/healthz")[0], 200)
            subprocess.run(cluster.run_as + [os.path.join(cluster.bin, "pg_ctl"), "-D", cluster.data, "-m", "fast",
                                             "stop"], check=True, capture_output=True)
            status, body = hub.request("GET", "/healthz")
            self.assertEqual(status, 503)
            self.assertIsInstance(body["error"], str)
        finally:
            if hub:
                hub.kill()
            cluster.stop()


class Transport(ServerTest):
    def test_tls_1_2_offers_only_aead_suites(self):
        def handshake(ciphers):
            raw = socket.create_connection(("127.0.0.1", self.hub.port), timeout=5)
            try:
                with tls_context(ciphers).wrap_socket(raw) as connection:
                    return connection.cipher()[0]
            except (ssl.SSLError, OSError):
                return None

        for suite in ("ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                      "ECDHE-ECDSA-AES256-SHA384"):
            self.assertIsNone(handshake(suite), suite)
        self.assertEqual(handshake("ECDHE-ECDSA-AES128-GCM-SHA256"), "ECDHE-ECDSA-AES128-GCM-SHA256")


class FullDisk(unittest.TestCase):
    def test_a_full_disk_is_answered_507_and_the_hub_goes_on(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a small file system of its own needs root")
        folder = tempfile.mkdtemp(prefix="quorvel-hub-full-")
        data = os.path.join(folder, "data")
        os.makedirs(data)
        # The hub alone sees a 3 MiB file system over its data folder.
        process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=3m tmpfs "$0" && exec "$@"', data, HUB, "serve", "--data", data,
             "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(process.stdout.readline().strip().rsplit(":", 1)[1])
            code = subprocess.run(["nsenter", "-t", str(process.pid), "-m", HUB, "invite", "--data", data],
                                  check=True, capture_output=True, text=True).stdout.split()[0]
            hub = harness.Hub.__new__(harness.Hub)
            hub.port, hub.local = port, threading.local()
            hub.fingerprint = None
            hub.connection = lambda: self.connect(hub, port)
            status, body = hub.request("POST", "/v1/auth/register", {
                "login": "full@example.org", "password": "k", "invite": code, "device": "d"})
            self.assertEqual(status, 200, body)
            token = body["token"]
            statuses = []
            for i in range(200):
                status, body = hub.request("PUT", "/v1/sync/big/item%d" % i,
                                           {"updated": i, "blob": "x" * 60000}, token=token)
                statuses.append(status)
                if status != 200:
                    break
            self.assertEqual(statuses[-1], 507, statuses)
            self.assertIsInstance(body["error"], str)
            self.assertEqual(hub.request("GET", "/v1/sync/big?limit=1", token=token)[0], 200)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            shutil.rmtree(folder, ignore_errors=True)

    @staticmethod
    def connect(hub, port):
        if getattr(hub.local, "connection", None) is None:
            import http.client
            hub.local.connection = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(), timeout=30)
        return hub.local.connection


if __name__ == "__main__":
    harness.main()
