#!/usr/bin/python3
"""What the hub's tests and benchmark share: the real quorvel-hub process over
HTTPS on 127.0.0.1 with a data folder of its own, a PostgreSQL cluster in a
temporary folder, a client, racing requests, and the base of the API cases.
QUORVEL_HUB names the program; a test may set harness.HUB instead."""
import contextlib
import glob
import hashlib
import http.client
import json
import os
import pwd
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import unittest
import uuid

HUB = os.environ.get("QUORVEL_HUB", "")
DATABASE = os.environ.get("HUB_DATABASE", "sqlite")


class Cluster:
    """A PostgreSQL cluster of our own on a Unix socket in a temporary folder."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-hub-pg-")
        binaries = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
        if not binaries:
            raise unittest.SkipTest("PostgreSQL is not installed")
        self.bin = binaries[-1]
        # PostgreSQL refuses to run as root; the cluster then belongs to the
        # package's own user.
        self.run_as = []
        if os.geteuid() == 0:
            owner = pwd.getpwnam("postgres")
            os.chown(self.folder, owner.pw_uid, owner.pw_gid)
            self.run_as = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.folder, "data")
        self._run("initdb", "-D", self.data, "-U", "hub", "--auth=trust", "-E", "UTF8", "--no-sync")
        self._run("pg_ctl", "-D", self.data, "-w", "-l", os.path.join(self.folder, "log"), "-o",
                  "-k %s -c listen_addresses='' -c fsync=on" % self.folder, "start")
        self.count = 0

    def _run(self, program, *args):
        subprocess.run(self.run_as + [os.path.join(self.bin, program), *args], check=True, capture_output=True)

    def new_database(self):
        self.count += 1
        name = "hub%d" % self.count
        self._run("createdb", "-h", self.folder, "-U", "hub", name)
        return "postgresql:///%s?host=%s&user=hub" % (name, self.folder)

    def stop(self):
        subprocess.run(self.run_as + [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate", "stop"],
                       capture_output=True)
        shutil.rmtree(self.folder, ignore_errors=True)


cluster = None


class Hub:
    """One quorvel-hub process on 127.0.0.1 with a data folder of its own."""

    def __init__(self, data, database=None, tls=(), prefix=()):
        self.data = data
        self.database = database
        self.tls = list(tls)
        self.prefix = list(prefix)  # a command the program runs under, such as taskset
        self.start()

    def options(self):
        return ["--data", self.data] + (["--database", self.database] if self.database else [])

    def start(self):
        os.makedirs(self.data, exist_ok=True)
        self.log = open(os.path.join(self.data, "stderr.log"), "ab")
        self.process = subprocess.Popen(self.prefix + [HUB, "serve", "--listen", "127.0.0.1:0"] + self.options() +
                                        self.tls,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.url = self.process.stdout.readline().strip()
        self.fingerprint = self.process.stdout.readline().strip()
        assert self.url.startswith("url: https://127.0.0.1:"), self.url
        assert self.fingerprint.startswith("fingerprint: "), self.fingerprint
        self.url = self.url[len("url: "):]
        self.fingerprint = self.fingerprint[len("fingerprint: "):]
        self.port = int(self.url.rsplit(":", 1)[1])
        self.local = threading.local()

    def connection(self):
        if getattr(self.local, "connection", None) is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=30)
            connection.connect()
            # What the client pins: SHA-256 of the certificate's DER.
            der = connection.sock.getpeercert(binary_form=True)
            assert hashlib.sha256(der).hexdigest() == self.fingerprint
            self.local.connection = connection
        return self.local.connection

    def request(self, method, path, body=None, token=None, raw=None, headers=None):
        sent = dict(headers or {})
        if token is not None:
            sent["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            sent.setdefault("Content-Type", "application/json")
        # A kept-alive connection the hub closed while it sat idle fails before
        # any answer: the request goes again on a new one, as clients do.
        reused = getattr(self.local, "connection", None) is not None
        connection = self.connection()
        try:
            connection.request(method, path, body=data, headers=sent)
            response = connection.getresponse()
            payload = response.read()
        except (http.client.RemoteDisconnected, ssl.SSLEOFError, ConnectionResetError, BrokenPipeError):
            self.local.connection = None
            if not reused:
                raise
            return self.request(method, path, body, token, raw, headers)
        except (http.client.HTTPException, OSError):
            self.local.connection = None
            raise
        if response.getheader("Connection", "").lower() == "close":
            self.local.connection = None
        return response.status, json.loads(payload) if payload else None

    def invite(self, count=1):
        result = subprocess.run([HUB, "invite", "--count", str(count)] + self.options(), check=True,
                                capture_output=True, text=True)
        return result.stdout.split()

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.log.close()
        self.local = threading.local()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
        self.process.stdout.close()
        self.log.close()
        # A clean exit on SIGTERM; under a sanitizer, also no finding at exit.
        if self.process.returncode != 0:
            with open(os.path.join(self.data, "stderr.log"), errors="replace") as f:
                tail = f.read()[-3000:]
            raise AssertionError("quorvel-hub exited with %d:\n%s" % (self.process.returncode, tail))
        connection = getattr(self.local, "connection", None)
        if connection:
            connection.close()


class Client:
    """A connection of its own to a hub, from `address` of 127/8 when given, as a
    client elsewhere would send. Key checks queue behind the hub's few hashing
    slots: on a loaded machine the last of many waits a while."""

    def __init__(self, hub, address=None, timeout=120):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        self.connection = http.client.HTTPSConnection("127.0.0.1", hub.port, context=context, timeout=timeout,
                                                      source_address=(address, 0) if address else None)

    def request(self, method, path, body):
        """The answer's status."""
        self.connection.request(method, path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        response = self.connection.getresponse()
        response.read()
        return response.status

    def sign_in(self, login, key):
        return self.request("POST", "/v1/auth/login", {"login": login, "password": key, "device": "d"})

    def close(self):
        self.connection.close()


def racing(requests):
    """Each (client, method, path, body) on a thread of its own: every
    connection and its handshake made first, then all requests let go at once.
    Their statuses in order, an exception as its text."""
    statuses = [None] * len(requests)
    start = threading.Barrier(len(requests))

    def send(n, client, method, path, body):
        try:
            try:
                client.connection.connect()
            finally:
                start.wait()
            statuses[n] = client.request(method, path, body)
        except Exception as failure:  # noqa: BLE001  shown in the caller's assertion
            statuses[n] = repr(failure)
        finally:
            client.close()

    threads = [threading.Thread(target=send, args=(n, *request)) for n, request in enumerate(requests)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return statuses


@contextlib.contextmanager
def scratch_folder():
    """A new temporary folder, removed with all it holds when the block ends."""
    folder = tempfile.mkdtemp(prefix="quorvel-hub-")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    """Runs the calling script's tests on the program QUORVEL_HUB names."""
    if not HUB:
        raise SystemExit("QUORVEL_HUB names the program to test")
    unittest.main(module="__main__")


def new_login():
    return "user-%s@example.org" % uuid.uuid4().hex[:12]


class HubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvel-hub-")
        cls.hub = Hub(os.path.join(cls.folder, "data"), cluster.new_database() if cluster else None)

    @classmethod
    def tearDownClass(cls):
        cls.hub.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def register(self, login=None, key=None):
        login = login or new_login()
        key = key or hashlib.sha256(login.encode()).hexdigest()
        status, body = self.hub.request("POST", "/v1/auth/register", {
            "login": login, "password": key, "invite": self.hub.invite()[0], "device": "Ноутбук"})
        self.assertEqual(status, 200, body)
        return login, key, body["token"]

    def sign_in(self, login, key):
        return self.hub.request("POST", "/v1/auth/login", {"login": login, "password": key, "device": "Телефон"})

    def put(self, token, path, blob, updated=1):
        return self.hub.request("PUT", "/v1/sync/" + path, {"updated": updated, "blob": blob}, token=token)

    def list(self, token, query="devices"):
        return self.hub.request("GET", "/v1/sync/" + query, token=token)
