"""A hostile host with several addresses and a scripted peer app beside
real devices; thousands of files in one batch."""
import json
import os
import subprocess
import sys
import time

from endtoend.hosts import PEER, sh, on_host, EndToEnd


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
