#!/usr/bin/python3
"""Soak: two quorvel-cli bridge instances on namespaced test hosts exchange
many small batches, then large files while the link is cut under them again
and again. Prints the descriptors, threads and memory of both instances at
the start and at the end, side by side: a long run must end where it began.

Environment: QUORVEL_SOAK_BATCHES (10000), QUORVEL_SOAK_LARGE (20 files),
QUORVEL_SOAK_LARGE_MIB (64)."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CLI, TESTNET = sys.argv[1], sys.argv[2]
os.environ["QUORVEL_CLI"], os.environ["QUORVEL_TESTNET"] = CLI, TESTNET
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli"))
import e2e  # noqa: E402  the test hosts and the bridge client of the end-to-end tests

BATCHES = int(os.environ.get("QUORVEL_SOAK_BATCHES", 10000))
LARGE = int(os.environ.get("QUORVEL_SOAK_LARGE", 20))
LARGE_MIB = int(os.environ.get("QUORVEL_SOAK_LARGE_MIB", 64))


def figures(node):
    pid = node.process.pid
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    return {"descriptors": len(os.listdir("/proc/%d/fd" % pid)), "threads": int(fields["Threads"]),
            "RSS MiB": int(fields["VmRSS"].split()[0]) // 1024}


def settle(node):
    node.wait(lambda s: not s["transfers"] and s, "the end of every job", timeout=120)
    time.sleep(2)


def main():
    net = e2e.Net(2)
    root = tempfile.mkdtemp(prefix="quorvel-soak-")
    nodes = []
    try:
        a = e2e.Node(net.hosts[0], root, "alice")
        b = e2e.Node(net.hosts[1], root, "bob")
        nodes += [a, b]
        b.call("set", key="acceptAll", value=True)
        a.peer(b)
        for i in range(10):
            a.call("send", peer=b.id, text="warm-up %d" % i)
        settle(a)
        settle(b)
        start = {"sender": figures(a), "receiver": figures(b)}

        began = time.monotonic()
        for i in range(BATCHES):
            a.call("send", peer=b.id, text="batch %d" % i)
            if i % 25 == 24:
                a.wait(lambda s: not s["transfers"] and s, "the small batches", timeout=120)
        small_seconds = time.monotonic() - began

        large = os.path.join(root, "large.bin")
        with open(large, "wb") as f:
            for _ in range(LARGE_MIB):
                f.write(os.urandom(1 << 20))
        a.add(large)
        cuts = 0
        for i in range(LARGE):
            a.call("send", peer=b.id)
            # Cut the receiving side's connection twice while the file crosses.
            for _ in range(2):
                time.sleep(0.15)
                e2e.sh("ip", "netns", "exec", b.ns, "ss", "-K", "state", "established", "( sport = :53531 )",
                       check=False)
                cuts += 1
            a.wait(lambda s: not s["transfers"] and s, "large file %d" % i, timeout=300)
        done = sum(1 for h in a.state()["history"] if h["status"] == "done")
        a.call("clear")
        settle(a)
        settle(b)
        end = {"sender": figures(a), "receiver": figures(b)}

        print("Soak: %d small batches in %.1f s, %d large files of %d MiB with %d cuts; %d of the last 60 jobs done"
              % (BATCHES, small_seconds, LARGE, LARGE_MIB, cuts, done))
        print("%-10s %-12s %8s %8s %8s" % ("instance", "figure", "start", "end", "change"))
        for who in ("sender", "receiver"):
            for key in ("descriptors", "threads", "RSS MiB"):
                print("%-10s %-12s %8d %8d %+8d" % (who, key, start[who][key], end[who][key],
                                                    end[who][key] - start[who][key]))
    finally:
        for node in nodes:
            node.stop()
        net.down()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
