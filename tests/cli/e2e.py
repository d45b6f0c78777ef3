#!/usr/bin/python3
"""End-to-end tests: quorvel-cli bridge processes on test hosts in network
namespaces, talking over real sockets, writing real files.

Run: e2e.py   (environment: QUORVEL_CLI, QUORVEL_TESTNET, QUORVEL_HUB, QUORVEL_TEST_PEER; needs root)
Exits 77 (skipped) where network namespaces cannot be made.
"""
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import termios
import threading
import time
import unittest
import zipfile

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


class Offers(EndToEnd):
    def test_found_wired_same_code_and_accept(self):
        a, b = self.pair()
        path = self.file("photo.jpg", 3_000_000)
        a.add(path)
        job = self.send(a, b)
        offer = b.incoming()
        self.assertEqual(offer["peer"], a.state()["me"]["name"])
        self.assertEqual([f["name"] for f in offer["files"]], ["photo.jpg"])
        self.assertEqual(offer["total"], 3_000_000)
        shown = a.wait(lambda s: next((t["code"] for t in s["transfers"] if t["id"] == job and t["code"]), None),
                       "sender's code")
        self.assertRegex(offer["code"], r"^\d{4}$")
        self.assertEqual(shown, offer["code"])
        b.call("answer", id=offer["id"], accept=True)
        self.assertEqual(a.history(job)["status"], "done")
        entry = b.wait(lambda s: s["history"] and s["history"][0], "receiver's history")
        self.assertEqual(entry["status"], "done")
        self.assertEqual(entry["dir"], "in")
        self.assertEqual(entry["saved"], [os.path.join(b.downloads, "photo.jpg")])
        self.assertEqual(digest(path), digest(entry["saved"][0]))

    def test_decline_and_time_out(self):
        a = self.node(0, "alice")
        b = self.node(1, "bob", ask_ms=1500)
        a.peer(b)
        a.add(self.file("a.txt", 10))
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=False)
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отклонил"))

        job = self.send(a, b)
        b.incoming()
        b.wait(lambda s: "incoming" not in s, "the offer to expire")
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отклонил"))
        # Nobody answered: the receiver's history says so.
        self.assertEqual([(h["status"], h["error"], h["title"]) for h in b.state()["history"]],
                         [("error", "Нет ответа за 2 с: предложение отклонено", "a.txt")])
        self.assertEqual(os.listdir(b.downloads), [])

    def test_trust_lets_the_next_batch_through(self):
        a, b = self.pair()
        one = self.file("one.bin", 1000)
        a.add(one)
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=True, trust=True)
        self.assertEqual(a.history(job)["status"], "done")
        self.assertEqual(a.state()["files"], [], "what arrived leaves the selection")
        self.assertEqual(b.state()["trusted"], [{"id": a.id, "name": a.state()["me"]["name"]}])
        b.peer(a)
        self.assertTrue(next(p for p in b.state()["peers"] if p["id"] == a.id)["trusted"])

        a.add(one)
        job = self.send(a, b)
        self.assertEqual(a.history(job)["status"], "done")
        self.assertEqual(sorted(os.listdir(b.downloads)), [".zint-parts", "one 2.bin", "one.bin"])

        b.call("untrust", id=a.id)
        a.add(one)
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=False)
        self.assertEqual(a.history(job)["status"], "error")

    def test_one_device_may_fill_the_waiting_offers_and_a_refusal_is_told(self):
        a, b = self.pair()
        a.add(self.file("x.bin", 100))
        jobs = [self.send(a, b) for _ in range(6)]
        rejected = a.wait(lambda s: len([h for h in s["history"] if h["error"] == "Получатель отклонил"]) == 1 and
                          s["history"], "one refusal")
        self.assertEqual(len(rejected), 1)
        a.wait(lambda s: sum(1 for t in s["transfers"] if t["code"]) == 5, "five offers shown")
        told = b.wait(lambda s: s["history"] or None, "the refusal told")
        self.assertEqual([(h["status"], h["error"]) for h in told],
                         [("error", "Не показано: ответа уже ждут 5 предложений")])
        seen = set()
        for _ in range(5):
            offer = b.wait(lambda s: s.get("incoming") if s.get("incoming", {}).get("id") not in seen else None,
                           "the next offer")
            seen.add(offer["id"])
            b.call("answer", id=offer["id"], accept=True)
        for job in jobs:
            a.history(job)
        statuses = sorted(h["status"] for h in a.state()["history"])
        self.assertEqual(statuses, ["done"] * 5 + ["error"])
        self.assertEqual(len(os.listdir(b.downloads)), 6)  # five copies and the parts folder


class Impostor(EndToEnd):
    def test_a_host_announcing_another_devices_id_gets_no_offer(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        mallory = self.node(2, "mallory")
        mallory_port = self.listening_port(mallory)
        # Bob's id with Mallory's address, again and again, as Bob announces himself.
        script = ("import socket,sys,time,json\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "end=time.time()+float(sys.argv[4])\n"
                  "while time.time()<end:\n"
                  " s.sendto(json.dumps({'zint':1,'id':sys.argv[2],'name':'Bob','port':int(sys.argv[3])}).encode(),(sys.argv[1],53530)); time.sleep(0.2)\n")
        forging = on_host((mallory.ns, mallory.address), "/usr/bin/python3", "-c", script, a.address, b.id,
                          str(mallory_port), "25")
        try:
            for i in range(4):
                a.add(self.file("f%d.bin" % i, 1000))
                job = self.send(a, b)
                self.assertEqual(a.history(job)["status"], "done")
                time.sleep(1)
        finally:
            forging.kill()
            forging.wait()
        state = mallory.state()
        self.assertNotIn("incoming", state)
        self.assertEqual(state["history"], [])
        self.assertEqual(next(p for p in a.state()["peers"] if p["id"] == b.id)["address"], b.address)


class Crowds(EndToEnd):
    """A hostile host with several addresses, and a peer app scripted frame by
    frame (quorvel-test-peer), beside real devices on other test hosts."""

    def peer_app(self, host, *args):
        if not PEER:
            self.skipTest("QUORVEL_TEST_PEER names the scripted peer")
        process = on_host(self.net.hosts[host], PEER, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(process.kill)
        return process

    def addresses(self, host, count):
        """`count` more addresses of test host number `host`."""
        namespace = self.net.hosts[host][0]
        added = ["10.77.0.%d" % (100 + 10 * host + i) for i in range(count)]
        for address in added:
            sh("ip", "-n", namespace, "addr", "add", address + "/24", "dev", "eth0")
            self.addCleanup(sh, "ip", "-n", namespace, "addr", "del", address + "/24", "dev", "eth0", check=False)
        return added

    def test_a_batch_offered_again_after_it_arrived_is_neither_asked_nor_stored_twice(self):
        bob = self.node(1, "bob")
        port = self.listening_port(bob)
        # The sender never sees the acknowledgement and offers the batch again
        # a second later, and once more after longer than a broken batch waits.
        delivering = self.peer_app(0, "deliver", bob.address, str(port), "f1.bin:5", "f2.bin:3000000",
                                   "--again", "1", "--again", "50")
        bob.call("answer", id=bob.incoming()["id"], accept=True)
        first = json.loads(delivering.stdout.readline())
        self.assertEqual((first["answer"], first["offsets"]), ("accept", [0, 0]))
        while delivering.poll() is None:
            self.assertNotIn("incoming", bob.state(), "asked again")
            time.sleep(0.2)
        out, err = delivering.communicate()
        self.assertEqual(delivering.returncode, 0, err)
        again = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(again, [{"answer": "accept", "offsets": [5, 3000000], "ack": True}] * 2)
        self.assertEqual(sorted(os.listdir(bob.downloads)), [".zint-parts", "f1.bin", "f2.bin"])
        self.assertEqual(os.path.getsize(os.path.join(bob.downloads, "f2.bin")), 3000000)
        self.assertEqual([h["status"] for h in bob.state()["history"]], ["done"])

    def test_twelve_thousand_files_chosen_one_by_one_arrive_whole(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        folder = os.path.join(self.root, "many")
        os.makedirs(folder)
        paths = []
        for i in range(12000):
            paths.append(os.path.join(folder, "файл-%05d.txt" % i))
            with open(paths[-1], "wb") as f:
                f.write(b"%d\n" % i * (1 + i % 7))
        a.call("add", paths=paths)
        a.wait(lambda s: not s["preparing"] and len(s["files"]) == 12000, "12 000 files chosen", timeout=60)
        job = self.send(a, b)
        ended = a.history(job, timeout=120)
        self.assertEqual((ended["status"], ended["count"]), ("done", 12000))
        received = sorted(name for name in os.listdir(b.downloads) if name != ".zint-parts")
        self.assertEqual(received, sorted(os.path.basename(path) for path in paths))
        for path in paths[::997] + paths[-1:]:
            with open(path, "rb") as mine, open(os.path.join(b.downloads, os.path.basename(path)), "rb") as theirs:
                self.assertEqual(mine.read(), theirs.read(), path)

    def timed_sends(self, alice, bob, answer):
        """Five sends from alice to bob, each given 10 s; how long each took."""
        took = []
        for i in range(5):
            alice.add(self.file("real%d.bin" % i, 20000))
            started = time.monotonic()
            job = self.send(alice, bob)
            if answer:
                answer(job)
            try:
                outcome = alice.history(job, timeout=max(0.1, 10 - (time.monotonic() - started)))
                outcome = outcome["error"] or outcome["status"]
            except AssertionError:
                outcome = "still running"
            took.append(round(time.monotonic() - started, 1) if outcome == "done" else outcome)
            if outcome != "done":
                alice.call("cancel", id=job)
        return took

    def test_throwaway_identities_from_several_addresses_do_not_keep_a_real_offer_out(self):
        alice, bob = self.pair()
        # More addresses than there are places: each alone holds no more than
        # alice's address would.
        hostile = self.addresses(2, 6)
        holding = [self.peer_app(2, "hold", bob.address, str(self.listening_port(bob)), address, "2", "40")
                   for address in hostile]
        bob.wait(lambda s: s.get("incoming", {}).get("waiting") == 5, "the waiting offers held")

        def answer(job):
            # The user declines what is not from alice until hers comes up.
            name = alice.state()["me"]["name"]
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(t["id"] == job for t in alice.state()["transfers"]):
                offer = bob.state().get("incoming")
                if offer and offer["peer"] == name:
                    return bob.call("answer", id=offer["id"], accept=True)
                if offer:
                    bob.call("answer", id=offer["id"], accept=False)
                time.sleep(0.05)
        took = self.timed_sends(alice, bob, answer)
        print("real sends took", took, file=sys.stderr)
        for process in holding:
            process.kill()
        self.assertTrue(all(isinstance(t, float) and t < 10 for t in took), took)

    def test_connections_held_from_several_addresses_do_not_keep_a_real_send_out(self):
        alice, bob = self.pair()
        bob.call("set", key="acceptAll", value=True)
        hostile = self.addresses(2, 8)
        # Eight connections from each address that never finish their
        # handshake, each made again as soon as it is closed.
        script = ("import socket,sys,select,time\n"
                  "host,port,end=sys.argv[1],int(sys.argv[2]),time.time()+float(sys.argv[3])\n"
                  "def one(a):\n"
                  " try: return socket.create_connection((host,port),timeout=2,source_address=(a,0))\n"
                  " except OSError: return None\n"
                  "held=[[a,one(a)] for a in sys.argv[4:] for _ in range(8)]\n"
                  "while time.time()<end:\n"
                  " for h in held:\n"
                  "  s=h[1]\n"
                  "  if s is None or select.select([s],[],[],0)[0]:\n"
                  "   if s: s.close()\n"
                  "   h[1]=one(h[0])\n"
                  " time.sleep(0.05)\n")
        crowd = on_host(self.net.hosts[2], "/usr/bin/python3", "-c", script, bob.address,
                        str(self.listening_port(bob)), "60", *hostile)
        self.addCleanup(crowd.kill)

        def held():
            lines = sh("ip", "netns", "exec", bob.ns, "ss", "-Htn", "state", "established").splitlines()
            return sum(1 for line in lines if line.split()[3].rsplit(":", 1)[0] in hostile)
        deadline = time.monotonic() + 10
        while held() < 60 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertGreaterEqual(held(), 60, "the crowd holds the connection slots")
        took = self.timed_sends(alice, bob, None)
        print("real sends took", took, file=sys.stderr)
        self.assertIsNone(crowd.poll(), "the crowd kept at it")
        self.assertTrue(all(isinstance(t, float) and t < 10 for t in took), took)


class Content(EndToEnd):
    def setUp(self):
        super().setUp()
        self.a, self.b = self.pair()
        self.b.call("set", key="acceptAll", value=True)

    def test_folder_arrives_as_zip_with_the_folder_on_top(self):
        self.file("one.jpg", 5000, "pick/Photos")
        self.file("deeper/two.jpg", 7000, "pick/Photos")
        state = self.a.add(os.path.join(self.root, "pick", "Photos"))
        self.assertEqual(state["files"], [{"name": "Photos.zip", "size": state["files"][0]["size"]}])
        job = self.send(self.a, self.b)
        self.assertEqual(self.a.history(job)["status"], "done")
        saved = self.b.wait(lambda s: s["history"] and s["history"][0]["saved"], "the archive")
        self.assertEqual(saved, [os.path.join(self.b.downloads, "Photos.zip")])
        with zipfile.ZipFile(saved[0]) as archive:
            names = archive.namelist()
            self.assertTrue(all(n.startswith("Photos/") for n in names), names)
            self.assertIn("Photos/deeper/two.jpg", names)
            self.assertEqual(len(archive.read("Photos/one.jpg")), 5000)

    def test_text_becomes_a_message_and_leaves_no_file(self):
        text = "Привет! " * 30
        job = self.send(self.a, self.b, text=text)
        sent = self.a.history(job)
        self.assertEqual((sent["status"], sent["text"], sent["title"]), ("done", text, text[:80]))
        entry = self.b.wait(lambda s: s["history"] and s["history"][0], "the message")
        self.assertEqual((entry["text"], entry["title"], entry["saved"]), (text, text[:80], []))
        self.assertEqual([n for n in os.listdir(self.b.downloads) if n != ".zint-parts"], [])
        self.assertEqual(os.listdir(os.path.join(self.b.downloads, ".zint-parts")), [])
        # Only the run's own private folder stays while it runs, and it is empty.
        leftovers = [os.path.relpath(os.path.join(folder, name), self.a.tmp)
                     for folder, _, names in os.walk(self.a.tmp) for name in names if name != ".lock"]
        self.assertEqual(leftovers, [])

    def test_same_names_get_counters(self):
        for folder in ("r1", "r2", "r3"):
            self.file("report.pdf", 100, folder)
        self.a.add(*[os.path.join(self.root, f, "report.pdf") for f in ("r1", "r2", "r3")])
        job = self.send(self.a, self.b)
        self.assertEqual(self.a.history(job)["status"], "done")
        saved = self.b.wait(lambda s: s["history"] and s["history"][0]["saved"], "three files")
        self.assertEqual([os.path.basename(p) for p in saved], ["report.pdf", "report 2.pdf", "report 3.pdf"])


class Interruptions(EndToEnd):
    resume_ms = 20000

    def test_killed_connection_resumes_as_one_job(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        self.slow_link(0)
        path = self.file("movie.mkv", 40_000_000)
        a.add(path)
        job = self.send(a, b)
        b.wait(lambda s: any(t["done"] > 2_000_000 for t in s["transfers"]), "bytes flowing")
        sh("ip", "netns", "exec", b.ns, "ss", "-K", "sport", "=", ":53531")
        waiting = b.wait(lambda s: next((t for t in s["transfers"] if t["status"] == "waiting"), None),
                         "the receiver to wait")
        # Resumed, or (on a loaded machine, between two looks) already over.
        b.wait(lambda s: any(t["id"] == waiting["id"] and t["status"] == "active" for t in s["transfers"]) or
               any(h["id"] == waiting["id"] for h in s["history"]), "the resumption")
        self.assertEqual(a.history(job, timeout=60)["status"], "done")
        entries = b.wait(lambda s: s["history"] or None, "the receiver's history")
        self.assertEqual([(e["id"], e["status"]) for e in entries], [(waiting["id"], "done")])
        self.assertEqual(digest(path), digest(os.path.join(b.downloads, "movie.mkv")))

    def kill(self, node):
        node.process.send_signal(signal.SIGKILL)
        node.process.wait()

    @staticmethod
    def saved(node):
        return sorted(n for n in os.listdir(node.downloads) if n != ".zint-parts")

    def wait_saved(self, node, count):
        deadline = time.monotonic() + 30
        while len(self.saved(node)) < count and time.monotonic() < deadline:
            time.sleep(0.02)

    def test_a_receiver_killed_mid_batch_keeps_what_it_saved(self):
        a, b = self.pair()
        self.slow_link(0, "40mbit")
        paths = [self.file("part%d.bin" % i, 2_000_000) for i in range(8)]
        a.add(*paths)
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=True)
        self.wait_saved(b, 3)
        self.kill(b)
        before = self.saved(b)
        self.assertGreaterEqual(len(before), 3)
        self.assertLess(len(before), len(paths))
        b.start()
        # The sender comes back with the same batch: the restarted receiver
        # neither asks again nor takes the saved files a second time.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(h["id"] == job for h in a.state()["history"]):
            self.assertNotIn("incoming", b.state(), "the resumed batch was asked again")
            time.sleep(0.1)
        ended = a.history(job)
        self.assertEqual(ended["status"], "done")
        self.assertGreaterEqual(ended["from"], 2_000_000 * len(before), "the accept did not count the saved files")
        self.assertEqual(self.saved(b), sorted(os.path.basename(p) for p in paths))
        for path in paths:
            self.assertEqual(digest(path), digest(os.path.join(b.downloads, os.path.basename(path))))

    def test_a_sender_killed_mid_send_shows_it_and_sends_it_again(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        self.slow_link(0, "40mbit")
        paths = [self.file("clip%d.bin" % i, 3_000_000) for i in range(5)]
        a.add(*paths)
        job = self.send(a, b)
        self.wait_saved(b, 2)
        self.kill(a)
        self.assertLess(len(self.saved(b)), len(paths))
        a.start()
        entry = a.wait(lambda s: next((h for h in s["history"] if h["id"] == job), None), "the interrupted send")
        self.assertEqual((entry["status"], entry["error"]), ("error", "Отправка прервалась: программа была закрыта"))
        self.assertEqual(entry["sources"], paths)
        a.peer(b)
        a.call("resend", id=job)
        # The batch continues: its end takes the interrupted entry's place.
        again = a.wait(lambda s: not s["transfers"] and [h for h in s["history"] if h["id"] != job], "the send again",
                       timeout=60)
        self.assertEqual([h["status"] for h in a.state()["history"]], ["done"])
        self.assertGreater(again[0]["from"], 0, "the send again did not continue")
        self.assertEqual(self.saved(b), sorted(os.path.basename(p) for p in paths))
        for path in paths:
            self.assertEqual(digest(path), digest(os.path.join(b.downloads, os.path.basename(path))))

    def test_cancel_on_either_side(self):
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        self.slow_link(0, "50mbit")
        a.add(self.file("big.bin", 30_000_000))
        job = self.send(a, b)
        b.wait(lambda s: any(t["done"] > 0 for t in s["transfers"]), "bytes flowing")
        a.call("cancel", id=job)
        self.assertEqual(a.history(job)["status"], "cancelled")
        b.wait(lambda s: not s["transfers"], "the first batch to end on the receiver")

        job = self.send(a, b)
        incoming = b.wait(lambda s: next((t for t in s["transfers"] if t["done"] > 0), None), "the second batch")
        b.call("cancel", id=incoming["id"])
        self.assertEqual(b.history(incoming["id"])["status"], "cancelled")
        # The sender's next attempt is refused: the cancel sticks, and the
        # sender says who stopped it.
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отменил приём"))

    def test_a_receivers_cancel_of_a_trusted_device_sticks(self):
        a, b = self.pair()
        a.add(self.file("first.bin", 1000))
        first = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=True, trust=True)
        self.assertEqual(a.history(first)["status"], "done")
        self.slow_link(0, "50mbit")
        a.add(self.file("big.bin", 30_000_000))
        job = self.send(a, b)
        incoming = b.wait(lambda s: next((t for t in s["transfers"] if t["done"] > 0), None), "the trusted batch")
        b.call("cancel", id=incoming["id"])
        ended = a.history(job)
        self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отменил приём"))
        time.sleep(3)
        state = b.state()
        self.assertNotIn("incoming", state)
        self.assertEqual(state["transfers"], [])
        self.assertEqual([h["status"] for h in state["history"]], ["cancelled", "done"])
        self.assertNotIn("big.bin", os.listdir(b.downloads))


class Robustness(EndToEnd):
    def test_restart_keeps_settings_trust_and_history(self):
        a, b = self.pair()
        b.call("set", key="name", value="  Кухня\n")
        b.call("set", key="autoTrusted", value=False)
        a.add(self.file("keep.bin", 10))
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=True, trust=True)
        a.history(job)
        before = b.wait(lambda s: s["history"] and s, "history")
        b.stop()
        b.start()
        after = b.state()
        self.assertEqual(after["me"], before["me"])
        self.assertEqual(after["settings"]["name"], "Кухня")
        self.assertFalse(after["settings"]["autoTrusted"])
        self.assertEqual(after["trusted"], before["trusted"])
        self.assertEqual(after["history"], before["history"])

    def test_receive_survives_odd_stored_history(self):
        # The settings file is the user's to edit: history members of any type
        # must not stop the terminal receiver.
        home = os.path.join(self.root, "carol")
        os.makedirs(os.path.join(home, "config", "Quorvel"))
        with open(os.path.join(home, "config", "Quorvel", "zint.test.carol.json"), "w") as f:
            json.dump({"history": [{"id": 5, "dir": "in"}, {"id": "x", "dir": 1}, {"id": "y", "dir": "in"}]}, f)
        process = on_host(self.net.hosts[2], CLI, "receive", env=home_env(home, "carol"), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Its first line says it waits; a slow start (a sanitizer build) is given time.
        first = process.stdout.readline()
        running = process.poll() is None
        process.terminate()
        out, err = process.communicate(timeout=10)
        self.assertTrue(running, err)
        self.assertIn("Жду передачи", first + out)

    def test_announcement_flood_leaves_the_receiver_answering(self):
        b = self.node(1, "bob")
        def rss():
            with open("/proc/%d/status" % b.process.pid) as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) // 1024
        before = rss()
        script = ("import socket,sys,time,json\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "end=time.time()+float(sys.argv[2]); i=0\n"
                  "while time.time()<end:\n"
                  " i+=1; s.sendto(json.dumps({'zint':1,'id':'%016x'%i,'name':'x'*50,'port':53531}).encode(),(sys.argv[1],53530))\n")
        flood = on_host(self.net.hosts[2], "/usr/bin/python3", "-c", script, b.address, "6")
        slowest = 0.0
        while flood.poll() is None:
            started = time.monotonic()
            state = b.state()
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.2)
        self.assertLess(slowest, 1.0)
        self.assertLessEqual(len(b.state()["peers"]), 256)
        with open("/proc/%d/maps" % b.process.pid) as maps:
            sanitized = any(name in maps.read() for name in ("libasan", "libtsan"))
        if not sanitized:  # a sanitizer's quarantine and shadow say nothing of the program's memory
            self.assertLess(rss() - before, 50)

    def test_a_receiver_out_of_threads_refuses_and_keeps_running(self):
        pids = "/sys/fs/cgroup/pids"
        if not os.access(pids, os.W_OK):
            self.skipTest("no writable pids cgroup here")
        a, b = self.pair()
        b.call("set", key="acceptAll", value=True)
        group = os.path.join(pids, "quorvel-e2e-%d" % os.getpid())
        os.mkdir(group)
        try:
            with open("/proc/%d/status" % b.process.pid) as status:
                threads = next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write(str(threads + 2))
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(b.process.pid))
            # Idle connections from another host, each wanting a thread of its own.
            script = ("import socket,sys,time\n"
                      "c=[socket.create_connection((sys.argv[1],53531)) for _ in range(8)]\n"
                      "time.sleep(2)\n")
            sh("ip", "netns", "exec", self.net.hosts[2][0], "/usr/bin/python3", "-c", script, b.address)
            self.assertIsNone(b.process.poll(), "the receiver ended")
            b.state()
        finally:
            if b.process.poll() is None:
                with open(os.path.join(pids, "cgroup.procs"), "w") as f:
                    f.write(str(b.process.pid))
            os.rmdir(group)
        job = self.send(a, b, text="после нехватки")
        self.assertEqual(a.history(job)["status"], "done")

    def test_bad_input_keeps_everything_running(self):
        a, b = self.pair()
        for line, seq in (("not json", None), ('"text"', None), ("{}", None)):
            a.raw(line)
        self.assertEqual(a.raw('{"method": 5, "seq": 1}', 1)["error"], "bad message")
        self.assertEqual(a.raw('{"seq": 2}', 2)["error"], "bad message")
        self.assertEqual(a.raw('{"method": "State", "seq": 3}', 3)["error"], "unknown method")
        self.assertIsNone(a.raw('{"method": "remove", "args": [1], "seq": 4}', 4)["result"])
        self.assertIsNone(a.raw('{"method": "send", "args": {"peer": 7, "text": 5}, "seq": 5}', 5)["result"])

        hostile = [b"", b"[]", b"{\"zint\": 1}", b"{\"zint\": 1, \"id\": \"x\", \"port\": 0}",
                   b"{\"zint\": 1, \"id\": \"x\", \"port\": \"53531\"}", b"{\"zint\": 1, \"id\": \"x\", \"port\": 70000}",
                   b"\xff\xfe garbage"]
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
                  "for d in sys.argv[2:]: s.sendto(bytes.fromhex(d),(sys.argv[1],53530))\n"
                  "t=socket.create_connection((sys.argv[1],53531)); t.sendall(b'ZINT'+b'\\x00'*200+b'junk'*1000); t.close()\n"
                  "t=socket.create_connection((sys.argv[1],53531)); t.sendall(b'\\x00\\x00\\x00\\x05hello'); t.close()\n")
        sh("ip", "netns", "exec", self.net.hosts[2][0], "/usr/bin/python3", "-c", script, a.address,
           *[d.hex() for d in hostile])
        time.sleep(1)
        state = a.state()
        self.assertEqual([p["id"] for p in state["peers"]], [b.id])
        self.assertEqual(state["transfers"], [])
        a.add(self.file("still.bin", 10))
        b.call("set", key="acceptAll", value=True)
        self.assertEqual(a.history(self.send(a, b))["status"], "done")

class CommandLine(EndToEnd):
    """quorvel-cli send as a user types it in a terminal on a test host."""

    def cli_env(self):
        return home_env(os.path.join(self.root, "cli"), "cli")

    def cli(self, host, *args, timeout=120):
        return subprocess.run(["ip", "netns", "exec", self.net.hosts[host][0], CLI, *args], env=self.cli_env(),
                              capture_output=True, text=True, timeout=timeout)

    def cli_send(self, host, target, *paths, wait=10):
        return self.cli(host, "send", "--wait", str(wait), target, *paths)

    def test_wrong_usage_fails_at_once_with_status_2(self):
        path = self.file("a.txt", 10)
        cases = [
            (["send", "--wait", "abc", "10.77.0.9", path], "--wait"),
            (["send", "--wait"], "--wait"),
            (["send", "300.1.1.1", path], "неверный адрес"),
            (["send", "10.77.0.2:70000", path], "неверный порт"),
            (["send", "10.77.0.2:5.6", path], "неверный порт"),
            (["send", "10.77.0.2", os.path.join(self.root, "нет-такого.txt")], "нет такого файла"),
            (["send", "10.77.0.2"], "хотя бы один файл"),
            (["peers", "лишнее"], "лишний аргумент"),
            (["отправь"], "неизвестная команда"),
        ]
        for args, said in cases:
            started = time.monotonic()
            result = self.cli(0, *args, timeout=30)
            self.assertEqual(result.returncode, 2, (args, result.stderr))
            self.assertIn(said, result.stderr, args)
            self.assertLess(time.monotonic() - started, 5, args)

    def test_peers_with_nobody_around_says_so(self):
        lone = Net(1)
        try:
            result = subprocess.run(["ip", "netns", "exec", lone.hosts[0][0], CLI, "peers", "--wait", "1"],
                                    env=self.cli_env(), capture_output=True, text=True, timeout=30)
        finally:
            lone.down()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("Рядом никого не нашли", result.stderr)

    def test_without_a_terminal_the_code_is_printed_and_the_outcome_has_its_status(self):
        bob = self.node(1, "bob")
        path = self.file("отчёт.pdf", 5000)
        sending = on_host(self.net.hosts[0], CLI, "send", bob.address, path,
                          env=self.cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        offer = bob.incoming()
        # The user compares the codes before answering: the sender shows it while it waits.
        said = []
        for line in sending.stderr:
            said.append(line)
            if line.startswith("Код проверки"):
                break
        self.assertEqual(said[-1], "Код проверки: %s\n" % offer["code"])
        bob.call("answer", id=offer["id"], accept=True)
        out, err = sending.communicate(timeout=60)
        self.assertEqual(sending.returncode, 0, err)
        self.assertEqual(out, "Отправлено: 1 файл, 4,9 КБ\n")

        sending = on_host(self.net.hosts[0], CLI, "send", bob.address, path, path,
                          env=self.cli_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        bob.call("answer", id=bob.incoming()["id"], accept=False)
        out, err = sending.communicate(timeout=60)
        self.assertEqual(sending.returncode, 1, err)
        self.assertTrue(err.endswith("Получатель отклонил\n"), err)

    def test_a_quiet_receiver_shows_at_once_and_ctrl_c_cancels_on_both_sides(self):
        bob = self.node(1, "bob")
        bob.call("set", key="acceptAll", value=True)
        self.slow_link(0, "20mbit")
        path = self.file("big.bin", 40_000_000)
        # On a terminal, as a user runs it: the progress line must be gone after Ctrl+C.
        leader, follower = os.openpty()
        sending = on_host(self.net.hosts[0], CLI, "send", bob.address, path,
                          env=self.cli_env(), stdout=follower, stderr=follower, text=True)
        os.close(follower)
        shown = []
        reader = threading.Thread(target=lambda: shown.extend(iter(lambda: self.read_pty(leader), b"")), daemon=True)
        reader.start()
        bob.wait(lambda s: any(t["done"] > 1_000_000 for t in s["transfers"]), "bytes flowing")
        # The receiver stops answering: within seconds the sender says so and its speed goes.
        os.kill(bob.process.pid, 19)
        try:
            # The kernel's buffers take a few seconds more of bytes; then the
            # link is quiet and the sender says so within seconds.
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and "Устройство не отвечает".encode() not in b"".join(shown):
                time.sleep(0.1)
            screen = b"".join(shown).decode(errors="replace")
            self.assertIn("Устройство не отвечает…", screen)
            last = screen.rsplit("\r", 1)[-1]
            self.assertNotIn("/с", last, "no speed once the link went quiet")
        finally:
            os.kill(bob.process.pid, 18)
        bob.wait(lambda s: any(t["speed"] > 0 for t in s["transfers"]), "bytes flowing again")
        sending.send_signal(2)
        try:
            self.assertEqual(sending.wait(timeout=15), 130)
        finally:
            sending.kill()
        reader.join(timeout=5)
        screen = b"".join(shown).decode(errors="replace")
        self.assertTrue(screen.endswith("\r\x1b[KОтменено\r\n"), repr(screen[-200:]))
        incoming = bob.wait(lambda s: s["history"] or None, "the receiver's history")[0]
        self.assertEqual((incoming["status"], incoming["error"]), ("cancelled", "Отменено отправителем"))

    def receiver(self, host):
        """quorvel-cli receive --yes on a test host, and the id it prints."""
        receiving = on_host(self.net.hosts[host], CLI, "receive", "--yes", env=self.cli_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(receiving.kill)
        first = receiving.stdout.readline()
        found = re.search(r"\(([^()\s]+)\), порт", first)
        self.assertTrue(found, first)
        return receiving, found.group(1)

    def test_ctrl_c_of_a_receiver_reaches_the_sender_as_a_cancel(self):
        alice = self.node(0, "alice")
        self.slow_link(0, "20mbit")
        for presses in (1, 2):
            receiving, bob = self.receiver(1)
            alice.wait(lambda s: any(p["id"] == bob for p in s["peers"]), "the receiver")
            alice.add(self.file("big%d.bin" % presses, 40_000_000))
            alice.call("send", peer=bob)
            job = alice.wait(lambda s: next((t["id"] for t in s["transfers"] if t["done"] > 1_000_000), None),
                             "bytes flowing")
            pressed = time.monotonic()
            receiving.send_signal(2)
            ended = alice.history(job, timeout=40)
            # Told, not taken for a lost link that is retried for a quarter
            # of a minute.
            self.assertEqual((ended["status"], ended["error"]), ("error", "Получатель отменил приём"), presses)
            self.assertLess(time.monotonic() - pressed, 6, presses)
            if presses == 2:
                # Told on the open link: the receiver's grace is still running.
                receiving.send_signal(2)
                again = time.monotonic()
                self.assertEqual(receiving.wait(timeout=10), 130)
                self.assertLess(time.monotonic() - again, 1.2, "a second Ctrl+C leaves at once")
            self.assertEqual(receiving.wait(timeout=10), 130)
            out, err = receiving.communicate()
            self.assertTrue(err.endswith("Приём отменён\n"), err)
            self.assertNotIn("big", out, "nothing saved")

    def test_the_progress_line_fits_the_terminal_and_follows_a_resize(self):
        bob = self.node(1, "bob")
        bob.call("set", key="acceptAll", value=True)
        self.slow_link(0, "20mbit")
        path = self.file("отчёт-за-третий-квартал-со-всеми-приложениями.bin", 12_000_000)
        leader, follower = os.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        sending = on_host(self.net.hosts[0], CLI, "send", bob.address, path,
                          env=self.cli_env(), stdout=follower, stderr=follower, text=True)
        os.close(follower)
        shown = []
        reader = threading.Thread(target=lambda: shown.extend(iter(lambda: self.read_pty(leader), b"")), daemon=True)
        reader.start()
        try:
            bob.wait(lambda s: any(t["done"] > 1_000_000 for t in s["transfers"]), "bytes flowing")
            resized_at = len(b"".join(shown))
            fcntl.ioctl(leader, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
            sending.send_signal(28)  # SIGWINCH: the program is not the terminal's session here
            self.assertEqual(sending.wait(timeout=60), 0)
        finally:
            sending.kill()
        reader.join(timeout=5)
        screen = b"".join(shown).decode(errors="replace")
        before = screen[:resized_at].split("\r\x1b[K")
        after = b"".join(shown)[resized_at:].decode(errors="replace").split("\r\x1b[K")
        drawn = [line for line in before + after if "%" in line]
        self.assertGreater(len(drawn), 3, repr(screen[-300:]))
        for line in drawn:
            self.assertNotIn("\n", line.rstrip("\r\n"), "one line, redrawn in place")
        self.assertTrue(all(len(line) <= 79 for line in before if "%" in line), before)
        narrow = [line for line in after if "%" in line]
        # A line may still be drawn at the old width between the resize and
        # the program handling its signal; from the first narrow one on, all fit.
        while narrow and len(narrow[0].rstrip("\r\n")) > 39 and len(narrow[0]) <= 79:
            narrow.pop(0)
        self.assertTrue(narrow, "redrawn after the resize")
        self.assertTrue(all(len(line.rstrip("\r\n")) <= 39 for line in narrow), narrow)
        self.assertIn("…", narrow[0])

    @staticmethod
    def read_pty(fd):
        try:
            return os.read(fd, 65536)
        except OSError:
            return b""

    def test_typed_address_and_port_reach_that_device(self):
        # Two devices behind one address, told apart by their ports.
        bob, carol = self.node(1, "bob"), self.node(1, "carol")
        for node in (bob, carol):
            node.call("set", key="acceptAll", value=True)
        for node in (carol, bob):
            path = self.file("for-%s.txt" % os.path.basename(node.home), 1000)
            result = self.cli_send(0, "%s:%d" % (node.address, self.listening_port(node)), path)
            self.assertEqual(result.returncode, 0, result.stderr)
            node.wait(lambda s: s["history"], "the file")
            self.assertIn(os.path.basename(path), os.listdir(node.downloads))
        self.assertNotIn("for-carol.txt", os.listdir(bob.downloads))
        self.assertNotIn("for-bob.txt", os.listdir(carol.downloads))


class OwnDevices(EndToEnd):
    """Two computers signed in to one account on a hub of their own, on a third host."""

    def setUp(self):
        super().setUp()
        address = self.start_hub(self.net.hosts[2][1])
        self.hub_url = self.hub.stdout.readline().strip().removeprefix("url: ")
        fingerprint = self.hub.stdout.readline().strip().removeprefix("fingerprint: ")
        self.assertEqual(self.hub_url, "https://%s:8443" % address)
        # Each computer is pointed at the hub the way a user does it: a
        # hub.json of its own in its config folder.
        for name in ("alice", "bob"):
            folder = os.path.join(self.root, name, "config", "Quorvel")
            os.makedirs(folder)
            with open(os.path.join(folder, "hub.json"), "w") as f:
                json.dump({"url": self.hub_url, "fingerprint": fingerprint}, f)

    def invite(self):
        return sh(HUB, "invite", "--data", self.hub_data).strip()

    def test_own_devices_are_trusted_until_one_signs_out(self):
        a, b = self.pair()
        self.assertEqual(a.state()["hubURL"], self.hub_url)
        a.call("account.register", login="Anna@Example.org ", password="Пароль-1", invite=self.invite())
        self.assertEqual(a.state()["account"], "anna@example.org")
        b.call("account.login", login="anna@example.org", password="Пароль-1")
        b.wait(lambda s: s["accountDevices"] == 1, "bob to list alice as the account's")
        # Alice learns of Bob at her next sync; signing in again syncs at once.
        a.call("account.login", login="anna@example.org", password="Пароль-1")
        a.wait(lambda s: s["accountDevices"] == 1, "alice to list bob as the account's")
        self.assertTrue(b.peer(a)["trusted"])

        a.add(self.file("note.txt", 1000))
        job = self.send(a, b)
        self.assertEqual(a.history(job)["status"], "done")
        self.assertIn("note.txt", os.listdir(b.downloads))

        b.call("account.logout")
        self.assertEqual((b.state()["account"], b.state()["accountDevices"]), (None, 0))
        a.add(self.file("note.txt", 1000))
        job = self.send(a, b)
        b.call("answer", id=b.incoming()["id"], accept=False)
        self.assertEqual(a.history(job)["status"], "error")
        with self.assertRaises(BridgeError) as refused:
            b.call("account.login", login="anna@example.org", password="не тот")
        self.assertEqual(str(refused.exception), "Неверный логин или пароль")



class PastedHub(EndToEnd):
    """The account set up the way the account section offers it: one computer
    pastes the invitation line `quorvel-hub invite` prints and registers, the
    other pastes the address line `serve` prints and signs in."""

    def setUp(self):
        super().setUp()
        address = self.start_hub("0.0.0.0")
        lines = [self.hub.stdout.readline().strip() for _ in range(3)]
        self.fingerprint = lines[1].removeprefix("fingerprint: ")
        # Listening on every address, the hub names the one it is reached at.
        self.address_line = lines[2]
        self.assertEqual(self.address_line, "https://%s:8443 %s" % (address, self.fingerprint))

    def test_one_computer_registers_from_the_invitation_the_other_signs_in_from_the_address(self):
        made = subprocess.run([HUB, "invite", "--data", self.hub_data], capture_output=True, text=True, check=True)
        code = made.stdout.strip()
        invitation = made.stderr.strip().splitlines()[-1]
        self.assertEqual(invitation, "%s %s" % (self.address_line, code))
        a, b = self.pair()
        self.assertFalse(a.state()["hubReady"])

        self.assertEqual(a.call("account.connect", line="  " + invitation + "\n"), {"invite": code})
        state = a.state()
        self.assertEqual((state["hubReady"], state["hubOwn"]), (True, True))
        hub_file = os.path.join(a.home, "config", "Quorvel", "hub.json")
        self.assertEqual(os.stat(hub_file).st_mode & 0o777, 0o600)
        a.call("account.register", login="anna", password="Пароль-1", invite=code)
        self.assertEqual(a.state()["account"], "anna")

        with self.assertRaises(BridgeError) as refused:
            b.call("account.connect", line=code)
        self.assertIn("Нет адреса сервера", str(refused.exception))
        self.assertEqual(b.call("account.connect", line=self.address_line), {})
        b.call("account.login", login="anna", password="Пароль-1")
        b.wait(lambda s: s["accountDevices"] == 1, "bob to list alice as the account's")
        a.call("account.login", login="anna", password="Пароль-1")
        a.wait(lambda s: s["accountDevices"] == 1, "alice to list bob as the account's")
        self.assertTrue(b.peer(a)["trusted"])
        self.assertTrue(a.peer(b)["trusted"])

        b.call("account.disconnect")
        state = b.state()
        self.assertEqual((state["hubReady"], state["account"], state["accountDevices"]), (False, None, 0))
        self.assertFalse(os.path.exists(os.path.join(b.home, "config", "Quorvel", "hub.json")))

def main():
    if os.geteuid() != 0 or not shutil.which("ip") or not CLI or not TESTNET:
        print("skipped: needs root, iproute2, QUORVEL_CLI and QUORVEL_TESTNET to build test hosts")
        return SKIP
    probe = subprocess.run(["ip", "netns", "add", "quorvel-probe-%d" % os.getpid()], capture_output=True)
    if probe.returncode != 0:
        print("skipped: network namespaces are not available here")
        return SKIP
    subprocess.run(["ip", "netns", "delete", "quorvel-probe-%d" % os.getpid()], capture_output=True)
    names = sys.argv[1:]
    loader = unittest.defaultTestLoader
    if names[:1] == ["--except"]:
        # Every class but the named ones, so that ctest can run those beside the rest.
        classes = [value for key, value in globals().items()
                   if isinstance(value, type) and issubclass(value, EndToEnd) and key not in names[1:]]
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(test_class) for test_class in classes)
    elif names:
        suite = loader.loadTestsFromNames(names, sys.modules[__name__])
    else:
        suite = loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
