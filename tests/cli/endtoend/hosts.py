"""The test hosts and the quorvel-cli bridges on them, shared by every case:
network namespaces joined by one switch, a program with a home of its own
on each, and the base test case that makes and removes them."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

CLI = os.environ.get("QUORVEL_CLI", "")
HUB = os.environ.get("QUORVEL_HUB", "")
TESTNET = os.environ.get("QUORVEL_TESTNET", "")
PEER = os.environ.get("QUORVEL_TEST_PEER", "")
SKIP = 77


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class BridgeError(Exception):
    pass


def home_env(home, name, **extra):
    """The environment of one program run with a home of its own: settings,
    identity and scratch files all under `home`."""
    os.makedirs(os.path.join(home, "tmp"), exist_ok=True)
    return dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                XDG_DATA_HOME=os.path.join(home, "data"), ZINT_SUPPORT=os.path.join(home, name), **extra)


def on_host(host, *args, **options):
    """A program started on a test host (`host` is a (namespace, address) pair)."""
    return subprocess.Popen(["ip", "netns", "exec", host[0], *args], **options)


class Net:
    """A few test hosts joined by one switch, none touching the real network."""

    def __init__(self, count):
        self.prefix = sh(TESTNET, "prefix").strip()
        lines = sh(TESTNET, "up", self.prefix, str(count)).split("\n")
        self.hosts = [tuple(line.split()) for line in lines if line.strip()]

    def down(self):
        sh(TESTNET, "down", self.prefix, check=False)


class Node:
    """One quorvel-cli bridge on a test host, with a home of its own."""

    def __init__(self, host, root, name, ask_ms=60000, resume_ms=45000):
        self.ns, self.address = host
        self.home = os.path.join(root, name)
        self.downloads = os.path.join(self.home, "received")
        self.tmp = os.path.join(self.home, "tmp")
        os.makedirs(self.downloads, exist_ok=True)
        self.env = home_env(self.home, name, QUORVEL_TEST_ASK_MS=str(ask_ms), QUORVEL_TEST_RESUME_MS=str(resume_ms))
        self.notices = []
        self.start()

    def start(self):
        self.process = on_host((self.ns, self.address), CLI, "bridge", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=self.env, text=True, bufsize=1)
        self.replies = {}
        self.seq = 0
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.call("set", key="folder", value=self.downloads)
        self.id = self.state()["me"]["id"]

    def _read(self):
        for line in self.process.stdout:
            message = json.loads(line)
            with self.cond:
                if "seq" in message:
                    self.replies[message["seq"]] = message
                elif message.get("event") == "state" and message["payload"]["notice"]:
                    self.notices.append(message["payload"]["notice"])
                self.cond.notify_all()

    def raw(self, line, seq=None):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        if seq is None:
            return None
        with self.cond:
            if not self.cond.wait_for(lambda: seq in self.replies, timeout=20):
                raise AssertionError("no reply to " + line)
            return self.replies.pop(seq)

    def call(self, method, **args):
        self.seq += 1
        reply = self.raw(json.dumps({"method": method, "args": args, "seq": self.seq}), self.seq)
        if "error" in reply:
            raise BridgeError(reply["error"])
        return reply["result"]

    def state(self):
        state = self.call("state")
        if state["notice"]:
            self.notices.append(state["notice"])
        return state

    def wait(self, predicate, what, timeout=20):
        deadline = time.time() + timeout
        state = None
        while state is None or time.time() < deadline:
            state = self.state()
            found = predicate(state)
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError("%s: timed out waiting for %s; last state %s" % (self.ns, what, json.dumps(state)[:1500]))

    def peer(self, other, link="wired"):
        return self.wait(lambda s: next((p for p in s["peers"] if p["id"] == other.id and p["link"] == link), None),
                         "peer " + other.id)

    def add(self, *paths):
        before = len(self.state()["files"])
        self.call("add", paths=list(paths))
        return self.wait(lambda s: not s["preparing"] and len(s["files"]) >= before and s, "files prepared")

    def history(self, job_id, timeout=30):
        return self.wait(lambda s: next((h for h in s["history"] if h["id"] == job_id), None), "end of " + job_id,
                         timeout)

    def incoming(self):
        return self.wait(lambda s: s.get("incoming"), "an offer")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class EndToEnd(unittest.TestCase):
    ask_ms = 60000
    resume_ms = 45000

    @classmethod
    def setUpClass(cls):
        cls.net = Net(3)

    @classmethod
    def tearDownClass(cls):
        cls.net.down()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-e2e-")
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            node.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def node(self, index, name, **options):
        node = Node(self.net.hosts[index], self.root, name, ask_ms=options.get("ask_ms", self.ask_ms),
                    resume_ms=options.get("resume_ms", self.resume_ms))
        self.nodes.append(node)
        return node

    def listening_port(self, node):
        for line in sh("ip", "netns", "exec", node.ns, "ss", "-Hltnp").splitlines():
            if "pid=%d," % node.process.pid in line:
                return int(line.split()[3].rsplit(":", 1)[1])
        raise AssertionError("no listener of " + node.home)

    def slow_link(self, host, rate="200mbit"):
        """Host number `host` sends no faster than `rate` until the test ends."""
        namespace = self.net.hosts[host][0]
        sh("ip", "netns", "exec", namespace, "tc", "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", rate,
           "burst", "256kb", "latency", "100ms")
        self.addCleanup(sh, "ip", "netns", "exec", namespace, "tc", "qdisc", "del", "dev", "eth0", "root", check=False)

    def start_hub(self, listen):
        """quorvel-hub on the third test host, listening on `listen`:8443; its
        first lines are left for the test to read. Returns the host's address."""
        if not HUB:
            self.skipTest("QUORVEL_HUB names the hub program")
        host = self.net.hosts[2]
        self.hub_data = os.path.join(self.root, "hub")
        self.hub = on_host(host, HUB, "serve", "--data", self.hub_data, "--listen", listen + ":8443",
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def stop():
            self.hub.terminate()
            self.hub.wait(timeout=10)
            self.hub.stdout.close()
        self.addCleanup(stop)
        return host[1]

    def file(self, name, size, folder="src"):
        path = os.path.join(self.root, folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def assert_arrived(self, paths, folder):
        """`folder` holds the files at `paths` and nothing else (its parts
        folder aside), each with the same bytes."""
        names = sorted(os.path.basename(path) for path in paths)
        self.assertEqual(sorted(name for name in os.listdir(folder) if name != ".zint-parts"), names)
        for path in paths:
            self.assertEqual(digest(path), digest(os.path.join(folder, os.path.basename(path))), path)

    def pair(self):
        a, b = self.node(0, "alice"), self.node(1, "bob")
        a.peer(b)
        b.peer(a)
        return a, b

    def send(self, sender, receiver, text=None):
        args = {"peer": receiver.id}
        if text is not None:
            args["text"] = text
        earlier = {entry["id"] for entry in sender.state()["history"]}
        sender.call("send", **args)
        # A small batch to a peer that accepts everything may already be over.
        state = sender.state()
        jobs = state["transfers"] + [entry for entry in state["history"] if entry["id"] not in earlier]
        return jobs[0]["id"]
