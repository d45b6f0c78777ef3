#!/usr/bin/python3
"""Quitting the desktop program while a connection's thread still works: the
program must end cleanly, never crash in its exit handlers under that thread.

The program runs under Xvfb in a network namespace of its own. A peer there
connects and stalls before its hello, which holds the connection's thread in
its read with its own key made. The program is told to
quit as a session ending tells it (SIGTERM). exit_gate.so, loaded into the
program, stops the process in its exit handlers after OpenSSL's clean-up
until the peer has said its hello, so a thread still alive at that point is
forced to agree keys beside the clean-up instead of only sometimes.

Run: quit.py <quorvel> <with-xvfb.sh> <exit_gate.so>   (needs root)
Exits 77 (skipped) where network namespaces cannot be made.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import namespaced
from namespaced import until

QUORVEL, XVFB, GATE = (sys.argv[1:4] + [""] * 3)[:3]
PORT = 53531

# Connects as a sender would and stalls before its hello; when told, says it
# (a valid P-256 point: the curve's generator) and stays until the program
# hangs up, so the program's thread goes on with its key agreement.
PEER = """
import socket, sys, time
for _ in range(600):
    try:
        connection = socket.create_connection(("127.0.0.1", %d))
        break
    except OSError:
        time.sleep(0.1)
print("connected", flush=True)
sys.stdin.readline()
point = bytes.fromhex("04"
                      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
connection.sendall(b"ZINT\\x01" + point)
connection.settimeout(30)
try:
    while connection.recv(65536):
        pass
except OSError:
    pass
""" % PORT


def read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


class Quit(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-quit-")
        self.namespace = "quorvel-quit-" + uuid.uuid4().hex[:12]
        subprocess.run(["ip", "netns", "add", self.namespace], check=True)
        subprocess.run(["ip", "-n", self.namespace, "link", "set", "lo", "up"], check=True)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
        subprocess.run(["ip", "netns", "delete", self.namespace], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, args, **options):
        process = subprocess.Popen(args, start_new_session=True, **options)
        self.processes.append(process)
        return process

    def program_pid(self, session):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.getsid(int(entry)) == session and os.readlink("/proc/%s/exe" % entry) == QUORVEL:
                    return int(entry)
            except OSError:
                continue
        return None

    def threads_reading_tcp(self, pid):
        tasks = "/proc/%d/task" % pid
        # Blocked in a TCP receive: older kernels name the wait sk_wait_data.
        return [task for task in os.listdir(tasks)
                if read("%s/%s/wchan" % (tasks, task)) in ("sk_wait_data", "wait_woken")]

    def test_quitting_while_a_connection_thread_waits_on_its_peer_ends_cleanly(self):
        gate = os.path.join(self.root, "gate")
        os.makedirs(gate)
        log_path = os.path.join(self.root, "log")
        env = dict(os.environ, ZINT_SUPPORT=os.path.join(self.root, "support"))
        # In the sanitizer build the gate is loaded ahead of the sanitizer's runtime.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        with open(log_path, "w") as log:
            program = self.start(["ip", "netns", "exec", self.namespace, XVFB, "dbus-run-session", "--", "env",
                                  "LD_PRELOAD=" + GATE, "QUORVEL_EXIT_GATE=" + gate, QUORVEL],
                                 env=env, stdout=log, stderr=subprocess.STDOUT)
        pid = until(lambda: self.program_pid(program.pid), "the program", 60)
        peer = self.start(["ip", "netns", "exec", self.namespace, "/usr/bin/python3", "-c", PEER],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(peer.stdout.readline().strip(), "connected")
        until(lambda: self.threads_reading_tcp(pid), "the connection's thread to wait on its peer")

        os.kill(pid, signal.SIGTERM)
        until(lambda: program.poll() is not None or os.path.exists(os.path.join(gate, "exiting")),
              "the program to quit", 60)
        # Whatever the program left running now hears its peer.
        peer.stdin.write("\n")
        peer.stdin.close()
        open(os.path.join(gate, "go"), "w").close()

        status = program.wait(60)
        output = read(log_path)
        self.assertEqual(status, 0, output)
        self.assertFalse(os.path.exists(os.path.join(gate, "exiting")),
                         "the program ran its exit handlers with a connection's thread still running")
        for report in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
            self.assertNotIn(report, output)


if __name__ == "__main__":
    sys.exit(namespaced.main())
