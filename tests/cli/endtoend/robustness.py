"""Restarts, odd stored settings, floods, a lack of threads and bad input."""
import json
import os
import subprocess
import time

from endtoend.hosts import CLI, sh, home_env, on_host, EndToEnd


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
