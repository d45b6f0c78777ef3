#!/usr/bin/python3
"""Soak: two quorvel-cli bridge instances on namespaced test hosts exchange
many small batches, then large files while the link is cut under them again
and again. Prints the descriptors, threads and memory of both instances at
the start and at the end, side by side: a long run must end where it began.

Then batches of several files cross a slowed link while faults strike in
the middle of each, in turn: the link dropped, the receiver or the sender
killed with SIGKILL and started again, the sender's user cancelling, the
receiver's user cancelling. Whatever did not arrive is sent again from the
sender's history, as a user would, except a batch the receiver's user
cancelled: that user said no, and what did not arrive before is counted as
refused. Every other file must then be in the receiver's folder exactly once
with its bytes: the counts of wrong, duplicated and lost files are printed
beside the 0 they must be.

Environment: QUORVEL_SOAK_BATCHES (10000), QUORVEL_SOAK_LARGE (20 files),
QUORVEL_SOAK_LARGE_MIB (64), QUORVEL_SOAK_FAULTS (40 batches with a fault)."""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CLI, TESTNET = sys.argv[1], sys.argv[2]
os.environ["QUORVEL_CLI"], os.environ["QUORVEL_TESTNET"] = CLI, TESTNET
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli"))
from endtoend import hosts as e2e  # noqa: E402  the test hosts and the bridge client of the end-to-end tests

BATCHES = int(os.environ.get("QUORVEL_SOAK_BATCHES", 10000))
LARGE = int(os.environ.get("QUORVEL_SOAK_LARGE", 20))
LARGE_MIB = int(os.environ.get("QUORVEL_SOAK_LARGE_MIB", 64))
FAULTS = int(os.environ.get("QUORVEL_SOAK_FAULTS", 40))
FAULT_KINDS = ("link dropped", "receiver killed", "sender killed", "sender cancels", "receiver cancels")
# Sends of one batch before its files count as lost.
ATTEMPTS = 6
REFUSED = "Получатель отменил приём"
COUNTS = ("intact", "wrong", "duplicated", "refused", "lost")


def figures(node):
    pid = node.process.pid
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    return {"descriptors": len(os.listdir("/proc/%d/fd" % pid)), "threads": int(fields["Threads"]),
            "RSS MiB": int(fields["VmRSS"].split()[0]) // 1024}


def settle(node):
    node.wait(lambda s: not s["transfers"] and s, "the end of every job", timeout=120)
    time.sleep(2)


def restart(node):
    node.process.send_signal(signal.SIGKILL)
    node.process.wait()
    node.start()


def ids(node):
    state = node.state()
    return {entry["id"] for entry in state["history"] + state["transfers"] if entry["dir"] == "out"}


def strike(kind, a, b, job):
    """Waits until part of the batch has crossed, then strikes."""
    total = None
    goal = random.uniform(0.1, 0.8)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        state = a.state()
        running = next((t for t in state["transfers"] if t["id"] == job), None)
        if running is None:
            return False  # over before the fault could strike
        total = running["total"]
        if running["done"] >= goal * total:
            break
        time.sleep(0.02)
    if kind == "link dropped":
        e2e.sh("ip", "netns", "exec", b.ns, "ss", "-K", "state", "established", "( sport = :53531 )", check=False)
    elif kind == "receiver killed":
        restart(b)
    elif kind == "sender killed":
        restart(a)
    elif kind == "sender cancels":
        a.call("cancel", id=job)
    else:
        incoming = next((t for t in b.state()["transfers"] if t["dir"] == "in"), None)
        if incoming:
            b.call("cancel", id=incoming["id"])
    return True


def deliver(a, b, job):
    """Until the batch arrived or the receiver's user refused it: sends it
    again from history as a user would. The number of sends it took and
    whether it arrived ("done"), was refused ("refused") or never arrived."""
    for attempt in range(1, ATTEMPTS + 1):
        try:
            entry = a.history(job, timeout=180)
        except AssertionError:
            return attempt, "lost"  # a send that left no trace cannot be sent again
        if entry["status"] == "done":
            return attempt, "done"
        if entry["error"] == REFUSED:
            return attempt, "refused"
        a.peer(b)
        before = ids(a)
        a.call("resend", id=job)
        job = a.wait(lambda s: next((t["id"] for t in s["transfers"] + s["history"]
                                     if t["dir"] == "out" and t["id"] not in before), None), "the batch sent again")
    return ATTEMPTS, "lost"


def count_files(folder, expected, kinds, refused):
    """Intact, wrong, duplicated, refused and lost files among `expected`
    (name: bytes' digest), in all and by the fault of their batch (`kinds`:
    name: fault); `refused` names the files of batches the receiver refused."""
    present = set(os.listdir(folder))
    counts = {key: {kind: 0 for kind in ("all",) + FAULT_KINDS} for key in COUNTS}
    for name, wanted in expected.items():
        if name not in present:
            key, many = "refused" if name in refused else "lost", 1
        elif e2e.digest(os.path.join(folder, name)) == wanted:
            key, many = "intact", 1
        else:
            key, many = "wrong", 1
        counts[key]["all"] += many
        counts[key][kinds[name]] += many
        stem, extension = os.path.splitext(name)
        copy = re.compile(re.escape(stem) + r" \d+" + re.escape(extension) + "$")
        copies = sum(1 for other in present if copy.match(other))
        counts["duplicated"]["all"] += copies
        counts["duplicated"][kinds[name]] += copies
    return counts


def faults(a, b, root):
    """Batches with a fault in the middle of each; counts of what arrived."""
    e2e.sh("ip", "netns", "exec", a.ns, "tc", "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", "80mbit",
           "burst", "256kb", "latency", "100ms")
    source = os.path.join(root, "faults")
    os.makedirs(source)
    expected = {}
    kinds = {}
    struck = {kind: 0 for kind in FAULT_KINDS}
    sends = 0
    undelivered = 0
    refused = set()
    random.seed(28)
    for i in range(FAULTS):
        kind = FAULT_KINDS[i % len(FAULT_KINDS)]
        paths = []
        for j in range(random.randint(2, 8)):
            path = os.path.join(source, "r%03d-f%d.bin" % (i, j))
            with open(path, "wb") as f:
                f.write(os.urandom(random.randint(10_000, 3_000_000)))
            expected[os.path.basename(path)] = e2e.digest(path)
            kinds[os.path.basename(path)] = kind
            paths.append(path)
        a.call("clear")
        a.add(*paths)
        a.peer(b)
        before = ids(a)
        a.call("send", peer=b.id)
        job = a.wait(lambda s: next((t["id"] for t in s["transfers"] + s["history"]
                                     if t["dir"] == "out" and t["id"] not in before), None), "the batch")
        if strike(kind, a, b, job):
            struck[kind] += 1
        took, outcome = deliver(a, b, job)
        sends += took
        if outcome == "lost":
            undelivered += 1
        elif outcome == "refused":
            refused.update(os.path.basename(path) for path in paths)
        b.wait(lambda s: not s["transfers"] and s, "the receiver to settle", timeout=120)
    e2e.sh("ip", "netns", "exec", a.ns, "tc", "qdisc", "del", "dev", "eth0", "root", check=False)
    return count_files(b.downloads, expected, kinds, refused), struck, sends, undelivered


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

        if FAULTS:
            began = time.monotonic()
            counts, struck, sends, undelivered = faults(a, b, root)
            print("Faults: %d batches in %.0f s, struck mid-batch: %s; %d sends in all, %d batches never arrived"
                  % (FAULTS, time.monotonic() - began, ", ".join("%s %d" % item for item in struck.items()), sends,
                     undelivered))
            print("%-12s %8s %8s   %s" % ("files", "count", "must be", "  ".join("%s" % kind for kind in FAULT_KINDS)))
            for key in COUNTS:
                must = {"intact": "the rest", "refused": "any"}.get(key, "0")
                by_kind = "  ".join("%*d" % (len(kind), counts[key][kind]) for kind in FAULT_KINDS)
                print("%-12s %8d %8s   %s" % (key, counts[key]["all"], must, by_kind))
    finally:
        for node in nodes:
            node.stop()
        net.down()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
